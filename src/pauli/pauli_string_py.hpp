#pragma once
// The Python face of PauliString: building, borrowing and wrapping values.
#include "py/borrowed.hpp"
#include "pauli/pauli_string.hpp"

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

}  // namespace vantor::py
