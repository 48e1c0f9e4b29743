// Python class MajoranaMonomial.
#include "majorana/binding_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "py/bitset_convert.hpp"
#include "py/value_class.hpp"
#include "pauli/pauli_string.hpp"

namespace vantor::py {
namespace {

using Class = ValueClass<MajoranaMonomial, ClassId::MajoranaMonomial>;

// The signature line and "--" give CPython the __text_signature__. The is_number_preserving
// default of True matches monomial_new.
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

// n_modes is converted and bounded first and modes second, then majorana_monomial_new derives
// prefix and weight for that n_modes. The type passed in, possibly a subclass, becomes the new
// object's type.
PyObject* monomial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [modes, n_modes, is_number_preserving] = parse_new(
            "MajoranaMonomial.__new__", {{"modes"}, {"n_modes"}, opt("is_number_preserving")}, args, kwargs);
        const std::uint64_t n = arg("n_modes", n_modes, to_u64);
        // n_modes is settled (converted and bounded) before the other arguments.
        check_majorana_mode_count(n);
        // An absent is_number_preserving means true.
        const bool flag = is_number_preserving ? arg("is_number_preserving", is_number_preserving, to_bool) : true;
        MajoranaMonomial m = majorana_monomial_new(arg("modes", modes, bitset_from_pyint), n);
        // Only the flag is replaced; prefix and weight stay as computed.
        m.is_number_preserving = flag;  // the caller's flag, as given
        return new_majorana_monomial_object(std::move(m), type).release();
    });
}

// This is the same hash as MajoranaMonomialHash, over mode words only, so monomials equal under ==
// hash alike whatever their n_modes.
std::uint64_t hash_of(const MajoranaMonomial& m) { return monomial_hash(m.modes.words()); }

// The @ operator. multiply works on the left operand's n_modes and returns the phase l with L @ R
// = i^l * product, which phased_product turns into the Python result.
PyObject* monomial_matmul(PyObject* left, PyObject* right) {
    return Class::phased_product(left, right,
                                 [](const MajoranaMonomial& l, const MajoranaMonomial& r) { return multiply(l, r); });
}

// A method of one MajoranaMonomial argument "other": f(self, other).
template <Ref (*F)(const MajoranaMonomial&, const MajoranaMonomial&)>
PyObject* with_other(const Call& call) {
    // Both operands are borrowed for the call. An other of another type raises the TypeError of
    // borrow_majorana_monomial.
    const auto [other] = call.parse({{"other"}});
    auto m = borrow_majorana_monomial(call.self);
    auto o = arg("other", other, borrow_majorana_monomial);
    return F(*m, *o).release();
}

// Each helper wraps a native result in a new Python int or bool for with_other to return.
Ref overlap_of(const MajoranaMonomial& a, const MajoranaMonomial& b) { return new_int(overlap(a, b)); }
Ref commutes_of(const MajoranaMonomial& a, const MajoranaMonomial& b) { return new_bool(commutes(a, b)); }
// The weight is on self's n_modes and is computed from the XOR of the mode sets without forming
// the product.
Ref resulting_weight_of(const MajoranaMonomial& a, const MajoranaMonomial& b) {
    return new_int(resulting_weight(a, b));
}

PyObject* monomial_to_bytes(const Call& call) {
    call.parse();
    auto m = borrow_majorana_monomial(call.self);
    // The byte length follows n_modes, not the highest set bit, so equal monomials on different
    // n_modes can serialise to different lengths.
    const std::uint64_t len = mask_byte_count(m->n_modes);
    // A null data pointer yields an uninitialised bytes object of len bytes, which
    // write_mask_bytes fills in place before it is returned.
    Ref out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    write_mask_bytes(m->modes, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get())), len);
    return out.release();
}

Ref get_modes(const MajoranaMonomial& m) { return bitset_to_pyint(m.modes); }
Ref get_n_modes(const MajoranaMonomial& m) { return new_int(m.n_modes); }
Ref get_is_number_preserving(const MajoranaMonomial& m) { return new_bool(m.is_number_preserving); }
// length counts every set mode bit, including any at or beyond n_modes. weight returns the value
// stored at construction.
Ref get_length(const MajoranaMonomial& m) { return new_int(m.modes.count()); }
Ref get_weight(const MajoranaMonomial& m) { return new_int(m.weight); }

// Both tables end with a zeroed sentinel entry, which CPython uses to find their end.
PyMethodDef kMethods[] = {
    method<"MajoranaMonomial.overlap", with_other<overlap_of>>(kOverlapDoc),
    method<"MajoranaMonomial.commutes_with", with_other<commutes_of>>(kCommutesDoc),
    method<"MajoranaMonomial.resulting_weight", with_other<resulting_weight_of>>(kResultingWeightDoc),
    method<"MajoranaMonomial.trace_with_diag_state", Class::trace_with_diag_state_method>(kTraceDoc),
    method<"MajoranaMonomial.to_bytes", monomial_to_bytes>(kToBytesDoc),
    {},
};

PyGetSetDef kGetSet[] = {
    read_only("modes", Class::getter<get_modes>, "The active mode indices as a Python integer bitmask."),
    read_only("n_modes", Class::getter<get_n_modes>, "The number of Majorana modes in the system"),
    read_only("is_number_preserving", Class::getter<get_is_number_preserving>,
              "Whether or not the monomial preserves particle number (i.e. fully paired)."),
    read_only("length", Class::getter<get_length>,
              "Number of active Majorana modes in the monomial (popcount of the mode bitmask)."),
    read_only("weight", Class::getter<get_weight>, "Pauli weight of this monomial under the Jordan-Wigner mapping."),
    {},
};

}  // namespace

// type may be a subclass, as passed by monomial_new; the other overload uses the MajoranaMonomial
// class itself.
Ref new_majorana_monomial_object(MajoranaMonomial value, PyTypeObject* type) {
    return Class::new_object(std::move(value), type);
}
Ref new_majorana_monomial_object(MajoranaMonomial value) { return Class::new_object(std::move(value)); }
Shared<MajoranaMonomial> borrow_majorana_monomial(PyObject* o) { return Class::borrow(o); }
MajoranaMonomial extract_majorana_monomial(PyObject* o) { return Class::extract(o); }

// The class slots are tp_new above, the hash over mode words, rich comparison from the shared
// value class, @ through monomial_matmul, and the method and getter tables.
ClassDef define_majorana_monomial() {
    return instance_class<MajoranaMonomial>(kClassDoc, {slot<Py_tp_new>(&monomial_new),
                                                        slot<Py_tp_hash>(&Class::hash<hash_of>),
                                                        slot<Py_tp_richcompare>(&Class::richcompare),
                                                        slot<Py_nb_matrix_multiply>(&monomial_matmul),
                                                        slot<Py_tp_methods>(kMethods),
                                                        slot<Py_tp_getset>(kGetSet)});
}

}  // namespace vantor::py
