// The Clifford frame over Pauli keys.
#include "core/algebra/frame_check.test.hpp"
#include "pauli/algebra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vantor {
namespace {

using oracle::expect_row;
using oracle::key_of;
using oracle::kQuarter;

// A zero-unit layer has no forward rows and is flagged identity, and composing it keeps an
// identity frame's flag. The second half checks a 64-qubit frame spanning two words, with keys at
// the word boundary (bits 64, 65) and at the top of the second word (126, 127).
TEST(Tableau, PauliEmptyLayerAndIdentityRows) {
    auto layer = Tableau<1>::rotation_layer<PauliAlgebra>(0, key_of<1>({0}), kQuarter);
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->forward.empty());
    EXPECT_TRUE(layer->is_identity);
    auto frame = Tableau<1>::identity(0);
    frame.compose<PauliAlgebra>(*layer);
    EXPECT_TRUE(frame.is_identity);

    // The identity rows map every key to itself with +1, Y factors included.
    const auto id = Tableau<2>::identity(64);
    for (const auto& k : {key_of<2>({}), key_of<2>({0, 1}), key_of<2>({1, 2, 3, 126, 127}), key_of<2>({64, 65})}) {
        const auto m = Tableau<2>::apply<PauliAlgebra>(id.forward, k);
        EXPECT_EQ(m.image, k);
        EXPECT_EQ(m.sign, 1.0);
    }
}

// Only quarter turns give a layer. Zero, a small angle, NaN and infinity all return an empty
// result, so those gates branch instead of folding.
TEST(Tableau, RotationLayerAngles) {
    const auto g = key_of<1>({0});
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, kQuarter));
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, -kQuarter));
    for (double theta : {0.0, 0.001, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, theta)) << theta;
    // The fold test is |cos theta| < 1e-9, on either side of the bound.
    EXPECT_FALSE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, std::acos(2e-9)));
    // acos(0.5e-9) has a cosine of 0.5e-9, below the 1e-9 bound, so it folds, while acos(2e-9)
    // above does not. The negated acos(-0.5e-9) checks the same bound near -pi/2.
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, std::acos(0.5e-9)));
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, -std::acos(-0.5e-9)));
}

// With n = 2 the frame covers bits 0 to 3 only. An empty generator, or one with bits only at 4 and
// above, commutes with every row, so the layer is identity and row 1 (Z on qubit 0) still maps to
// itself.
TEST(Tableau, CommutingGeneratorGivesIdentityLayer) {
    for (const auto& g : {key_of<1>({}), key_of<1>({4, 5, 9})}) {  // bits at or above 2n = 4
        auto layer = Tableau<1>::rotation_layer<PauliAlgebra>(2, g, kQuarter);
        ASSERT_TRUE(layer);
        EXPECT_TRUE(layer->is_identity);
        auto frame = Tableau<1>::identity(2);
        frame.compose<PauliAlgebra>(*layer);
        EXPECT_TRUE(frame.is_identity);
        EXPECT_EQ(frame.forward[1].image, key_of<1>({1}));
    }
}

// After a quarter turn about X, the forward rows keep X and send Z to +Y, while the inverse sends
// Z to -Y. Composed once, the frame sends Z to Y and Y to -Z. The loop checks that is_identity is
// false after one, two and three turns and true only after the fourth.
TEST(Tableau, PauliQuarterTurnAboutX) {
    auto layer = Tableau<1>::rotation_layer<PauliAlgebra>(1, key_of<1>({0}), kQuarter);
    ASSERT_TRUE(layer);
    const auto x = key_of<1>({0}), z = key_of<1>({1}), y = key_of<1>({0, 1});
    expect_row(layer->forward[0], x, 1.0);
    expect_row(layer->forward[1], y, 1.0);
    expect_row(layer->inverse[0], x, 1.0);
    expect_row(layer->inverse[1], y, -1.0);
    EXPECT_FALSE(layer->is_identity);

    auto frame = Tableau<1>::identity(1);
    frame.compose<PauliAlgebra>(*layer);
    auto zf = Tableau<1>::apply<PauliAlgebra>(frame.forward, z);
    EXPECT_EQ(zf.image, y);
    EXPECT_EQ(zf.sign, 1.0);
    auto yf = Tableau<1>::apply<PauliAlgebra>(frame.forward, y);
    EXPECT_EQ(yf.image, z);
    EXPECT_EQ(yf.sign, -1.0);
    auto zi = Tableau<1>::apply<PauliAlgebra>(frame.inverse, z);
    EXPECT_EQ(zi.image, y);
    EXPECT_EQ(zi.sign, -1.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(frame.is_identity);
        frame.compose<PauliAlgebra>(*layer);
    }
    EXPECT_TRUE(frame.is_identity);
}

