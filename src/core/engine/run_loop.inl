#pragma once
// Body of the run loop (run_loop.hpp).  Included only by the translation unit
// of each algebra and coefficient type, which also provides OperatorTraits.
#include "core/algebra/tableau.hpp"
#include "core/engine/exchange_grid.hpp"
#include "core/engine/frame_steps.hpp"
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/partition.hpp"
#include "core/engine/passes.hpp"
#include "core/engine/readout.hpp"
#include "core/engine/rotate.hpp"
#include "core/engine/run_loop.hpp"
#include "core/engine/run_stats.hpp"
#include "core/interrupt.hpp"
#include "core/pool/pool_split.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <variant>

namespace vantor {

namespace run_detail {

/// The partition sums a gate record compares before and after its gate.
struct Totals {
    std::uint64_t rows = 0;
    std::uint64_t declined = 0;
    double discarded_l1 = 0.0;
};

template <class Part>
Totals totals(std::span<const Part> partitions) noexcept {
    Totals t;
    for (const Part& p : partitions) {
        t.rows += p.index.row_count();
        t.declined += p.declined;
        t.discarded_l1 = t.discarded_l1 + p.discarded_l1;
    }
    return t;
}

/// What a gate step hands to its record step.
struct GateStep {
    /// Rows the rotation added (its terms_gained).
    std::uint64_t gained = 0;
    /// The rotation spawned branches (|sin theta| >= kNoBranchSine).
    bool branched = false;
    /// Partition sums and start instant before the gate (only with record_gates).
    Totals before;
    std::optional<BusyTimer> clock;
};

/// Kept memory follows what recent calls need: it goes after this many calls
/// in a row whose live rows peaked under 1 / kSmallCallShare of the peak it
/// was grown for, and the next call grows only what it needs.
inline constexpr unsigned kSmallCallsBeforeRelease = 3;
inline constexpr std::uint64_t kSmallCallShare = 4;

}  // namespace run_detail

template <class Algebra, class Coeff, int W>
struct RunLoop<Algebra, Coeff, W>::Kept final : RunScratch {
    std::vector<Partition<Coeff, W>> partitions;
    ExchangeGrid<Coeff, W> scan_grid, revival_grid;
    /// The most live rows of the calls this memory served: what it was grown for.
    std::uint64_t peak_rows = 0;
    /// Calls in a row since then whose own peak was a small share of it.
    unsigned small_calls = 0;
};

template <class Algebra, class Coeff, int W>
class RunLoop<Algebra, Coeff, W>::Run {
public:
    using GateStep = run_detail::GateStep;

    /// Set-up: the partitions, the exchange grids (those of `kept`, emptied,
    /// where given), an identity frame and the run's fold rules.
    Run(const RunArguments<Operator>& args, WorkerPool& pool, std::unique_ptr<Kept> kept);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    /// Takes the observable's terms into their home partitions through the
    /// keep test.
    void ingest();
    /// The passes at the start of a layer (noise, then truncation), then the
    /// widening of the inline key capacity.
    void layer_step(LayerContext layer);
    /// One gate: nothing on an empty term sum; otherwise folded into the
    /// frame when allowed, else rotated under the run's policy or, while the
    /// term budget holds, its relaxed copy.
    GateStep gate_step(const GateRecord<Operator>& gate, LayerContext layer);
    /// After a gate: its GateTruncationRecord, the live-term total and the
    /// progress tick.
    void record(const GateRecord<Operator>& gate, std::uint64_t layer_idx, const GateStep& step);
    /// The last progress tick and the readout: phase figures, export through
    /// the frame, expectation, count below the cutoff, key estimate.
    Output end_of_run();
    /// After end_of_run: its partitions and grids (after an export, their
    /// capacities without pages), for the next run; null when recent calls needed only a small
    /// share of them (they are released here).
    std::unique_ptr<Kept> keep();

private:
    using Traits = OperatorTraits<Algebra>;
    using Key = PackedString<W>;
    using Part = Partition<Coeff, W>;
    using Grid = ExchangeGrid<Coeff, W>;
    using Steps = RotationStep<Algebra, Coeff, W>;
    using Passes = LayerPasses<Algebra, Coeff, W>;
    using Results = ResultPasses<Algebra, Coeff, W>;

