#pragma once
// The Python face of PauliTermSum: borrowing a term sum's value.
#include "py/borrowed.hpp"
#include "pauli/pauli_string_py.hpp"
#include "pauli/term_sum.hpp"

namespace vantor::py {

/// Shared access to a PauliTermSum's value for the caller's scope; TypeError
/// naming PauliTermSum for other objects, "Already mutably borrowed" while it
/// is borrowed exclusively.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o);

}  // namespace vantor::py
