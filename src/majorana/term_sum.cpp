/*
 * Handles Majorana terms as stored rows, where a row lists ascending set-bit positions: mode bits
 * first, then parity-prefix bits offset by bits_per_plane. The weight routine counts overlaps in a
 * single merge over such a row, without rebuilding any plane. The fit check and term_planes guard
 * and fill fixed-width planes for a monomial entering a store. The save check rejects rows holding
 * modes at or past the mode count.
 */
#include "majorana/term_sum.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <string>

namespace vantor {

std::uint32_t jordan_wigner_weight_of_row(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane,
                                          std::uint64_t n_modes) noexcept {
    if (n_modes < 2 || row.empty()) return 0;
    const std::uint64_t sites = n_modes / 2;
    // below(limit) finds the first position not less than limit, so these iterators split the
    // sorted row into its counted mode part and its counted prefix part.
    auto below = [&](std::uint64_t limit) {
        return std::lower_bound(row.begin(), row.end(), limit,
                                [](std::uint32_t p, std::uint64_t b) { return p < b; });
    };
    // Counted modes: positions below 2 * sites (and inside the mode plane).
    const auto modes_end = below(std::min(bits_per_plane, 2 * sites));
    // Counted prefix sites: positions bits_per_plane ... bits_per_plane + sites - 1.
    const auto prefix_begin = below(bits_per_plane);
    const auto prefix_end = below(bits_per_plane + sites);
    const auto r = static_cast<std::uint64_t>(prefix_end - prefix_begin);
    // With no counted mode, D and U are empty and t is even, so the weight is just the number of
    // prefix bits set over the sites.
    if (modes_end == row.begin()) return static_cast<std::uint32_t>(r);

    // u: occupied sites, t: single-mode sites, f / g: those of them whose
    // prefix bit is set.
    std::uint64_t u = 0, t = 0, f = 0, g = 0;
    auto cursor = prefix_begin;
    for (auto it = row.begin(); it != modes_end;) {
        const std::uint64_t site = *it / 2;
        // A site's two modes 2k and 2k+1 sit next to each other in the sorted row, so a paired
        // site shows up as two consecutive positions with the same site.
        const bool paired = it + 1 != modes_end && it[1] / 2 == site;
        it += paired ? 2 : 1;
        while (cursor != prefix_end && *cursor - bits_per_plane < site) ++cursor;
        const bool prefix_set = cursor != prefix_end && *cursor - bits_per_plane == site;
        ++u;
        f += prefix_set;
        if (!paired) {
            ++t;
            g += prefix_set;
        }
    }
    // popcount(D | (U ^ S)), S = P for |D| even and P complemented within the
    // sites for |D| odd, counted from the four overlaps.
    const std::uint64_t w = t % 2 == 0 ? r + g + u - 2 * f : sites + t + 2 * f - r - u - g;
    return static_cast<std::uint32_t>(w);
}

void check_majorana_fits(const MajoranaMonomial& m, std::uint64_t width) {
    if (m.modes.size() > width) {
        throw ValueError("term with mode " + std::to_string(m.modes.bit_length() - 1) +
                         " does not fit this term sum, which holds modes below " + std::to_string(64 * width));
    }
    if (m.parity_prefix.size() > width) {
        throw ValueError("term with a parity prefix reaching site " +
                         std::to_string(m.parity_prefix.bit_length() - 1) +
                         " does not fit this term sum, which holds sites below " + std::to_string(64 * width));
    }
}

std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> term_planes(const MajoranaMonomial& m,
                                                                              std::uint64_t width) {
    check_majorana_fits(m, width);
    std::vector<std::uint64_t> modes(static_cast<std::size_t>(width), 0), prefix(static_cast<std::size_t>(width), 0);
    std::copy(m.modes.words().begin(), m.modes.words().end(), modes.begin());
    std::copy(m.parity_prefix.words().begin(), m.parity_prefix.words().end(), prefix.begin());
    return {std::move(modes), std::move(prefix)};
}

void check_majorana_rows_savable(const DtypedStore& store) {
    store.visit([](const auto& s) {
        const std::uint64_t n = s.n_units;
        const std::size_t rows = s.size();
        for (std::size_t i = 0; i < rows; ++i) {
            const auto row = s.keys.row(i);
            // The row's highest mode: the last position inside the mode plane.
            const auto end = std::lower_bound(row.begin(), row.end(), s.keys.bits_per_plane,
                                              [](std::uint32_t p, std::uint64_t b) { return p < b; });
            // Rows with no mode, or whose highest mode lies below n, pass; the first other row
            // ends the visit with a ValueError.
            if (end == row.begin() || end[-1] < n) continue;
            throw ValueError("cannot save a term with mode " + std::to_string(end[-1]) +
                             ": the file of a sum on " + std::to_string(n) + " modes holds modes below " +
                             std::to_string(n));
        }
    });
}

}  // namespace vantor

VANTOR_TERM_SUM_INSTANCES(template, MajoranaMonomial)
