// Python class MajoranaMonomial.
#include "majorana/majorana_monomial_py.hpp"

#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"
#include "ext/py/bitset_convert.hpp"
#include "ext/py/value_class.hpp"
#include "pauli/pauli_string.hpp"

namespace vantor::py {
namespace {

using Object = Instance<MajoranaMonomial>;
using Class = ValueClass<MajoranaMonomial, ClassId::MajoranaMonomial>;

constexpr const char* kClassDoc =
    "MajoranaMonomial(modes, n_modes, is_number_preserving=True)\n--\n\n"
    "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.\n\n"
    "Bit 2k is set if \\(\\gamma_{2k}\\) (even mode) is active on site k.\n"
    "Bit 2k+1 is set if \\(\\gamma_{2k+1}\\) (odd mode) is active on site k.\n\n"
    "Arguments:\n"
    "    modes: Integer bitmask encoding occupied Majorana modes.\n"
    "    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).\n"
    "    is_number_preserving: Whether the monomial preserves particle number (default True).";

constexpr const char* kOverlapDoc =
    "overlap($self, other)\n--\n\n"
    "Number of Majorana modes shared with *other* (popcount of modes & other.modes).\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to compare with.\n"
    "Returns:\n"
    "    The number of Majorana modes that are active in both self and other.";

constexpr const char* kCommutesDoc =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this monomial commutes with *other*.\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to check commutation with.\n"
    "Returns:\n"
    "    True if self and other commute, False otherwise.";

constexpr const char* kResultingWeightDoc =
    "resulting_weight($self, other)\n--\n\n"
    "Pauli weight of the product monomial self @ other, without computing the full product.\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to multiply with.\n"
    "Returns:\n"
    "    The Pauli weight of the resulting monomial from multiplying self and other.";

constexpr const char* kTraceDoc =
    "trace_with_diag_state($self, diag_state)\n--\n\n"
    "Compute \\(\\langle \\psi |M| \\psi \\rangle\\) for this Majorana monomial M.\n\n"
    "Returns 0.0 if M has any unpaired modes.\n"
    "For paired modes, returns the product of \\((2n_k - 1)\\) values for each occupied pair.\n\n"
    "Arguments:\n"
    "    diag_state: Computational basis state as a bitstring integer.\n"
    "Returns:\n"
    "    Expectation value of the Majorana monomial in the given basis state.";

constexpr const char* kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "Serialize the mode bitmask as a little-endian byte string.";

PyObject* monomial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Param params[] = {{"modes"}, {"n_modes"}, opt("is_number_preserving")};
        auto a = parse_new("MajoranaMonomial.__new__", params, args, kwargs);
        const std::uint64_t n = arg("n_modes", a[1], to_u64);
        // n_modes is settled (converted and bounded) before the other arguments.
        check_majorana_mode_count(n);
        const bool flag = a.has(2) ? arg("is_number_preserving", a[2], to_bool) : true;
        MajoranaMonomial m = majorana_monomial_new(arg("modes", a[0], bitset_from_pyint), n);
        m.is_number_preserving = flag;  // the caller's flag, as given
        return new_majorana_monomial_object(std::move(m), type).release();
    });
}

std::uint64_t hash_of(const MajoranaMonomial& m) { return monomial_hash(m.modes.words()); }

PyObject* monomial_matmul(PyObject* left, PyObject* right) {
    return Class::phased_product(left, right,
                                 [](const MajoranaMonomial& l, const MajoranaMonomial& r) { return multiply(l, r); });
}

// A method of one MajoranaMonomial argument "other": f(self, other).
template <Ref (*F)(const MajoranaMonomial&, const MajoranaMonomial&)>
PyObject* with_other(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* name) {
    return guard([&] {
        static const Param params[] = {{"other"}};
        auto a = parse(name, params, args, nargs, kwnames);
        auto m = borrow_majorana_monomial(self);
        auto o = arg("other", a[0], borrow_majorana_monomial);
        return F(*m, *o).release();
    });
}