// identity(2) has 4 rows for bits 0 to 3. Key bits 4, 7 and 63 have no row and are dropped, so {1,
// 4, 7} maps to {1} and {4, 63} maps to zero, both with sign +1. A NaN phase on row 2 makes a key
// that uses that row come out with sign -1, while a key on row 0 keeps +1.
TEST(Tableau, ApplyEdgeRows) {
    const auto id = Tableau<1>::identity(2);  // 4 rows
    auto m = Tableau<1>::apply<PauliAlgebra>(id.forward, key_of<1>({1, 4, 7}));
    EXPECT_EQ(m.image, key_of<1>({1}));
    EXPECT_EQ(m.sign, 1.0);
    m = Tableau<1>::apply<PauliAlgebra>(id.forward, key_of<1>({4, 63}));
    EXPECT_TRUE(m.image.is_zero());
    EXPECT_EQ(m.sign, 1.0);
    auto rows = id.forward;
    rows[2].phase = std::nan("");
    EXPECT_EQ(Tableau<1>::apply<PauliAlgebra>(rows, key_of<1>({2})).sign, -1.0);
    EXPECT_EQ(Tableau<1>::apply<PauliAlgebra>(rows, key_of<1>({0})).sign, 1.0);
}

oracle::Matrix pauli2(std::uint64_t k) { return oracle::pauli_key(k, 2); }

TEST(Tableau, PauliFramesAgreeWithMatrices) {
    oracle::check_frames<PauliAlgebra, 1>(0, 2, pauli2);
    oracle::check_frames<PauliAlgebra, 2>(62, 33, pauli2);
    oracle::check_frames<PauliAlgebra, 64>(4092, 2048, pauli2, 4);
}

// W words hold 32W qubits, so 32 and 2048 fill their widths, 127 leaves one qubit spare and 40
// leaves most of the second word empty.
TEST(Tableau, PauliFoldsAndMapsOnWideFrames) {
    oracle::check_wide_frames<PauliAlgebra, 1>(32, 200, 1);
    oracle::check_wide_frames<PauliAlgebra, 2>(40, 200, 2);
    oracle::check_wide_frames<PauliAlgebra, 4>(127, 200, 3);
    oracle::check_wide_frames<PauliAlgebra, 64>(2048, 12, 4);
}

// The vanishing part is linear in the key and non-zero exactly when the key
// has an x bit, i.e. when its value is 0.0 on every basis state.
TEST(Tableau, PauliVanishingPart) {
    using Product = FrameProduct<PauliAlgebra>;
    // Every third a and every fifth b is masked to kOddBits, the z bits under the xz encoding.
    // Such keys have no x bit, so they cover the case where vanishes must be false.
    std::mt19937_64 rng(9);
    const std::vector<std::uint64_t> state{rng(), rng()};
    for (int t = 0; t < 500; ++t) {
        PackedString<4> a, b;
        for (int i = 0; i < 4; ++i) {
            a.words[i] = rng() & (t % 3 == 0 ? kOddBits : ~0ULL);
            b.words[i] = rng() & (t % 5 == 0 ? kOddBits : ~0ULL);
        }
        const auto pa = Product::vanish_part(a), pb = Product::vanish_part(b), pab = Product::vanish_part(a ^ b);
        for (std::size_t k = 0; k < pab.words.size(); ++k) EXPECT_EQ(pab.words[k], pa.words[k] ^ pb.words[k]);
        EXPECT_EQ(Product::vanishes(pa), basis_state_value(a, state) == 0.0);
    }
}

