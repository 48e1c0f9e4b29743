#pragma once
// The Python face of MajoranaTermSum and MajoranaTermStreamer, and the
// hand-over between Python term-sum objects and the engine runs.
//
// A propagation body borrows its observable with borrow_majorana_term_sum for
// the whole call, copies its terms out (to_map of core/storage/store.hpp), and
// after the run turns the evolved terms back into an object:
//   TermStore<C> s = term_sum_from_terms(std::move(terms), observable_n);
//   Ref out = new_majorana_term_sum_object(
//       build_term_lookup<MajoranaMonomial>(DtypedStore{std::move(s)}));
#include "py/borrowed.hpp"
#include "majorana/majorana_monomial_py.hpp"
#include "majorana/term_sum.hpp"

namespace vantor::py {

/// Shared access to a MajoranaTermSum's value for the caller's scope;
/// TypeError naming MajoranaTermSum for other objects, "Already mutably
/// borrowed" while it is borrowed exclusively.
Shared<MajoranaTermSumValue> borrow_majorana_term_sum(PyObject* o);
/// Exclusive access; "Already borrowed" while any other borrow is held.
Exclusive<MajoranaTermSumValue> borrow_majorana_term_sum_mut(PyObject* o);
/// A new MajoranaTermSum object (the class itself) owning value.
Ref new_majorana_term_sum_object(MajoranaTermSumValue value);

}  // namespace vantor::py
