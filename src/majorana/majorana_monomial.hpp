#pragma once
// MajoranaMonomial: a product of Majorana operators on n_modes modes, without a
// coefficient, and its algebra.
//
// Bit m of `modes` is gamma_m; site k holds the even mode 2k and the odd mode
// 2k+1.  A monomial with modes a1 < ... < ak stands for the Hermitian operator
// i^b1(k) gamma_a1 ... gamma_ak (b1(k) = bit 1 of k); under the Jordan-Wigner
// map gamma_2k = Z_0..Z_(k-1) X_k and gamma_2k+1 = Z_0..Z_(k-1) Y_k.  Mode bits
// at or beyond n_modes are kept: they take part in equality, hashing, overlap,
// commutation and the product's modes, while the weight, the prefix, the
// number-preservation test and the Fock value look only at the sites below
// n_modes / 2.
#include "core/algebra/bitset.hpp"
#include "core/algebra/packed_string.hpp"
#include "majorana/algebra.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantor {

/// The largest mode count a monomial is built for (the term stores' limit);
/// a larger n_modes is a ValueError, so no n_modes ever sizes an allocation
/// beyond it.
inline constexpr std::uint64_t kMaxMajoranaModes = std::uint64_t{1} << 31;

/// A Majorana monomial on n_modes modes.
struct MajoranaMonomial {
    /// Active modes (normalised).
    Bitset modes;
    /// Number of modes of the system (documented as even; not checked).
    std::uint64_t n_modes = 0;
    /// Bit k (k < n_modes / 2): parity of the sites 0 ... k holding exactly one
    /// of their two modes; empty for n_modes < 2.
    Bitset parity_prefix;
    /// Pauli weight of the Jordan-Wigner image over n_modes / 2 sites.
    std::uint32_t weight = 0;
    /// Whether every site holds both or neither of its modes (computed by the
    /// native constructors, the caller's flag in the Python constructor).
    bool is_number_preserving = true;
};

/// Throws ValueError when n_modes exceeds kMaxMajoranaModes.
void check_majorana_mode_count(std::uint64_t n_modes);

/// The canonical value: prefix, weight and flag computed from modes on n_modes.
/// Throws ValueError for n_modes beyond kMaxMajoranaModes.
MajoranaMonomial majorana_monomial_new(Bitset modes, std::uint64_t n_modes);
/// A value from the two planes of a stored row: modes and prefix copied
/// (normalised), the weight computed from the given prefix, the flag computed.
/// n_modes is the store's mode count (at most kMaxMajoranaModes).
MajoranaMonomial majorana_monomial_from_planes(std::span<const std::uint64_t> modes,
                                               std::span<const std::uint64_t> prefix, std::uint64_t n_modes);
/// The canonical value of a term-file key: little-endian mode bytes on n_modes.
MajoranaMonomial majorana_monomial_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n_modes);
/// The monomial laid out for another mode count: n_modes replaced and the
/// prefix, weight and flag recomputed for it (a stored prefix is only valid
/// for the mode count it was computed for).  A no-op when n_modes is unchanged.
void relabel_mode_count(MajoranaMonomial& m, std::uint64_t n_modes);

/// Whether every site k < n_modes / 2 holds both or neither of its modes.
bool majorana_number_preserving(const Bitset& modes, std::uint64_t n_modes) noexcept;

/// Equality of the mode words only.
inline bool operator==(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept {
    return a.modes == b.modes;
}

/// The 64-bit hash of mode words (Python's hash() before the -1 rule).
std::uint64_t monomial_hash(std::span<const std::uint64_t> words) noexcept;

/// Hash functor keying maps by MajoranaMonomial (mode words only, deterministic).
struct MajoranaMonomialHash {
    std::size_t operator()(const MajoranaMonomial& m) const noexcept {
        return static_cast<std::size_t>(monomial_hash(m.modes.words()));
    }
};

/// A product L * R = i^phase * product.
struct MajoranaProduct {
    unsigned phase = 0;  ///< l in 0..3
    MajoranaMonomial product;
};
/// L * R on L's n_modes: modes L XOR R, phase
/// l = 2 sigma + b1(|L|) + b1(|R|) - b1(|L XOR R|) mod 4, sigma the pairs
/// (a in L, b in R) with a > b.  The product's prefix is the XOR of the two
/// prefixes when both operands have L's n_modes, else recomputed.
MajoranaProduct multiply(const MajoranaMonomial& l, const MajoranaMonomial& r);
/// True when a and b commute: (|A| |B| + |A & B|) is even.
bool commutes(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept;
/// Number of modes active in both.
std::uint64_t overlap(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept;
/// Weight of the product a * b on a's n_modes, prefix recomputed.
std::uint32_t resulting_weight(const MajoranaMonomial& a, const MajoranaMonomial& b);
/// <n|M|n> for the Fock state n (bit k = occupation of site k): 0 when a site
/// below n_modes / 2 holds one mode, else (-1)^floor(p/2) times the product of
/// (2 n_k - 1) over the p sites holding both; 1 for n_modes < 2.
double trace_with_diag_state(const MajoranaMonomial& m, const Bitset& state);

/// The monomial of a packed key on n_modes modes (key bits at or beyond
/// n_modes are dropped), built canonically.
template <int W>
MajoranaMonomial unpack_majorana_key(const PackedString<W>& key, std::uint64_t n_modes) {
    return majorana_monomial_new(unpack_majorana_modes(key, n_modes), n_modes);
}

}  // namespace vantor
