/*
 * Tests for OperatorIndex<W>, which stores PackedString keys as rows numbered 0, 1, 2, ... in
 * insertion order and finds them again through a hashed slot table. A row is added in two calls,
 * push_row then insert_slot under packed_hash of the key, and lookups pass the same hash to find.
 * Each row keeps up to inline_positions set-bit positions inline; a key with more bits becomes an
 * overflow row. The tests cover read-back at several widths and strides, key-memory accounting,
 * slot-table growth (one-shot and stepped), reset, the row-count ceiling and widening inline
 * capacity across partitions.
 */
#include "core/storage/operator_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/engine/partition.hpp"

namespace vantor {
namespace {

// Builds a key with exactly the listed bits set, for hand-written cases.
template <int W>
PackedString<W> key_with_bits(std::initializer_list<std::uint64_t> bits) {
    PackedString<W> s;
    for (auto b : bits) s.set_bit(b);
    return s;
}

// Appends key as the next row and links it into the slot table; callers check find first, so key
// is never already present.
template <int W>
void add(OperatorIndex<W>& idx, const PackedString<W>& key) {
    const auto r = idx.push_row(key);
    ASSERT_TRUE(r.has_value());
    idx.insert_slot(*r, packed_hash(key));
}

// Typed suite over key widths of 1, 2, 4 and 64 words.
template <class T>
class OperatorIndexWidths : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>,
                                std::integral_constant<int, 4>, std::integral_constant<int, 64>>;
TYPED_TEST_SUITE(OperatorIndexWidths, Widths);

// Random keys of every weight, inline and overflowing, found again and read back.
TYPED_TEST(OperatorIndexWidths, FindAndReadBack) {
    constexpr int W = TypeParam::value;
    using Key = PackedString<W>;
    OperatorIndex<W> idx(4);
    // An empty index reports only its initial 16-slot table at 8 bytes per slot (16 x 8 = 128),
    // the same slot term that appears in the sums below.
    EXPECT_EQ(idx.key_bytes(), 128u);
    // Seeded by W, so each width draws its own reproducible key set.
    std::mt19937_64 rng(W);
    std::vector<Key> keys;
    while (keys.size() < 300) {
        Key k;
        // Zero to eight bits are drawn; repeats can land on the same bit, so bit_count may be
        // lower.
        const int bits = static_cast<int>(rng() % 9);
        for (int b = 0; b < bits; ++b) k.set_bit(rng() % Key::kBits);
        // Duplicates are skipped so that row r is keys[r].
        if (idx.find(k, packed_hash(k))) continue;
        add(idx, k);
        keys.push_back(k);
    }
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const auto& k = keys[r];
        EXPECT_EQ(idx.find(k, packed_hash(k)), static_cast<TermIndex>(r));
        EXPECT_EQ(idx.row_string(static_cast<TermIndex>(r)), k);
        // With four inline positions, only keys of five or more set bits overflow.
        EXPECT_EQ(idx.is_overflow_row(static_cast<TermIndex>(r)), k.bit_count() > 4);
        std::vector<std::uint32_t> pos, want;
        idx.row_positions(static_cast<TermIndex>(r), [&](std::uint32_t p) { pos.push_back(p); });
        k.for_each_set_bit([&](std::uint64_t b) { want.push_back(static_cast<std::uint32_t>(b)); });
        EXPECT_EQ(pos, want);
    }
    std::uint64_t over = 0;
    for (const auto& k : keys) over += k.bit_count() > 4;
    EXPECT_EQ(idx.overflow_rows(), over);
    EXPECT_EQ(idx.occupied(), keys.size());
    // Ten set bits is more than any generated key can have, so this key is absent.
    const Key absent = key_with_bits<W>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_FALSE(idx.find(absent, packed_hash(absent)));

    // W <= 2 keys have positions below 128, so one byte leaves 0xff free for the overflow marker;
    // W = 4 keys use position 255 itself.
    EXPECT_EQ(sizeof(PositionSlot<W>), W <= 2 ? 1u : 2u);

