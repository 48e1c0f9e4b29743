#pragma once
// Majorana algebra on packed keys, one template per width W.
//
// Bit m of a key is mode gamma_m; site k holds modes 2k (even) and 2k+1 (odd).
// A key with modes a1 < ... < ak denotes the Hermitian monomial
// i^b1(k) gamma_a1 ... gamma_ak, b1(k) being bit 1 of k.  Under the
// Jordan-Wigner map gamma_2k = Z_0..Z_(k-1) X_k, gamma_2k+1 = Z_0..Z_(k-1) Y_k.
// The packed forms allocate nothing and run in the engine's inner loops.
#include "core/algebra/bitset.hpp"
#include "core/algebra/packed_string.hpp"
#include "core/algebra/phase.hpp"
#include "core/algebra/tableau.hpp"
#include "core/engine/algebra_hooks.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

namespace vantor {

/// The left operand of a Majorana product.
template <int W>
struct PreparedMonomial {
    PackedString<W> key;
    std::uint64_t mode_count;  ///< number of set bits of key (only bit 1 enters the product)
    double coefficient;        ///< real factor multiplied into every product
    bool odd;                  ///< mode_count is odd (read by anticommutation tests)
};

template <int W>
constexpr PreparedMonomial<W> prepare_monomial(const PackedString<W>& key, double coefficient) noexcept {
    const std::uint64_t count = key.bit_count();
    return {key, count, coefficient, (count & 1U) != 0};
}

namespace majorana_detail {

/// Bit k of the result = XOR of bits 0 ... k of x.
constexpr std::uint64_t inclusive_prefix_parity(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

}  // namespace majorana_detail

/// Parity of the number of pairs (a in A, b in B) with a > b.
template <int W>
constexpr std::uint32_t reorder_parity(const PackedString<W>& a, const PackedString<W>& b) noexcept {
    std::uint32_t above = a.bit_count();  // modes of A in words i ... W-1
    std::uint32_t parity = 0;
    for (int i = 0; i < W; ++i) {
        const std::uint64_t ai = a.words[i], bi = b.words[i];
        above -= static_cast<std::uint32_t>(std::popcount(ai));
        // Same word: for each a, the parity of the b below it.
        parity ^= static_cast<std::uint32_t>(std::popcount(ai & (majorana_detail::inclusive_prefix_parity(bi) << 1)));
        // Later words: every mode of A there lies above every b of this word.
        parity ^= static_cast<std::uint32_t>(std::popcount(bi)) & above;
    }
    return parity & 1U;
}

/// P(L) P(R) = i^l P(L XOR R), with l = 2 sigma + b1(|L|) + b1(|R|) - b1(|L XOR R|)
/// mod 4; |L| is read from the prepared operand.  The factor is i^l * coefficient.
template <int W>
constexpr PhasedProduct<W> majorana_product(const PreparedMonomial<W>& l, const PackedString<W>& r) noexcept {
    const PackedString<W> c = l.key ^ r;
    auto b1 = [](std::uint64_t n) { return static_cast<std::uint32_t>((n >> 1) & 1U); };
    const std::uint32_t e = 2 * reorder_parity(l.key, r) + b1(l.mode_count) + b1(r.bit_count()) - b1(c.bit_count());
    return phased(c, e & 3U, l.coefficient);
}

/// Whether key k anticommutes with the prepared monomial: |k & g| + (g odd ? |k| : 0) is odd.
template <int W>
constexpr bool majorana_anticommutes(const PreparedMonomial<W>& g, const PackedString<W>& k) noexcept {
    return ((overlap_count(k, g.key) + (g.odd ? k.bit_count() : 0U)) & 1U) != 0;
}

/// Jordan-Wigner weight of a key over n_sites sites: the qubits its image acts on.
/// Built from the site planes of all 32 W sites of the key; for a key without
/// modes at or beyond 2 n_sites it equals the weight of the monomial.
template <int W>
constexpr std::uint32_t jordan_wigner_weight(const PackedString<W>& key, std::uint64_t n_sites) noexcept {
    if (n_sites == 0) return 0;
    constexpr int PW = (W + 1) / 2;  // plane words: 32 sites per key word
    constexpr std::uint64_t kPlaneBits = 64 * static_cast<std::uint64_t>(PW);
    std::uint64_t d[PW] = {}, u[PW] = {};
    for (int i = 0; i < W; ++i) {
        const std::uint64_t w = key.words[i];
        const int shift = 32 * (i & 1);
        const std::uint64_t e = static_cast<std::uint64_t>(compact_even_bits(w)) << shift;
        const std::uint64_t o = static_cast<std::uint64_t>(compact_even_bits(w >> 1)) << shift;
        d[i / 2] |= e ^ o;
        u[i / 2] |= e | o;
    }
    // ones(n_sites) within the plane.
    const std::uint64_t n = std::min(n_sites, kPlaneBits);
    std::uint64_t ones[PW] = {};
    for (int j = 0; j < PW; ++j) {
        const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
        ones[j] = first >= n ? 0 : n - first >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - first)) - 1;
    }
    // Prefix parity of D by doubling, every round cut to the first n_sites sites.
    std::uint64_t p[PW];
    for (int j = 0; j < PW; ++j) p[j] = d[j];
    for (std::uint64_t s = 1; s < n_sites && s < kPlaneBits; s *= 2) {
        const int ws = static_cast<int>(s / 64);
        const unsigned bs = static_cast<unsigned>(s % 64);
        for (int j = PW - 1; j >= 0; --j) {
            std::uint64_t t = 0;
            if (j - ws >= 0) {
                t = p[j - ws] << bs;
                if (bs != 0 && j - ws - 1 >= 0) t |= p[j - ws - 1] >> (64 - bs);
            }
            p[j] ^= t;
        }
        for (int j = 0; j < PW; ++j) p[j] &= ones[j];
    }
    std::uint32_t d_count = 0;
    for (int j = 0; j < PW; ++j) d_count += static_cast<std::uint32_t>(std::popcount(d[j]));
    std::uint32_t weight = 0;
    for (int j = 0; j < PW; ++j) {
        const std::uint64_t s = (d_count & 1U) != 0 ? p[j] ^ ones[j] : p[j];
        weight += static_cast<std::uint32_t>(std::popcount((s ^ u[j]) | d[j]));
    }
    return weight;
}

