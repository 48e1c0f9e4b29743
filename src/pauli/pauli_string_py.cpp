// Python class PauliString.
#include "pauli/pauli_string_py.hpp"

#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"
#include "ext/py/bitset_convert.hpp"
#include "ext/py/value_class.hpp"

#include <string>

namespace vantor::py {
namespace {

using Object = Instance<PauliString>;
using Class = ValueClass<PauliString, ClassId::PauliString>;

constexpr const char* kClassDoc =
    "PauliString(x, z, n_qubits)\n--\n\n"
    "An n-qubit Pauli operator encoded as two integer bitmasks.\n\n"
    "`x` and `z` together encode the single-qubit Pauli on each qubit:\n\n"
    "00 -> I, 01 -> X, 10 -> Z, 11 -> Y\n\n"
    "Arguments:\n"
    "    x: Integer bitmask where bit k is set if qubit k has an X or Y component.\n"
    "    z: Integer bitmask where bit k is set if qubit k has a Z or Y component.\n"
    "    n_qubits: Total number of qubits in the system.";

constexpr const char* kCommutesDoc =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this Pauli string commutes with *other*.\n\n"
    "Two Pauli strings commute iff the number of positions where they\n"
    "anticommute is even.\n\n"
    "Arguments:\n"
    "    other: Another PauliString to check commutation with.\n\n"
    "Returns:\n"
    "   True if self and other commute, False otherwise.";

constexpr const char* kTraceDoc =
    "trace_with_diag_state($self, diag_state)\n--\n\n"
    "Compute \\(\\langle \\psi | P | \\psi \\rangle\\) for this Pauli string P.\n\n"
    "Returns 0.0 if P has any X or Y components (off-diagonal).\n"
    "For Z-only P, returns \\((-1)^{\\text{popcount}(z \\text{ AND } \\psi)}\\).\n\n"
    "Arguments:\n"
    "    diag_state: Computational basis state as a bitstring integer.\n"
    "Returns:\n"
    "    Expectation value of the Pauli string in the given basis state.";

constexpr const char* kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "Serialize the monomial as little-endian X bytes concatenated with Z bytes.";

PyObject* pauli_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Param params[] = {{"x"}, {"z"}, {"n_qubits"}};
        auto a = parse_new("PauliString.__new__", params, args, kwargs);
        const std::uint64_t n = arg("n_qubits", a[2], to_u64);
        Bitset x = arg("x", a[0], bitset_from_pyint);
        Bitset z = arg("z", a[1], bitset_from_pyint);
        return new_pauli_string_object(make_pauli_string(std::move(x), std::move(z), n), type)
            .release();
    });
}

std::uint64_t hash_of(const PauliString& p) { return pauli_string_hash(p); }

PyObject* pauli_repr(PyObject* self) {
    return guard([&] {
        auto p = borrow_pauli_string(self);
        Ref x = bitset_to_pyint(p->x);
        Ref z = bitset_to_pyint(p->z);
        Ref xb = checked(PyNumber_ToBase(x.get(), 2));
        Ref zb = checked(PyNumber_ToBase(z.get(), 2));
        std::string text = "PauliString(x=" + to_str(xb.get()) + ", z=" + to_str(zb.get()) +
                           ", n_qubits=" + std::to_string(p->n_qubits) + ")";
        return new_str(text).release();
    });
}

PyObject* pauli_matmul(PyObject* left, PyObject* right) {
    return Class::phased_product(left, right, [](const PauliString& l, const PauliString& r) { return multiply(l, r); });
}

PyObject* pauli_commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"other"}};
        auto a = parse("PauliString.commutes_with", params, args, nargs, kwnames);
        auto p = borrow_pauli_string(self);
        auto o = arg("other", a[0], borrow_pauli_string);
        return new_bool(commutes(*p, *o)).release();
    });
}

PyObject* pauli_trace_with_diag_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"diag_state"}};
        auto a = parse("PauliString.trace_with_diag_state", params, args, nargs, kwnames);
        auto p = borrow_pauli_string(self);
        Bitset state = arg("diag_state", a[0], bitset_from_pyint);
        return new_float(trace_with_diag_state(*p, state)).release();
    });
}

PyObject* pauli_to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        parse("PauliString.to_bytes", args, nargs, kwnames);
        auto p = borrow_pauli_string(self);
        // ceil(n/8) <= 2^61, so both halves fit a Py_ssize_t; a request beyond
        // memory is a MemoryError from the allocator, never a crash.
        const std::uint64_t len = mask_byte_count(p->n_qubits);
        Ref out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * len)));
        auto* bytes = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
        write_mask_bytes(p->x, bytes, len);
        write_mask_bytes(p->z, bytes + len, len);
        return out.release();
    });
}

Ref get_x(const PauliString& p) { return bitset_to_pyint(p.x); }
Ref get_z(const PauliString& p) { return bitset_to_pyint(p.z); }
Ref get_n_qubits(const PauliString& p) { return new_int(p.n_qubits); }
Ref get_weight(const PauliString& p) { return new_int(p.weight); }

PyMethodDef kMethods[] = {
    {"commutes_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pauli_commutes_with)),
     METH_FASTCALL | METH_KEYWORDS, kCommutesDoc},
    {"trace_with_diag_state",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pauli_trace_with_diag_state)),
     METH_FASTCALL | METH_KEYWORDS, kTraceDoc},
    {"to_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pauli_to_bytes)),
     METH_FASTCALL | METH_KEYWORDS, kToBytesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"x", Class::getter<get_x>, nullptr, "X-component bitmask as a Python int.", nullptr},
    {"z", Class::getter<get_z>, nullptr, "Z-component bitmask as a Python int.", nullptr},
    {"n_qubits", Class::getter<get_n_qubits>, nullptr, nullptr, nullptr},
    {"weight", Class::getter<get_weight>, nullptr,
     "Number of non-identity single-qubit Pauli operators (popcount of x | z).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref new_pauli_string_object(PauliString value, PyTypeObject* type) {
    return Class::new_object(std::move(value), type);
}
Ref new_pauli_string_object(PauliString value) { return Class::new_object(std::move(value)); }
Shared<PauliString> borrow_pauli_string(PyObject* o) { return Class::borrow(o); }
PauliString extract_pauli_string(PyObject* o) { return Class::extract(o); }

ClassDef define_pauli_string() {
    ClassDef def;
    def.doc = kClassDoc;
    def.basicsize = sizeof(Object);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<PauliString>)},
        {Py_tp_new, reinterpret_cast<void*>(&pauli_new)},
        {Py_tp_hash, reinterpret_cast<void*>(&Class::hash<hash_of>)},
        {Py_tp_repr, reinterpret_cast<void*>(&pauli_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&Class::richcompare)},
        {Py_nb_matrix_multiply, reinterpret_cast<void*>(&pauli_matmul)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
    };
    return def;
}

}  // namespace vantor::py