    // Rebuilt wider, every row keeps its number.
    const OperatorIndex<W> wide = idx.rebuilt(32);
    EXPECT_EQ(wide.inline_positions(), 32u);
    EXPECT_EQ(wide.overflow_rows(), 0u);
    for (std::size_t r = 0; r < keys.size(); ++r)
        EXPECT_EQ(wide.find(keys[r], packed_hash(keys[r])), static_cast<TermIndex>(r));
}

// Overflow rows are read back whether their slots hold the overflow ordinal
// (wide enough rows) or not (one or two inline positions).
TEST(OperatorIndex, OverflowRowsAtEveryStride) {
    for (const std::uint64_t inline_positions : {1u, 2u, 3u, 4u, 24u}) {
        OperatorIndex<1> narrow(inline_positions);
        OperatorIndex<4> wide(inline_positions);
        std::mt19937_64 rng(inline_positions);
        std::vector<PackedString<1>> keys1;
        std::vector<PackedString<4>> keys4;
        for (int i = 0; i < 600; ++i) {
            PackedString<1> k1;
            PackedString<4> k4;
            // Up to 30 bits per key, so even the 24-position stride sees overflow rows, as checked
            // below.
            const int bits = 1 + static_cast<int>(rng() % 30);
            for (int b = 0; b < bits; ++b) {
                k1.set_bit(rng() % 64);
                k4.set_bit(rng() % 256);
            }
            if (!narrow.find(k1, packed_hash(k1))) {
                add(narrow, k1);
                keys1.push_back(k1);
            }
            if (!wide.find(k4, packed_hash(k4))) {
                add(wide, k4);
                keys4.push_back(k4);
            }
        }
        EXPECT_GT(narrow.overflow_rows(), 0u);
        EXPECT_GT(wide.overflow_rows(), 0u);
        for (std::size_t r = 0; r < keys1.size(); ++r) EXPECT_EQ(narrow.row_string(static_cast<TermIndex>(r)), keys1[r]);
        for (std::size_t r = 0; r < keys4.size(); ++r) {
            EXPECT_EQ(wide.row_string(static_cast<TermIndex>(r)), keys4[r]);
            EXPECT_EQ(wide.find(keys4[r], packed_hash(keys4[r])), static_cast<TermIndex>(r));
        }
    }
}

TEST(OperatorIndex, InlineCapacity) {
    struct Case { std::uint64_t requested, inline_positions, stride; };
    // Stride is inline_positions plus one count slot; a request of 0 rises to 1 and one above 32
    // falls to 32.
    for (const Case c : {Case{0, 1, 2}, Case{1, 1, 2}, Case{24, 24, 25}, Case{32, 32, 33}, Case{40, 32, 33}}) {
        const OperatorIndex<1> idx(c.requested);
        EXPECT_EQ(idx.inline_positions(), c.inline_positions);
        EXPECT_EQ(idx.stride(), c.stride);
    }
    struct Run { std::optional<std::uint64_t> cutoff; std::uint64_t n, k; };
    // These cases fit a cutoff c giving 2 * c clamped to [1, 32], and no cutoff giving 2 * n
    // capped at 24 (0 rows give 0).
    for (const Run r : {Run{0, 100, 1}, Run{3, 100, 6}, Run{16, 100, 32}, Run{1ULL << 63, 1, 32},
                        Run{std::nullopt, 5, 10}, Run{std::nullopt, 12, 24}, Run{std::nullopt, 2048, 24},
                        Run{std::nullopt, 0, 0}})
        EXPECT_EQ(initial_inline_positions(r.cutoff, r.n), r.k);
}

TEST(OperatorIndex, InlineAndOverflowRows) {
    OperatorIndex<4> idx(3);
    const auto three = key_with_bits<4>({1, 200, 255});
    const auto four = key_with_bits<4>({0, 1, 200, 255});
    const auto zero = PackedString<4>{};
    add(idx, three);
    add(idx, four);
    add(idx, zero);
    EXPECT_FALSE(idx.is_overflow_row(0));
    EXPECT_TRUE(idx.is_overflow_row(1));
    EXPECT_EQ(idx.overflow_rows(), 1u);
    const auto p = idx.positions();
    // An inline row is its count followed by its positions: three bits give 3, 1, 200, 255.
    EXPECT_EQ(std::vector<std::uint16_t>(p.begin(), p.begin() + 4), (std::vector<std::uint16_t>{3, 1, 200, 255}));
    // The overflow row's count slot holds the 0xffff marker, and its inline positions stay zero.
    EXPECT_EQ(std::vector<std::uint16_t>(p.begin() + 4, p.begin() + 8), (std::vector<std::uint16_t>{0xffff, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint16_t>(p.begin() + 8, p.begin() + 12), (std::vector<std::uint16_t>{0, 0, 0, 0}));
    EXPECT_EQ(idx.find(zero, packed_hash(zero)), 2u);  // the identity matches on its hash alone
    // Position capacity grows to max(2 * old, needed, 4 slots): 4, 8, 16.
    EXPECT_EQ(idx.positions().size(), 12u);
    // 16 two-byte position entries, one overflow row costing 8 * W + 32 with W = 4, and 16 slots
    // of 8 bytes.
    EXPECT_EQ(idx.key_bytes(), 16u * 2 + 1 * (8 * 4 + 32) + 16 * 8);

    OperatorIndex<1> bytes(2);
    add(bytes, key_with_bits<1>({5, 63, 7}));
    // With one-byte slots the overflow marker is 0xff.
    EXPECT_EQ(bytes.positions()[0], 0xff);
    // Eight one-byte position entries, one overflow row at 8 * W + 32 with W = 1, and 16 slots of
    // 8 bytes.
    EXPECT_EQ(bytes.key_bytes(), 8u * 1 + 1 * (8 + 32) + 16 * 8);
}

// A reset keeps the slot table at its length while the rows it held fill at
// least a quarter of it, and goes back to 16 slots below that; rows are found
// as in a fresh index either way.
TEST(OperatorIndex, ResetKeepsTheSlotTableOnlyForRowsThatFillAQuarter) {
    OperatorIndex<2> idx;
    const auto fill = [&](int rows) {
        for (int i = 0; i < rows; ++i) add(idx, PackedString<2>::unit_or_zero(static_cast<std::uint64_t>(i)));
    };
    // 100 rows grow the table from 16 to 256 slots.
    fill(100);
    ASSERT_EQ(idx.slot_count(), 256u);
    // Of 7 x 256 / 4 slot units, 45 rows fill 45 x 10 + 10: kept; 40 rows do not.
    for (const auto& [rows, kept] : std::vector<std::pair<int, std::uint64_t>>{{100, 256}, {45, 256}, {40, 16}}) {
        // Rows restart at 0 after each reset, so refilling reuses keys 0..rows-1.
        if (rows != 100) fill(rows);
        idx.reset(4);
        EXPECT_EQ(idx.slot_count(), kept) << rows;
        EXPECT_EQ(idx.row_count(), 0u);
    }
    idx.reset(4);
    fill(12);
    // After a reset row numbering starts again at 0.
    for (int i = 0; i < 12; ++i) {
        const auto k = PackedString<2>::unit_or_zero(static_cast<std::uint64_t>(i));
        EXPECT_EQ(idx.find(k, packed_hash(k)), static_cast<TermIndex>(i));
    }
}

TEST(OperatorIndex, SlotTableGrowth) {
    OperatorIndex<2> idx;
    // A 16-slot table takes 11 rows and the 12th doubles it to 32; 32 slots take 22 and the 23rd
    // doubles to 64.
    const std::vector<std::pair<int, std::uint64_t>> after = {{11, 16}, {12, 32}, {22, 32}, {23, 64}};
    int inserted = 0;
    for (const auto& [count, slots] : after) {
        while (inserted < count) {
            add(idx, PackedString<2>::unit_or_zero(static_cast<std::uint64_t>(inserted)));
            ++inserted;
        }
        EXPECT_EQ(idx.slot_count(), slots) << count;
    }
    idx.resize_slots(17);  // never shrinks, never grows below its length
    EXPECT_EQ(idx.slot_count(), 64u);
    idx.resize_slots(100);
    // A request of 100 is rounded up to the power of two 128; 17 on an empty table becomes 32.
    EXPECT_EQ(idx.slot_count(), 128u);
    for (int i = 0; i < inserted; ++i) {
        const auto k = PackedString<2>::unit_or_zero(static_cast<std::uint64_t>(i));
        EXPECT_EQ(idx.find(k, packed_hash(k)), static_cast<TermIndex>(i));
    }

    OperatorIndex<2> fresh;
    fresh.resize_slots(17);
    EXPECT_EQ(fresh.slot_count(), 32u);
    fresh.resize_slots(3);  // an empty table is reallocated even when smaller
    EXPECT_EQ(fresh.slot_count(), 16u);

    // reserve_rows sizes the table up front: 0 and 10 rows keep 16 slots, 11 give 32 and 100 give
    // 256.
    for (const auto& [rows, slots] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16}, {10, 16}, {11, 32}, {100, 256}}) {
        OperatorIndex<8> r;
        r.reserve_rows(rows);
        EXPECT_EQ(r.slot_count(), slots) << rows;
    }
}

// Grows idx in steps of `step` old slots, checking between steps that the
// old table still finds a row of `keys` and that the steps stay bounded.
void grow_in_steps(OperatorIndex<1>& idx, std::uint64_t step, const std::vector<PackedString<1>>& keys,
                   std::mt19937_64& rng) {
    // len is the doubled length and s the step capped at len. With 16 old slots and step 3: len
    // 32, bound = ceil(32 / 48) + ceil(16 / 3) = 1 + 6 = 7 steps.
    const std::uint64_t old_slots = idx.slot_count(), len = 2 * old_slots, s = std::min(step, len);
    const std::uint64_t bound = (len + 16 * s - 1) / (16 * s) + (old_slots + s - 1) / s;
    // grow_slots_step returns true once the new table is in place; until then the old length must
    // hold and lookups must still succeed.
    for (std::uint64_t steps = 1; !idx.grow_slots_step(step); ++steps) {
        ASSERT_LE(steps, bound);
        ASSERT_EQ(idx.slot_count(), old_slots);
        const PackedString<1>& seen = keys[static_cast<std::size_t>(rng() % keys.size())];
        ASSERT_TRUE(idx.find(seen, packed_hash(seen)));
    }
    ASSERT_EQ(idx.slot_count(), len);
}

// Compares only the row and hash32 fields of each slot, in order.
bool same_slots(std::span<const IndexSlot> a, std::span<const IndexSlot> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].row != b[i].row || a[i].hash32 != b[i].hash32) return false;
    return true;
}

