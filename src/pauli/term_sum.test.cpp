#include "pauli/term_sum.hpp"
#include "core/storage/term_planes.hpp"
#include "core/storage/term_sum_reference.test.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vantor {
namespace {

PauliString ps(std::uint64_t x, std::uint64_t z, std::uint64_t n) {
    const std::uint64_t xw[] = {x}, zw[] = {z};
    return pauli_string_from_planes(xw, zw, n);
}

TEST(TermSumFromTerms, LayoutWidthFollowsTheQubitCount) {
    struct Case {
        std::uint64_t n, words;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{64, 1}, Case{65, 2}, Case{100, 2}, Case{2048, 32},
                         Case{2049, 64}}) {
        TermStore<double> s = term_sum_from_terms(std::vector<PauliTerm<double>>{}, c.n);
        EXPECT_EQ(s.words_per_plane, c.words) << c.n;
        EXPECT_EQ(s.n_units, c.n);
        EXPECT_EQ(s.size(), 0u);
    }
}

TEST(TermSumFromTerms, RepeatedKeysAccumulateAtTheirFirstRow) {
    std::vector<PauliTerm<float>> terms;
    terms.push_back({ps(1, 0, 3), 0.5f});
    terms.push_back({ps(2, 2, 3), 1.0f});
    terms.push_back({ps(1, 0, 3), 0.25f});
    TermStore<float> s = term_sum_from_terms(std::move(terms), 3);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.coefficients, (std::vector<float>{0.75f, 1.0f}));
    PauliTermSumValue v = index_rows<PauliString, float>(std::move(s), OnRepeat::impossible);
    EXPECT_EQ(v.dtype(), Dtype::float32);
    ASSERT_EQ(v.lookup.size(), 2u);
    EXPECT_EQ(find_row(v, ps(2, 2, 7)), std::optional<std::uint64_t>(1));
    // The lookup keeps no key: a row's key comes from the store, with its qubit count.
    const std::optional<std::uint64_t> row = find_row(v, ps(1, 0, 9));
    ASSERT_TRUE(row.has_value());
    std::vector<std::uint64_t> buffer;
    const auto& stored = std::get<TermStore<float>>(v.term_store.store);
    EXPECT_EQ(stored.decode_term_fitted(buffer, *row, TermKeyOps<PauliString>::from_planes).n_qubits, 3u);
}

TEST(TermSumFromTerms, FirstTermWithAnotherQubitCountLaysTheStoreOut) {
    std::vector<PauliTerm<double>> terms;
    terms.push_back({ps(1, 0, 5), 1.0});
    EXPECT_EQ(term_sum_from_terms(std::move(terms), 3).n_units, 5u);
}

TEST(TermLookup, KeysAreFoundThroughTheStoreRowsOnly) {
    // 64 qubits: one-word planes, so z bit q sits at position 64 + q.
    TermStore<double> s = TermStore<double>::laid_out(64);
    TermRowTable l;
    const std::uint64_t top = std::uint64_t{1} << 63;
    for (const auto& [x, z] : {std::pair{1ULL, 0ULL}, {0ULL, 1ULL}, {1ULL, 1ULL}, {top, top}, {0ULL, 0ULL}})
        add_term(s, l, ps(x, z, 64), 1.0);
    PauliTermSumValue v = index_rows<PauliString, double>(std::move(s), OnRepeat::impossible);
    EXPECT_EQ(find_row(v, ps(1, 0, 64)), std::optional<std::uint64_t>(0));
    EXPECT_EQ(find_row(v, ps(0, 1, 64)), std::optional<std::uint64_t>(1));
    EXPECT_EQ(find_row(v, ps(1, 1, 64)), std::optional<std::uint64_t>(2));
    EXPECT_EQ(find_row(v, ps(top, top, 64)), std::optional<std::uint64_t>(3));
    EXPECT_EQ(find_row(v, ps(0, 0, 64)), std::optional<std::uint64_t>(4));
    EXPECT_EQ(find_row(v, ps(top, 0, 64)), std::nullopt);
    // X on qubit 64 would be position 64, where Z0 is kept: a key the planes
    // cannot hold is absent, never another row.
    const std::uint64_t wide_x[] = {0, 1}, none[] = {0};
    EXPECT_EQ(find_row(v, pauli_string_from_planes(wide_x, none, 65)), std::nullopt);
    EXPECT_EQ(find_row(v, pauli_string_from_planes(none, wide_x, 65)), std::nullopt);
}

