#include "core/storage/term_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace vantor {
namespace {

// Rows are plain numbers here: row r holds key keys[r], and a hash function
// of the test's choosing stands in for position_hash.
struct Rows {
    std::vector<std::uint64_t> keys;
    std::uint64_t (*hash)(std::uint64_t key);

    std::optional<std::uint64_t> find(const TermRowTable& t, std::uint64_t key) const {
        return t.find(hash(key), [&](std::uint64_t r) { return keys.at(r) == key; });
    }
    void insert(TermRowTable& t, std::uint64_t key) {
        keys.push_back(key);
        t.insert(hash(key), keys.size() - 1);
    }
};

std::uint64_t mixed(std::uint64_t k) { return hash_detail::splitmix64_finalise(k); }
// Every key on the same hash32: each probe meets every other row.
std::uint64_t constant(std::uint64_t) { return 0x1234567800000000ULL; }
// Distinct hash32 values that all scale to the first home slots.
std::uint64_t low(std::uint64_t k) { return k; }

/// Fills through a runner that splits the rows over four threads.
void four_threads(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { body(count * t / 4, count * (t + 1) / 4); });
    for (std::thread& t : threads) t.join();
}

TEST(TermRowTable, EmptyTableFindsNothing) {
    TermRowTable t;
    Rows rows{{}, mixed};
    EXPECT_EQ(rows.find(t, 7), std::nullopt);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.bytes(), 0u);
}

TEST(TermRowTable, InsertsFindAndAbsentKeysMissUnderEveryHash) {
    for (auto* hash : {mixed, constant, low}) {
        TermRowTable t;
        Rows rows{{}, hash};
        const std::uint64_t count = hash == constant ? 300 : 5000;
        for (std::uint64_t k = 0; k < count; ++k) rows.insert(t, 3 * k + 1);
        ASSERT_EQ(t.size(), count);
        for (std::uint64_t k = 0; k < count; ++k) {
            ASSERT_EQ(rows.find(t, 3 * k + 1), std::optional<std::uint64_t>(k));
            // Keys between the stored ones: absent, whatever their hash shares.
            ASSERT_EQ(rows.find(t, 3 * k + 2), std::nullopt);
        }
    }
}

TEST(TermRowTable, GrowthKeepsRowsAndStaysWithin24BytesPerRow) {
    TermRowTable t;
    Rows rows{{}, mixed};
    std::size_t capacity = t.capacity();
    int growths = 0;
    for (std::uint64_t k = 0; k < 100000; ++k) {
        rows.insert(t, k);
        if (t.capacity() != capacity) {
            ++growths;
            capacity = t.capacity();
            // Right after growing the table is at its emptiest.
            EXPECT_LE(t.bytes(), 24 * t.size() + 64) << t.size();
        }
    }
    EXPECT_GT(growths, 5);
    for (std::uint64_t k = 0; k < 100000; ++k) ASSERT_EQ(rows.find(t, k), std::optional<std::uint64_t>(k));
}

TEST(TermRowTable, ReservingOneMoreRowBeforeEachInsertDoubles) {
    TermRowTable t;
    Rows rows{{}, mixed};
    int growths = 0;
    std::size_t capacity = 0;
    for (std::uint64_t k = 0; k < 100000; ++k) {
        t.reserve(t.size() + 1);
        growths += t.capacity() != capacity;
        capacity = t.capacity();
        rows.insert(t, k);
    }
    EXPECT_LT(growths, 20);
}

TEST(TermRowTable, ReserveThenInsertNeverGrows) {
    TermRowTable t;
    Rows rows{{}, mixed};
    t.reserve(1000);
    const std::size_t capacity = t.capacity();
    EXPECT_LE(t.bytes(), 12u * 1000 + 64);
    for (std::uint64_t k = 0; k < 1000; ++k) rows.insert(t, k * k);
    EXPECT_EQ(t.capacity(), capacity);
}