/// Value of a key on a Fock state (bit k of the words = occupation of site k):
/// 0.0 when some site below n_sites holds exactly one mode, else
/// (-1)^floor(p/2) times the product of (2 n_k - 1) over the p sites holding both.
template <int W>
constexpr double fock_state_value(const PackedString<W>& key, std::uint64_t n_sites,
                                  std::span<const std::uint64_t> state) noexcept {
    std::uint32_t pairs = 0, empty_pairs = 0;
    for (int i = 0; i < W; ++i) {
        const std::uint64_t first = 32 * static_cast<std::uint64_t>(i);  // sites of key word i
        if (first >= n_sites) break;
        const std::uint32_t keep = n_sites - first >= 32 ? ~std::uint32_t{0}
                                                          : (std::uint32_t{1} << (n_sites - first)) - 1;
        const std::uint32_t e = compact_even_bits(key.words[i]) & keep;
        const std::uint32_t o = compact_even_bits(key.words[i] >> 1) & keep;
        if ((e ^ o) != 0) return 0.0;
        const std::size_t sw = static_cast<std::size_t>(i) / 2;
        const std::uint64_t st = sw < state.size() ? state[sw] : 0;
        const std::uint32_t occupied = static_cast<std::uint32_t>((i & 1) != 0 ? st >> 32 : st);
        pairs += static_cast<std::uint32_t>(std::popcount(e));
        empty_pairs += static_cast<std::uint32_t>(std::popcount(e & ~occupied));
    }
    const bool negative = (((pairs >> 1) ^ empty_pairs) & 1U) != 0;
    return negative ? -1.0 : 1.0;
}

