#pragma once
// Bodies of the end-of-run passes (readout.hpp).  Included only by the
// instance translation units and by tests.
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/readout.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace vantor {

namespace readout_detail {

/// leaf(lo) + ... + leaf(hi - 1) grouped by halving: the first floor(k/2) of k
/// indices on the left, the rest on the right, the halves run as a pool join
/// (one after the other on this thread when `inline_run`) and combined
/// left + right.  `empty` for an empty range.
template <class T, class Leaf>
T halving_sum(WorkerPool& pool, std::size_t lo, std::size_t hi, T empty, const Leaf& leaf, bool inline_run) {
    if (hi <= lo) return empty;
    if (hi - lo == 1) return leaf(lo);
    const std::size_t mid = lo + (hi - lo) / 2;
    T left = empty, right = empty;
    const auto lower = [&] { left = halving_sum(pool, lo, mid, empty, leaf, inline_run); };
    const auto upper = [&] { right = halving_sum(pool, mid, hi, empty, leaf, inline_run); };
    if (inline_run) {
        lower();
        upper();
    } else {
        pool.invoke(lower, upper);
    }
    return left + right;
}

/// halving_sum over every partition, inline when they hold few rows.
template <class T, class Part, class Leaf>
T partition_halving_sum(WorkerPool& pool, std::span<const Part> partitions, T empty, const Leaf& leaf) {
    return halving_sum(pool, 0, partitions.size(), empty, leaf, runs_inline(partitions.size(), total_rows(partitions)));
}

/// Sum of contribution(key, c) over the rows of one partition, in row order,
/// from -0.0; c widened to float64.
template <class Coeff, int W, class Contribution>
double partition_sum(const Partition<Coeff, W>& p, const Contribution& contribution) {
    const std::uint64_t n = p.index.row_count();
    check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
    double s = -0.0;
    for (std::uint64_t r = 0; r < n; ++r) {
        const PackedString<W> key = p.index.row_string(static_cast<TermIndex>(r));
        s = s + contribution(key, static_cast<double>(p.coeffs[static_cast<std::size_t>(r)]));
    }
    return s;
}

}  // namespace readout_detail

template <class Algebra, class Coeff, int W>
double ResultPasses<Algebra, Coeff, W>::expectation_with_diag_state(WorkerPool& pool,
                                                                    std::span<const Part> partitions,
                                                                    std::span<const std::uint64_t> state) {
    return readout_detail::partition_halving_sum(pool, partitions, -0.0, [&](std::size_t i) {
        const Part& p = partitions[i];
        return readout_detail::partition_sum(p, [&](const Key& key, double c) {
            return c * Algebra::reference_value(key, p.n_units, state);
        });
    });
}

template <class Algebra, class Coeff, int W>
double ResultPasses<Algebra, Coeff, W>::framed_expectation_with_diag_state(WorkerPool& pool,
                                                                           std::span<const Part> partitions,
                                                                           const Tableau<W>& frame,
                                                                           std::uint64_t n_units,
                                                                           std::span<const std::uint64_t> state) {
    const std::vector<TableauRow<W>> forward = frame.template forward_rows<Algebra>();
    const std::optional<std::vector<FrameEntry<W>>> prepared = frame_entries<Algebra, W>(forward);
    if (!prepared) {
        return readout_detail::partition_halving_sum(pool, partitions, -0.0, [&](std::size_t i) {
            return readout_detail::partition_sum(partitions[i], [&](const Key& key, double c) {
                const FrameImage<W> m = Tableau<W>::template apply<Algebra>(forward, key);
                return (m.sign * c) * Algebra::reference_value(m.image, n_units, state);
            });
        });
    }
    const std::span<const FrameEntry<W>> entries = *prepared;
    using Product = FrameProduct<Algebra>;
    // Where the algebra has one, the vanishing part of every forward image.
    const auto vanish_entries = [&] {
        if constexpr (Product::kVanishTest) {
            std::vector<typename Product::template VanishPart<W>> out;
            out.reserve(entries.size());
            for (const FrameEntry<W>& e : entries) out.push_back(Product::template vanish_part<W>(e.image));
            return out;
        } else {
            return 0;
        }
    }();
    return readout_detail::partition_halving_sum(pool, partitions, -0.0, [&](std::size_t i) {
        const Part& p = partitions[i];
        const std::uint64_t n = p.index.row_count();
        check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
        double s = -0.0;
        for (std::uint64_t r = 0; r < n; ++r) {
            const auto bits = [&](auto&& f) { p.index.row_positions(static_cast<TermIndex>(r), f); };
            const double c = static_cast<double>(p.coeffs[static_cast<std::size_t>(r)]);
            // (sign c) 0 is a zero that leaves s as it is, unless s is -0.0 (the
            // zero's sign then shows) or c is not finite (the product is NaN).
            const bool zero_passes = std::isfinite(c) && !(s == 0.0 && std::signbit(s));
            if constexpr (Product::kVanishTest) {
                // The vanishing part alone first: it settles most rows.
                typename Product::template VanishPart<W> part;
                p.index.row_positions_below(static_cast<TermIndex>(r), vanish_entries.size(), [&](std::uint32_t b) {
                    for (std::size_t k = 0; k < part.words.size(); ++k) part.words[k] ^= vanish_entries[b].words[k];
                });
                if (zero_passes && Product::template vanishes<W>(part)) continue;
            }
            // The image next (a XOR a set bit); its value decides whether the sign is needed.
            const Key image = image_through_entries<W>(entries, bits);
            const double v = Algebra::reference_value(image, n_units, state);
            if (v == 0.0 && zero_passes) continue;
            const FrameImage<W> m = map_through_entries<Algebra, W>(entries, bits);
            s = s + (m.sign * c) * v;
        }
        return s;
    });
}

template <class Algebra, class Coeff, int W>
std::uint64_t ResultPasses<Algebra, Coeff, W>::count_terms_below_cutoff(WorkerPool& pool,
                                                                        std::span<const Part> partitions,
                                                                        double cutoff) {
    return readout_detail::partition_halving_sum<std::uint64_t>(pool, partitions, 0, [&](std::size_t i) {
        const Part& p = partitions[i];
        const std::uint64_t n = p.index.row_count();
        check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
        std::uint64_t count = 0;
        for (std::uint64_t r = 0; r < n; ++r)
            if (cutoff > CoeffRules<Coeff>::magnitude(p.coeffs[static_cast<std::size_t>(r)])) ++count;
        return count;
    });
}

template <class Algebra, class Coeff, int W>
std::uint64_t ResultPasses<Algebra, Coeff, W>::sparse_key_bytes(std::span<const Part> partitions) {
    std::uint64_t bytes = 0;
    for (const Part& p : partitions) bytes += p.index.key_bytes();
    return bytes;
}

}  // namespace vantor
