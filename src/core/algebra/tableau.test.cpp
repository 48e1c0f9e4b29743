#include "core/algebra/tableau.hpp"

#include "core/algebra/dense_oracle.test.hpp"
#include "majorana/algebra.hpp"
#include "pauli/algebra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace vantor {
namespace {

using oracle::C;
using oracle::key_of;
constexpr double kQuarter = std::numbers::pi / 2;

template <int W>
void expect_row(const TableauRow<W>& row, const PackedString<W>& image, double phase) {
    EXPECT_EQ(row.image, image);
    EXPECT_EQ(row.phase, phase);
}

TEST(Tableau, IdentityAndEmpty) {
    const auto t = Tableau<1>::identity(0);
    EXPECT_TRUE(t.forward.empty());
    EXPECT_TRUE(t.inverse.empty());
    EXPECT_TRUE(t.is_identity);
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
    EXPECT_THROW(Tableau<1>::identity(33), FatalError);
}

TEST(Tableau, RotationLayerAngles) {
    const auto g = key_of<1>({0});
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, kQuarter));
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, -kQuarter));
    for (double theta : {0.0, 0.001, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, theta)) << theta;
    // The fold test is |cos theta| < 1e-9, on either side of the bound.
    EXPECT_FALSE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, std::acos(2e-9)));
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, std::acos(0.5e-9)));
    EXPECT_TRUE(Tableau<1>::rotation_layer<PauliAlgebra>(1, g, -std::acos(-0.5e-9)));
}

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
    EXPECT_EQ(Tableau<1>::apply<MajoranaAlgebra>(rows, key_of<1>({2, 3})).sign, -1.0);
}

TEST(Tableau, MajoranaQuarterTurnAboutPair) {
    const auto g0 = key_of<1>({0}), g1 = key_of<1>({1}), pair = key_of<1>({0, 1});
    auto layer = Tableau<1>::rotation_layer<MajoranaAlgebra>(1, pair, kQuarter);
    ASSERT_TRUE(layer);
    expect_row(layer->forward[0], g1, 1.0);
    expect_row(layer->forward[1], g0, -1.0);
    expect_row(layer->inverse[0], g1, -1.0);
    expect_row(layer->inverse[1], g0, 1.0);
    auto frame = Tableau<1>::identity(1);
    frame.compose<MajoranaAlgebra>(*layer);
    struct Case { PackedString<1> in, out; double sign; };
    for (const Case& c : {Case{g0, g1, 1.0}, Case{g1, g0, -1.0}, Case{pair, pair, 1.0}}) {
        auto m = Tableau<1>::apply<MajoranaAlgebra>(frame.forward, c.in);
        EXPECT_EQ(m.image, c.out);
        EXPECT_EQ(m.sign, c.sign);
    }
}

TEST(Tableau, MajoranaAnticommutingModes) {
    // Single mode gamma_0 (odd): every other mode anticommutes.
    auto layer = Tableau<1>::rotation_layer<MajoranaAlgebra>(3, key_of<1>({0}), kQuarter);
    ASSERT_TRUE(layer);
    expect_row(layer->forward[0], key_of<1>({0}), 1.0);
    for (std::uint64_t m = 1; m < 6; ++m) expect_row(layer->forward[m], key_of<1>({0, m}), 1.0);
    // Generators entirely at or above 2n: odd degree anticommutes with all, even with none.
    auto odd = Tableau<1>::rotation_layer<MajoranaAlgebra>(2, key_of<1>({10, 11, 12}), kQuarter);
    for (std::uint64_t m = 0; m < 4; ++m) EXPECT_NE(odd->forward[m].image, key_of<1>({m}));
    auto even = Tableau<1>::rotation_layer<MajoranaAlgebra>(2, key_of<1>({10, 11}), kQuarter);
    EXPECT_TRUE(even->is_identity);
}

// Random quarter-turn frames agree with conjugation by the matrices
// V = U1 U2 ... (forward: V^dag P V; inverse: V P V^dag), on two qubits or
// two sites placed at a bit offset that may straddle a word boundary.
template <class Algebra, int W>
void check_frames(std::uint64_t offset, std::uint64_t n_units, oracle::Matrix (*matrix)(std::uint64_t),
                  int trials = 20) {
    auto placed = [&](std::uint64_t local) {
        PackedString<W> k;
        for (std::uint64_t b = 0; b < 4; ++b)
            if ((local >> b) & 1U) k.set_bit(offset + b);
        return k;
    };
    std::mt19937_64 rng(offset * 31 + W);
    const double angles[] = {kQuarter, -kQuarter, 3 * kQuarter};
    for (int trial = 0; trial < trials; ++trial) {
        auto frame = Tableau<W>::identity(n_units);
        oracle::Matrix v = oracle::identity(4);
        for (int gate = 0; gate < 1 + trial % 5; ++gate) {
            const std::uint64_t g = 1 + rng() % 15;
            const double theta = angles[rng() % 3];
            auto layer = Tableau<W>::template rotation_layer<Algebra>(n_units, placed(g), theta);
            ASSERT_TRUE(layer);
            frame.template compose<Algebra>(*layer);
            const oracle::Matrix u = C{std::cos(theta / 2)} * oracle::identity(4) +
                                     C{0.0, -std::sin(theta / 2)} * matrix(g);
            v = v * u;
        }
        for (std::uint64_t s = 0; s < 16; ++s) {
            const auto f = Tableau<W>::template apply<Algebra>(frame.forward, placed(s));
            const auto b = Tableau<W>::template apply<Algebra>(frame.inverse, placed(s));
            std::uint64_t fi = 0, bi = 0;
            for (std::uint64_t k = 0; k < 4; ++k) {
                fi |= std::uint64_t{f.image.get_bit(offset + k)} << k;
                bi |= std::uint64_t{b.image.get_bit(offset + k)} << k;
            }
            ASSERT_EQ(f.image, placed(fi));
            ASSERT_EQ(b.image, placed(bi));
            EXPECT_TRUE(oracle::equals_times(oracle::dagger(v) * matrix(s) * v, f.sign, matrix(fi)))
                << "trial " << trial << " key " << s;
            EXPECT_TRUE(oracle::equals_times(v * matrix(s) * oracle::dagger(v), b.sign, matrix(bi)))
                << "trial " << trial << " key " << s;
        }
    }
}

oracle::Matrix pauli2(std::uint64_t k) { return oracle::pauli_key(k, 2); }
oracle::Matrix majorana2(std::uint64_t k) { return oracle::monomial(k, 2); }

TEST(Tableau, FramesAgreeWithMatrices) {
    check_frames<PauliAlgebra, 1>(0, 2, pauli2);
    check_frames<PauliAlgebra, 2>(62, 33, pauli2);
    check_frames<PauliAlgebra, 64>(4092, 2048, pauli2, 4);
    check_frames<MajoranaAlgebra, 1>(0, 2, majorana2);
    check_frames<MajoranaAlgebra, 2>(62, 33, majorana2);
    check_frames<MajoranaAlgebra, 8>(254, 129, majorana2);
}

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
