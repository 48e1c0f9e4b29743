// hybrid_expectation: reads a PauliTermSum and NumPy site tensors, builds the
// matrix-product state and returns Re(S / N), S = sum_i c_i <Psi|P_i|Psi> and
// N = <Psi|Psi>.  The interpreter lock is held for the whole call; pool
// workers read only the native copies made here.  Pending signals are checked
// on this thread per site and per term (or chunk of terms).
//
// NumPy is needed by this function only: its C API is imported when the first
// site array is examined, so the module imports without NumPy.
#include "core/pool/worker_pool.hpp"
#include "hybrid/contract.hpp"
#include "hybrid/mps.hpp"
#include "pauli/binding_py.hpp"
#include "py/binding.hpp"
#include "py/class_defs.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantor::py {
namespace {

constexpr const char* kHybridExpectationDoc =
    "hybrid_expectation(observable, mps_arrays)\n--\n\n"
    "Computes \\(\\sum_i c_i \\langle\\Psi|P_i|\\Psi\\rangle\\) over every term in `observable`,\n"
    "given \\(|\\Psi\\rangle\\) as a list of MPS site tensors (each rank-3, shape\n"
    "`(bond_left, 2, bond_right)`, with dummy size-1 bonds at the open\n"
    "boundaries\n"
    "\n"
    "Arguments:\n"
    "    observable: A Heisenberg-propagated `PauliTermSum` (e.g. the result\n"
    "        of `PauliPropagator.propagate(observable, circuit1)`).\n"
    "    mps_arrays: \\(|\\Psi\\rangle\\)'s site tensors in left-to-right qubit order,\n"
    "        complex128, rank-3, contiguous.";

/// Imports NumPy's C API on first use; ImportError (caused by NumPy's own
/// error) when NumPy cannot be imported.  A failed import is tried again on
/// the next call.
void require_numpy() {
    if (PyArray_API) return;
    if (_import_array() < 0) {
        // NumPy's error becomes the cause (and context) of ours.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace && value) PyException_SetTraceback(value, trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        PyErr_SetString(PyExc_ImportError, "hybrid_expectation needs NumPy, which could not be imported");
        if (value) {
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            if (v2) {
                Py_INCREF(value);
                PyException_SetContext(v2, value);  // steals the new reference
                PyException_SetCause(v2, value);    // steals the reference held since the fetch
            } else {
                Py_DECREF(value);
            }
            PyErr_Restore(t2, v2, tb2);
        }
        throw ErrorAlreadySet{};
    }
}

/// The qualified name of o's type (its __qualname__, as the type reports it),
/// or "<failed to extract type name>" when that is not a str.
std::string qualified_type_name(PyObject* o) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    const char* s = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!s) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return s;
}

/// This function's cast errors name the qualified type name.
[[noreturn]] void raise_qualified_cast_error(PyObject* o, const char* expected) {
    raise(PyExc_TypeError, "'" + qualified_type_name(o) + "' object cannot be cast as '" + expected + "'");
}

/// A shared borrow of a PauliTermSum (or subclass).
Shared<PauliTermSumValue> observable_of(PyObject* o) {
    if (!is_instance(o, ClassId::PauliTermSum)) raise_qualified_cast_error(o, "PauliTermSum");
    return borrow_pauli_term_sum(o);
}

/// A rank-3 NumPy array (or subclass) of a dtype equivalent to complex128;
/// the cast error naming ndarray otherwise.
PyArrayObject* site_array(PyObject* o) {
    require_numpy();
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        PyArray_Descr* complex128 = PyArray_DescrFromType(NPY_CDOUBLE);
        const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(a), complex128);
        Py_DECREF(complex128);
        if (PyArray_NDIM(a) == 3 && equivalent) return a;
    }
    raise_qualified_cast_error(o, "ndarray");
}