// The plane map, at every piece width, against apply and pauli_mask_words on
// random quarter-turn frames: keys with bits in every word, past the frame's
// units and past n, generators that reach past the units (rows whose images
// leave them), and the identity frame.
template <int W>
void check_plane_maps(std::uint64_t n, std::uint64_t seed) {
    // Random quarter-turn layers, 25 of them, are composed onto an identity frame. At gates 0, 8,
    // 16 and 24, maps with 1, 2, 4 and 8 bits per piece are checked against apply followed by
    // pauli_mask_words. At gate 0 the frame is identity, so the map gets an empty entry span and
    // must return sign +1 and the key's own planes.
    std::mt19937_64 rng(seed);
    const double angles[] = {kQuarter, -kQuarter, 3 * kQuarter};
    auto frame = Tableau<W>::identity(n);
    constexpr std::size_t kWords = kPauliMaskWords<W>;
    for (int gate = 0; gate <= 24; ++gate) {
        if (gate % 8 == 0) {
            const auto rows = frame.template forward_rows<PauliAlgebra>();
            const auto entries = frame_entries<PauliAlgebra, W>(rows);
            ASSERT_TRUE(entries);
            for (const unsigned bits : {1U, 2U, 4U, 8U}) {
                const PauliPlaneMap<W> map(frame.is_identity ? std::span<const FrameEntry<W>>() : *entries, n, bits,
                                           frame.is_identity);
                std::vector<PackedString<W>> keys;
                for (int t = 0; t < 60; ++t) {
                    PackedString<W> s;
                    // rng() & rng() sets about a quarter of the bits, so every fourth key has that
                    // density and the others, masked by a third rng(), about one bit in eight.
                    // Bits past n are set too.
                    for (int i = 0; i < W; ++i) s.words[i] = rng() & rng() & (t % 4 == 0 ? ~0ULL : rng());
                    keys.push_back(s);
                    const auto a = Tableau<W>::template apply<PauliAlgebra>(rows, s);
                    std::uint64_t ex[kWords], ez[kWords], x[kWords], z[kWords];
                    pauli_mask_words<W>(frame.is_identity ? s : a.image, n, ex, ez);
                    const double sign = map.map(s, x, z);
                    EXPECT_EQ(sign, frame.is_identity ? 1.0 : a.sign) << "gate " << gate << " bits " << bits;
                    for (std::size_t j = 0; j < kWords; ++j) {
                        EXPECT_EQ(x[j], ex[j]) << "gate " << gate << " bits " << bits << " word " << j;
                        EXPECT_EQ(z[j], ez[j]) << "gate " << gate << " bits " << bits << " word " << j;
                    }
                }
                // Keys are padded to kBatchRows with random ones and checked at counts 64, 37 and
                // 1. Bit i of the returned mask is key i's negative sign, and no bit at or above
                // count may be set. The split shift avoids shifting by 64 when count is 64.
                if constexpr (PauliPlaneMap<W>::kBatches) {
                    // The bit-sliced batch gives map's planes and signs, for a
                    // whole batch and for the short ones at a partition's end.
                    if (frame.is_identity) continue;
                    keys.resize(PauliPlaneMap<W>::kBatchRows, PackedString<W>{});
                    for (std::size_t i = 60; i < keys.size(); ++i)
                        for (int w = 0; w < W; ++w) keys[i].words[w] = rng();
                    for (const std::size_t count : {std::size_t{64}, std::size_t{37}, std::size_t{1}}) {
                        std::uint64_t bx[64][kWords], bz[64][kWords];
                        const std::uint64_t negative = map.map_batch(
                            count, [&](std::size_t i, auto&& f) { keys[i].for_each_set_bit(f); }, bx, bz);
                        EXPECT_EQ(negative >> (count - 1) >> 1, 0u);
                        for (std::size_t i = 0; i < count; ++i) {
                            std::uint64_t x[kWords], z[kWords];
                            const double sign = map.map(keys[i], x, z);
                            EXPECT_EQ((negative >> i) & 1U, sign < 0 ? 1u : 0u) << "gate " << gate << " key " << i;
                            for (std::size_t j = 0; j < kWords; ++j) {
                                EXPECT_EQ(bx[i][j], x[j]) << "gate " << gate << " key " << i << " word " << j;
                                EXPECT_EQ(bz[i][j], z[j]) << "gate " << gate << " key " << i << " word " << j;
                            }
                        }
                    }
                }
            }
        }
        // Each generator has 1 to 3 qubit factors, where b in 1 to 3 sets the x bit, the z bit or
        // both. On every fifth gate a bit past 2n is added when the width has room, so images can
        // leave the frame's units.
        PackedString<W> g;
        for (int u = 0; u < 1 + static_cast<int>(rng() % 3); ++u) {
            const std::uint64_t q = rng() % n;
            const std::uint64_t b = 1 + rng() % 3;
            if (b & 1U) g.set_bit(2 * q);
            if (b & 2U) g.set_bit(2 * q + 1);
        }
        if (gate % 5 == 4 && 2 * n < PackedString<W>::kBits) g.set_bit(2 * n + rng() % (PackedString<W>::kBits - 2 * n));
        frame.template compose<PauliAlgebra>(*Tableau<W>::template rotation_layer<PauliAlgebra>(n, g, angles[rng() % 3]));
    }
}

TEST(Tableau, PauliPlaneMapsAgreeWithApply) {
    check_plane_maps<1>(32, 1);
    check_plane_maps<1>(20, 2);
    check_plane_maps<2>(40, 3);
    check_plane_maps<4>(127, 4);
    check_plane_maps<4>(100, 5);
    check_plane_maps<8>(256, 6);
    check_plane_maps<64>(2048, 7);
}

// The generator with bits 0 and 3 is X on qubit 0 and Z on qubit 1. Its quarter turn followed by
// the negative quarter turn composes back to identity.
TEST(Tableau, QuarterTurnAndBackIsIdentity) {
    auto frame = Tableau<1>::identity(2);
    const auto g = key_of<1>({0, 3});
    frame.compose<PauliAlgebra>(*Tableau<1>::rotation_layer<PauliAlgebra>(2, g, kQuarter));
    EXPECT_FALSE(frame.is_identity);
    frame.compose<PauliAlgebra>(*Tableau<1>::rotation_layer<PauliAlgebra>(2, g, -kQuarter));
    EXPECT_TRUE(frame.is_identity);
}

}  // namespace
}  // namespace vantor
