#pragma once
// The Pauli algebra as the shared term-sum classes see it (for the class
// definitions in term_sum_py.cpp and streamer_py.cpp only).
#include "ext/term_sum_class.hpp"
#include "pauli/pauli_string_py.hpp"
#include "pauli/term_sum.hpp"

namespace vantor::py {

/// What the shared term-sum classes need of the Pauli algebra.
struct PauliSumTraits {
    using Key = PauliString;
    static constexpr ClassId sum_id = ClassId::PauliTermSum;
    static constexpr ClassId streamer_id = ClassId::PauliTermStreamer;
    static constexpr Name sum_name{"PauliTermSum"};
    static constexpr Name streamer_name{"PauliTermStreamer"};
    static constexpr KeyAlgebra algebra = KeyAlgebra::pauli;
    static constexpr ModeParityPrefix parity_prefix = nullptr;

    static PauliString extract_key(PyObject* o) { return extract_pauli_string(o); }
    static Shared<PauliString> borrow_key(PyObject* o) { return borrow_pauli_string(o); }
    static Ref new_key_object(PauliString k) { return new_pauli_string_object(std::move(k)); }
    static PauliString key_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n) {
        return pauli_string_from_bytes(key, n);
    }
    static void check_savable(const DtypedStore& store) { check_pauli_rows_savable(store); }

    static const char* const doc_class;
    static const char* const doc_add;
    static const char* const doc_truncate;
    static const char* const doc_merge_from_file;
    static const char* const doc_from_file;
    static const char* const doc_streamer_from_file;
};

}  // namespace vantor::py