/// The elements of mps_arrays, each a site array.  Refusals other than the
/// str one (to_sequence's) name the Sequence the argument must be.  The
/// elements are released in a plain frame on every path (py/ref.hpp).
std::vector<Ref> site_arrays(PyObject* o) {
    if (!PyUnicode_Check(o) && !PySequence_Check(o)) raise_qualified_cast_error(o, "Sequence");
    std::vector<Ref> out = to_sequence(o);
    releasing_on_error(
        [&] {
            for (const Ref& a : out) site_array(a.get());
        },
        out);
    return out;
}

/// A copy of the array's elements, row-major over its three axes.  Elements are
/// addressed by byte offsets and copied byte-wise, so any strides (negative,
/// not a multiple of the element size) and unaligned data read correctly.
MpsTensor tensor_from_array(PyArrayObject* a) {
    const npy_intp* shape = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    const char* base = PyArray_BYTES(a);
    std::vector<Complex> data(static_cast<std::size_t>(PyArray_SIZE(a)));
    if (PyArray_IS_C_CONTIGUOUS(a)) {
        if (!data.empty()) std::memcpy(data.data(), base, data.size() * sizeof(Complex));
    } else {
        std::size_t k = 0;
        for (npy_intp i = 0; i < shape[0]; ++i)
            for (npy_intp s = 0; s < shape[1]; ++s)
                for (npy_intp b = 0; b < shape[2]; ++b)
                    std::memcpy(&data[k++], base + i * strides[0] + s * strides[1] + b * strides[2], sizeof(Complex));
    }
    return MpsTensor::make(std::move(data), static_cast<std::uint64_t>(shape[0]), static_cast<std::uint64_t>(shape[1]),
                           static_cast<std::uint64_t>(shape[2]));
}

/// The normalised expectation of the observable in the MPS of the site arrays.
double expectation_of(const PauliTermSumValue& observable, const std::vector<Ref>& arrays) {
    // The shapes are checked before anything is copied: an array may claim a
    // shape far larger than its data (zero strides), and a refused state must
    // not first cost the memory its shape claims.
    std::vector<MpsShape> shapes;
    shapes.reserve(arrays.size());
    for (const Ref& a : arrays) {
        const npy_intp* d = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(a.get()));
        shapes.push_back({.chi_l = static_cast<std::uint64_t>(d[0]),
                          .phys = static_cast<std::uint64_t>(d[1]),
                          .chi_r = static_cast<std::uint64_t>(d[2])});
    }
    check_mps_shapes(shapes);
    std::vector<MpsTensor> tensors;
    tensors.reserve(arrays.size());
    for (const Ref& a : arrays) tensors.push_back(tensor_from_array(reinterpret_cast<PyArrayObject*>(a.get())));
    const Mps mps = Mps::validated(std::move(tensors));

    const TermStore<double> store = observable.term_store.to_f64();
    if (mps.n_sites != store.n_units)
        throw ValueError("mps_arrays has " + std::to_string(mps.n_sites) + " sites but observable is defined on " +
                         std::to_string(store.n_units) + " qubits");
    check_term_sites(store, mps.n_sites);

    const MpsEnvironments envs = compute_environments(mps);
    return normalised_expectation(mps, envs, store, shared_worker_pool());
}

/// hybrid_expectation(observable, mps_arrays) -> float.
PyObject* hybrid_expectation(const Call& c) {
    const auto [observable_arg, arrays_arg] = c.parse({{"observable"}, {"mps_arrays"}});
    const Shared<PauliTermSumValue> observable = arg("observable", observable_arg, observable_of);
    std::vector<Ref> arrays = arg("mps_arrays", arrays_arg, site_arrays);
    const double value = releasing_on_error([&] { return expectation_of(*observable, arrays); }, arrays);
    release_refs(arrays);
    return new_float(value).release();
}

}  // namespace

PyMethodDef* define_hybrid_expectation() {
    static PyMethodDef def = method<"hybrid_expectation", hybrid_expectation>(kHybridExpectationDoc);
    return &def;
}

}  // namespace vantor::py