    /// The key of an operator of the run (refused before the run when outside its units).
    Key pack(const Operator& op) const {
        check_invariant(!index_outside<Algebra>(op, n_), "an operator acts beyond the run's units");
        return Traits::template pack<W>(op, n_);
    }
    /// The run's partitions: those of `kept`, emptied, when it has `count`,
    /// else fresh ones.  Emptying refills every kept slot table: side by side
    /// on the pool when the memory served many rows.
    static std::vector<Part> partitions_from(Kept* kept, std::size_t count, std::uint64_t k0, std::uint64_t n,
                                             WorkerPool& pool) {
        if (!kept || kept->partitions.size() != count) return make_partitions<Coeff, W>(count, k0, n);
        std::vector<Part>& parts = kept->partitions;
        run_partition_tasks(pool, count, [&](std::size_t i) { parts[i].recycle(k0, n); }, kept->peak_rows);
        kept->scan_grid.empty_cells();
        kept->revival_grid.empty_cells();
        return std::move(kept->partitions);
    }
    std::span<Part> parts() noexcept { return storage_; }
    std::span<const Part> view() const noexcept { return storage_; }
    /// Composes the rotation into the frame when the run folds, |cos theta| <
    /// kFoldCosine, the rotation is a Clifford layer and, where weights are
    /// read, it keeps every weight.  True when folded.
    bool fold_into_frame(const Key& generator, double theta);

    using Writer = TermStoreWriter<Operator, Coeff>;
    using Mapper = ResultRowMapper<Algebra, Coeff, W>;
    /// Rows after which an exporting partition releases the rows it read; a
    /// partition at least this large maps its block from the start.
    static constexpr std::uint64_t kExportReleaseRows = std::uint64_t{1} << 14;
    TermStore<Coeff> exported_terms();
    /// Gives back the pages of what the export does not read: the
    /// partitions' scan and claim scratch, their slot tables and the exchange
    /// grids (capacities kept for the next run).
    void release_export_scratch();
    /// Maps the rows of p through the frame into `block`, as the writer's
    /// rows from `first` on; p's pages go back as its rows are read, and p
    /// is left holding its capacities only (release_rows).
    void export_partition(Part& p, const Mapper& mapper, Writer& writer, std::uint64_t first,
                          typename Writer::Block& block, bool batched) const;
    /// Whether the algebra gives a key's store planes directly.
    static constexpr bool kPlanesOfKeys = requires { Traits::template kStorePlaneWords<W>; };
    /// The rows of p through the frame, in row order, as emit(r0, count, x,
    /// z, c): rows r0 ... r0 + count - 1 with their store planes (x[i], z[i])
    /// and coefficients; p's pages go back as its rows are read and p is
    /// left holding its capacities only (release_rows).
    template <class Emit>
    void map_partition_rows(Part& p, const Mapper& mapper, bool batched, Emit&& emit) const
        requires kPlanesOfKeys;
    /// The mapped planes of one partition's rows (x and z, the store's plane
    /// words a row each) and how many positions they take in the store.
    /// Line-aligned: each partition's task grows its own, side by side.
    struct alignas(64) MappedPlanes {
        GrowableArray<std::uint64_t> x, z;
        std::uint64_t positions = 0;
    };
    /// exported_terms with the rows' planes as the go-between: each
    /// partition's mapped planes and their position count first, then the
    /// positions straight to their places in the store.
    void export_through_planes(std::span<Part> partitions, const Mapper& mapper, Writer& writer,
                               std::span<const std::uint64_t> first, bool batched, bool trim)
        requires kPlanesOfKeys;

