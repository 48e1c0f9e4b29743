#pragma once
// The Python face of PauliTermSum and PauliTermStreamer, and the hand-over
// between Python term-sum objects and the engine runs.
//
// A propagation body borrows its observable with borrow_pauli_term_sum for the
// whole call, copies its terms out (to_map of core/storage/store.hpp), and
// after the run turns the evolved terms back into an object:
//   TermStore<C> s = term_sum_from_terms(std::move(terms), observable_n);
//   Ref out = new_pauli_term_sum_object(
//       build_term_lookup<PauliString>(DtypedStore{std::move(s)}));
#include "py/borrowed.hpp"
#include "pauli/pauli_string_py.hpp"
#include "pauli/term_sum.hpp"

namespace vantor::py {

/// Shared access to a PauliTermSum's value for the caller's scope; TypeError
/// naming PauliTermSum for other objects, "Already mutably borrowed" while it
/// is borrowed exclusively.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o);
/// Exclusive access; "Already borrowed" while any other borrow is held.
Exclusive<PauliTermSumValue> borrow_pauli_term_sum_mut(PyObject* o);
/// A new PauliTermSum object owning value (its borrow flag clear).
Ref new_pauli_term_sum_object(PauliTermSumValue value);

}  // namespace vantor::py
