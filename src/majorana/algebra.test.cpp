#include "majorana/algebra.hpp"

#include "core/algebra/dense_oracle.test.hpp"
#include "pauli/algebra.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vantor {
namespace {

using oracle::C;
using oracle::key_of;

template <int W>
PackedString<W> key_from_low(std::uint64_t bits) {
    PackedString<W> k;
    k.words[0] = bits;
    return k;
}

// Products, anticommutation and Fock values on three sites (six modes) agree
// with the Jordan-Wigner matrices.
TEST(MajoranaAlgebra, AgreesWithMatrices) {
    const int n = 3;
    std::vector<oracle::Matrix> m;
    for (std::uint64_t a = 0; a < 64; ++a) m.push_back(oracle::monomial(a, n));
    for (std::uint64_t a = 0; a < 64; ++a) {
        const auto l = prepare_monomial(key_from_low<1>(a), 3.0);
        for (std::uint64_t b = 0; b < 64; ++b) {
            const auto p = majorana_product(l, key_from_low<1>(b));
            ASSERT_EQ(p.string.words[0], a ^ b);
            const oracle::Matrix lhs = m[a] * m[b];
            EXPECT_TRUE(oracle::equals_times(lhs, C{p.re, p.im} / 3.0, m[a ^ b])) << a << " " << b;
            EXPECT_EQ(majorana_anticommutes(l, key_from_low<1>(b)),
                      oracle::equals_times(lhs, -1.0, m[b] * m[a]))
                << a << " " << b;
        }
        for (std::uint64_t state = 0; state < 8; ++state) {
            const double v = fock_state_value(key_from_low<1>(a), n, {&state, 1});
            EXPECT_EQ(v, m[a].at(static_cast<int>(state), static_cast<int>(state)).real()) << a << " " << state;
        }
    }
}

// Sign of reordering gamma_L gamma_R into ascending order with gamma^2 = 1,
// by explicit adjacent swaps.
int reorder_sign(const std::vector<std::uint64_t>& l, const std::vector<std::uint64_t>& r) {
    std::vector<std::uint64_t> seq(l);
    seq.insert(seq.end(), r.begin(), r.end());
    int sign = 1;
    for (std::size_t i = 0; i < seq.size(); ++i)
        for (std::size_t j = 0; j + 1 < seq.size() - i; ++j)
            if (seq[j] > seq[j + 1]) {
                std::swap(seq[j], seq[j + 1]);
                sign = -sign;
            }
    return sign;
}

template <int W>
void check_wide_products(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::uint64_t> mode(0, 64 * W - 1);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::uint64_t> l, r;
        for (int i = 0; i < trial % 9; ++i) l.push_back(mode(rng));
        for (int i = 0; i < trial % 7; ++i) r.push_back(mode(rng));
        // Bits at the ends of words, where the same-word count needs care.
        if (trial % 5 == 0) { l.push_back(63); r.push_back(62); r.push_back(64 * W - 1); }
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
        std::sort(r.begin(), r.end());
        r.erase(std::unique(r.begin(), r.end()), r.end());
        PackedString<W> kl, kr;
        for (auto a : l) kl.set_bit(a);
        for (auto b : r) kr.set_bit(b);
        const PackedString<W> kc = kl ^ kr;
        // P(L) P(R) = i^b1|L| i^b1|R| (+-1) gamma_C = i^(b1|L| + b1|R| - b1|C|) (+-1) P(C).
        auto b1 = [](std::size_t k) { return static_cast<int>((k >> 1) & 1U); };
        const int e = (b1(l.size()) + b1(r.size()) - b1(kc.bit_count()) + 4 + (reorder_sign(l, r) < 0 ? 2 : 0)) % 4;
        const auto p = majorana_product(prepare_monomial(kl, 1.0), kr);
        EXPECT_EQ(p.string, kc);
        EXPECT_EQ(p.re, kIPowRe[e]) << "W=" << W << " trial " << trial;
        EXPECT_EQ(p.im, kIPowIm[e]) << "W=" << W << " trial " << trial;
    }
}

