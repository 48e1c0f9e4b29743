/*
 * Implements the MajoranaMonomial value and its algebra. majorana_monomial_new derives the
 * Jordan-Wigner parity prefix, Pauli weight and number-preservation flag from the mode bits, and
 * both the bytes path and relabelling go through it. from_planes keeps a stored prefix and derives
 * only the weight and flag. multiply, commutes, overlap and resulting_weight work on mode sets,
 * and trace_with_diag_state evaluates a monomial on a Fock state. Mode words are read 32 sites at
 * a time, with site_mask clipping them at n_modes / 2.
 */
#include "majorana/majorana_monomial.hpp"

#include "core/errors.hpp"
#include "majorana/parity.hpp"
#include "pauli/pauli_string.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace vantor {
namespace {

// The hash mixes only the word count and the mode words, so it agrees with operator==, which
// ignores n_modes.
constexpr std::uint64_t kHashK = 0xf1357aea2e62a9c5ULL;

// The sites of mode word i below `sites`, as a mask over the word's 32 sites.
constexpr std::uint32_t site_mask(std::size_t i, std::uint64_t sites) noexcept {
    // Each 64-bit mode word holds 32 sites. Example: sites = 40 gives word 0 a full mask, word 1
    // the low 8 bits and word 2 zero, where callers stop.
    const std::uint64_t first = 32 * static_cast<std::uint64_t>(i);
    if (first >= sites) return 0;
    return sites - first >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << (sites - first)) - 1;
}

// Parity of the number of pairs (a in A, b in B) with a > b, word by word:
// inside word j each a sees the parity of the b below it; every a of a later
// word lies above every b of word j.
unsigned reorder_parity(const Bitset& a, const Bitset& b) noexcept {
    std::uint64_t above = a.count();  // modes of A in words j ... end
    unsigned parity = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
        const std::uint64_t aj = a.word(j), bj = b.word(j);
        above -= static_cast<std::uint64_t>(std::popcount(aj));
        parity ^= static_cast<unsigned>(std::popcount(aj & (majorana_detail::inclusive_prefix_parity(bj) << 1)));
        // Every A mode counted in above lies past word j, so word j of B adds popcount(bj) * above
        // pairs. The AND keeps the low bit of that product, which is all the final & 1 needs. A
        // words beyond b.size() are counted through above, and an empty B gives 0.
        parity ^= static_cast<unsigned>(std::popcount(bj) & above);
    }
    return parity & 1U;
}

constexpr unsigned b1(std::uint64_t n) noexcept { return static_cast<unsigned>((n >> 1) & 1U); }

}  // namespace

void check_majorana_mode_count(std::uint64_t n_modes) {
    if (n_modes > kMaxMajoranaModes) {
        throw ValueError("n_modes " + std::to_string(n_modes) + " exceeds the maximum of " +
                         std::to_string(kMaxMajoranaModes) + " modes");
    }
}

bool majorana_number_preserving(const Bitset& modes, std::uint64_t n_modes) noexcept {
    const std::uint64_t sites = n_modes / 2;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const std::uint32_t keep = site_mask(i, sites);
        if (keep == 0) break;
        const std::uint64_t w = modes.word(i);
        // A bit set in the XOR marks a site holding exactly one mode. Sites at or beyond n_modes /
        // 2 are masked off by keep.
        if (((compact_even_bits(w) ^ compact_even_bits(w >> 1)) & keep) != 0) return false;
    }
    return true;
}

MajoranaMonomial majorana_monomial_new(Bitset modes, std::uint64_t n_modes) {
    check_majorana_mode_count(n_modes);
    ParityAndWeight pw = parity_prefix_and_weight(modes, n_modes);
    MajoranaMonomial m;
    m.is_number_preserving = majorana_number_preserving(modes, n_modes);
    m.modes = std::move(modes);
    m.n_modes = n_modes;
    m.parity_prefix = std::move(pw.parity_prefix);
    m.weight = pw.weight;
    return m;
}

MajoranaMonomial majorana_monomial_from_planes(std::span<const std::uint64_t> modes,
                                               std::span<const std::uint64_t> prefix, std::uint64_t n_modes) {
    MajoranaMonomial m;
    m.modes = Bitset::from_words(modes);
    m.parity_prefix = Bitset::from_words(prefix);
    m.n_modes = n_modes;
    // The given prefix is used as is, skipping the prefix scan. n_modes is not bounded here.
    m.weight = jordan_wigner_weight_with_prefix(m.modes, m.parity_prefix, n_modes);
    m.is_number_preserving = majorana_number_preserving(m.modes, n_modes);
    return m;
}