// A table grown in steps of `step` old slots, with finds between the steps,
// is slot for slot the table one-shot growth makes, and finds every row.
class SteppedSlotGrowth : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SteppedSlotGrowth, MatchesOneShotGrowth) {
    const std::uint64_t step = GetParam();
    using Key = PackedString<1>;
    OperatorIndex<1> one_shot(3), stepped(3);
    std::mt19937_64 rng(step);
    std::vector<Key> keys;
    int growths = 0;
    while (keys.size() < 3000) {
        Key k;
        for (int b = static_cast<int>(rng() % 6); b > 0; --b) k.set_bit(rng() % Key::kBits);
        if (one_shot.find(k, packed_hash(k))) continue;
        // The stepped index grows before the insert that would trigger growth, so the add itself
        // does not grow it, while one_shot grows inside add; both must then hold identical slots.
        if (stepped.grows_on_insert()) {
            ASSERT_NO_FATAL_FAILURE(grow_in_steps(stepped, step, keys, rng));
            ++growths;
        }
        add(one_shot, k);
        add(stepped, k);
        keys.push_back(k);
        ASSERT_TRUE(same_slots(one_shot.slots(), stepped.slots())) << keys.size();
    }
    // 3000 rows need at least 4096 slots, eight doublings from 16.
    EXPECT_GE(growths, 8);
    for (std::size_t r = 0; r < keys.size(); ++r)
        EXPECT_EQ(stepped.find(keys[r], packed_hash(keys[r])), static_cast<TermIndex>(r));
    EXPECT_EQ(stepped.key_bytes(), one_shot.key_bytes());
}