    const RunArguments<Operator>& args_;
    WorkerPool& pool_;
    const std::uint64_t n_;
    const ResolvedTruncation& truncation_;
    /// The policy of a gate the term budget relaxes.
    const ResolvedTruncation relaxed_;
    const std::uint64_t k0_;
    std::vector<Part> storage_;
    Grid scan_grid_;
    Grid revival_grid_;
    Tableau<W> frame_;
    PhaseTotals phase_;
    const bool frame_allowed_;
    /// The run reads term weights, so only folds that keep them are allowed.
    const bool weights_read_;
    /// Refilled per layer by a NativePerLayer noise plug-in.
    std::vector<double> layer_table_;
    std::uint64_t gate_idx_ = 0;
    /// The most live rows so far (after ingest and after every gate).
    std::uint64_t peak_rows_ = 0;
    /// The record of the kept memory the run started on (zero without).
    std::uint64_t kept_peak_rows_ = 0;
    unsigned kept_small_calls_ = 0;
    Output out_;
};

template <class Algebra, class Coeff, int W>
typename RunLoop<Algebra, Coeff, W>::Output RunLoop<Algebra, Coeff, W>::run(const RunArguments<Operator>& args,
                                                                         WorkerPool& pool) {
    check_invariant(args.n_units <= 32 * static_cast<std::uint64_t>(W), "unit count beyond the run's key width");
    // Kept memory of another shape goes before the run starts.
    std::unique_ptr<Kept> kept;
    if (args.scratch) {
        std::unique_ptr<RunScratch> any = args.scratch->take();
        if (auto* mine = dynamic_cast<Kept*>(any.get());
            mine && mine->partitions.size() == std::max<std::uint64_t>(args.partition_count, 1)) {
            kept.reset(mine);
            any.release();
        }
    }
    Run r(args, pool, std::move(kept));
    r.ingest();
    const std::uint32_t n_layers = static_cast<std::uint32_t>(args.layers.size());
    std::uint64_t layer_idx = 0;
    // Pending signals are checked on this (the calling) thread before every
    // layer and gate; what a handler raises ends the run here, and the run
    // state goes with r.
    for (const auto& layer : args.layers) {
        const LayerContext at{static_cast<std::uint32_t>(layer_idx), n_layers};
        check_interrupt();
        r.layer_step(at);
        for (const GateRecord<Operator>& gate : layer) {
            check_interrupt();
            const typename Run::GateStep step = r.gate_step(gate, at);
            r.record(gate, layer_idx, step);
        }
        ++layer_idx;
    }
    check_interrupt();
    Output out = r.end_of_run();
    // An export leaves the partitions without pages but with their
    // capacities: kept too, they spare the next run every growth.
    if (args.scratch)
        if (std::unique_ptr<Kept> mine = r.keep()) args.scratch->park(std::move(mine));
    return out;
}

// ---- set-up ----

template <class Algebra, class Coeff, int W>
RunLoop<Algebra, Coeff, W>::Run::Run(const RunArguments<Operator>& args, WorkerPool& pool,
                                     std::unique_ptr<Kept> kept)
    : args_(args),
      pool_(pool),
      n_(args.n_units),
      truncation_(args.truncation),
      relaxed_(args.truncation.relaxed()),
      k0_(initial_inline_positions(args.truncation.weight_cutoff, args.n_units)),
      storage_(partitions_from(kept.get(), static_cast<std::size_t>(std::max<std::uint64_t>(args.partition_count, 1)),
                               k0_, n_, pool)),
      scan_grid_(kept && kept->scan_grid.size() == storage_.size() ? std::move(kept->scan_grid) : Grid(storage_.size())),
      revival_grid_(kept && kept->revival_grid.size() == storage_.size() ? std::move(kept->revival_grid)
                                                                         : Grid(storage_.size())),
      frame_(Tableau<W>::identity(n_)),
      // A plug-in or noise model that reads term keys would see frame
      // coordinates: such runs never fold.
      frame_allowed_(!truncation_.native_reads_keys() && !(args.noise && noise_reads_keys(*args.noise))),
      // Whatever reads term weights (a weight cutoff, a native truncator,
      // weight-table or per-layer noise) reads them in frame coordinates, so
      // only folds that keep every weight (the algebra's fold_keeps_weights)
      // are allowed then.  Decided on the run's own policy: a gate relaxed by
      // the term budget folds no wider.
      weights_read_(truncation_.weight_cutoff.has_value() || truncation_.native != nullptr ||
                          (args.noise && (std::holds_alternative<WeightTable>(*args.noise) ||
                                          std::holds_alternative<NativePerLayer>(*args.noise)))) {
    // Phase times reach only the event log.
    phase_.timed = args.record_gates;
    if (kept) {
        kept_peak_rows_ = kept->peak_rows;
        kept_small_calls_ = kept->small_calls;
    }
}

// ---- ingest ----

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::ingest() {
    // Before the first layer: layer 0 of 0.
    const LayerContext before_layers{};
    std::uint64_t seen = 0;
    for (const auto& [op, c64] : args_.terms) {
        if (++seen % kInterruptStride == 0) check_interrupt();
        const Key key = pack(op);
        // Rounded once to the coefficient type; the keep test sees the rounded value.
        const Coeff c = static_cast<Coeff>(c64);
        if (!Passes::passes_truncation(truncation_, before_layers, key, c, n_)) continue;
        if (!ingest_term<Coeff, W>(parts(), key, c)) throw RuntimeError(kTermIndexCeilingMessage);
    }
    peak_rows_ = total_rows(view());
}

// ---- layer step ----

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::layer_step(LayerContext layer) {
    rows_or_throw(Passes::apply_layer_passes(pool_, parts(), args_.noise, layer_table_, truncation_, layer, n_));
    widen_inline_positions(parts(), truncation_.weight_cutoff.has_value());
}

// ---- gate step ----

template <class Algebra, class Coeff, int W>
typename RunLoop<Algebra, Coeff, W>::Run::GateStep RunLoop<Algebra, Coeff, W>::Run::gate_step(
    const GateRecord<Operator>& gate, LayerContext layer) {
    const Key g = pack(gate.generator);
    const double theta = gate.angle;
    GateStep step;
    if (args_.record_gates) {
        step.before = run_detail::totals(view());
        step.clock.emplace();
    }
    const std::uint64_t live = total_rows(view());
    if (live == 0 || fold_into_frame(g, theta)) return step;
    const ResolvedTruncation& policy = truncation_.budget_relaxes(live) ? relaxed_ : truncation_;
    const auto prepared = map_generator<Algebra, W>(frame_, g);
    step.branched = CoeffOps<Coeff>::branches(theta);
    step.gained = rows_or_throw(
        Steps::rotate_gate(pool_, parts(), scan_grid_, revival_grid_, prepared, theta, policy, layer, phase_));
    return step;
}

template <class Algebra, class Coeff, int W>
bool RunLoop<Algebra, Coeff, W>::Run::fold_into_frame(const Key& generator, double theta) {
    return frame_allowed_ && fold_rotation<Algebra, W>(frame_, n_, generator, theta, weights_read_);
}

// ---- record ----

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::record(const GateRecord<Operator>& gate, std::uint64_t layer_idx,
                                             const GateStep& step) {
    if (args_.record_gates) {
        const run_detail::Totals after = run_detail::totals(view());
        double largest = 0.0;
        if (step.branched)
            for (const Part& p : view()) largest = std::fmax(largest, p.discarded_max);
        GateTruncationRecord r;
        r.qiskit_gate_idx = gate.qiskit_gate_idx;
        r.gate_idx = gate_idx_;
        r.layer_idx = layer_idx;
        r.terms_before = step.before.rows;
        r.terms_after = after.rows;
        r.terms_gained = step.gained;
        r.terms_discarded = after.declined - step.before.declined;
        r.discarded_coeff_l1 = after.discarded_l1 - step.before.discarded_l1;
        r.discarded_coeff_max = largest;
        r.elapsed_ms = step.clock->elapsed_s() * 1000.0;
        out_.gate_log.push_back(r);
    }
    const std::uint64_t live = total_rows(view());
    peak_rows_ = std::max(peak_rows_, live);
    if (args_.record_n_terms) out_.n_terms.push_back(live);
    ++gate_idx_;
    ProgressSink* const bar = args_.progress;
    if (bar && gate_idx_ % bar->progress_every() == 0) bar->tick(bar->progress_every(), live);
}

// ---- end of run ----

template <class Algebra, class Coeff, int W>
typename RunLoop<Algebra, Coeff, W>::Output RunLoop<Algebra, Coeff, W>::Run::end_of_run() {
    if (ProgressSink* const bar = args_.progress) {
        const std::uint64_t rest = gate_idx_ % bar->progress_every();
        if (rest != 0) bar->tick(rest, total_rows(view()));
    }
    out_.phases = run_detail::phase_stats(view(), phase_, k0_);
    if (args_.initial_state) {
        out_.expectation_value = frame_.is_identity
                                     ? Results::expectation_with_diag_state(pool_, view(), *args_.initial_state)
                                     : Results::framed_expectation_with_diag_state(pool_, view(), frame_, n_,
                                                                                   *args_.initial_state);
    }
    if (truncation_.coeff_cutoff)
        out_.terms_below_cutoff = Results::count_terms_below_cutoff(pool_, view(), *truncation_.coeff_cutoff);
    out_.sparse_key_bytes = Results::sparse_key_bytes(view());
    // Last: the export consumes the partitions.
    if (args_.export_terms) out_.terms = exported_terms();
    return std::move(out_);
}

template <class Algebra, class Coeff, int W>
std::unique_ptr<typename RunLoop<Algebra, Coeff, W>::Kept> RunLoop<Algebra, Coeff, W>::Run::keep() {
    const bool small = peak_rows_ * run_detail::kSmallCallShare < kept_peak_rows_;
    const unsigned small_calls = small ? kept_small_calls_ + 1 : 0;
    if (small_calls >= run_detail::kSmallCallsBeforeRelease) {
        std::vector<Part>().swap(storage_);
        scan_grid_ = Grid();
        revival_grid_ = Grid();
        return_free_heap();
        return nullptr;
    }
    auto kept = std::make_unique<Kept>();
    kept->partitions = std::move(storage_);
    kept->scan_grid = std::move(scan_grid_);
    kept->revival_grid = std::move(revival_grid_);
    kept->peak_rows = std::max(kept_peak_rows_, peak_rows_);
    kept->small_calls = small_calls;
    return kept;
}

/// The evolved terms through the frame, partition by partition in row order,
/// refused (RuntimeError) before anything is read when they are more than
/// the run's export_row_limit (what a term sum indexes).  Where a row's
/// planes take less room than its positions, each partition's rows are
/// mapped by one pool task into planes (export_through_planes); otherwise
/// into the partition's own block of positions, the blocks then copied to
/// their places in the store, one task each.  The partitions are left empty.
template <class Algebra, class Coeff, int W>
TermStore<Coeff> RunLoop<Algebra, Coeff, W>::Run::exported_terms() {
    const std::span<Part> partitions = parts();
    std::vector<std::uint64_t> first(partitions.size() + 1, 0);
    for (std::size_t i = 0; i < partitions.size(); ++i) first[i + 1] = first[i] + partitions[i].index.row_count();
    const std::uint64_t rows = first.back();
    if (rows > args_.export_row_limit) throw RuntimeError(kExportRowLimitMessage);
    release_export_scratch();
    // Trimming the heap pays off for large sums only (it walks every arena):
    // once the scratch is gone and once the partitions are, not in every task
    // while the others grow their blocks.
    const bool trim = rows >= 4 * kExportReleaseRows;
    if (trim) return_free_heap();
    const std::uint64_t units = TermKeyOps<Operator>::n_units(Traits::template unpack<W>(Key{}, n_));
    // The writer hashes each row's key while its positions are at hand.
    Writer writer(units, static_cast<std::size_t>(rows), /*keep_hashes=*/true);
    const Mapper mapper(frame_, n_, rows);
    const double mean_bits = sampled_key_bits(view());
    const bool batched = Mapper::kBatches && mapper.batches(mean_bits);
    if constexpr (kPlanesOfKeys) {
        // A row's planes against its positions (4 bytes each), in bytes.
        constexpr double kPlaneBytes = 2.0 * sizeof(std::uint64_t) * Traits::template kStorePlaneWords<W>;
        if (kPlaneBytes <= 4.0 * mean_bits) {
            export_through_planes(partitions, mapper, writer, first, batched, trim);
            out_.term_hash32s = writer.take_hash32s();
            return std::move(writer).finish();
        }
    }
    std::vector<typename Writer::Block> blocks(partitions.size());
    const auto each_partition = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        for_each_partition_or_inline(pool_, count, [&](std::size_t i) { body(i, i + 1); });
    };
    each_partition(partitions.size(), [&](std::size_t i, std::size_t) {
        export_partition(partitions[i], mapper, writer, first[i], blocks[i], batched);
    });
    if (trim) return_free_heap();
    writer.place_blocks(blocks, first, each_partition);
    out_.term_hash32s = writer.take_hash32s();
    return std::move(writer).finish();
}

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::export_through_planes(std::span<Part> partitions, const Mapper& mapper,
                                                            Writer& writer, std::span<const std::uint64_t> first,
                                                            bool batched, bool trim)
    requires kPlanesOfKeys
{
    constexpr std::size_t kWords = Traits::template kStorePlaneWords<W>;
    std::vector<MappedPlanes> planes(partitions.size());
    // Every row's planes and coefficient; the planes' position counts.
    for_each_partition_or_inline(pool_, partitions.size(), [&](std::size_t i) {
        MappedPlanes& m = planes[i];
        const auto rows = static_cast<std::size_t>(partitions[i].index.row_count());
        // A large partition's planes are mapped blocks, whose pages go back
        // as they are read, not heap that stays with the process.
        const std::size_t room = rows >= kExportReleaseRows
                                     ? std::max(rows * kWords, kLargeBlockBytes / sizeof(std::uint64_t))
                                     : rows * kWords;
        m.x.reserve(room);
        m.z.reserve(room);
        map_partition_rows(partitions[i], mapper, batched,
                           [&](std::uint64_t r0, std::size_t count, const std::uint64_t (*x)[kWords],
                               const std::uint64_t (*z)[kWords], const Coeff* c) {
                               std::uint64_t* const mx = m.x.extend(count * kWords);
                               std::uint64_t* const mz = m.z.extend(count * kWords);
                               std::memcpy(mx, x, count * kWords * sizeof(std::uint64_t));
                               std::memcpy(mz, z, count * kWords * sizeof(std::uint64_t));
                               m.x.commit(count * kWords);
                               m.z.commit(count * kWords);
                               m.positions += row_position_count(std::span<const std::uint64_t>(mx, count * kWords),
                                                                 std::span<const std::uint64_t>(mz, count * kWords));
                               for (std::size_t k = 0; k < count; ++k)
                                   writer.set_coefficient(static_cast<std::size_t>(first[i] + r0 + k), c[k]);
                           });
    });
    if (trim) return_free_heap();
    std::vector<std::uint64_t> base(partitions.size() + 1, 0);
    for (std::size_t i = 0; i < partitions.size(); ++i) base[i + 1] = base[i] + planes[i].positions;
    writer.size_positions(static_cast<std::size_t>(base.back()));
    // The positions of each partition's rows from its planes, the planes'
    // pages given back as they are read.
    for_each_partition_or_inline(pool_, partitions.size(), [&](std::size_t i) {
        MappedPlanes& m = planes[i];
        const std::size_t rows = m.x.size() / kWords;
        auto at = static_cast<std::size_t>(base[i]);
        for (std::size_t r = 0; r < rows; ++r) {
            at = writer.write_row(static_cast<std::size_t>(first[i] + r),
                                  std::span<const std::uint64_t>(m.x.data() + r * kWords, kWords),
                                  std::span<const std::uint64_t>(m.z.data() + r * kWords, kWords), at);
            if ((r + 1) % kExportReleaseRows == 0) {
                m.x.discard_prefix((r + 1) * kWords);
                m.z.discard_prefix((r + 1) * kWords);
            }
        }
        check_invariant(at == base[i + 1], "a partition's positions differ from their count");
        m = MappedPlanes();
    });
}

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::release_export_scratch() {
    // A task a partition and its grid rows: their pages go back side by side.
    const std::span<Part> partitions = parts();
    const std::size_t count = std::max({partitions.size(), scan_grid_.size(), revival_grid_.size()});
    for_each_partition_or_inline(pool_, count, [&](std::size_t i) {
        if (i < partitions.size()) partitions[i].release_scratch();
        if (i < scan_grid_.size()) scan_grid_.release_row_cells(i);
        if (i < revival_grid_.size()) revival_grid_.release_row_cells(i);
    });
}

