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
#include "ext/py/term_sum_class.hpp"
#include "pauli/pauli_string_py.hpp"
#include "pauli/term_sum.hpp"

namespace vantor::py {

/// What the shared term-sum classes need of the Pauli algebra.
struct PauliSumTraits {
    using Key = PauliString;
    static constexpr ClassId sum_id = ClassId::PauliTermSum;
    static constexpr ClassId streamer_id = ClassId::PauliTermStreamer;
    static constexpr const char* sum_name = "PauliTermSum";
    static constexpr const char* streamer_name = "PauliTermStreamer";
    static constexpr KeyAlgebra algebra = KeyAlgebra::pauli;

    static PauliString extract_key(PyObject* o) { return extract_pauli_string(o); }
    static Shared<PauliString> borrow_key(PyObject* o) { return borrow_pauli_string(o); }
    static Ref new_key_object(PauliString k) { return new_pauli_string_object(std::move(k)); }
    static PauliString key_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n) {
        return pauli_string_from_bytes(key, n);
    }

    static const char* const doc_class;
    static const char* const doc_add;
    static const char* const doc_truncate;
    static const char* const doc_merge_from_file;
    static const char* const doc_from_file;
    static const char* const doc_streamer_from_file;
};

/// Shared access to a PauliTermSum's value for the caller's scope; TypeError
/// naming PauliTermSum for other objects, "Already mutably borrowed" while it
/// is borrowed exclusively.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o);
/// Exclusive access; "Already borrowed" while any other borrow is held.
Exclusive<PauliTermSumValue> borrow_pauli_term_sum_mut(PyObject* o);
/// A new PauliTermSum object owning value (its borrow flag clear).
Ref new_pauli_term_sum_object(PauliTermSumValue value);

ClassDef define_pauli_term_sum();
ClassDef define_pauli_term_streamer();

}  // namespace vantor::py
