/*
 * Tests the packed key type and its hashes: fixed hash values, that each word of a wide key
 * reaches the hash, partition choice, bit access and range checks, the 64 x 64 bit transpose,
 * building keys from word slices, and choosing a width for a unit count.
 */
#include "core/algebra/packed_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vantor {
namespace {

// Pins the exact outputs of packed_hash, hash32 and home_slot, so any change to the hash functions
// or their constants fails here, since every run's partition and slot placement depends on them.
TEST(PackedString, GoldenHashes) {
    EXPECT_EQ(packed_hash(PackedString<1>{}), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(hash32(packed_hash(PackedString<1>{})), 0x993d6596U);
    EXPECT_EQ(home_slot(hash32(packed_hash(PackedString<1>{})), 15), 13U);
    EXPECT_EQ(packed_hash(PackedString<2>{}), 0xd2797583ff2b0cb0ULL);
    EXPECT_EQ(packed_hash(PackedString<1>::unit_or_zero(0)), 0x910a2dec89025cc1ULL);
    EXPECT_EQ(packed_hash(PackedString<2>::unit_or_zero(0)), 0x0ff53ef54fef03abULL);
    EXPECT_EQ(packed_hash(PackedString<4>{}), 0x68e27eb8b75f365aULL);
    EXPECT_EQ(packed_hash(PackedString<32>{}), 0x87980aba9b278131ULL);
}

// Every word of a wide key reaches the hash (both chains and the final pair).
template <int W>
void expect_every_word_matters() {
    // Each single-word key must differ from the zero key's hash and from every earlier one; a word
    // that neither chain nor the final pair reads would collide.
    const std::uint64_t base = packed_hash(PackedString<W>{});
    std::vector<std::uint64_t> seen{base};
    for (int i = 0; i < W; ++i) {
        PackedString<W> s;
        s.words[i] = 1;
        std::uint64_t h = packed_hash(s);
        for (std::uint64_t o : seen) EXPECT_NE(h, o) << "W=" << W << " word " << i;
        seen.push_back(h);
    }
}

// W = 1 is left out: its hash is one splitmix64 step of its single word.
TEST(PackedString, EveryWordReachesTheHash) {
    expect_every_word_matters<2>();
    expect_every_word_matters<4>();
    expect_every_word_matters<8>();
    expect_every_word_matters<16>();
    expect_every_word_matters<32>();
    expect_every_word_matters<64>();
}

TEST(PackedString, HomePartition) {
    // With fewer than two partitions every key goes to partition 0, the count 0 included, which
    // the modulo would otherwise divide by.
    for (std::uint64_t w = 0; w < 16; ++w) {
        PackedString<1> s;
        s.words[0] = w;
        EXPECT_EQ(home_partition(packed_hash(s), 1), 0U);
        EXPECT_EQ(home_partition(packed_hash(s), 0), 0U);
    }
    // Expected partitions of keys 0 to 5 under three partitions: the high half of each hash modulo
    // 3.
    const std::uint32_t expected[] = {0, 1, 1, 0, 2, 2};
    for (std::uint64_t w = 0; w < 6; ++w) {
        PackedString<1> s;
        s.words[0] = w;
        EXPECT_EQ(home_partition(packed_hash(s), 3), expected[w]) << w;
    }
}

TEST(PackedString, BitsAndRange) {
    PackedString<2> s;
    s.set_bit(2 * 5);      // Y on qubit 5 ...
    s.set_bit(2 * 5 + 1);  // ... sets both of its bits
    EXPECT_EQ(s.bit_count(), 2U);
    s.set_bit(127);
    EXPECT_TRUE(s.get_bit(127));
    EXPECT_FALSE(s.get_bit(126));
    // Bit 127 is the last bit of a two-word key, so 128 (kBits) must throw in both set_bit and
    // get_bit.
    EXPECT_THROW(s.set_bit(128), FatalError);
    EXPECT_THROW((void)s.get_bit(128), FatalError);
    EXPECT_THROW(PackedString<1>{}.set_bit(64), FatalError);

    std::vector<std::uint64_t> bits;
    s.for_each_set_bit([&](std::uint64_t b) { bits.push_back(b); });
    // Set bits come back in ascending order across both words.
    EXPECT_EQ(bits, (std::vector<std::uint64_t>{10, 11, 127}));
    // Out of range, unit_or_zero returns the zero key instead of throwing.
    EXPECT_TRUE(PackedString<1>::unit_or_zero(64).is_zero());
}

TEST(PackedString, TransposeBits64) {
    // A fixed seed keeps the random matrix the same on every run.
    std::mt19937_64 rng(3);
    std::uint64_t a[64], t[64];
    for (auto& w : a) w = rng();
    std::copy(a, a + 64, t);
    transpose_bits_64(t);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ((t[c] >> r) & 1U, (a[r] >> c) & 1U) << r << " " << c;
}

TEST(PackedString, FromWords) {
    // Trailing zero words beyond W are accepted, while a non-zero one makes the result empty; a
    // wider key fills its missing words with zero.
    const std::uint64_t w[] = {5, 0, 0};
    auto s = PackedString<1>::from_words(w);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->words[0], 5U);
    const std::uint64_t wide[] = {5, 1};
    EXPECT_FALSE(PackedString<1>::from_words(wide));
    auto t = PackedString<4>::from_words(wide);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->words[1], 1U);
    EXPECT_EQ(t->words[3], 0U);
}

TEST(PackedString, WidthForUnits) {
    struct Case { std::uint64_t n; int w; };
    // Each boundary sits at exactly 32 W units and one past it; n = 0 still gets width 1, and
    // counts above 2048 get 0.
    const Case cases[] = {{0, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 4}, {128, 4}, {129, 8},
                          {512, 16}, {1024, 32}, {1025, 64}, {2048, 64}, {2049, 0},
                          {~std::uint64_t{0}, 0}};
    for (const auto& c : cases) EXPECT_EQ(packed_width_for(c.n), c.w) << c.n;
    // The width reaches the callback as a compile-time constant; 3 is not a supported width and
    // throws.
    EXPECT_EQ(with_packed_width(16, [](auto w) { return decltype(w)::value; }), 16);
    EXPECT_THROW(with_packed_width(3, [](auto) { return 0; }), FatalError);
}

}  // namespace
}  // namespace vantor