/// Key of a mode mask: mode word i becomes key word i for i < W; modes at or
/// beyond 64 W are not carried.
template <int W>
PackedString<W> pack_majorana_modes(const Bitset& modes) noexcept {
    PackedString<W> key;
    const std::size_t n = std::min(modes.size(), static_cast<std::size_t>(W));
    for (std::size_t i = 0; i < n; ++i) key.words[i] = modes.word(i);
    return key;
}

/// Mode mask of a key, keeping the modes below n_modes (normalised).
template <int W>
Bitset unpack_majorana_modes(const PackedString<W>& key, std::uint64_t n_modes) {
    std::uint64_t words[W];
    for (int i = 0; i < W; ++i) {
        const std::uint64_t first = 64 * static_cast<std::uint64_t>(i);
        const std::uint64_t keep = first >= n_modes         ? 0
                                   : n_modes - first >= 64 ? ~std::uint64_t{0}
                                                           : (std::uint64_t{1} << (n_modes - first)) - 1;
        words[i] = key.words[i] & keep;
    }
    return Bitset::from_words({words, static_cast<std::size_t>(W)});
}

/// The Majorana algebra as the engine templates see it.
struct MajoranaAlgebra {
    template <int W>
    using Prepared = PreparedMonomial<W>;
    /// Basis kind handed to plug-ins and noise models.
    static constexpr std::uint32_t kBasisKind = 1;

    template <int W>
    static constexpr Prepared<W> prepare(const PackedString<W>& g, double coefficient) noexcept {
        return prepare_monomial(g, coefficient);
    }
    template <int W>
    static constexpr bool anticommutes(const Prepared<W>& g, const PackedString<W>& k) noexcept {
        return majorana_anticommutes(g, k);
    }
    template <int W>
    static constexpr PhasedProduct<W> product(const Prepared<W>& l, const PackedString<W>& r) noexcept {
        return majorana_product(l, r);
    }
    /// Jordan-Wigner weight over n_units sites.
    template <int W>
    static constexpr std::uint32_t weight(const PackedString<W>& k, std::uint64_t n_units) noexcept {
        return jordan_wigner_weight(k, n_units);
    }
    /// Value on the Fock state over n_units sites.
    template <int W>
    static constexpr double reference_value(const PackedString<W>& k, std::uint64_t n_units,
                                            std::span<const std::uint64_t> state) noexcept {
        return fock_state_value(k, n_units, state);
    }
    /// Whether folding the Clifford layer of generator g keeps the
    /// Jordan-Wigner weight of every key: g's image acts on one qubit at most.
    /// (Keeping the site count of every unit key is not enough: the layer of
    /// gamma_0 gamma_2 maps gamma_0, weight 1, to gamma_2, weight 2.)
    template <int W>
    static bool fold_keeps_weights(const PackedString<W>& g, std::uint64_t n_units) noexcept {
        return jordan_wigner_weight(g, n_units) <= 1;
    }
};

/// Majorana scan query: R anticommutes with G iff |R & G| + (|G| odd ? |R| : 0) is odd.
template <>
struct CandidateQuery<MajoranaAlgebra> {
    template <int W>
    static const PackedString<W>& query_key(const PreparedMonomial<W>& g) noexcept { return g.key; }
    template <int W>
    static bool xor_odd_rows(const PreparedMonomial<W>& g) noexcept { return g.odd; }
};

// The Clifford frame over Majorana keys, instantiated in algebra.cpp.
VANTOR_TABLEAU_WIDTHS(VANTOR_DECLARE_TABLEAU_OPS, MajoranaAlgebra)

}  // namespace vantor
