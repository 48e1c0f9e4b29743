#include "majorana/parity.hpp"

#include <algorithm>
#include <vector>

namespace vantor {

namespace {

// The even bits of w packed into the low 32 bits.
constexpr std::uint64_t compress_even(std::uint64_t w) noexcept {
    w &= 0x5555555555555555ULL;
    w = (w | (w >> 1)) & 0x3333333333333333ULL;
    w = (w | (w >> 2)) & 0x0f0f0f0f0f0f0f0fULL;
    w = (w | (w >> 4)) & 0x00ff00ff00ff00ffULL;
    w = (w | (w >> 8)) & 0x0000ffff0000ffffULL;
    w = (w | (w >> 16)) & 0x00000000ffffffffULL;
    return w;
}

}  // namespace

Bitset mode_plane(const Bitset& modes, std::uint64_t sites, int which) {
    // Sites beyond the stored mode words read 0, so only those words matter.
    const std::uint64_t stored_sites = 32 * static_cast<std::uint64_t>(modes.size());
    const std::uint64_t s = sites < stored_sites ? sites : stored_sites;
    std::vector<std::uint64_t> out(static_cast<std::size_t>((s + 63) / 64), 0);
    for (std::size_t j = 0; j < out.size(); ++j) {
        const std::uint64_t lo = modes.word(2 * j) >> which;
        const std::uint64_t hi = modes.word(2 * j + 1) >> which;
        std::uint64_t w = compress_even(lo) | (compress_even(hi) << 32);
        const std::uint64_t first_site = 64 * static_cast<std::uint64_t>(j);
        if (s - first_site < 64) w &= (std::uint64_t{1} << (s - first_site)) - 1;
        out[j] = w;
    }
    return Bitset::from_words(out);
}

SitePlanes split_mode_planes(const Bitset& modes, std::uint64_t sites) {
    const Bitset e = mode_plane(modes, sites, 0);
    const Bitset o = mode_plane(modes, sites, 1);
    return {Bitset::xor_(e, o), Bitset::or_(e, o)};
}

std::uint32_t jordan_wigner_weight_from_planes(const Bitset& d, const Bitset& u, const Bitset& p,
                                               const Bitset& ones) {
    const Bitset s = (d.count() % 2 == 1) ? Bitset::xor_(p, ones) : p;
    return static_cast<std::uint32_t>(Bitset::or_(d, Bitset::xor_(u, s)).count());
}

// Past the stored mode words every site is empty: D = U = 0 there, the prefix
// keeps the parity of |D| and the suffix parity S is 0, so those sites add
// nothing to the weight.  The planes are therefore built over the stored sites
// only, and a prefix of odd parity is extended with ones up to n_modes / 2.
namespace {

std::uint64_t stored_sites(const Bitset& modes, std::uint64_t sites) {
    return std::min<std::uint64_t>(sites, 32 * static_cast<std::uint64_t>(modes.size()));
}

}  // namespace

ParityAndWeight parity_prefix_and_weight(const Bitset& modes, std::uint64_t n_modes) {
    if (n_modes < 2) return {};
    const std::uint64_t sites = n_modes / 2;
    const std::uint64_t t = stored_sites(modes, sites);
    const Bitset ones = Bitset::ones(t);
    SitePlanes planes = split_mode_planes(modes, t);
    Bitset p = Bitset::prefix_parity(planes.difference, t, ones);
    const std::uint32_t weight = jordan_wigner_weight_from_planes(planes.difference, planes.occupancy, p, ones);
    if (t < sites && planes.difference.count() % 2 == 1) {
        // p with ones from site t up to `sites`, built in one pass, so that
        // the only set whose length follows n_modes is the result itself.
        const auto ones_word = [](std::uint64_t n, std::size_t i) {
            const std::uint64_t full = n / 64;
            if (i < full) return ~std::uint64_t{0};
            return i == full && n % 64 != 0 ? (std::uint64_t{1} << (n % 64)) - 1 : std::uint64_t{0};
        };
        p = Bitset::generate(static_cast<std::size_t>((sites + 63) / 64), [&](std::size_t i) {
            return p.word(i) | (ones_word(sites, i) & ~ones_word(t, i));
        });
    }
    return {weight, std::move(p)};
}

Bitset mode_parity_prefix(const Bitset& modes, std::uint64_t n_modes) {
    return parity_prefix_and_weight(modes, n_modes).parity_prefix;
}

std::uint32_t jordan_wigner_weight_of_modes(const Bitset& modes, std::uint64_t n_modes) {
    if (n_modes < 2) return 0;
    const std::uint64_t t = stored_sites(modes, n_modes / 2);
    const Bitset ones = Bitset::ones(t);
    const SitePlanes planes = split_mode_planes(modes, t);
    const Bitset p = Bitset::prefix_parity(planes.difference, t, ones);
    return jordan_wigner_weight_from_planes(planes.difference, planes.occupancy, p, ones);
}

std::uint32_t jordan_wigner_weight_with_prefix(const Bitset& modes, const Bitset& prefix,
                                               std::uint64_t n_modes) {
    if (n_modes < 2) return 0;
    const std::uint64_t sites = n_modes / 2;
    // Past both stored sets D = U = P = 0; with |D| odd, S = 1 there and every
    // such site counts.
    const std::uint64_t t =
        std::min<std::uint64_t>(sites, std::max<std::uint64_t>(32 * static_cast<std::uint64_t>(modes.size()),
                                                               64 * static_cast<std::uint64_t>(prefix.size())));
    const Bitset ones = Bitset::ones(t);
    const SitePlanes planes = split_mode_planes(modes, t);
    const Bitset p = Bitset::and_(prefix, ones);
    std::uint64_t weight = jordan_wigner_weight_from_planes(planes.difference, planes.occupancy, p, ones);
    if (planes.difference.count() % 2 == 1) weight += sites - t;
    return static_cast<std::uint32_t>(weight);
}

}  // namespace vantor
