/*
 * Tests the sparse key layer and the term store built on it: how a unit count becomes a plane
 * width, which widths SparseKeys refuses and with what message, how rows are stored as positions
 * and decoded back into planes, how memory grows and is reported, and how a TermStore turns its
 * rows into keyed coefficients and widens float32 to float64. Expected values are worked by hand
 * from the rule that x bit b sits at b and z bit b at bits_per_plane + b.
 */
#include "core/storage/sparse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/storage/large_buffer.test.hpp"
#include "core/storage/store.hpp"

namespace vantor {
namespace {

using Words = std::vector<std::uint64_t>;

TEST(SparseKeys, LayoutWidth) {
    struct Case { std::uint64_t n, words; };
    // Each case rounds n up to a power of two P, then takes ceil(P / 64): 129 gives P 256 and 4
    // words, and 2049 gives 4096 and 64 words. The largest n would need P = 2^64, and the expected
    // 2^58 words is 2^64 / 64, reached without overflowing.
    const Case cases[] = {{0, 1},   {1, 1},    {64, 1},    {65, 2},     {128, 2},   {129, 4},
                          {2048, 32}, {2049, 64}, {4096, 64}, {1ULL << 31, 1ULL << 25},
                          {(1ULL << 31) + 1, 1ULL << 26}, {std::numeric_limits<std::uint64_t>::max(), 1ULL << 58}};
    for (const auto& c : cases) EXPECT_EQ(layout_words_per_plane(c.n), c.words) << c.n;
}

TEST(SparseKeys, WidthLimits) {
    // Width 1 starts with the single offset 0 and 64 bits per plane, and 2^25 words is the widest
    // width accepted.
    const SparseKeys one(1);
    EXPECT_EQ(one.offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(one.positions.empty());
    EXPECT_EQ(one.bits_per_plane, 64u);
    EXPECT_NO_THROW(SparseKeys(1ULL << 25));

    struct Case { std::uint64_t w; const char* message; };
    // One word past the limit gives 128 * (2^25 + 1) = 4294967424 positions, just over 2^32. The
    // wider cases are reported as a stride overflow instead.
    const Case refused[] = {
        {(1ULL << 25) + 1, "term width (4294967424 positions) exceeds the sparse position representation"},
        {1ULL << 57, "term stride overflows a usize"},
        {1ULL << 58, "term stride overflows a usize"},
        {std::numeric_limits<std::uint64_t>::max(), "term stride overflows a usize"},
    };
    for (const auto& c : refused) {
        try {
            SparseKeys k(c.w);
            ADD_FAILURE() << "width " << c.w << " accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Unit counts near 2^64 are refused as values, not by aborting.
    EXPECT_THROW(TermStore<double>::laid_out(std::numeric_limits<std::uint64_t>::max()), ValueError);
    // laid_out refuses through the SparseKeys width check, since 2^31 + 1 units maps to 2^26
    // words, beyond 2^25. Exactly 2^31 units lands on the limit and is accepted.
    EXPECT_THROW(TermStore<float>::laid_out((1ULL << 31) + 1), ValueError);
    EXPECT_EQ(TermStore<double>::laid_out(1ULL << 31).words_per_plane, 1ULL << 25);
}

TEST(SparseKeys, PushAndDecode) {
    // Width 2 gives 128 bits per plane, so z bit 64 is position 192 and z bit 0 is position 128.
    // Row 2's positions ascend as 127, then 128.
    SparseKeys k(2);
    k.push(Words{0, 0}, Words{0, 0});                     // empty row
    k.push(Words{1ULL << 3, 0}, Words{0, 1});              // x bit 3, z bit 64
    k.push(Words{0, 1ULL << 63}, Words{1, 0});             // x bit 127, z bit 0
    EXPECT_EQ(k.offsets, (std::vector<std::uint64_t>{0, 0, 2, 4}));
    EXPECT_EQ(k.positions, (std::vector<std::uint32_t>{3, 192, 127, 128}));

    Words x(2, ~0ULL), z(2, ~0ULL);  // stale bits must be cleared
    k.decode_row(0, x, z);
    EXPECT_EQ(x, (Words{0, 0}));
    EXPECT_EQ(z, (Words{0, 0}));
    // Decoding row 2 first leaves its bits in the buffers, so the check on row 1 shows that
    // decode_row clears them rather than only setting bits.
    k.decode_row(2, x, z);
    k.decode_row(1, x, z);
    EXPECT_EQ(x, (Words{8, 0}));
    EXPECT_EQ(z, (Words{0, 1}));
    // Only rows 0 to 2 exist here, so row 3 trips an invariant and throws FatalError.
    EXPECT_THROW(k.decode_row(3, x, z), FatalError);
    // Each plane's words up to its highest bit, whatever the other holds.
    k.push(Words{0, 0}, Words{0, 1ULL << 5});  // z bit 69 only
    EXPECT_EQ(k.row_plane_words(0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // Row 1 has x bit 3 (one word) and z bit 64 (two words); row 2 is the mirror case, with x bit
    // 127 and z bit 0.
    EXPECT_EQ(k.row_plane_words(1), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(k.row_plane_words(2), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    EXPECT_EQ(k.row_plane_words(3), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
}

TEST(RowPositions, ZFollowsThePlaneAndBitsBeyondItRefuseTheKey) {
    struct Case {
        Words x, z;
        std::uint64_t bits_per_plane;
        bool fits;
        std::vector<std::uint32_t> positions;
    };
    const std::uint64_t top = 1ULL << 63;
    // In the second case, x word 1 bit 0 is position 64 and z bit 127 is 128 + 127 = 255.
    const Case cases[] = {
        {{0b101}, {0b10}, 64, true, {0, 2, 65}},
        {{top, 1}, {0, top}, 128, true, {63, 64, 255}},
        {{0b1, 0}, {}, 64, true, {0}},          // zero words past the plane are no bits
        {{}, {0b1, 0, 0}, 64, true, {64}},
        {{0b1, 0b1}, {}, 64, false, {}},        // x bit 64 would be z bit 0
        {{0b1}, {0, 0b1}, 64, false, {}},
        {{}, {}, 64, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> got;
        // A refused key must emit nothing, so got stays empty in the cases that do not fit.
        EXPECT_EQ(for_each_row_position(c.x, c.z, c.bits_per_plane, [&](std::uint32_t p) { got.push_back(p); }), c.fits);
        EXPECT_EQ(got, c.positions);
        // The count is compared only for keys that fit, because row_position_count counts every
        // set bit, including bits beyond the plane.
        if (c.fits) {
            EXPECT_EQ(row_position_count(c.x, c.z), c.positions.size());
        }
    }
}

TEST(SparseKeys, MeasuredMemoryIsReproducible) {
    SparseKeys k(1);
    // Width 1 with no rows holds only offsets [0] at capacity 1, which is 8 bytes.
    EXPECT_EQ(k.key_bytes(), 8u);
    k.push(Words{1}, Words{1});  // a Y: two positions
    // After one push, both arrays have grown to room for 4 entries: 8 * 4 + 4 * 4 = 48 bytes.
    EXPECT_EQ(k.key_bytes(), 8u * 4 + 4u * 4);
    for (int i = 0; i < 4; ++i) k.push(Words{0xffULL << (8 * i)}, Words{0});
    // offsets 6 entries: 4 -> 8; positions 34: one at a time 4 -> 8 -> 16 -> 32 -> 64
    EXPECT_EQ(k.offsets.capacity(), 8u);
    EXPECT_EQ(k.positions.capacity(), 64u);
    // The clone reserves exactly 6 offsets and 34 positions, so it takes 48 + 136 = 184 bytes,
    // while k keeps room for 8 and 64.
    const SparseKeys c = k.clone();
    EXPECT_EQ(c.key_bytes(), 8u * (5 + 1) + 4u * 34);
    EXPECT_EQ(c.positions, k.positions);

    // A block of positions grows the room to max(4, 2 * room, needed) at once.
    SparseKeys b(1);
    const std::vector<std::uint32_t> row = {1, 2, 3, 4, 5, 6};
    b.push_positions(row);
    // Growth is max(4, 2 * 0, 6) = 6, so the block takes a single step.
    EXPECT_EQ(b.positions.capacity(), 6u);
    EXPECT_EQ(b.row(0).size(), 6u);
}

// A test key that records the planes and the unit count it was built from, so that each decode can
// be checked word for word.
struct PlaneKey {
    Words x, z;
    std::uint64_t n;
    bool operator==(const PlaneKey&) const = default;
};

PlaneKey key_from_planes(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z, std::uint64_t n) {
    return {Words(x.begin(), x.end()), Words(z.begin(), z.end()), n};
}

TEST(TermStore, ToMapAndWidening) {
    // 70 units round up to P = 128, which is two words per plane.
    auto s = TermStore<float>::laid_out(70);
    EXPECT_TRUE(to_map(s, key_from_planes).empty());
    s.push_term(Words{1, 0}, Words{0, 0}, 0.1f);
    s.push_term(Words{0, 0}, Words{0, 2}, -2.5f);
    const auto m = to_map(s, key_from_planes);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first, (PlaneKey{{1, 0}, {0, 0}, 70}));
    // The float 0.1f widened to double is exactly this value, not 0.1.
    EXPECT_EQ(m[0].second, 0.10000000149011612);
    EXPECT_EQ(m[1].first, (PlaneKey{{0, 0}, {0, 2}, 70}));
    EXPECT_EQ(m[1].second, -2.5);

    const DtypedStore d{s.clone()};
    EXPECT_EQ(d.dtype(), Dtype::float32);
    const TermStore<double> wide = d.to_f64();
    EXPECT_EQ(wide.coefficients, (std::vector<double>{0.10000000149011612, -2.5}));
    EXPECT_EQ(wide.keys.positions, s.keys.positions);
    EXPECT_EQ(wide.n_units, 70u);
    EXPECT_EQ(wide.words_per_plane, 2u);

    std::vector<std::uint64_t> small(3);
    // Three words hold only one whole two-word plane (3 / 2 = 1 < 2), so the check in decode_term
    // throws.
    EXPECT_THROW(s.decode_term(small, 0, key_from_planes), FatalError);
    // The fitted decode hands over each plane up to its highest word only.
    std::vector<std::uint64_t> grown;
    // Row 0 has only x bit 0, so x takes one word and z takes none; row 1's z bit 65 needs two z
    // words and no x word.
    EXPECT_EQ(s.decode_term_fitted(grown, 0, key_from_planes), (PlaneKey{{1}, {}, 70}));
    EXPECT_EQ(s.decode_term_fitted(grown, 1, key_from_planes), (PlaneKey{{}, {0, 2}, 70}));
}

TEST(TermStore, DtypeNames) {
    EXPECT_STREQ(dtype_name(Dtype::float64), "float64");
    EXPECT_STREQ(dtype_name(Dtype::float32), "float32");
    // The tag values are part of the interface, so float32 must stay 1. Names match only exactly,
    // so "Float64" is refused.
    EXPECT_EQ(static_cast<std::uint32_t>(Dtype::float32), 1u);
    EXPECT_EQ(dtype_from_name("float32"), Dtype::float32);
    EXPECT_EQ(dtype_from_name("Float64"), std::nullopt);
}

}  // namespace
}  // namespace vantor