// A step of all ones is capped at the doubled length, so the whole move happens in one step.
INSTANTIATE_TEST_SUITE_P(StepSizes, SteppedSlotGrowth, ::testing::Values(1, 3, 64, ~std::uint64_t{0}));

TEST(OperatorIndex, TermIndexCeiling) {
    EXPECT_TRUE(can_append_row(0));
    EXPECT_TRUE(can_append_row(0xfffffffdULL));   // the last row, number 0xfffffffd
    EXPECT_FALSE(can_append_row(0xfffffffeULL));  // refused: the index is full
    EXPECT_FALSE(can_append_row(~0ULL));
    EXPECT_STREQ(kTermIndexCeilingMessage,
                 "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
}

// Partitions with `rows` rows each, `over` of which overflow the given capacity.
template <int W>
std::vector<Partition<double, W>> partitions_with(std::uint64_t k, int rows, int over) {
    // Two partitions, each holding rows / 2 rows numbered on from the previous partition.
    std::vector<Partition<double, W>> parts(2);
    int made = 0;
    for (auto& p : parts) {
        p.index = OperatorIndex<W>(k);
        for (int i = 0; i < rows / 2; ++i, ++made) {
            PackedString<W> key = PackedString<W>::unit_or_zero(static_cast<std::uint64_t>(made));
            // For W = 4 the extra bits start at 193, clear of any unit bit that rows 0..99 can
            // set.
            if (made < over)
                for (std::uint64_t b = 0; b < k; ++b) key.set_bit(64 * (W - 1) + b + 1);
            add(p.index, key);
            p.coeffs.push_back(made);
        }
        // Side state is filled so the test can see whether widening clears it.
        p.claim_slot.assign(rows / 2, 0);
        p.declined_rows = {1};
        p.declined_coeffs = {1.0};
        p.claimed_rows = {1};
        p.inverted.refresh(p.index);
    }
    return parts;
}

TEST(OperatorIndex, WidenInlinePositions) {
    struct Case { std::uint64_t k; int over; bool cutoff; bool widens; std::uint64_t after; };
    // With k = 4, 20 overflow rows widen to 8 and 19 do not; 24 widens to 32; 32 cannot grow; a
    // set cutoff blocks widening.
    const Case cases[] = {
        {4, 20, false, true, 8},  {4, 19, false, false, 4}, {24, 20, false, true, 32},
        {32, 100, false, false, 32}, {4, 50, true, false, 4},
    };
    for (const auto& c : cases) {
        auto parts = partitions_with<4>(c.k, 100, c.over);
        std::vector<PackedString<4>> keys;
        for (auto& p : parts)
            for (std::uint64_t r = 0; r < p.index.row_count(); ++r) keys.push_back(p.index.row_string(r));
        // When widening happens, claim slots, declined and claimed lists and the inverted index
        // are emptied, coeffs are kept, and every row keeps its number and key.
        EXPECT_EQ(widen_inline_positions(std::span(parts), c.cutoff), c.widens) << c.k << " " << c.over;
        std::size_t i = 0;
        for (auto& p : parts) {
            EXPECT_EQ(p.index.inline_positions(), c.after);
            EXPECT_EQ(p.coeffs.size(), 50u);
            EXPECT_EQ(p.claim_slot.empty(), c.widens);
            EXPECT_EQ(p.declined_rows.empty() && p.declined_coeffs.empty() && p.claimed_rows.empty(), c.widens);
            EXPECT_EQ(p.inverted.rows_indexed(), c.widens ? 0u : 50u);
            for (std::uint64_t r = 0; r < p.index.row_count(); ++r, ++i) {
                EXPECT_EQ(p.index.row_string(r), keys[i]);
                EXPECT_EQ(p.index.find(keys[i], packed_hash(keys[i])), r);
            }
        }
    }
    std::vector<Partition<float, 1>> none;
    // An empty span of partitions never widens.
    EXPECT_FALSE(widen_inline_positions(std::span(none), false));
}

// After release_rows (the export's last read) and reset, an index holding
// thousands of overflow rows, whose lists outgrow the heap's small blocks,
// takes the same keys again and finds and reads back every one.
TEST(OperatorIndex, ReleasedRowsRefillAfterReset) {
    constexpr int W = 4;
    using Key = PackedString<W>;
    std::mt19937_64 rng(7);
    std::vector<Key> keys;
    for (int i = 0; i < 6000; ++i) {
        Key k;
        // Six to ten random bits out of 256 against four inline positions make most rows overflow.
        for (int b = 0; b < 6 + i % 5; ++b) k.set_bit(rng() % Key::kBits);
        keys.push_back(k);
    }
    // Two rounds over the same keys; the second runs on the index released and reset by the first.
    OperatorIndex<W> idx(4);
    for (int round = 0; round < 2; ++round) {
        std::vector<Key> held;
        for (const Key& k : keys)
            if (!idx.find(k, packed_hash(k))) {
                add(idx, k);
                held.push_back(k);
            }
        ASSERT_GT(idx.overflow_rows(), 4000u);
        for (std::size_t r = 0; r < held.size(); ++r) {
            ASSERT_EQ(idx.find(held[r], packed_hash(held[r])), static_cast<TermIndex>(r));
            ASSERT_EQ(idx.row_string(static_cast<TermIndex>(r)), held[r]);
        }
        // release_rows comes before reset, and the next round must rebuild every row from scratch.
        idx.release_rows();
        idx.reset(4);
    }
}

}  // namespace
}  // namespace vantor
