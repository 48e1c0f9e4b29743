#pragma once
// The partitioned rotation step: one rotation gate applied to a term sum held
// in P hash partitions.
//
// Every stored term R anticommuting with the generator G is scaled by cos θ;
// when |sin θ| >= 1e-9 it also spawns the branch G·R with coefficient
// -Im(phase) sin θ c.  A branch is dropped (weight cutoff), declined and held
// for revival (coefficient cutoff or native truncator), or routed through the
// scan grid to its home partition and merged there (absorb phase).  A
// declined branch whose row received a routed branch is revived into the
// revival grid and merged in a claims phase.
//
// One template serves both algebras, both coefficient types and every key
// width; the instances are compiled explicitly in each algebra's engine_*.cpp
// (engine_instances.inl).
#include "core/engine/algebra_hooks.hpp"
#include "core/engine/coeff_ops.hpp"
#include "core/engine/engine_common.hpp"
#include "core/engine/exchange_grid.hpp"
#include "core/engine/partition.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/policy/truncators.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

/// Run-wide phase totals of the rotation step; zero at the start of a run,
/// never reset during it.  Busy totals are atomic additions by the tasks.
struct PhaseTotals {
    /// Whether the run is logged: only then are the phases timed and the
    /// discarded branches summed (only the event log reads either).
    bool timed = true;
    double scan_s = 0.0;    ///< wall time of every scan phase
    double absorb_s = 0.0;  ///< wall time of every successful absorb phase
    double claims_s = 0.0;  ///< wall time of every successful claims phase
    std::atomic<std::uint64_t> scan_busy_ns{0};
    std::atomic<std::uint64_t> absorb_busy_ns{0};
    std::atomic<std::uint64_t> claims_busy_ns{0};
};

template <class Algebra, class Coeff, int W>
struct RotationStep {
    using Key = PackedString<W>;
    using Part = Partition<Coeff, W>;
    using Row = RoutedRow<Coeff, W>;
    using Grid = ExchangeGrid<Coeff, W>;
    using Cell = typename Grid::Cell;
    using Ops = CoeffOps<Coeff>;
    /// The rotation angle: a number, or a symbolic build's gate parameter.
    using Angle = typename Ops::Angle;
    /// The gate's generator as the run loop prepared it (frame-mapped).
    using Generator = typename Algebra::template Prepared<W>;
    /// A round without a bound: the work in one pass.
    static constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

    /// Shared, read-only inputs of one scan phase.
    struct ScanContext {
        const Generator& generator;
        Angle angle;
        const ResolvedTruncation& truncation;  ///< the gate's policy (maybe relaxed)
        LayerContext layer;                    ///< what a native truncator sees of the layer
        std::uint64_t partition_count;
        std::atomic<std::uint64_t>& busy_ns;
        bool timed = true;                     ///< add the task's busy time to busy_ns
        std::uint64_t round_rows = kUnbounded;  ///< a symbolic scan's candidates per round (scan_round)
    };
    /// Where a symbolic scan of one partition stands between rounds.
    struct ScanCursor {
        bool started = false;  ///< the outbox emptied, the claims reset, the candidates marked
        bool done = false;
        std::size_t word = 0;  ///< the next word of the candidate bits
    };
    /// Where the merge of one grid column stands between rounds.
    struct MergeCursor {
        std::uint64_t source = 0;  ///< the next routed row: item `item` of source `source`'s cell
        std::size_t item = 0;
        std::uint64_t added = 0;   ///< rows appended so far
        bool ceiling = false;      ///< the row index ceiling was reached
        bool growing = false;      ///< the next new row waits for the index's slot table to grow
    };
    /// What the absorb phase needs to revive claimed declined branches.
    struct RevivalPart {
        const Generator& generator;
        Grid& revival_grid;           ///< task a writes only row a
        bool sums_discarded = true;   ///< sum the discarded branches (only gate records read them)
    };
    /// Shared inputs of one exchange phase; revival is null in the claims phase.
    struct AbsorbContext {
        std::uint64_t sources;
        Grid& grid;  ///< read column a only (its pages given back as read, see merge_column)
        RevivalPart* revival;
        std::atomic<std::uint64_t>& busy_ns;
        bool timed = true;  ///< add the task's busy time to busy_ns
        std::uint64_t round_rows = kUnbounded;  ///< a symbolic merge's routed rows per round (absorb_round)
    };

    /// Multiplies the coefficient of every row anticommuting with the generator
    /// by cos θ; nothing else changes.  Always the split form.
    static void rotate_no_branch(WorkerPool& pool, std::span<Part> partitions, const Generator& generator,
                                 double cos_theta);

    /// The scan of one partition: scales its anticommuting rows by cos θ and
    /// drops, declines or routes (into `outbox`, its row of the scan grid)
    /// each row's branch.
    static void scan_partition(const ScanContext& context, Part& partition, std::span<Cell> outbox);

    /// The next round of a scan of one partition.  A symbolic scan: at its
    /// start the outbox emptied, the claims reset and the candidates marked,
    /// then the branches of about context.round_rows candidates (whole bit
    /// words) routed, in row order.  A numeric scan is one round.  True once
    /// the scan is done.
    static bool scan_round(const ScanContext& context, Part& partition, std::span<Cell> outbox, ScanCursor& at);

    /// The scan of every partition: symbolic scans in rounds
    /// (for_each_partition_in_rounds), numeric ones in one pass each.
    static void scan_phase(WorkerPool& pool, std::span<Part> partitions, Grid& grid, const ScanContext& context,
                           std::uint64_t rows);

    /// Merges column a of the context's grid into partition a; in the absorb
    /// phase also sums the unclaimed declined branches and revives the claimed
    /// ones into row a of the revival grid.  Rows appended, or the ceiling.
    static RowCount absorb_partition(const AbsorbContext& context, std::uint64_t a, Part& partition);

    /// The next round of absorb_partition: a symbolic merge goes on for at
    /// most context.round_rows routed rows, and stops before a new row that
    /// would grow the index's slot table; the rounds after it grow the table
    /// in steps of round_rows slots (OperatorIndex::grow_slots_step), then the
    /// merge resumes.  True once the partition's part of the phase is done or
    /// the ceiling reached (at.ceiling).
    static bool absorb_round(const AbsorbContext& context, std::uint64_t a, Part& partition, MergeCursor& at);

    /// absorb_partition over every partition (inline when the partitions hold
    /// fewer than kInlineRows rows, else broadcast or split; symbolic merges
    /// in rounds of round_rows); the sum of the rows appended, or the ceiling.
    static RowCount dispatch_partitions(WorkerPool& pool, std::span<Part> partitions, Grid& grid,
                                        std::atomic<std::uint64_t>& busy_ns, RevivalPart* revival, bool timed,
                                        std::uint64_t rows, std::uint64_t round_rows);

    /// One gate: rotation without branching when |sin θ| < 1e-9, otherwise
    /// scan, absorb and (when revived branches wait) claims phases.  Returns
    /// the rows the gate added (its terms_gained), or the ceiling.  The caller
    /// skips gates on an empty term sum and gates folded into its frame.  A
    /// symbolic gate's scan and absorb go in rounds of at most round_rows
    /// rows per partition (0: no bound), the calling thread checking for
    /// pending signals before each; the outcome is that of one pass.
    static RowCount rotate_gate(WorkerPool& pool, std::span<Part> partitions, Grid& scan_grid,
                                Grid& revival_grid, const Generator& generator, Angle theta,
                                const ResolvedTruncation& policy, LayerContext layer, PhaseTotals& totals,
                                std::uint64_t round_rows = 0);
};

}  // namespace vantor
