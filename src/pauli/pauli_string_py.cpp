// Python class PauliString.
#include "pauli/binding_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "py/bitset_convert.hpp"
#include "py/value_class.hpp"

#include <string>

namespace vantor::py {
namespace {

using Class = ValueClass<PauliString, ClassId::PauliString>;

// The first line gives the call signature, and the "--" line after it lets Python's inspect module
// read that signature as __text_signature__.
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

// n_qubits is converted before the masks. The masks are never checked against it, so bits at or
// above n_qubits are kept. make_pauli_string computes the cached weight. Passing `type` means a
// subclass call builds an instance of that subclass.
PyObject* pauli_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [x_arg, z_arg, n_qubits] =
            parse_new("PauliString.__new__", {{"x"}, {"z"}, {"n_qubits"}}, args, kwargs);
        const std::uint64_t n = arg("n_qubits", n_qubits, to_u64);
        Bitset x = arg("x", x_arg, bitset_from_pyint);
        Bitset z = arg("z", z_arg, bitset_from_pyint);
        return new_pauli_string_object(make_pauli_string(std::move(x), std::move(z), n), type)
            .release();
    });
}

// Hashes the masks only, so values that differ only in n_qubits hash alike. This matches
// operator==, which also ignores n_qubits and weight.
std::uint64_t hash_of(const PauliString& p) { return pauli_string_hash(p); }

// Shows both masks in base 2 through PyNumber_ToBase, so x = 5 prints as "0b101". n_qubits is
// printed in decimal.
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

// multiply returns the phase k (meaning i^k) together with the product. The product keeps the left
// operand's n_qubits, so a @ b and b @ a can report different qubit counts.
PyObject* pauli_matmul(PyObject* left, PyObject* right) {
    return Class::phased_product(left, right, [](const PauliString& l, const PauliString& r) { return multiply(l, r); });
}

// `other` must be a PauliString; any other type fails in borrow_pauli_string with a TypeError. The
// qubit counts are not compared.
PyObject* pauli_commutes_with(const Call& call) {
    const auto [other] = call.parse({{"other"}});
    auto p = borrow_pauli_string(call.self);
    auto o = arg("other", other, borrow_pauli_string);
    return new_bool(commutes(*p, *o)).release();
}

PyObject* pauli_to_bytes(const Call& call) {
    call.parse();
    auto p = borrow_pauli_string(call.self);
    // ceil(n/8) <= 2^61, so both halves fit a Py_ssize_t; a request beyond
    // memory is a MemoryError from the allocator, never a crash.
    const std::uint64_t len = mask_byte_count(p->n_qubits);
    // The bytes object is created uninitialised. Each write_mask_bytes call then fills exactly len
    // bytes, cutting or zero-padding the mask, so every byte gets set. For n_qubits = 10, len = 2
    // and the result is 4 bytes: x then z. This is the layout pauli_string_from_bytes reads back.
    Ref out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * len)));
    auto* bytes = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
    write_mask_bytes(p->x, bytes, len);
    write_mask_bytes(p->z, bytes + len, len);
    return out.release();
}

Ref get_x(const PauliString& p) { return bitset_to_pyint(p.x); }
Ref get_z(const PauliString& p) { return bitset_to_pyint(p.z); }
Ref get_n_qubits(const PauliString& p) { return new_int(p.n_qubits); }
// Returns the weight cached at construction rather than recomputing popcount(x | z).
Ref get_weight(const PauliString& p) { return new_int(p.weight); }

// CPython stops reading the method and getset tables at the empty {} entry, so that entry must
// stay last.
PyMethodDef kMethods[] = {
    method<"PauliString.commutes_with", pauli_commutes_with>(kCommutesDoc),
    method<"PauliString.trace_with_diag_state", Class::trace_with_diag_state_method>(kTraceDoc),
    method<"PauliString.to_bytes", pauli_to_bytes>(kToBytesDoc),
    {},
};

PyGetSetDef kGetSet[] = {
    read_only("x", Class::getter<get_x>, "X-component bitmask as a Python int."),
    read_only("z", Class::getter<get_z>, "Z-component bitmask as a Python int."),
    read_only("n_qubits", Class::getter<get_n_qubits>),
    read_only("weight", Class::getter<get_weight>,
              "Number of non-identity single-qubit Pauli operators (popcount of x | z)."),
    {},
};

}  // namespace

// Used by pauli_new with the type it was called on. The overload below always builds the base
// class.
Ref new_pauli_string_object(PauliString value, PyTypeObject* type) {
    return Class::new_object(std::move(value), type);
}
Ref new_pauli_string_object(PauliString value) { return Class::new_object(std::move(value)); }
Shared<PauliString> borrow_pauli_string(PyObject* o) { return Class::borrow(o); }
PauliString extract_pauli_string(PyObject* o) { return Class::extract(o); }

// The hash and richcompare slots must agree, since both depend only on the masks. matmul is the
// only numeric slot defined.
ClassDef define_pauli_string() {
    return instance_class<PauliString>(kClassDoc, {slot<Py_tp_new>(&pauli_new),
                                                   slot<Py_tp_hash>(&Class::hash<hash_of>),
                                                   slot<Py_tp_repr>(&pauli_repr),
                                                   slot<Py_tp_richcompare>(&Class::richcompare),
                                                   slot<Py_nb_matrix_multiply>(&pauli_matmul),
                                                   slot<Py_tp_methods>(kMethods),
                                                   slot<Py_tp_getset>(kGetSet)});
}

}  // namespace vantor::py
