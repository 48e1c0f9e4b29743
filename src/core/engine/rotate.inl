#pragma once
// Bodies of the rotation step (rotate.hpp).  Included only by the instance
// translation units and by tests.
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/rotate.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

namespace vantor {

namespace rotate_detail {

/// The next routed rows of a column in merge order (sources ascending, each
/// cell in stored order); used to prefetch slots ahead of the merge.
template <class Grid>
class ColumnCursor {
public:
    /// From item `item` of source `source`'s cell on.
    ColumnCursor(const Grid& grid, std::uint64_t sources, std::uint64_t column, std::uint64_t source = 0,
                 std::size_t item = 0)
        : grid_(grid), sources_(sources), column_(column), source_(source), item_(item) {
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
    std::uint64_t source_;
    std::size_t item_;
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

/// The named steps of one partition's scan and absorb, over one engine
/// instance's types.  A class template, so that a step is compiled only for
/// the instances that call it: the numeric steps never see a symbolic
/// coefficient.  The per-row steps of the scan are forced inline; the merge
/// is forced into absorb_round, a call of its own, so that its per-row
/// appends inline there (the page hand-back stays out of line).
template <class Algebra, class Coeff, int W>
struct PartitionSteps {
    using Step = RotationStep<Algebra, Coeff, W>;
    using Part = typename Step::Part;
    using Row = typename Step::Row;
    using Grid = typename Step::Grid;
    using Cell = typename Step::Cell;
    using Ops = typename Step::Ops;
    using Generator = typename Step::Generator;
    using ScanContext = typename Step::ScanContext;
    using RevivalPart = typename Step::RevivalPart;
    using MergeCursor = typename Step::MergeCursor;
    using ScanCursor = typename Step::ScanCursor;

    // ---- scan ----

    /// Resets the claims of the previous branching gate, touching only its
    /// rows, and gives each of the n rows a claim slot.
    static void reset_claims(Part& p, std::uint64_t n) {
        for (std::uint32_t r : p.declined_rows) {
            check_invariant(r < p.claim_slot.size(), "a declined row lies past the claim slots");
            p.claim_slot[r] = kNoClaim;
        }
        p.declined_rows.clear();
        p.declined_coeffs.clear();
        p.claimed_rows.clear();
        if (p.claim_slot.size() < n) p.claim_slot.resize(static_cast<std::size_t>(n), kNoClaim);
    }

    /// Sets bit r of `bits` for every row r anticommuting with the generator;
    /// returns how many are set.
    static std::size_t mark_candidates(const Generator& generator, Part& p, std::vector<std::uint64_t>& bits) {
        p.inverted.refresh(p.index);
        p.inverted.odd_overlap_rows(CandidateQuery<Algebra>::query_key(generator), bits);
        if (CandidateQuery<Algebra>::xor_odd_rows(generator)) {
            const auto odd = p.inverted.odd_rows();
            const std::size_t m = std::min(bits.size(), odd.size());
            for (std::size_t i = 0; i < m; ++i) bits[i] ^= odd[i];
        }
        std::size_t candidates = 0;
        for (const std::uint64_t v : bits) candidates += static_cast<std::size_t>(std::popcount(v));
        return candidates;
    }

    /// Calls f(r) for every candidate row r straight from the bit words
    /// [first, last), ascending.
    template <class F>
    [[gnu::always_inline]] static void for_each_candidate(const Part& p, const std::vector<std::uint64_t>& bits,
                                                          std::size_t first, std::size_t last, F&& f) {
        for (std::size_t i = first; i < last; ++i)
            for (std::uint64_t v = bits[i]; v != 0; v &= v - 1) {
                const std::uint64_t r64 =
                    64 * static_cast<std::uint64_t>(i) + static_cast<std::uint64_t>(std::countr_zero(v));
                check_invariant(r64 < p.coeffs.size(), "a candidate row has no coefficient");
                f(static_cast<TermIndex>(r64));
            }
    }

    /// The next round of a symbolic scan (RotationStep::scan_round).
    static void symbolic_scan_round(const ScanContext& ctx, Part& p, std::span<Cell> outbox, ScanCursor& at) {
        if (!at.started) {
            at.started = true;
            empty_outbox(outbox);
            const std::uint64_t n = p.index.row_count();
            reset_claims(p, n);
            at.done = n == 0;
            if (!at.done) p.visited += mark_candidates(ctx.generator, p, p.candidate_bits);
        }
        if (!at.done) at.done = route_branches(ctx, p, outbox, p.candidate_bits, at.word, ctx.round_rows);
    }

    /// The symbolic scan from bit word `word` on: every candidate's branch is
    /// formed and routed, since no truncation reads a symbolic coefficient
    /// during a rotation.  Stops at the first word boundary at or past
    /// `budget` candidates; true once every word is done.
    static bool route_branches(const ScanContext& ctx, Part& p, std::span<Cell> outbox,
                               const std::vector<std::uint64_t>& bits, std::size_t& word, std::uint64_t budget) {
        const std::uint32_t partitions = static_cast<std::uint32_t>(ctx.partition_count);
        std::size_t last = word;
        for (std::uint64_t taken = 0; last < bits.size() && taken < budget; ++last)
            taken += static_cast<std::uint64_t>(std::popcount(bits[last]));
        for_each_candidate(p, bits, word, last, [&](TermIndex r) {
            const PhasedProduct<W> prod = Algebra::product(ctx.generator, p.index.row_string(r));
            route_branch<Row>(p, outbox, partitions, prod.string,
                              Ops::branch(p.coeffs[r], ctx.angle, prod.re, prod.im));
        });
        word = last;
        return word == bits.size();
    }

    /// One numeric scan over a partition: the shared factors, and the declined
    /// branches written in place (at most as many as candidates).
    class NumericScan {
    public:
        using Rules = CoeffRules<Coeff>;

        NumericScan(const ScanContext& ctx, Part& p, std::span<Cell> outbox, std::size_t candidates,
                    bool cutoff_only)
            : ctx_(ctx), tr_(ctx.truncation), p_(p), outbox_(outbox),
              partitions_(static_cast<std::uint32_t>(ctx.partition_count)), cutoff_only_(cutoff_only),
              s_(Rules::factor(std::sin(ctx.angle))), c_(Rules::factor(std::cos(ctx.angle))) {
            p.declined_rows.resize(candidates);
            p.declined_coeffs.resize(candidates);
            declined_rows_ = p.declined_rows.data();
            declined_coeffs_ = p.declined_coeffs.data();
        }

        /// Scales row r's coefficient a by cos θ and declines, drops or routes
        /// its branch -Im(phase) sin θ a.
        [[gnu::always_inline]] void row(TermIndex r) {
            Coeff& a = p_.coeffs[r];
            if (cutoff_only_) {
                // Decline without forming the branch: |b| equals |a s| exactly.
                const Coeff m = a * s_;
                if (*tr_.coeff_cutoff > Rules::magnitude(m)) {
                    decline(r, m);
                    a = a * c_;
                    return;
                }
            }
            const PhasedProduct<W> prod = Algebra::product(ctx_.generator, p_.index.row_string(r));
            const Coeff b = Rules::factor(-prod.im) * (a * s_);
            a = a * c_;
            // Over the weight cutoff the branch is dropped outright; refused, it is recorded as declined.
            const KeepVerdict verdict =
                truncation_verdict(tr_, ctx_.layer, Algebra::kBasisKind, prod.string.words, p_.n_units,
                                   Rules::magnitude(b), [&] { return Algebra::weight(prod.string, p_.n_units); });
            if (verdict == KeepVerdict::OverWeight) return;
            if (verdict == KeepVerdict::Refused) {
                decline(r, b);
                return;
            }
            route_branch<Row>(p_, outbox_, partitions_, prod.string, b);
        }

        /// Trims the declined lists to the branches declined and counts them.
        void finish() {
            p_.declined_rows.resize(n_declined_);
            p_.declined_coeffs.resize(n_declined_);
            p_.declined += n_declined_;
        }

    private:
        /// Records row r's branch b as declined, at the next declined position.
        [[gnu::always_inline]] void decline(TermIndex r, Coeff b) {
            p_.claim_slot[r] = n_declined_;
            declined_rows_[n_declined_] = r;
            declined_coeffs_[n_declined_] = b;
            ++n_declined_;
        }

        const ScanContext& ctx_;
        const ResolvedTruncation& tr_;
        Part& p_;
        std::span<Cell> outbox_;
        std::uint32_t partitions_;
        bool cutoff_only_;
        Coeff s_, c_;
        std::uint32_t* declined_rows_ = nullptr;
        Coeff* declined_coeffs_ = nullptr;
        std::uint32_t n_declined_ = 0;
    };

    /// A numeric partition's scan: the outbox emptied, the claims reset, then
    /// each candidate scaled and its branch declined, dropped or routed.
    static void numeric_scan(const ScanContext& ctx, Part& p, std::span<Cell> outbox) {
        empty_outbox(outbox);
        const std::uint64_t n = p.index.row_count();
        reset_claims(p, n);
        const ResolvedTruncation& tr = ctx.truncation;
        // Whether declined branches are kept without their phase (revival applies it).
        const bool cutoff_only = tr.coeff_cutoff.has_value() && tr.native == nullptr;
        p.cutoff_only = cutoff_only;
        if (n == 0) return;
        std::vector<std::uint64_t> bits = std::move(p.candidate_bits);
        const std::size_t candidates = mark_candidates(ctx.generator, p, bits);
        p.visited += candidates;
        scan_numeric(ctx, p, outbox, bits, candidates, cutoff_only);
        p.candidate_bits = std::move(bits);
    }

    /// The numeric scan of the candidates: each is scaled and its branch
    /// declined, dropped or routed.
    static void scan_numeric(const ScanContext& ctx, Part& p, std::span<Cell> outbox,
                             const std::vector<std::uint64_t>& bits, std::size_t candidates, bool cutoff_only) {
        NumericScan scan(ctx, p, outbox, candidates, cutoff_only);
        for_each_candidate(p, bits, 0, bits.size(), [&](TermIndex r) { scan.row(r); });
        scan.finish();
    }

    // ---- absorb ----

    /// Routed rows merged between two hand-backs of their pages (about 4 MiB).
    static constexpr std::size_t kHandBackRows = (std::size_t{4} << 20) / sizeof(Row);
    /// Whether merged routed rows give their pages back: only rows without a
    /// destructor.  A counted coefficient's rows keep their pages until the
    /// cell is emptied, which lets go of their references.
    static constexpr bool kHandsBackRows = std::is_trivially_destructible_v<Row>;

    /// Merges column a of the grid into the partition from `at` on, sources
    /// ascending, prefetching 16 routed rows ahead (merge_row).  While the
    /// partition holds more rows than it ever held (rows_held), the pages of
    /// the routed rows merged go back to the system every few MiB, so that
    /// its growth takes their place instead of adding to them; a partition
    /// whose kept memory already held as many keeps the grid's pages, and so
    /// does every partition of counted coefficients (kHandsBackRows).  A
    /// symbolic merge stops after `budget` rows, or before a new row that would grow
    /// the slot table (at.growing), leaving `at` at the next row; true once
    /// the column is merged or the ceiling is reached (at.ceiling).
    [[gnu::always_inline]] static bool merge_column(Grid& grid, std::uint64_t sources, std::uint64_t a, Part& p,
                                                    MergeCursor& at, std::uint64_t budget) {
        constexpr int kPrefetchAhead = 16;
        ColumnCursor<Grid> ahead(grid, sources, a, at.source, at.item);
        for (int k = 0; k < kPrefetchAhead && ahead.get() != nullptr; ++k, ahead.advance())
            prefetch_home_slot(p.index, ahead.get()->hash);
        std::uint64_t taken = 0, added = 0;
        const auto stop = [&](std::uint64_t s, std::size_t item, bool ceiling, bool growing = false) {
            at = MergeCursor{s, item, at.added + added, ceiling, growing};
            p.rows_held = std::max(p.rows_held, p.index.row_count());
            return ceiling || s == sources;
        };
        for (std::uint64_t s = at.source; s < sources; ++s) {
            const Cell& cell = grid.cell(s, a);
            const std::size_t first = s == at.source ? at.item : 0;
            // The next item before which the rows merged are handed back.
            std::size_t hand_back_at = std::min(cell.size(), (first / kHandBackRows + 1) * kHandBackRows);
            for (std::size_t item = first; item < cell.size(); ++item) {
                if constexpr (Ops::kSymbolic) {
                    if (taken++ == budget) return stop(s, item, false);
                    const Row& next = cell[item];
                    if (p.index.grows_on_insert() && !p.index.find(next.key, next.hash))
                        return stop(s, item, false, true);
                }
                if (const Row* next = ahead.get()) {
                    prefetch_home_slot(p.index, next->hash);
                    ahead.advance();
                }
                if (!merge_row(p, cell[item], added)) return stop(s, item, true);
                if constexpr (kHandsBackRows) {
                    if (item + 1 == hand_back_at) [[unlikely]]
                        hand_back_at = hand_back_merged(grid, s, a, p, item + 1);
                }
            }
        }
        return stop(sources, 0, false);
    }

    /// After the merge of the first `items` rows of cell [s][a]: their pages go
    /// back while p holds more rows than it ever held.  Returns the item count
    /// of the next hand-back.  A cold call of its own, out of the merge's way.
    [[gnu::noinline, gnu::cold]] static std::size_t hand_back_merged(Grid& grid, std::uint64_t s, std::uint64_t a,
                                                                     const Part& p, std::size_t items) noexcept {
        if (p.index.row_count() > p.rows_held) grid.release_read_rows(s, a, items);
        return std::min(grid.cell(s, a).size(), items + kHandBackRows);
    }

    /// One routed row into the partition: it joins the row holding its key
    /// (noting a claim when that row declined a branch) or becomes a new row
    /// (counted in `added`); false at the ceiling.
    [[gnu::always_inline]] static bool merge_row(Part& p, const Row& routed, std::uint64_t& added) {
        if (const auto hit = p.index.find(routed.key, routed.hash)) {
            const TermIndex r = *hit;
            check_invariant(r < p.coeffs.size(), "a found row has no coefficient");
            ++p.exchange_hits;
            Ops::join(p.coeffs[r], routed.coefficient);
            if (r < p.claim_slot.size() && p.claim_slot[r] != kNoClaim) p.claimed_rows.push_back(r);
            return true;
        }
        const auto row = p.index.push_row(routed.key);
        if (!row) return false;
        p.index.insert_slot(*row, routed.hash);
        p.coeffs.push_back(routed.coefficient);
        ++added;
        return true;
    }

    /// Adds the unclaimed declined branches, which are discarded, to the
    /// partition's discarded sum (in declined order) and sets discarded_max to
    /// the largest of them.
    static void sum_unclaimed(Part& p) {
        using Rules = CoeffRules<Coeff>;
        // Mark the claimed branches by their declined position, then sum the rest.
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

    /// Routes the declined branch of every claimed row into `out` (row a of
    /// the revival grid), applying the phase a cutoff-only scan left out.
    static void revive_claimed(const Generator& generator, std::uint32_t partitions, Part& p,
                               std::span<Cell> out) {
        using Rules = CoeffRules<Coeff>;
        for (std::uint32_t x : p.claimed_rows) {
            check_invariant(x < p.claim_slot.size() && p.claim_slot[x] != kNoClaim, "a claimed row holds a branch");
            const std::uint32_t j = p.claim_slot[x];
            check_invariant(j < p.declined_coeffs.size(), "a claim slot lies past the declined branches");
            const PhasedProduct<W> prod = Algebra::product(generator, p.index.row_string(x));
            Coeff b = p.declined_coeffs[j];
            if (p.cutoff_only) b = b * Rules::factor(-prod.im);
            route_branch<Row>(p, out, partitions, prod.string, b);
        }
    }

    /// The revival step of the absorb phase for partition a: sums the
    /// discarded branches (when asked) and revives the claimed ones.
    static void revive(RevivalPart& revival, std::uint64_t sources, std::uint64_t a, Part& p) {
        const std::span<Cell> out = revival.revival_grid.row(a);
        empty_outbox(out);
        p.discarded_max = 0.0;
        if (revival.sums_discarded && p.claimed_rows.size() != p.declined_rows.size()) sum_unclaimed(p);
        revive_claimed(revival.generator, static_cast<std::uint32_t>(sources), p, out);
        p.claimed_rows.clear();
    }
};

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
    ScanCursor at;
    while (!scan_round(ctx, p, outbox, at)) {
    }
}

template <class Algebra, class Coeff, int W>
bool RotationStep<Algebra, Coeff, W>::scan_round(const ScanContext& ctx, Part& p, std::span<Cell> outbox,
                                                 ScanCursor& at) {
    using Steps = rotate_detail::PartitionSteps<Algebra, Coeff, W>;
    const std::optional<BusyTimer> timer = ctx.timed ? std::optional<BusyTimer>(std::in_place) : std::nullopt;
    if constexpr (Ops::kSymbolic) {
        Steps::symbolic_scan_round(ctx, p, outbox, at);
    } else {
        Steps::numeric_scan(ctx, p, outbox);
        at.done = true;
    }
    if (timer) timer->add_to(ctx.busy_ns);
    return at.done;
}

template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::absorb_partition(const AbsorbContext& ctx, std::uint64_t a, Part& p) {
    MergeCursor at;
    while (!absorb_round(ctx, a, p, at)) {
    }
    return at.ceiling ? RowCount::ceiling_reached() : RowCount::ok(at.added);
}

template <class Algebra, class Coeff, int W>
bool RotationStep<Algebra, Coeff, W>::absorb_round(const AbsorbContext& ctx, std::uint64_t a, Part& p,
                                                   MergeCursor& at) {
    using Steps = rotate_detail::PartitionSteps<Algebra, Coeff, W>;
    const std::optional<BusyTimer> timer = ctx.timed ? std::optional<BusyTimer>(std::in_place) : std::nullopt;
    check_invariant(ctx.grid.size() >= ctx.sources && a < ctx.grid.size(), "exchange grid smaller than the partitions");
    if (at.growing) {
        at.growing = !p.index.grow_slots_step(ctx.round_rows);
        if (timer) timer->add_to(ctx.busy_ns);
        return false;
    }
    const bool done = Steps::merge_column(ctx.grid, ctx.sources, a, p, at, ctx.round_rows);
    if (at.ceiling) return true;
    // Symbolic rotations decline nothing, so they have nothing to revive.
    if constexpr (!Ops::kSymbolic) {
        if (RevivalPart* revival = ctx.revival) Steps::revive(*revival, ctx.sources, a, p);
    }
    if (timer) timer->add_to(ctx.busy_ns);
    return done;
}


template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::dispatch_partitions(WorkerPool& pool, std::span<Part> partitions,
                                                              Grid& grid, std::atomic<std::uint64_t>& busy_ns,
                                                              RevivalPart* revival, bool timed, std::uint64_t rows,
                                                              std::uint64_t round_rows) {
    const AbsorbContext ctx{partitions.size(), grid, revival, busy_ns, timed, round_rows};
    if constexpr (Ops::kSymbolic) {
        std::vector<MergeCursor> at(partitions.size());
        for_each_partition_in_rounds(
            pool, partitions.size(), [&](std::size_t j) { return absorb_round(ctx, j, partitions[j], at[j]); }, rows);
        std::uint64_t added = 0;
        for (const MergeCursor& c : at) {
            if (c.ceiling) return RowCount::ceiling_reached();
            added += c.added;
        }
        return RowCount::ok(added);
    }
    return gather_partition_counts(
        pool, partitions.size(), [&](std::size_t j) { return absorb_partition(ctx, j, partitions[j]); }, rows);
}

template <class Algebra, class Coeff, int W>
void RotationStep<Algebra, Coeff, W>::scan_phase(WorkerPool& pool, std::span<Part> partitions, Grid& grid,
                                                 const ScanContext& ctx, std::uint64_t rows) {
    if constexpr (Ops::kSymbolic) {
        std::vector<ScanCursor> at(partitions.size());
        for_each_partition_in_rounds(
            pool, partitions.size(), [&](std::size_t i) { return scan_round(ctx, partitions[i], grid.row(i), at[i]); },
            rows);
    } else {
        for_each_partition_task(
            pool, partitions.size(), [&](std::size_t i) { scan_partition(ctx, partitions[i], grid.row(i)); }, rows);
    }
}

template <class Algebra, class Coeff, int W>
RowCount RotationStep<Algebra, Coeff, W>::rotate_gate(WorkerPool& pool, std::span<Part> partitions, Grid& scan_grid,
                                                      Grid& revival_grid, const Generator& generator, Angle theta,
                                                      const ResolvedTruncation& policy, LayerContext layer,
                                                      PhaseTotals& totals, std::uint64_t round_rows) {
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
    const std::uint64_t bound = round_rows == 0 ? kUnbounded : round_rows;
    const ScanContext scan{generator, theta, policy, layer, count, totals.scan_busy_ns, timed, bound};
    scan_phase(pool, partitions, scan_grid, scan, rows);
    if (scan_clock) totals.scan_s += scan_clock->elapsed_s();

    const Clock absorb_clock = start();
    RevivalPart revival{generator, revival_grid, timed};
    const RowCount absorbed =
        dispatch_partitions(pool, partitions, scan_grid, totals.absorb_busy_ns, &revival, timed, rows, bound);
    if (absorbed.ceiling) return absorbed;
    if (absorb_clock) totals.absorb_s += absorb_clock->elapsed_s();
    std::uint64_t gained = absorbed.rows;

    if (revival_grid.any_routed()) {
        const Clock claims_clock = start();
        const RowCount claimed =
            dispatch_partitions(pool, partitions, revival_grid, totals.claims_busy_ns, nullptr, timed, rows, bound);
        if (claimed.ceiling) return claimed;
        if (claims_clock) totals.claims_s += claims_clock->elapsed_s();
        gained += claimed.rows;
    }
    return RowCount::ok(gained);
}

}  // namespace vantor