TEST(TermLookup, RowsWrittenInBlocksMatchTheOneByOneBuild) {
    // Repeats take the one-by-one merge; distinct keys the parallel fill.
    for (const bool repeat : {false, true}) {
        std::vector<PauliTerm<double>> terms;
        for (std::uint64_t k = 0; k < 3000; ++k) terms.push_back({ps(k % 97, k / 97, 100), 0.5 + k});
        if (repeat) terms.push_back({ps(5, 0, 100), 0.25});
        const std::uint64_t first[] = {0, 1234, terms.size()};
        TermStore<double> written = written_in_blocks(terms, 100, first);
        const TermStore<double> expected = term_sum_from_terms(std::move(terms), 100);
        PauliTermSumValue v = index_rows<PauliString, double>(std::move(written), OnRepeat::add);
        const auto& s = std::get<TermStore<double>>(v.term_store.store);
        ASSERT_EQ(s.size(), expected.size());
        EXPECT_EQ(s.keys.offsets, expected.keys.offsets);
        EXPECT_EQ(s.keys.positions, expected.keys.positions);
        EXPECT_EQ(s.keys.key_bytes(), expected.keys.key_bytes());
        EXPECT_EQ(s.coefficients, expected.coefficients);
        EXPECT_EQ(v.lookup.size(), s.size());
        EXPECT_EQ(find_row(v, ps(5, 0, 100)), std::optional<std::uint64_t>(5));
    }
}

TEST(TermLookup, HashesKeptWhileAppendingFindEveryRow) {
    // Rows appended in two blocks with their hashes kept, then indexed from
    // those hashes: each key must be found at its row, as with hashes computed
    // from the store; a repeat takes the one-by-one merge.
    for (const bool repeat : {false, true}) {
        std::vector<PauliTerm<double>> terms;
        for (std::uint64_t k = 0; k < 3000; ++k) terms.push_back({ps(k % 97, (k / 97) << 50, 128), 0.5 + k});
        if (repeat) terms.push_back({ps(5, 0, 128), 0.25});
        const std::uint64_t first[] = {0, 1000, terms.size()};
        OverwritableVector<std::uint32_t> hashes;
        TermStore<double> written = written_in_blocks(terms, 128, first, run_ranges_inline, &hashes);
        ASSERT_EQ(hashes.size(), terms.size());
        // Every row's tag is written (an unwritten one holds the test pattern).
        for (std::size_t r = 0; r < written.size(); ++r)
            ASSERT_EQ(hashes[r], TermRowTable::tag_of(term_sum_detail::row_hash<PauliString>(written, r))) << r;
        PauliTermSumValue v = index_rows<PauliString, double>(std::move(written), OnRepeat::add, run_ranges_inline, hashes);
        ASSERT_EQ(v.lookup.size(), repeat ? 3000u : terms.size());
        for (std::uint64_t k = 0; k < 3000; ++k)
            ASSERT_EQ(find_row(v, terms[k].key), std::optional<std::uint64_t>(k)) << "row " << k;
    }
}

