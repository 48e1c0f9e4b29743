/*
 * Tests that a Majorana term store keys its rows by the modes of each monomial alone, so a
 * monomial given with a different mode count still lands on the same row. The first test adds
 * monomials through add_term, builds a lookup with index_rows and queries it with find_row. The
 * second writes terms in blocks into a wider store and checks that the result matches
 * term_sum_from_terms row for row.
 */
#include "majorana/term_sum.hpp"
#include "core/storage/term_sum_reference.test.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vantor {
namespace {

// Only modes 0 to 63 can be given here, since the modes come from a single 64-bit word.
MajoranaMonomial mono(std::uint64_t modes, std::uint64_t n_modes) {
    const std::uint64_t w[] = {modes};
    return majorana_monomial_new(Bitset::from_words(w), n_modes);
}

TEST(MajoranaTermLookup, AMonomialIsItsModesWhateverItsModeCount) {
    TermStore<float> s = TermStore<float>::laid_out(8);
    TermRowTable l;
    // Rows follow insertion order: 0b1 is row 0, 0b110 is row 1, 0b1010 is row 2 and the empty
    // monomial is row 3.
    for (const std::uint64_t m : {0b1ULL, 0b110ULL, 0b1010ULL, 0ULL}) add_term(s, l, mono(m, 8), 1.0f);
    // The same modes on 6 modes carry another parity prefix: still the same term.
    add_term(s, l, mono(0b110, 6), 0.5f);
    EXPECT_EQ(s.size(), 4u);
    // Row 1 holds 1.0 + 0.5 = 1.5, so the 6-mode add merged into the 8-mode row.
    EXPECT_EQ(s.coefficients[1], 1.5f);
    MajoranaTermSumValue v = index_rows<MajoranaMonomial, float>(std::move(s), OnRepeat::impossible);
    ASSERT_EQ(v.lookup.size(), 4u);
    EXPECT_EQ(find_row(v, mono(0b1010, 8)), std::optional<std::uint64_t>(2));
    EXPECT_EQ(find_row(v, mono(0b1010, 4)), std::optional<std::uint64_t>(2));
    // The empty monomial is a term of its own, found at row 3.
    EXPECT_EQ(find_row(v, mono(0, 8)), std::optional<std::uint64_t>(3));
    EXPECT_EQ(find_row(v, mono(0b11, 8)), std::nullopt);
    // Mode 64 lies beyond the store's one-word plane.
    const std::uint64_t wide[] = {0, 1};
    EXPECT_EQ(find_row(v, majorana_monomial_new(Bitset::from_words(wide), 66)), std::nullopt);
}

TEST(MajoranaTermLookup, RowsWrittenInBlocksTakeTheStoresPrefix) {
    // Terms on 16 modes enter a 20-mode store with the prefix of 20 modes.
    std::vector<MajoranaTerm<double>> terms;
    // The modes stay below 65521, so they fit in 16 modes; odd k gives 16 modes and even k gives
    // 20, and the coefficient is 1 + k.
    for (std::uint64_t k = 0; k < 2000; ++k) terms.push_back({mono(k * 2654435761ULL % 65521, k % 2 ? 16 : 20), 1.0 + k});
    // Block starts 0, 777 and 2000 split the terms into blocks of 777 and 1223.
    const std::uint64_t first[] = {0, 777, terms.size()};
    TermStore<double> written = written_in_blocks(terms, 20, first);
    const TermStore<double> expected = term_sum_from_terms(std::move(terms), 20);
    // Any keys that coincide across blocks are summed under OnRepeat::add.
    MajoranaTermSumValue v = index_rows<MajoranaMonomial, double>(std::move(written), OnRepeat::add);
    const auto& s = std::get<TermStore<double>>(v.term_store.store);
    ASSERT_EQ(s.size(), expected.size());
    // Both the key planes and the coefficients must match exactly.
    EXPECT_EQ(s.keys.positions, expected.keys.positions);
    EXPECT_EQ(s.keys.offsets, expected.keys.offsets);
    EXPECT_EQ(s.coefficients, expected.coefficients);
    EXPECT_EQ(v.lookup.size(), s.size());
}

}  // namespace
}  // namespace vantor