TEST(MajoranaAlgebra, WideProductsAgreeWithReordering) {
    std::mt19937_64 rng(7);
    check_wide_products<1>(rng);
    check_wide_products<2>(rng);
    check_wide_products<4>(rng);
    check_wide_products<16>(rng);
    check_wide_products<64>(rng);
}

TEST(MajoranaAlgebra, ProductCases) {
    // (left modes, right modes, re, im): i^l of left times right.
    struct Case { std::uint64_t l, r; double re, im; };
    const Case cases[] = {
        {0b10, 0b01, 0.0, 1.0},   // g1 g0 -> i P({0,1})
        {0b01, 0b10, 0.0, -1.0},  // g0 g1 -> -i P({0,1})
        {0b01, 0b01, 1.0, 0.0},
        {0b11, 0b01, 0.0, -1.0},
        {0b01, 0b11, 0.0, 1.0},
        {0b11, 0b10, 0.0, 1.0},
        {0b1011, 0, 1.0, 0.0},    // empty right key leaves the coefficient
    };
    for (const auto& c : cases) {
        const auto p = majorana_product(prepare_monomial(key_from_low<4>(c.l), 1.0), key_from_low<4>(c.r));
        EXPECT_EQ(p.re, c.re) << c.l << " " << c.r;
        EXPECT_EQ(p.im, c.im) << c.l << " " << c.r;
    }
}

// The Jordan-Wigner image of a monomial as an xz Pauli key: gamma_2k = Z..Z X_k,
// gamma_2k+1 = Z..Z Y_k; the phase is irrelevant for the weight.
template <int W>
std::uint32_t weight_through_pauli(const PackedString<W>& modes, std::uint64_t n_sites) {
    PackedString<W> image;
    modes.for_each_set_bit([&](std::uint64_t m) {
        const std::uint64_t k = m / 2;
        if (k >= n_sites) return;
        PackedString<W> g;
        for (std::uint64_t j = 0; j < k; ++j) g.set_bit(2 * j + 1);
        g.set_bit(2 * k);
        if (m % 2 == 1) g.set_bit(2 * k + 1);
        image ^= g;
    });
    return pauli_weight(image);
}

template <int W>
void check_weights(std::mt19937_64& rng) {
    const std::uint64_t sites = 32 * W;
    for (std::uint64_t n : {sites, sites - 1, sites / 2 + 1}) {
        std::uniform_int_distribution<std::uint64_t> mode(0, 2 * n - 1);
        for (int trial = 0; trial < 40; ++trial) {
            PackedString<W> k;
            for (int i = 0; i < 1 + trial % 11; ++i) k.set_bit(mode(rng));
            EXPECT_EQ(jordan_wigner_weight(k, n), weight_through_pauli(k, n)) << "W=" << W << " n=" << n;
        }
    }
}

TEST(MajoranaAlgebra, JordanWignerWeight) {
    struct Case { std::uint64_t modes, n_sites; std::uint32_t weight; };
    const Case cases[] = {
        {0b1, 2, 1}, {0b100, 2, 2}, {0b101, 2, 2}, {0b11, 2, 1}, {0b1111, 2, 2}, {0b110, 2, 2},
        {0b1, 1, 1}, {0b11, 1, 1}, {0, 1, 0}, {0b1111, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jordan_wigner_weight(key_from_low<1>(c.modes), c.n_sites), c.weight) << c.modes;
        EXPECT_EQ(jordan_wigner_weight(key_from_low<8>(c.modes), c.n_sites), c.weight) << c.modes;
    }
    std::mt19937_64 rng(11);
    check_weights<1>(rng);
    check_weights<2>(rng);
    check_weights<4>(rng);
    check_weights<32>(rng);
    check_weights<64>(rng);
}

