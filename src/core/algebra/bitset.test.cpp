/*
 * Checks Bitset against hand-built word vectors. The cases cover ones at the 64-bit word and
 * 256-bit inline boundaries, byte decoding, set operations on unequal lengths, and shifting and
 * prefix parity checked against a running XOR. They also cover copy, move and byte round trips.
 * from_bits builds inputs through set alone, so growth from the empty set is exercised as well.
 */
#include "core/algebra/bitset.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

using Words = std::vector<std::uint64_t>;

// Copies the words into a vector so EXPECT_EQ can compare and print them.
Words words_of(const Bitset& b) { return Words(b.words().begin(), b.words().end()); }

Bitset from_bits(std::initializer_list<std::uint64_t> bits) {
    Bitset b;
    for (auto i : bits) b.set(i);
    return b;
}

TEST(Bitset, Ones) {
    struct Case { std::uint64_t n; Words words; };
    const std::uint64_t all = ~std::uint64_t{0};
    // The cases sit at word edges: 65 needs a second word holding only bit 64, and 257 is one bit
    // past the four inline words, so it alone moves to the heap.
    const Case cases[] = {{0, {}}, {1, {1}}, {5, {0x1f}}, {64, {all}}, {65, {all, 1}},
                          {256, {all, all, all, all}}, {257, {all, all, all, all, 1}}};
    for (const auto& c : cases) {
        Bitset b = Bitset::ones(c.n);
        EXPECT_EQ(words_of(b), c.words) << c.n;
        EXPECT_EQ(b.count(), c.n);
        EXPECT_EQ(b.bit_length(), c.n);
        EXPECT_EQ(b.is_inline(), c.n <= 256) << c.n;
    }
}

TEST(Bitset, FromLeBytes) {
    const std::uint8_t zeros[] = {0, 0, 0};
    EXPECT_TRUE(Bitset::from_le_bytes(zeros).empty());
    EXPECT_TRUE(Bitset::from_le_bytes({}).empty());
    // Nine bytes give two words, the second holding only byte 8, 0x80.
    const std::uint8_t nine[] = {1, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(words_of(Bitset::from_le_bytes(nine)), (Words{1, 0x80}));
    const std::uint8_t two[] = {0x34, 0x12};
    EXPECT_EQ(words_of(Bitset::from_le_bytes(two)), (Words{0x1234}));
    std::vector<std::uint8_t> long_input(41, 0);
    long_input[40] = 7;
    // Forty-one bytes need six words, past the inline four; word 5 holds the last byte.
    EXPECT_EQ(words_of(Bitset::from_le_bytes(long_input)), (Words{0, 0, 0, 0, 0, 7}));
}

TEST(Bitset, SetOperations) {
    Bitset low = Bitset::ones(128);
    Bitset b64 = from_bits({64});
    EXPECT_TRUE(Bitset::xor_(low, low).empty());
    // Equal operands cancel every word, and normalising leaves no words rather than two zero
    // words.
    EXPECT_EQ(Bitset::xor_(low, low).size(), 0U);
    // ones(128) has two words and bit 64 is bit 0 of word 1, so only that bit survives the AND.
    EXPECT_EQ(words_of(Bitset::and_(low, b64)), (Words{0, 1}));
    EXPECT_EQ(Bitset::or_(Bitset{}, b64), b64);
    EXPECT_EQ(Bitset::or_(b64, Bitset{}), b64);
    // Longer operand's extra words are kept, on either side.
    Bitset wide = from_bits({3, 300});
    EXPECT_EQ(words_of(wide ^ from_bits({3})), words_of(from_bits({300})));
    EXPECT_EQ(words_of(from_bits({3}) ^ wide), words_of(from_bits({300})));
    EXPECT_EQ(words_of(wide | from_bits({1})), words_of(from_bits({1, 3, 300})));
    EXPECT_TRUE((wide & from_bits({1, 2})).empty());
    // A heap set that shrinks stays equal to an inline one with the same words.
    Bitset shrunk = wide ^ from_bits({300});
    EXPECT_EQ(shrunk, from_bits({3}));
    // The hash reads only the length and the words, so the shrunk heap set hashes like the inline
    // one.
    EXPECT_EQ(shrunk.hash(), from_bits({3}).hash());
}

TEST(Bitset, ShiftAndPrefixParity) {
    // {1, 3} is 0xa; a whole-word shift moves it to word 1 unchanged.
    EXPECT_EQ(words_of(from_bits({1, 3}).shifted_left(64)), (Words{0, 0xa}));
    // Bit 63 carries into the next word.
    EXPECT_EQ(words_of(from_bits({63}).shifted_left(1)), (Words{0, 1}));
    EXPECT_EQ(words_of(from_bits({0}).shifted_left(0)), (Words{1}));

    // Traced: y becomes {1, 2, 3, 4} after s = 1 and {1, 2} after s = 2; bit k is the parity of
    // x's bits up to k.
    EXPECT_EQ(Bitset::prefix_parity(from_bits({1, 3}), 5, Bitset::ones(5)), from_bits({1, 2}));
    // With n = 1 the loop never runs, so x comes back unchanged, bit 3 included.
    EXPECT_EQ(Bitset::prefix_parity(from_bits({1, 3}), 1, Bitset::ones(1)), from_bits({1, 3}));
    // Against the running XOR over a word boundary; bits at or above n stay as they were.
    const std::uint64_t n = 150;
    Bitset x = from_bits({0, 2, 63, 64, 100, 149, 160});
    Bitset expect;
    bool run = false;
    for (std::uint64_t k = 0; k < n; ++k) {
        run ^= x.test(k);
        if (run) expect.set(k);
    }
    // Bit 160 lies above n, so prefix parity leaves it set.
    expect.set(160);
    EXPECT_EQ(Bitset::prefix_parity(x, n, Bitset::ones(n)), expect);
}

TEST(Bitset, CopyMoveAndBytes) {
    Bitset big = from_bits({0, 64, 400});
    EXPECT_FALSE(big.is_inline());
    Bitset copy = big;
    EXPECT_EQ(copy, big);
    Bitset moved = std::move(copy);
    EXPECT_EQ(moved, big);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    Bitset small = from_bits({1});
    // An inline set takes a longer heap set through the copy-then-move path.
    small = big;
    EXPECT_EQ(small, big);
    // The short source fits big's heap capacity, so it is copied in place and only the length
    // shrinks.
    big = from_bits({2});
    EXPECT_EQ(words_of(big), (Words{4}));

    EXPECT_TRUE(Bitset{}.to_le_bytes().empty());
    // Bit 64 is byte 8; the seven zero bytes of word 1 above it are dropped.
    EXPECT_EQ(from_bits({0, 64}).to_le_bytes(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
    std::vector<std::uint64_t> got;
    from_bits({5, 70, 3}).for_each_bit([&](std::uint64_t b) { got.push_back(b); });
    // Bits come back ascending whatever order they were set in.
    EXPECT_EQ(got, (std::vector<std::uint64_t>{3, 5, 70}));
    // Trailing zero words are trimmed; 7 in word 1 is bits 64 to 66.
    EXPECT_EQ(Bitset::from_words(Words{0, 7, 0, 0}), from_bits({64, 65, 66}));
}

}  // namespace
}  // namespace vantor