TEST(BytePlanes, ExportAndImportMatchTheOneByOneBuild) {
    // 40000 terms on 70 qubits (more than two blocks, two words a plane),
    // with repeats: the export gives each row's bytes, the import the rows
    // and capacities that entering the terms one by one gives, repeats summed
    // in f64 before a float32 sum rounds them once.
    const std::uint64_t n = 70;
    std::vector<PauliTerm<double>> terms;
    for (std::uint64_t k = 0; k < 40000; ++k) {
        const std::uint64_t x[] = {k * 0x9e3779b97f4a7c15ULL, k % 61}, z[] = {~k & 0xfff0ffULL, (k / 7) % 64};
        terms.push_back({pauli_string_from_planes(x, z, n), 0.1 * static_cast<double>(k % 1000) - 37.0});
    }
    for (std::size_t k = 0; k < 100; ++k) terms.push_back({terms[3 * k].key, 1.0 / 3.0});
    std::vector<std::uint8_t> x(terms.size() * n), z(terms.size() * n);
    std::vector<double> c(terms.size());
    for (std::size_t r = 0; r < terms.size(); ++r) {
        for (std::uint64_t q = 0; q < n; ++q) {
            x[r * n + q] = terms[r].key.x.test(q);
            z[r * n + q] = terms[r].key.z.test(q);
        }
        c[r] = terms[r].coefficient;
    }
    const TermStore<double> expected = term_sum_from_terms(std::vector<PauliTerm<double>>(terms), n);
    ASSERT_EQ(expected.size(), 40000u);
    std::vector<std::uint8_t> xo(expected.size() * n, 0), zo(expected.size() * n, 0);
    std::vector<double> co(2 * expected.size(), 7.0);
    export_byte_planes(expected, std::span(xo), std::span(zo), std::span(co), run_ranges_inline);
    const RangeRunner halves = [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        body(0, count / 2);
        body(count / 2, count);
    };
    for (const Dtype dtype : {Dtype::float64, Dtype::float32}) {
        PauliTermSumValue v = term_sum_from_byte_planes<PauliString>(x, z, c, n, dtype, run_ranges_inline, halves);
        ASSERT_EQ(v.size(), expected.size());
        v.term_store.visit([&](const auto& s) {
            EXPECT_EQ(s.keys.offsets, expected.keys.offsets);
            EXPECT_EQ(s.keys.positions, expected.keys.positions);
            EXPECT_EQ(s.keys.key_bytes(), expected.keys.key_bytes());
            for (std::size_t r = 0; r < s.size(); ++r)
                ASSERT_EQ(s.coefficients[r], static_cast<decltype(s.coefficients[r] + 0)>(expected.coefficients[r]));
        });
        EXPECT_EQ(v.lookup.size(), expected.size());
    }
    // The export of the built store is its rows' bytes; the first rows are the terms' own.
    for (std::size_t r = 0; r < 100; ++r) {
        for (std::uint64_t q = 0; q < n; ++q) {
            ASSERT_EQ(xo[r * n + q], x[r * n + q]) << r;
            ASSERT_EQ(zo[r * n + q], z[r * n + q]) << r;
        }
    }
    // Complex pairs: the coefficient, then a zero imaginary part.
    for (std::size_t r = 0; r < expected.size(); ++r) ASSERT_EQ(co[2 * r + 1], 0.0) << r;
    EXPECT_EQ(co[0], c[0] + 1.0 / 3.0);  // term 0 and its repeat
    EXPECT_EQ(co[2], c[1]);
    std::vector<std::uint8_t> bad(x);
    bad[5 * n + 3] = 2;
    EXPECT_THROW((term_sum_from_byte_planes<PauliString>(bad, z, c, n, Dtype::float64, run_ranges_inline, halves)),
                 ValueError);
}

TEST(IndexRows, RepeatedKeysMeetTheNamedPolicy) {
    // Rows 0 and 2 hold one key: add and assign merge into row 0, as add_term
    // and set_term would; impossible refuses the store.
    struct Case {
        OnRepeat policy;
        std::vector<double> coefficients;
    };
    for (const Case& c : {Case{OnRepeat::add, {1.5, 2.0}}, Case{OnRepeat::assign, {0.5, 2.0}},
                          Case{OnRepeat::impossible, {}}}) {
        const std::vector<PauliTerm<double>> terms{{ps(1, 0, 10), 1.0}, {ps(2, 2, 10), 2.0}, {ps(1, 0, 10), 0.5}};
        const std::uint64_t first[] = {0, terms.size()};
        TermStore<double> s = written_in_blocks(terms, 10, first);
        if (c.policy == OnRepeat::impossible) {
            EXPECT_THROW((index_rows<PauliString, double>(std::move(s), c.policy)), FatalError);
            continue;
        }
        PauliTermSumValue v = index_rows<PauliString, double>(std::move(s), c.policy);
        EXPECT_EQ(std::get<TermStore<double>>(v.term_store.store).coefficients, c.coefficients);
        EXPECT_EQ(v.lookup.size(), 2u);
        EXPECT_EQ(find_row(v, ps(1, 0, 10)), std::optional<std::uint64_t>(0));
        EXPECT_EQ(find_row(v, ps(2, 2, 10)), std::optional<std::uint64_t>(1));
    }
}

