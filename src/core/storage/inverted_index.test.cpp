#include "core/storage/inverted_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vantor {
namespace {

template <int W>
void add(OperatorIndex<W>& idx, const PackedString<W>& key) {
    const auto r = idx.push_row(key);
    ASSERT_TRUE(r.has_value());
    idx.insert_slot(*r, packed_hash(key));
}

bool row_bit(const std::vector<std::uint64_t>& bits, std::uint64_t r) { return (bits[r / 64] >> (r % 64)) & 1; }

template <class T>
class InvertedIndexWidths : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 8>,
                                std::integral_constant<int, 64>>;
TYPED_TEST_SUITE(InvertedIndexWidths, Widths);

// Queries against a direct count of the shared bits, across refreshes that
// add rows in several batches (postings turning dense along the way).
TYPED_TEST(InvertedIndexWidths, OddOverlapMatchesDirectCount) {
    constexpr int W = TypeParam::value;
    using Key = PackedString<W>;
    std::mt19937_64 rng(3 * W);
    OperatorIndex<W> idx(6);
    InvertedIndex<W> inv;
    std::vector<Key> keys;
    std::vector<std::uint64_t> out;
    for (const int batch : {1, 63, 1, 400, 35}) {
        for (int i = 0; i < batch; ++i) {
            Key k;
            const int bits = static_cast<int>(rng() % 10);
            for (int b = 0; b < bits; ++b) k.set_bit(rng() % (W == 1 ? 8 : 40));  // shared low bits
            if (idx.find(k, packed_hash(k))) continue;
            add(idx, k);
            keys.push_back(k);
        }
        inv.refresh(idx);
        ASSERT_EQ(inv.rows_indexed(), keys.size());
        for (int q = 0; q < 20; ++q) {
            Key query;
            for (int b = 0; b < 4; ++b) query.set_bit(rng() % (W == 1 ? 8 : 40));
            inv.odd_overlap_rows(query, out);
            ASSERT_EQ(out.size(), (keys.size() + 63) / 64);
            for (std::size_t r = 0; r < keys.size(); ++r)
                EXPECT_EQ(row_bit(out, r), overlap_count(keys[r], query) % 2 == 1);
        }
        for (std::size_t r = 0; r < keys.size(); ++r)
            EXPECT_EQ(row_bit({inv.odd_rows().begin(), inv.odd_rows().end()}, r), keys[r].bit_count() % 2 == 1);
    }
    inv.clear();
    EXPECT_EQ(inv.rows_indexed(), 0u);
    EXPECT_TRUE(inv.odd_rows().empty());
    inv.odd_overlap_rows(keys[1], out);
    EXPECT_TRUE(out.empty());
    inv.refresh(idx);  // re-enters every row from row 0
    inv.odd_overlap_rows(keys[1], out);
    for (std::size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(row_bit(out, r), overlap_count(keys[r], keys[1]) % 2 == 1);
    // release forgets as clear does, and frees postings as small as these:
    // a refresh builds them over again.
    inv.release();
    EXPECT_EQ(inv.rows_indexed(), 0u);
    EXPECT_TRUE(inv.odd_rows().empty());
    for (std::size_t b = 0; b < InvertedIndex<W>::kPostings; ++b) {
        EXPECT_FALSE(inv.posting(b).dense);
        EXPECT_EQ(inv.posting(b).words.capacity() + inv.posting(b).rows.capacity(), 0u);
    }
    inv.refresh(idx);
    inv.odd_overlap_rows(keys[2], out);
    for (std::size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(row_bit(out, r), overlap_count(keys[r], keys[2]) % 2 == 1);
}

TEST(InvertedIndex, PostingsTurnDense) {
    OperatorIndex<2> idx;
    InvertedIndex<2> inv;
    inv.refresh(idx);  // nothing to enter
    EXPECT_EQ(inv.rows_indexed(), 0u);
    // Rows 0 ... 63: bit 100 set on row 0 only, bit 0 on every row.
    for (std::uint64_t r = 0; r < 64; ++r) {
        PackedString<2> k = PackedString<2>::unit_or_zero(0);
        if (r == 0) {
            k.set_bit(100);
        } else {
            k.set_bit(10 + r % 50);
            k.set_bit(60 + r / 50);
        }
        add(idx, k);
    }
    inv.refresh(idx);
    EXPECT_TRUE(inv.posting(0).dense);
    EXPECT_TRUE(inv.posting(100).dense);  // one row x 64 >= 64 rows
    EXPECT_FALSE(inv.posting(127).dense);  // empty postings stay sparse
    EXPECT_EQ(inv.posting(0).words.size(), 1u);
    EXPECT_EQ(inv.odd_rows().size(), 1u);

    // From 64 to 65 rows the dense postings and odd_rows grow to two words.
    add(idx, PackedString<2>::unit_or_zero(127));
    inv.refresh(idx);
    EXPECT_EQ(inv.posting(0).words.size(), 2u);
    EXPECT_EQ(inv.odd_rows().size(), 2u);
    EXPECT_EQ(inv.posting(100).words.size(), 2u);
    EXPECT_FALSE(inv.posting(127).dense);  // 1 x 64 < 65
    EXPECT_EQ(inv.posting(127).rows, std::vector<std::uint32_t>{64});
    inv.refresh(idx);  // no new rows: nothing changes, nothing turns dense
    EXPECT_FALSE(inv.posting(127).dense);
}

TEST(InvertedIndex, DenseThresholdAt1000Rows) {
    OperatorIndex<1> idx;
    InvertedIndex<1> inv;
    // Bit 40 on 16 rows, bit 41 on 15 rows; the rest spread over bits 0 ... 9.
    for (std::uint64_t r = 0; r < 1000; ++r) {
        PackedString<1> k;
        for (std::uint64_t b = 0; b < 10; ++b)
            if ((r >> b) & 1) k.set_bit(b);
        if (r < 16) k.set_bit(40);
        if (r >= 16 && r < 31) k.set_bit(41);
        add(idx, k);
    }
    inv.refresh(idx);
    EXPECT_TRUE(inv.posting(40).dense);    // 16 x 64 = 1024 >= 1000
    EXPECT_FALSE(inv.posting(41).dense);   // 15 x 64 = 960 < 1000
    EXPECT_EQ(inv.posting(41).rows.size(), 15u);
}

TEST(InvertedIndex, AnticommutationQueries) {
    // Pauli: row X on qubit 0 (bit 0); the generator's x and z bits swapped.
    OperatorIndex<1> pauli;
    InvertedIndex<1> pinv;
    add(pauli, PackedString<1>::unit_or_zero(0));
    add(pauli, PackedString<1>{});
    pinv.refresh(pauli);
    std::vector<std::uint64_t> out;
    pinv.odd_overlap_rows(PackedString<1>::unit_or_zero(0), out);  // generator Z0, swapped: bit 0
    EXPECT_EQ(out, (std::vector<std::uint64_t>{1}));
    pinv.odd_overlap_rows(PackedString<1>::unit_or_zero(1), out);  // generator X0, swapped: bit 1
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0}));

    // Majorana: row {0}, generator {1}: overlap 0; both odd, so reported only
    // once the caller XORs in odd_rows.
    OperatorIndex<1> maj;
    InvertedIndex<1> minv;
    add(maj, PackedString<1>::unit_or_zero(0));
    minv.refresh(maj);
    minv.odd_overlap_rows(PackedString<1>::unit_or_zero(1), out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0}));
    for (std::size_t i = 0; i < std::min(out.size(), minv.odd_rows().size()); ++i) out[i] ^= minv.odd_rows()[i];
    EXPECT_EQ(out, (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace vantor