TEST(TermRowTable, ParallelFillIndexesEveryRowOrReportsARepeat) {
    for (auto* hash : {mixed, low}) {
        Rows rows{{}, hash};
        for (std::uint64_t k = 0; k < 20000; ++k) rows.keys.push_back(k * 7919);
        const auto tag_of = [&](std::size_t r) { return TermRowTable::tag_of(rows.hash(rows.keys[r])); };
        const auto same = [&](std::size_t a, std::size_t b) { return rows.keys[a] == rows.keys[b]; };
        TermRowTable t;
        ASSERT_TRUE(t.fill(rows.keys.size(), tag_of, same, four_threads));
        ASSERT_EQ(t.size(), rows.keys.size());
        for (std::size_t r = 0; r < rows.keys.size(); ++r)
            ASSERT_EQ(rows.find(t, rows.keys[r]), std::optional<std::uint64_t>(r));
        EXPECT_EQ(rows.find(t, 1), std::nullopt);

        // The same key in the first and the last quarter: seen, and the table emptied.
        rows.keys.back() = rows.keys.front();
        EXPECT_FALSE(t.fill(rows.keys.size(), tag_of, same, four_threads));
        EXPECT_EQ(t.size(), 0u);
        EXPECT_EQ(rows.find(t, rows.keys[1]), std::nullopt);
    }
}

// Every row under the tag that a slot holding the tests' overwrite pattern
// carries: a slot the fill left uncleared reads as an entry of that tag, and
// its row (far past the rows) is compared with theirs.
TEST(TermRowTable, ParallelFillStartsFromClearedSlots) {
    constexpr std::size_t kRows = 3000;
    const auto pattern_tag = static_cast<std::uint32_t>(overwrite_pattern<std::uint64_t>() >> 32);
    std::atomic<bool> stale{false};
    const auto tag_of = [&](std::size_t) { return pattern_tag; };
    const auto same = [&](std::size_t a, std::size_t b) {
        if (a >= kRows || b >= kRows) stale = true;
        return false;  // distinct keys
    };
    TermRowTable t;
    ASSERT_TRUE(t.fill(kRows, tag_of, same, four_threads));
    EXPECT_FALSE(stale.load());
    EXPECT_EQ(t.size(), kRows);
}

TEST(TermRowTable, HomeSlotsSpreadOverTablesBeyond32BitCapacities) {
    // floor(tag * cap / 2^32): exact for any capacity, never past the last slot.
    struct Case {
        std::uint32_t tag;
        std::uint64_t cap, home;
    };
    const std::uint64_t big = 5 * (std::uint64_t{1} << 32) + 12345;  // about 21e9 slots
    for (const Case c : {Case{0, 10, 0}, Case{0xffffffffU, 10, 9}, Case{0x80000000U, 7, 3},
                         Case{0, big, 0}, Case{1, big, 5}, Case{0x80000000U, big, big / 2},
                         Case{0xffffffffU, big, big - 6}, Case{0xffffffffU, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - (std::uint64_t{1} << 31)}}) {
        EXPECT_EQ(TermRowTable::home(c.tag, c.cap), c.home) << c.tag << " " << c.cap;
    }
    // Above 2^32 slots the homes still reach every part of the table: the
    // tags of each eighth of the tag range land in the matching eighth.
    for (std::uint64_t e = 0; e < 8; ++e) {
        const auto tag = static_cast<std::uint32_t>((e << 29) + 12345);
        EXPECT_EQ(TermRowTable::home(tag, big) / (big / 8 + 1), e) << e;
    }
}

TEST(PositionHash, DependsOnEveryPositionAndTheCount) {
    const std::vector<std::uint32_t> a{1, 5, 9}, b{1, 5, 10}, c{1, 5}, d{0, 1, 5, 9};
    const std::vector<std::uint32_t> empty;
    EXPECT_NE(position_hash(a), position_hash(b));
    EXPECT_NE(position_hash(a), position_hash(c));
    EXPECT_NE(position_hash(a), position_hash(d));
    EXPECT_NE(position_hash(empty), position_hash(std::vector<std::uint32_t>{0}));
    EXPECT_EQ(position_hash(a), position_hash(std::vector<std::uint32_t>{1, 5, 9}));
}

}  // namespace
}  // namespace vantor