TEST(TermLookup, BlocksPlacedInAnyOrderGiveTheOneByOneStore) {
    // Three blocks (the middle one empty) placed one range at a time, last
    // block first, as pool tasks may finish: each lands at its own place.
    std::vector<PauliTerm<double>> terms;
    for (std::uint64_t k = 0; k < 2000; ++k) terms.push_back({ps(k % 89, (k / 89) << 40, 128), 0.5 + k});
    const std::uint64_t first[] = {0, 700, 700, terms.size()};
    const RangeRunner backwards = [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        for (std::size_t i = count; i-- > 0;) body(i, i + 1);
    };
    const TermStore<double> s = written_in_blocks(terms, 128, first, backwards),
                            inline_placed = written_in_blocks(terms, 128, first);
    const TermStore<double> expected = term_sum_from_terms(std::vector<PauliTerm<double>>(terms), 128);
    EXPECT_EQ(s.keys.offsets, expected.keys.offsets);
    EXPECT_EQ(s.keys.positions, expected.keys.positions);
    EXPECT_EQ(s.coefficients, expected.coefficients);
    EXPECT_EQ(s.keys.key_bytes(), inline_placed.keys.key_bytes());
}

TEST(IndexRows, EmptyStoreGivesEmptyLookup) {
    PauliTermSumValue v = index_rows<PauliString, double>(TermStore<double>::laid_out(100), OnRepeat::impossible);
    EXPECT_TRUE(v.lookup.empty());
    EXPECT_EQ(v.size(), 0u);
}

TEST(AddTerm, KeysNarrowerThanTheStoreAreKeptAndWiderOnesRefused) {
    TermStore<double> s = TermStore<double>::laid_out(10);
    TermRowTable l;
    add_term(s, l, ps(1, 0, 10), 1.0);
    // n_qubits 200, only qubit 3: fits the one-word planes of the 10-qubit store.
    add_term(s, l, ps(8, 0, 200), 2.0);
    EXPECT_EQ(s.size(), 2u);
    const std::uint64_t wide_x[] = {0, 1};  // qubit 64
    EXPECT_THROW(add_term(s, l, pauli_string_from_planes(wide_x, {}, 10), 1.0), ValueError);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(s.keys.positions, (std::vector<std::uint32_t>{0, 3}));
    // Into an empty store, the key's qubit count lays the store out first.
    TermStore<double> e = TermStore<double>::laid_out(10);
    TermRowTable le;
    add_term(e, le, ps(8, 0, 200), 2.0);
    EXPECT_EQ(e.words_per_plane, 4u);
    EXPECT_EQ(e.n_units, 200u);
}

TEST(AddTerm, AFailedLayoutChangesNothing) {
    TermStore<double> s = TermStore<double>::laid_out(10);
    TermRowTable l;
    EXPECT_THROW(add_term(s, l, ps(1, 0, (std::uint64_t{1} << 31) + 1), 1.0), ValueError);
    // A key wider than its own qubit count: the layout would fit n, not the key.
    const std::uint64_t wide_x[] = {0, 1};
    EXPECT_THROW(add_term(s, l, pauli_string_from_planes(wide_x, {}, 2), 1.0), ValueError);
    EXPECT_EQ(s.n_units, 10u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(l.empty());
}

TEST(PauliRowWeight, CountsQubitsOnce) {
    struct Case {
        std::vector<std::uint32_t> row;
        std::uint64_t bits;
        std::uint32_t weight;
    };
    const Case cases[] = {
        {{}, 64, 0},
        {{0, 64}, 64, 1},             // Y on qubit 0
        {{0, 1}, 64, 2},              // X X
        {{3, 64, 67, 127}, 64, 3},    // X3 Z0 Y3 Z63 -> qubits 0, 3, 63
        {{5, 130}, 128, 2},           // X5 Z2 at width 2
    };
    for (const Case& c : cases) EXPECT_EQ(pauli_row_weight(c.row, c.bits), c.weight);
}

}  // namespace
}  // namespace vantor
