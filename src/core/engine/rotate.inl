#pragma once
// Bodies of the rotation step (rotate.hpp).  Included only by the instance
// translation units and by tests.
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/rotate.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <vector>

namespace vantor {

namespace rotate_detail {

/// The next routed rows of a column in merge order (sources ascending, each
/// cell in stored order); used to prefetch slots ahead of the merge.
template <class Grid>
class ColumnCursor {
public:
    ColumnCursor(const Grid& grid, std::uint64_t sources, std::uint64_t column)
        : grid_(grid), sources_(sources), column_(column) {
        settle();
    }
    /// The current row, or null past the end.
    const typename Grid::Row* get() const noexcept {
        return source_ < sources_ ? &grid_.cell(source_, column_)[item_] : nullptr;
    }
    void advance() noexcept {
        ++item_;
        settle();
    }

private:
    void settle() noexcept {
        while (source_ < sources_ && item_ >= grid_.cell(source_, column_).size()) {
            ++source_;
            item_ = 0;
        }
    }
    const Grid& grid_;
    std::uint64_t sources_, column_;
    std::uint64_t source_ = 0;
    std::size_t item_ = 0;
};

/// Routes branch b of key `key` to its home partition's cell of the outbox.
template <class Row, class Cell, class Part, class Key, class Coeff>
inline void route_branch(Part& p, std::span<Cell> outbox, std::uint32_t partitions, const Key& key, Coeff&& b) {
    const std::uint64_t h = packed_hash(key);
    ++p.emitted;
    const std::uint32_t d = home_partition(h, partitions);
    check_invariant(d < outbox.size(), "a branch destination lies past the outbox");
    outbox[d].push_back(Row{key, h, std::forward<Coeff>(b)});
}

/// Hints the cache about the slot a routed row will probe first.
template <int W>
inline void prefetch_home_slot(const OperatorIndex<W>& index, std::uint64_t hash) noexcept {
    const IndexSlot* slots = index.slots().data();
    __builtin_prefetch(slots + home_slot(hash32(hash), index.slot_mask()), 0, 3);
}

}  // namespace rotate_detail

template <class Algebra, class Coeff, int W>
void RotationStep<Algebra, Coeff, W>::rotate_no_branch(WorkerPool& pool, std::span<Part> partitions,
                                                       const Generator& generator, double cos_theta) {
    const auto c = Ops::factor(cos_theta);
    const auto scale = [&](std::size_t i) {
        Part& p = partitions[i];
        const std::uint64_t n = p.index.row_count();
        check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
        for (std::uint64_t r = 0; r < n; ++r) {
            const Key row = p.index.row_string(static_cast<TermIndex>(r));
            if (Algebra::anticommutes(generator, row)) Ops::scale(p.coeffs[r], c);
        }
    };
    for_each_partition_task(pool, partitions.size(), scale, total_rows<Coeff, W>(partitions));
}

template <class Algebra, class Coeff, int W>
void RotationStep<Algebra, Coeff, W>::scan_partition(const ScanContext& ctx, Part& p, std::span<Cell> outbox) {
    using Rules = CoeffRules<Coeff>;
    const std::optional<BusyTimer> timer = ctx.timed ? std::optional<BusyTimer>(std::in_place) : std::nullopt;
    empty_outbox(outbox);
    // Reset the claims of the previous branching gate, touching only its rows.
    for (std::uint32_t r : p.declined_rows) {
        check_invariant(r < p.claim_slot.size(), "a declined row lies past the claim slots");
        p.claim_slot[r] = kNoClaim;
    }
    p.declined_rows.clear();
    p.declined_coeffs.clear();
    p.claimed_rows.clear();
    const std::uint64_t n = p.index.row_count();
    if (p.claim_slot.size() < n) p.claim_slot.resize(static_cast<std::size_t>(n), kNoClaim);
    const ResolvedTruncation& tr = ctx.truncation;
    // Whether declined branches are kept without their phase (revival applies it).
    const bool cutoff_only = tr.coeff_cutoff.has_value() && tr.native == nullptr;
    if constexpr (!Ops::kSymbolic) p.cutoff_only = cutoff_only;
    if (n == 0) {
        if (timer) timer->add_to(ctx.busy_ns);
        return;
    }

    p.inverted.refresh(p.index);
    std::vector<std::uint64_t> bits = std::move(p.candidate_bits);
    p.inverted.odd_overlap_rows(CandidateQuery<Algebra>::query_key(ctx.generator), bits);
    if (CandidateQuery<Algebra>::xor_odd_rows(ctx.generator)) {
        const auto odd = p.inverted.odd_rows();
        const std::size_t m = std::min(bits.size(), odd.size());
        for (std::size_t i = 0; i < m; ++i) bits[i] ^= odd[i];
    }
    std::size_t candidates = 0;
    for (const std::uint64_t v : bits) candidates += static_cast<std::size_t>(std::popcount(v));
    p.visited += candidates;
    // Candidate rows straight from the bit words, ascending.
    const auto for_each_candidate = [&](auto&& f) {
        for (std::size_t i = 0; i < bits.size(); ++i)
            for (std::uint64_t v = bits[i]; v != 0; v &= v - 1) {
                const std::uint64_t r64 =
                    64 * static_cast<std::uint64_t>(i) + static_cast<std::uint64_t>(std::countr_zero(v));
                check_invariant(r64 < p.coeffs.size(), "a candidate row has no coefficient");
                f(static_cast<TermIndex>(r64));
            }
    };

    const std::uint32_t partitions = static_cast<std::uint32_t>(ctx.partition_count);
    if constexpr (Ops::kSymbolic) {
        // Every candidate's branch is formed and routed: no truncation reads
        // a symbolic coefficient during a rotation.
        for_each_candidate([&](TermIndex r) {
            const PhasedProduct<W> prod = Algebra::product(ctx.generator, p.index.row_string(r));
            rotate_detail::route_branch<Row>(p, outbox, partitions, prod.string,
                                             Ops::branch(p.coeffs[r], ctx.angle, prod.re, prod.im));
        });
    } else {
        const Coeff s = Rules::factor(std::sin(ctx.angle));
        const Coeff c = Rules::factor(std::cos(ctx.angle));
        // Declined branches are written in place: there are at most as many as candidates.
        p.declined_rows.resize(candidates);
        p.declined_coeffs.resize(candidates);
        std::uint32_t* const declined_rows = p.declined_rows.data();
        Coeff* const declined_coeffs = p.declined_coeffs.data();
        std::uint32_t n_declined = 0;
        const auto decline = [&](TermIndex r, Coeff b) {
            p.claim_slot[r] = n_declined;
            declined_rows[n_declined] = r;
            declined_coeffs[n_declined] = b;
            ++n_declined;
        };
        for_each_candidate([&](TermIndex r) {
            Coeff& a = p.coeffs[r];
            if (cutoff_only) {
                // Decline without forming the branch: |b| equals |a s| exactly.
                const Coeff m = a * s;
                if (*tr.coeff_cutoff > Rules::magnitude(m)) {
                    decline(r, m);
                    a = a * c;
                    return;
                }
            }
            const PhasedProduct<W> prod = Algebra::product(ctx.generator, p.index.row_string(r));
            const Coeff b = Rules::factor(-prod.im) * (a * s);
            a = a * c;
            // Over the weight cutoff the branch is dropped outright; refused, it is recorded as declined.
            const KeepVerdict verdict =
                truncation_verdict(tr, ctx.layer, Algebra::kBasisKind, prod.string.words, p.n_units,
                                   Rules::magnitude(b), [&] { return Algebra::weight(prod.string, p.n_units); });
            if (verdict == KeepVerdict::OverWeight) return;
            if (verdict == KeepVerdict::Refused) {
                decline(r, b);
                return;
            }
            rotate_detail::route_branch<Row>(p, outbox, partitions, prod.string, b);
        });
        p.declined_rows.resize(n_declined);
        p.declined_coeffs.resize(n_declined);
        p.declined += n_declined;
    }
    p.candidate_bits = std::move(bits);
    if (timer) timer->add_to(ctx.busy_ns);
}

template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::absorb_partition(const AbsorbContext& ctx, std::uint64_t a, Part& p) {
    using Rules = CoeffRules<Coeff>;
    constexpr int kPrefetchAhead = 16;
    const std::optional<BusyTimer> timer = ctx.timed ? std::optional<BusyTimer>(std::in_place) : std::nullopt;
    check_invariant(ctx.grid.size() >= ctx.sources && a < ctx.grid.size(), "exchange grid smaller than the partitions");
    std::uint64_t added = 0;

    // Merge column a, sources ascending, prefetching 16 routed rows ahead.
    rotate_detail::ColumnCursor<Grid> ahead(ctx.grid, ctx.sources, a);
    for (int k = 0; k < kPrefetchAhead && ahead.get() != nullptr; ++k, ahead.advance())
        rotate_detail::prefetch_home_slot(p.index, ahead.get()->hash);
    for (std::uint64_t s = 0; s < ctx.sources; ++s) {
        for (const Row& routed : ctx.grid.cell(s, a)) {
            if (const Row* next = ahead.get()) {
                rotate_detail::prefetch_home_slot(p.index, next->hash);
                ahead.advance();
            }
            if (const auto hit = p.index.find(routed.key, routed.hash)) {
                const TermIndex r = *hit;
                check_invariant(r < p.coeffs.size(), "a found row has no coefficient");
                ++p.exchange_hits;
                Ops::join(p.coeffs[r], routed.coefficient);
                if (r < p.claim_slot.size() && p.claim_slot[r] != kNoClaim) p.claimed_rows.push_back(r);
            } else {
                const auto row = p.index.push_row(routed.key);
                if (!row) return RowCount::ceiling_reached();
                p.index.insert_slot(*row, routed.hash);
                p.coeffs.push_back(routed.coefficient);
                ++added;
            }
        }
    }

    // Symbolic rotations decline nothing, so they have nothing to revive.
    if constexpr (!Ops::kSymbolic) {
        if (RevivalPart* revival = ctx.revival) {
            const std::span<Cell> out = revival->revival_grid.row(a);
            empty_outbox(out);
            p.discarded_max = 0.0;
            if (revival->sums_discarded && p.claimed_rows.size() != p.declined_rows.size()) {
                // Unclaimed declined branches are discarded: mark the claimed ones
                // by their declined position, then sum the rest in order.
                std::vector<bool> claimed(p.declined_rows.size(), false);
                for (std::uint32_t x : p.claimed_rows) {
                    const std::uint32_t j = p.claim_slot[x];
                    check_invariant(j < claimed.size(), "a claim slot lies past the declined branches");
                    claimed[j] = true;
                }
                double m = 0.0;
                for (std::size_t j = 0; j < p.declined_rows.size(); ++j) {
                    if (claimed[j]) continue;
                    const double v = Rules::magnitude(p.declined_coeffs[j]);
                    p.discarded_l1 = p.discarded_l1 + v;
                    if (v > m) {
                        p.discarded_max = v;
                        m = v;
                    }
                }
            }
            const std::uint32_t partitions = static_cast<std::uint32_t>(ctx.sources);
            for (std::uint32_t x : p.claimed_rows) {
                check_invariant(x < p.claim_slot.size() && p.claim_slot[x] != kNoClaim, "a claimed row holds a branch");
                const std::uint32_t j = p.claim_slot[x];
                check_invariant(j < p.declined_coeffs.size(), "a claim slot lies past the declined branches");
                const PhasedProduct<W> prod = Algebra::product(revival->generator, p.index.row_string(x));
                Coeff b = p.declined_coeffs[j];
                if (p.cutoff_only) b = b * Rules::factor(-prod.im);
                rotate_detail::route_branch<Row>(p, out, partitions, prod.string, b);
            }
            p.claimed_rows.clear();
        }
    }
    if (timer) timer->add_to(ctx.busy_ns);
    return RowCount::ok(added);
}

template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::dispatch_partitions(WorkerPool& pool, std::span<Part> partitions,
                                                              const Grid& grid, std::atomic<std::uint64_t>& busy_ns,
                                                              RevivalPart* revival, bool timed, std::uint64_t rows) {
    const AbsorbContext ctx{partitions.size(), grid, revival, busy_ns, timed};
    return gather_partition_counts(
        pool, partitions.size(), [&](std::size_t j) { return absorb_partition(ctx, j, partitions[j]); }, rows);
}

template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::rotate_gate(WorkerPool& pool, std::span<Part> partitions, Grid& scan_grid,
                                                      Grid& revival_grid, const Generator& generator, Angle theta,
                                                      const ResolvedTruncation& policy, LayerContext layer,
                                                      PhaseTotals& totals) {
    if (!Ops::branches(theta)) {
        rotate_no_branch(pool, partitions, generator, Ops::cosine(theta));
        return RowCount::ok(0);
    }
    const std::size_t count = partitions.size();
    check_invariant(scan_grid.size() == count && revival_grid.size() == count,
                    "exchange grids do not match the partitions");

    // The rows before the gate size every phase of it: the routed rows are at most as many.
    const std::uint64_t rows = total_rows<Coeff, W>(partitions);
    const bool timed = totals.timed;
    using Clock = std::optional<BusyTimer>;
    const auto start = [&] { return timed ? Clock(std::in_place) : std::nullopt; };

    const Clock scan_clock = start();
    const ScanContext scan{generator, theta, policy, layer, count, totals.scan_busy_ns, timed};
    for_each_partition_task(
        pool, count, [&](std::size_t i) { scan_partition(scan, partitions[i], scan_grid.row(i)); }, rows);
    if (scan_clock) totals.scan_s += scan_clock->elapsed_s();

    const Clock absorb_clock = start();
    RevivalPart revival{generator, revival_grid, timed};
    const RowCount absorbed =
        dispatch_partitions(pool, partitions, scan_grid, totals.absorb_busy_ns, &revival, timed, rows);
    if (absorbed.ceiling) return absorbed;
    if (absorb_clock) totals.absorb_s += absorb_clock->elapsed_s();
    std::uint64_t gained = absorbed.rows;

    if (revival_grid.any_routed()) {
        const Clock claims_clock = start();
        const RowCount claimed =
            dispatch_partitions(pool, partitions, revival_grid, totals.claims_busy_ns, nullptr, timed, rows);
        if (claimed.ceiling) return claimed;
        if (claims_clock) totals.claims_s += claims_clock->elapsed_s();
        gained += claimed.rows;
    }
    return RowCount::ok(gained);
}

}  // namespace vantor