Ref overlap_of(const MajoranaMonomial& a, const MajoranaMonomial& b) { return new_int(overlap(a, b)); }
Ref commutes_of(const MajoranaMonomial& a, const MajoranaMonomial& b) { return new_bool(commutes(a, b)); }
Ref resulting_weight_of(const MajoranaMonomial& a, const MajoranaMonomial& b) {
    return new_int(resulting_weight(a, b));
}

PyObject* monomial_overlap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_other<overlap_of>(self, args, nargs, kwnames, "MajoranaMonomial.overlap");
}
PyObject* monomial_commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_other<commutes_of>(self, args, nargs, kwnames, "MajoranaMonomial.commutes_with");
}
PyObject* monomial_resulting_weight(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return with_other<resulting_weight_of>(self, args, nargs, kwnames, "MajoranaMonomial.resulting_weight");
}

PyObject* monomial_trace_with_diag_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"diag_state"}};
        auto a = parse("MajoranaMonomial.trace_with_diag_state", params, args, nargs, kwnames);
        auto m = borrow_majorana_monomial(self);
        Bitset state = arg("diag_state", a[0], bitset_from_pyint);
        return new_float(trace_with_diag_state(*m, state)).release();
    });
}

PyObject* monomial_to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        parse("MajoranaMonomial.to_bytes", args, nargs, kwnames);
        auto m = borrow_majorana_monomial(self);
        const std::uint64_t len = mask_byte_count(m->n_modes);
        Ref out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
        write_mask_bytes(m->modes, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get())), len);
        return out.release();
    });
}

Ref get_modes(const MajoranaMonomial& m) { return bitset_to_pyint(m.modes); }
Ref get_n_modes(const MajoranaMonomial& m) { return new_int(m.n_modes); }
Ref get_is_number_preserving(const MajoranaMonomial& m) { return new_bool(m.is_number_preserving); }
Ref get_length(const MajoranaMonomial& m) { return new_int(m.modes.count()); }
Ref get_weight(const MajoranaMonomial& m) { return new_int(m.weight); }

template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"overlap", fastcall(monomial_overlap), kFast, kOverlapDoc},
    {"commutes_with", fastcall(monomial_commutes_with), kFast, kCommutesDoc},
    {"resulting_weight", fastcall(monomial_resulting_weight), kFast, kResultingWeightDoc},
    {"trace_with_diag_state", fastcall(monomial_trace_with_diag_state), kFast, kTraceDoc},
    {"to_bytes", fastcall(monomial_to_bytes), kFast, kToBytesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"modes", Class::getter<get_modes>, nullptr, "The active mode indices as a Python integer bitmask.", nullptr},
    {"n_modes", Class::getter<get_n_modes>, nullptr, "The number of Majorana modes in the system", nullptr},
    {"is_number_preserving", Class::getter<get_is_number_preserving>, nullptr,
     "Whether or not the monomial preserves particle number (i.e. fully paired).", nullptr},
    {"length", Class::getter<get_length>, nullptr,
     "Number of active Majorana modes in the monomial (popcount of the mode bitmask).", nullptr},
    {"weight", Class::getter<get_weight>, nullptr, "Pauli weight of this monomial under the Jordan-Wigner mapping.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref new_majorana_monomial_object(MajoranaMonomial value, PyTypeObject* type) {
    return Class::new_object(std::move(value), type);
}
Ref new_majorana_monomial_object(MajoranaMonomial value) { return Class::new_object(std::move(value)); }
Shared<MajoranaMonomial> borrow_majorana_monomial(PyObject* o) { return Class::borrow(o); }
MajoranaMonomial extract_majorana_monomial(PyObject* o) { return Class::extract(o); }

ClassDef define_majorana_monomial() {
    ClassDef def;
    def.doc = kClassDoc;
    def.basicsize = sizeof(Object);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<MajoranaMonomial>)},
        {Py_tp_new, reinterpret_cast<void*>(&monomial_new)},
        {Py_tp_hash, reinterpret_cast<void*>(&Class::hash<hash_of>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&Class::richcompare)},
        {Py_nb_matrix_multiply, reinterpret_cast<void*>(&monomial_matmul)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
    };
    return def;
}

}  // namespace vantor::py