template <class Algebra, class Coeff, int W>
template <class Emit>
void RunLoop<Algebra, Coeff, W>::Run::map_partition_rows(Part& p, const Mapper& mapper, bool batched,
                                                         Emit&& emit) const
    requires kPlanesOfKeys
{
    constexpr std::size_t kWords = Traits::template kStorePlaneWords<W>;
    const std::uint64_t rows = p.index.row_count();
    if constexpr (Mapper::kBatches) {
        if (batched) {
            // Rows a batch at a time through the bit-sliced map.
            constexpr std::size_t kBatch = PlaneMapOf<Algebra, W>::kBatchRows;
            static_assert(kExportReleaseRows % kBatch == 0);
            std::uint64_t x[kBatch][kWords], z[kBatch][kWords];
            Coeff c[kBatch];
            for (std::uint64_t r0 = 0; r0 < rows; r0 += kBatch) {
                const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, rows - r0));
                mapper.map_batch(p, r0, count, x, z, c);
                emit(r0, count, x, z, c);
                const std::uint64_t done = r0 + count;
                if (done % kExportReleaseRows == 0) p.index.discard_rows_before(static_cast<TermIndex>(done));
            }
            p.release_rows();
            return;
        }
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint64_t x[1][kWords], z[1][kWords];
        Coeff c[1];
        if constexpr (Mapper::kMapsToPlanes) {
            // The store's planes straight from the frame's tables.
            c[0] = mapper.map_planes(p, r, x[0], z[0]);
        } else {
            // The store's planes straight from the key, without an operator value.
            const ResultRow<Coeff, W> row = mapper.map(p, r);
            Traits::template store_planes<W>(row.key, n_, std::span<std::uint64_t>(x[0]), std::span<std::uint64_t>(z[0]));
            c[0] = row.coefficient;
        }
        emit(r, 1, x, z, c);
        if ((r + 1) % kExportReleaseRows == 0) p.index.discard_rows_before(static_cast<TermIndex>(r + 1));
    }
    p.release_rows();
}

