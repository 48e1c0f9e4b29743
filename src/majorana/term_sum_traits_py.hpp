#pragma once
// The Majorana algebra as the shared term-sum classes see it (for the class
// definitions in term_sum_py.cpp and streamer_py.cpp only).
#include "ext/term_sum_class.hpp"
#include "majorana/majorana_monomial_py.hpp"
#include "majorana/parity.hpp"
#include "majorana/term_sum.hpp"

namespace vantor::py {

/// What the shared term-sum classes need of the Majorana algebra.
struct MajoranaSumTraits {
    using Key = MajoranaMonomial;
    static constexpr ClassId sum_id = ClassId::MajoranaTermSum;
    static constexpr ClassId streamer_id = ClassId::MajoranaTermStreamer;
    static constexpr Name sum_name{"MajoranaTermSum"};
    static constexpr Name streamer_name{"MajoranaTermStreamer"};
    static constexpr KeyAlgebra algebra = KeyAlgebra::majorana;
    static constexpr ModeParityPrefix parity_prefix = mode_parity_prefix;

    static MajoranaMonomial extract_key(PyObject* o) { return extract_majorana_monomial(o); }
    static Shared<MajoranaMonomial> borrow_key(PyObject* o) { return borrow_majorana_monomial(o); }
    static Ref new_key_object(MajoranaMonomial k) { return new_majorana_monomial_object(std::move(k)); }
    static MajoranaMonomial key_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n) {
        return majorana_monomial_from_bytes(key, n);
    }
    /// The file keeps only the modes below the sum's mode count.
    static void check_savable(const DtypedStore& store) { check_majorana_rows_savable(store); }

    static const char* const doc_class;
    static const char* const doc_add;
    static const char* const doc_truncate;
    static const char* const doc_merge_from_file;
    static const char* const doc_from_file;
    static const char* const doc_streamer_from_file;
};

}  // namespace vantor::py