MajoranaMonomial majorana_monomial_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n_modes) {
    return majorana_monomial_new(Bitset::from_le_bytes(key), n_modes);
}

void relabel_mode_count(MajoranaMonomial& m, std::uint64_t n_modes) {
    if (m.n_modes == n_modes) return;
    m = majorana_monomial_new(std::move(m.modes), n_modes);
}

std::uint64_t monomial_hash(std::span<const std::uint64_t> words) noexcept {
    const std::uint64_t c = words.size();
    const std::uint64_t h = (c * kHashK + mask_byte_hash(words)) * kHashK;
    return std::rotl(h, 26);
}

MajoranaProduct multiply(const MajoranaMonomial& l, const MajoranaMonomial& r) {
    Bitset c = Bitset::xor_(l.modes, r.modes);
    const std::uint64_t n = l.n_modes;
    // The unsigned sum may wrap below zero, but 2^32 is a multiple of 4, so e & 3 is still the
    // phase mod 4. Example: gamma_0 times gamma_1 gives sigma 0 and 0 + 0 - b1(2) = -1, phase 3,
    // since gamma_0 gamma_1 = i^3 (i gamma_0 gamma_1).
    const unsigned e = 2 * reorder_parity(l.modes, r.modes) + b1(l.modes.count()) + b1(r.modes.count()) -
                       b1(c.count());
    MajoranaProduct out;
    out.phase = e & 3U;
    MajoranaMonomial& p = out.product;
    if (r.n_modes == n) {
        // The prefix is linear in the modes: for operands on the same mode
        // count the product's prefix is the XOR of theirs.
        p.parity_prefix = Bitset::xor_(l.parity_prefix, r.parity_prefix);
        p.weight = jordan_wigner_weight_with_prefix(c, p.parity_prefix, n);
    } else {
        ParityAndWeight pw = parity_prefix_and_weight(c, n);
        p.parity_prefix = std::move(pw.parity_prefix);
        p.weight = pw.weight;
    }
    p.is_number_preserving = majorana_number_preserving(c, n);
    p.modes = std::move(c);
    p.n_modes = n;
    return out;
}

bool commutes(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept {
    if (a.modes == b.modes) return true;
    // Unequal mode sets commute when |A| |B| and |A & B| have the same parity.
    const bool both_odd = (a.modes.count() & b.modes.count() & 1U) != 0;
    const bool shared_odd = (popcount_and(a.modes, b.modes) & 1U) != 0;
    return both_odd == shared_odd;
}

std::uint64_t overlap(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept {
    return popcount_and(a.modes, b.modes);
}

std::uint32_t resulting_weight(const MajoranaMonomial& a, const MajoranaMonomial& b) {
    return jordan_wigner_weight_of_modes(Bitset::xor_(a.modes, b.modes), a.n_modes);
}

double trace_with_diag_state(const MajoranaMonomial& m, const Bitset& state) {
    if (m.n_modes < 2) return 1.0;
    const std::uint64_t sites = m.n_modes / 2;
    std::uint64_t pairs = 0, empty_pairs = 0;
    for (std::size_t i = 0; i < m.modes.size(); ++i) {
        const std::uint32_t keep = site_mask(i, sites);
        if (keep == 0) break;
        const std::uint64_t w = m.modes.word(i);
        const std::uint32_t even = compact_even_bits(w) & keep;
        const std::uint32_t odd = compact_even_bits(w >> 1) & keep;
        if ((even ^ odd) != 0) return 0.0;
        // Sites 32 i ... 32 i + 31: a half of state word i / 2.
        const std::uint64_t sw = state.word(i / 2);
        // An odd i takes the upper half. Example: mode word 3 covers sites 96 to 127, the upper 32
        // bits of state word 1.
        const auto occupied = static_cast<std::uint32_t>((i & 1) != 0 ? sw >> 32 : sw);
        // Example: modes {0, 1} on 2 modes with site 0 empty give pairs 1 and empty_pairs 1, so
        // the result is -1. With site 0 occupied the result is +1, and two occupied pairs give
        // (-1)^1 = -1.
        pairs += static_cast<std::uint64_t>(std::popcount(even));
        empty_pairs += static_cast<std::uint64_t>(std::popcount(even & ~occupied));
    }
    // Each empty pair gives 2 n_k - 1 = -1; (-1)^floor(p/2) is the reordering sign.
    return (((pairs >> 1) ^ empty_pairs) & 1U) != 0 ? -1.0 : 1.0;
}

}  // namespace vantor
