/*
 * Tests the Majorana prefix and weight routines against a site-by-site reference over random mode
 * sets, including tiny and odd mode counts and bits beyond n_modes. It then checks the ValueError
 * bound on n_modes, unpacking of packed keys at every width and the two-plane row layout from
 * term_planes.
 */
#include "majorana/majorana_monomial.hpp"

#include "core/errors.hpp"
#include "majorana/parity.hpp"
#include "majorana/term_sum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantor {
namespace {

// Prefix and weight site by site, straight from their definitions.
struct Reference {
    Bitset prefix;
    std::uint32_t weight = 0;
};
// d marks a site holding one mode, u a site holding any, and p the running parity of d. A site
// adds to the weight when it holds one mode (an X or Y), or when its occupancy differs from the
// parity of d above it (a Z).
Reference reference(const Bitset& modes, std::uint64_t n_modes) {
    Reference r;
    const std::uint64_t sites = n_modes / 2;
    std::vector<int> d(sites), u(sites), p(sites);
    int parity = 0;
    for (std::uint64_t k = 0; k < sites; ++k) {
        const bool e = modes.test(2 * k), o = modes.test(2 * k + 1);
        d[k] = e != o;
        u[k] = e || o;
        parity ^= d[k];
        p[k] = parity;
        if (parity) r.prefix.set(k);
    }
    // Suffix parity S_k: parity of D over the sites above k.
    for (std::uint64_t k = 0; k < sites; ++k) {
        // Example: mode 2 alone on 4 modes gives total parity 1. Site 0 has s = 1 against u = 0, a
        // Z, and site 1 has d = 1, an X, so the weight is 2.
        const int s = p[k] ^ parity;
        r.weight += (d[k] || (u[k] != s)) ? 1 : 0;
    }
    return r;
}

Bitset random_modes(std::mt19937_64& rng, std::size_t words, double density) {
    std::bernoulli_distribution bit(density);
    Bitset b;
    for (std::uint64_t i = 0; i < 64 * words; ++i)
        if (bit(rng)) b.set(i);
    return b;
}

TEST(MajoranaMonomial, BoundedPrefixAndWeightMatchTheDefinition) {
    std::mt19937_64 rng(7);
    // The counts include 0, odd values and values far below the random mode words' width, so
    // floor(n / 2) sites and bits past n_modes are both exercised.
    const std::uint64_t counts[] = {0, 1, 2, 3, 7, 64, 65, 130, 300, 1000, 5000};
    for (std::uint64_t n : counts) {
        for (int trial = 0; trial < 20; ++trial) {
            const Bitset modes = random_modes(rng, 1 + trial % 5, trial % 3 == 0 ? 0.05 : 0.4);
            const Reference want = reference(modes, n);
            const ParityAndWeight got = parity_prefix_and_weight(modes, n);
            EXPECT_EQ(got.weight, want.weight) << n;
            EXPECT_EQ(got.parity_prefix, want.prefix) << n;
            EXPECT_EQ(jordan_wigner_weight_of_modes(modes, n), want.weight) << n;
            EXPECT_EQ(jordan_wigner_weight_with_prefix(modes, want.prefix, n), want.weight) << n;
            const MajoranaMonomial m = majorana_monomial_new(modes, n);
            EXPECT_EQ(m.weight, want.weight);
            // The row form: positions of the mode plane, then of the prefix plane.
            const std::uint64_t width = layout_words_per_plane(n);
            // Rows exist only when the mode plane fits the layout width, so wider random sets skip
            // the row checks.
            if (modes.size() > width) continue;
            const auto [x, z] = term_planes(m, width);
            SparseKeys keys(width);
            keys.push(x, z);
            EXPECT_EQ(jordan_wigner_weight_of_row(keys.row(0), keys.bits_per_plane, n), want.weight) << n;
            EXPECT_EQ(majorana_monomial_from_planes(x, z, n).weight, want.weight);
        }
    }
}

TEST(MajoranaMonomial, ModeCountLimit) {
    EXPECT_NO_THROW(majorana_monomial_new(Bitset::from_words(std::vector<std::uint64_t>{3}), kMaxMajoranaModes));
    EXPECT_THROW(majorana_monomial_new(Bitset(), kMaxMajoranaModes + 1), ValueError);
}

template <int W>
void check_unpack(std::mt19937_64& rng) {
    for (int trial = 0; trial < 10; ++trial) {
        PackedString<W> key;
        for (auto& w : key.words) w = rng();
        // n = 0, 10 and 64W - 6 drop key bits, which want mirrors. Only n = 64W covers the whole
        // key, where the packed-key weight must also agree.
        for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{64 * W - 6}, std::uint64_t{64 * W}}) {
            const MajoranaMonomial m = unpack_majorana_key(key, n);
            Bitset want;
            for (std::uint64_t b = 0; b < n; ++b)
                if (key.get_bit(b)) want.set(b);
            EXPECT_EQ(m.modes, want);
            EXPECT_EQ(m.n_modes, n);
            EXPECT_EQ(m.weight, reference(want, n).weight);
            if (n == 64 * W) {
                EXPECT_EQ(m.weight, jordan_wigner_weight(key, n / 2));
            }
        }
    }
}

TEST(MajoranaMonomial, UnpackEveryWidth) {
    std::mt19937_64 rng(11);
    check_unpack<1>(rng);
    check_unpack<2>(rng);
    check_unpack<4>(rng);
    check_unpack<8>(rng);
    check_unpack<16>(rng);
    check_unpack<32>(rng);
    check_unpack<64>(rng);
}

TEST(MajoranaMonomial, TermPlanes) {
    // The monomial has modes 0, 2 and 64 on 200 modes. The mode plane needs two words, so width 1
    // throws and width 4 pads with zeros.
    const MajoranaMonomial m = majorana_monomial_new(Bitset::from_words(std::vector<std::uint64_t>{0b101, 1}), 200);
    const auto [x, z] = term_planes(m, 4);
    EXPECT_EQ(x, (std::vector<std::uint64_t>{0b101, 1, 0, 0}));
    EXPECT_EQ(Bitset::from_words(z), m.parity_prefix);
    EXPECT_EQ(z.size(), 4u);
    EXPECT_THROW(term_planes(m, 1), ValueError);
    // The prefix alone can be too wide: one single mode on 200 modes sets
    // prefix bits up to site 99.
    const MajoranaMonomial one = majorana_monomial_new(Bitset::from_words(std::vector<std::uint64_t>{1}), 200);
    EXPECT_THROW(term_planes(one, 1), ValueError);
    EXPECT_NO_THROW(term_planes(one, 2));
}

}  // namespace
}  // namespace vantor