template <class Algebra, class Coeff, int W>
void RunLoop<Algebra, Coeff, W>::Run::export_partition(Part& p, const Mapper& mapper, Writer& writer,
                                                       std::uint64_t first, typename Writer::Block& block,
                                                       bool batched) const {
    const std::uint64_t rows = p.index.row_count();
    // A large partition's block starts as a mapped block, so that it grows in
    // place rather than through copies that leave freed heap behind.
    if (rows >= kExportReleaseRows) block.reserve(kLargeBlockBytes / sizeof(std::uint32_t));
    if constexpr (kPlanesOfKeys) {
        constexpr std::size_t kWords = Traits::template kStorePlaneWords<W>;
        map_partition_rows(p, mapper, batched,
                           [&](std::uint64_t r0, std::size_t count, const std::uint64_t (*x)[kWords],
                               const std::uint64_t (*z)[kWords], const Coeff* c) {
                               for (std::size_t i = 0; i < count; ++i)
                                   writer.append_planes(static_cast<std::size_t>(first + r0 + i),
                                                        std::span<const std::uint64_t>(x[i]),
                                                        std::span<const std::uint64_t>(z[i]), c[i], block);
                           });
    } else {
        for (std::uint64_t r = 0; r < rows; ++r) {
            const ResultRow<Coeff, W> row = mapper.map(p, r);
            Operator op = Traits::template unpack<W>(row.key, n_);
            writer.append_row(static_cast<std::size_t>(first + r), op, row.coefficient, block);
            if ((r + 1) % kExportReleaseRows == 0) p.index.discard_rows_before(static_cast<TermIndex>(r + 1));
        }
        p.release_rows();
    }
}

}  // namespace vantor