// A Clifford rotation keeps the Jordan-Wigner weight of every monomial on
// three sites exactly when the fold guard says so (its generator's image acts
// on one qubit at most), whatever site counts the images of single modes have.
TEST(MajoranaAlgebra, FoldGuardIsExact) {
    const std::uint64_t n = 3;
    for (std::uint64_t g = 0; g < 64; ++g) {
        const auto layer = Tableau<1>::rotation_layer<MajoranaAlgebra>(n, key_from_low<1>(g), 1.5707963267948966);
        ASSERT_TRUE(layer.has_value());
        bool keeps = true;
        for (std::uint64_t k = 0; k < 64; ++k) {
            const FrameImage<1> image = Tableau<1>::apply<MajoranaAlgebra>(layer->forward, key_from_low<1>(k));
            keeps = keeps && jordan_wigner_weight(image.image, n) == jordan_wigner_weight(key_from_low<1>(k), n);
        }
        EXPECT_EQ(MajoranaAlgebra::fold_keeps_weights<1>(key_from_low<1>(g), n), keeps) << g;
    }
    // i gamma_0 gamma_2: every mode's image touches one site, yet gamma_0 (weight 1) becomes gamma_2 (weight 2).
    const auto cross = Tableau<1>::rotation_layer<MajoranaAlgebra>(n, key_from_low<1>(0b101), 1.5707963267948966);
    EXPECT_FALSE(layer_changes_weight<1>(cross->forward));
    EXPECT_FALSE(MajoranaAlgebra::fold_keeps_weights<1>(key_from_low<1>(0b101), n));
}

TEST(MajoranaAlgebra, FockValueCases) {
    const std::uint64_t occupied = 1, empty = 0, both = 3;
    EXPECT_EQ(fock_state_value(key_of<1>({0, 1}), 2, {&empty, 1}), -1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0, 1}), 2, {&occupied, 1}), 1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0, 1, 2, 3}), 2, {&both, 1}), -1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0, 1, 2, 3}), 2, {&empty, 1}), -1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0, 1, 2, 3}), 2, {&occupied, 1}), 1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0}), 2, {}), 0.0);
    EXPECT_EQ(fock_state_value(key_of<1>({}), 2, {}), 1.0);
    EXPECT_EQ(fock_state_value(key_of<1>({0}), 0, {}), 1.0);
    // Sites at or above n are never looked at; high sites read their state word half.
    EXPECT_EQ(fock_state_value(key_of<4>({4}), 2, {}), 1.0);
    const std::uint64_t s[] = {0, std::uint64_t{1} << 36};
    EXPECT_EQ(fock_state_value(key_of<4>({2 * 100, 2 * 100 + 1}), 128, s), 1.0);
    EXPECT_EQ(fock_state_value(key_of<4>({2 * 100, 2 * 100 + 1}), 100, s), 1.0);
    EXPECT_EQ(fock_state_value(key_of<4>({2 * 99, 2 * 99 + 1}), 128, s), -1.0);
}

TEST(MajoranaAlgebra, PackAndUnpack) {
    Bitset modes;
    for (std::uint64_t m : {0, 63, 64, 200, 300}) modes.set(m);
    const PackedString<2> k = pack_majorana_modes<2>(modes);
    EXPECT_EQ(k, (key_of<2>({0, 63, 64})));  // modes past 64 W are not carried
    EXPECT_EQ(unpack_majorana_modes(k, 64), Bitset::from_words(std::vector<std::uint64_t>{
                                                 (std::uint64_t{1} << 63) | 1}));
    EXPECT_TRUE(unpack_majorana_modes(k, 0).empty());
    const PackedString<8> wide = pack_majorana_modes<8>(modes);
    EXPECT_EQ(unpack_majorana_modes(wide, 512), modes);
    EXPECT_EQ(unpack_majorana_modes(wide, 201).count(), 4U);
}

}  // namespace
}  // namespace vantor
