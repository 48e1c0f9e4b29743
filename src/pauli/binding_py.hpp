#pragma once
// The Python face of the Pauli algebra as other files use it: building,
// borrowing and wrapping PauliString values, and borrowing a PauliTermSum.
#include "pauli/pauli_string.hpp"
#include "pauli/term_sum.hpp"
#include "py/borrowed.hpp"

namespace vantor::py {

/// A new PauliString object (of `type`, the class or a subtype) owning value.
Ref new_pauli_string_object(PauliString value, PyTypeObject* type);
/// A new object of the PauliString class owning value.
Ref new_pauli_string_object(PauliString value);
/// Shared access to o's value; TypeError "... cannot be cast as 'PauliString'"
/// for other types, "Already mutably borrowed" on conflict.
Shared<PauliString> borrow_pauli_string(PyObject* o);
/// A copy of o's value (borrowed shared for the copy only).
PauliString extract_pauli_string(PyObject* o);

/// Shared access to a PauliTermSum's value for the caller's scope; TypeError
/// naming PauliTermSum for other objects, "Already mutably borrowed" while it
/// is borrowed exclusively.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o);

}  // namespace vantor::py
