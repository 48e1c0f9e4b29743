#pragma once
// Site planes of a Majorana mode mask and the quantities derived from them:
// the parity prefix and the Jordan-Wigner weight.  Site k holds modes 2k (even)
// and 2k+1 (odd); planes are bit sets over sites.
#include <cstdint>

#include "core/algebra/bitset.hpp"

namespace vantor {

/// Bit k (k < sites) = bit 2k + which (which 0: even mode, 1: odd mode) of modes.
Bitset mode_plane(const Bitset& modes, std::uint64_t sites, int which);

/// The site difference plane D (exactly one mode held) and the site occupancy
/// plane U (at least one mode held) over the first `sites` sites.
struct SitePlanes {
    Bitset difference;
    Bitset occupancy;
};
SitePlanes split_mode_planes(const Bitset& modes, std::uint64_t sites);

/// Jordan-Wigner weight from D, U, the parity prefix P of D and ones(sites):
/// popcount(D OR (U XOR S)), S = P, complemented within the sites when |D| is odd.
std::uint32_t jordan_wigner_weight_from_planes(const Bitset& d, const Bitset& u, const Bitset& p,
                                               const Bitset& ones);

/// Weight and parity prefix of a mode mask on n_modes modes.
struct ParityAndWeight {
    std::uint32_t weight = 0;
    /// Bit k (k < n_modes / 2): parity of the sites 0 ... k holding exactly one mode.
    Bitset parity_prefix;
};
/// Weight 0 and an empty prefix for n_modes < 2.  The work follows the stored
/// words of `modes`; only a prefix that is itself long (an odd number of
/// single-mode sites on many modes) costs memory in n_modes.
ParityAndWeight parity_prefix_and_weight(const Bitset& modes, std::uint64_t n_modes);

/// The parity prefix alone, as parity_prefix_and_weight gives it: the hook by
/// which the term-file reader rebuilds a Majorana row's second plane.
Bitset mode_parity_prefix(const Bitset& modes, std::uint64_t n_modes);

/// The weight alone, in work and memory bounded by the stored words of `modes`.
std::uint32_t jordan_wigner_weight_of_modes(const Bitset& modes, std::uint64_t n_modes);

/// The weight of `modes` on n_modes modes with `prefix` taken as its parity
/// prefix (not recomputed; its bits at or beyond n_modes / 2 are not looked
/// at).  Bounded by the stored words of both sets.
std::uint32_t jordan_wigner_weight_with_prefix(const Bitset& modes, const Bitset& prefix,
                                               std::uint64_t n_modes);

}  // namespace vantor
