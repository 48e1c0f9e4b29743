#pragma once
// Body of the symbolic build loop (build.hpp: run_surrogate_build), one
// template over <Algebra, W>.  Included only by each algebra's surrogate
// instance TU, which provides OperatorTraits and the algebra's hooks, and
// expands VANTOR_INSTANTIATE_SURROGATE_BUILD once.
//
// The loop runs the engine's own steps with CoeffRef coefficients: the same
// partitions, hashing, routing, absorb and Clifford frame as a numerical run
// (RotationStep<Algebra, CoeffRef, W>), then per gate a flush (simplify,
// prune, compact, count) with its two event records and the progress tick.
// At the end every partition's terms are read through the frame on the
// initial state and compiled into the model's tape.
#include "core/algebra/tableau.hpp"
#include "core/engine/frame_steps.hpp"
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/partition.hpp"
#include "core/engine/passes.inl"
#include "core/engine/rotate.inl"
#include "core/engine/run_stats.hpp"
#include "core/interrupt.hpp"
#include "core/pool/pool_rounds.hpp"
#include "core/pool/pool_split.hpp"
#include "surrogate/build.hpp"
#include "surrogate/build_passes.hpp"
#include "surrogate/engine_coeff.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vantor {

namespace surrogate_detail {

/// Weights of magnitude at or below this are left out of the model (strict; NaN is left out).
inline constexpr double kEmissionFloor = 1e-15;

template <class Algebra, int W>
class SurrogateBuild {
public:
    using Operator = typename OperatorTraits<Algebra>::Operator;
    using Input = SurrogateBuildInput<Operator>;

    /// Set-up: the partitions, both exchange grids and an identity frame.
    SurrogateBuild(const Input& input, WorkerPool& pool)
        : in_(input),
          pool_(pool),
          arena_(pool.thread_count()),
          arena_scope_(arena_),
          n_(input.n_units),
          storage_(make_partitions<CoeffRef, W>(
              static_cast<std::size_t>(std::max<std::uint64_t>(input.partition_count, 1)), input.inline_positions,
              input.n_units)),
          scan_grid_(storage_.size()),
          revival_grid_(storage_.size()),
          frame_(Tableau<W>::identity(input.n_units)),
          // A weight cutoff reads the weights of stored keys, which a fold
          // would put in frame coordinates: only folds that keep every
          // weight are taken then.
          weights_read_(input.truncation.weight_cutoff.has_value()) {}
    /// The build's nodes go with its arena, whether it ended or stopped:
    /// what still holds them is destroyed without visiting them, each
    /// partition on its own task, and then the arena's blocks go, spread
    /// over the pool.
    ~SurrogateBuild() {
        arena_.close();
        try {
            destroy_each_on_pool(pool_, std::span<Part>(storage_));
            arena_.release(pool_);
        } catch (...) {
            // The pool could not take the work: the members go on this thread.
        }
    }
    SurrogateBuild(const SurrogateBuild&) = delete;
    SurrogateBuild& operator=(const SurrogateBuild&) = delete;

    SurrogateBuildOutput run() {
        check_invariant(n_ <= 32 * static_cast<std::uint64_t>(W), "unit count beyond the build's key width");
        ingest();
        monomials_ = count_monomials(pool_, live_slots());
        std::uint64_t layer_idx = 0;
        // Pending signals are checked on this (the calling) thread before
        // every gate and before the emission; what a handler raises ends the
        // build, and its state goes with this object.
        for (const auto& layer : in_.layers) {
            for (const SurrogateGate<Operator>& gate : layer) {
                check_interrupt();
                gate_step(gate, layer_idx);
            }
            ++layer_idx;
        }
        if (ProgressSink* const bar = in_.progress) {
            const std::uint64_t rest = gate_idx_ % bar->progress_every();
            if (rest != 0) bar->tick_symbolic(rest, live_rows(), monomials_);
        }
        check_interrupt();
        out_.phases = run_detail::phase_stats(view(), phase_, in_.inline_positions);
        out_.model = assemble_model(emit(), in_.n_params);
        return std::move(out_);
    }

private:
    using Traits = OperatorTraits<Algebra>;
    using Key = PackedString<W>;
    using Part = Partition<CoeffRef, W>;
    using Grid = ExchangeGrid<CoeffRef, W>;
    using Steps = RotationStep<Algebra, CoeffRef, W>;

    Key pack(const Operator& op) const {
        check_invariant(!index_outside<Algebra>(op, n_), "an operator acts beyond the build's units");
        return Traits::template pack<W>(op, n_);
    }
    std::span<Part> parts() noexcept { return storage_; }
    std::span<const Part> view() const noexcept { return storage_; }
    std::uint64_t live_rows() const noexcept { return total_rows(view()); }

    /// The first R slots of every partition (valid until the next compaction).
    std::vector<std::span<CoeffRef>> live_slots() {
        std::vector<std::span<CoeffRef>> out;
        out.reserve(storage_.size());
        for (Part& p : storage_) {
            const std::uint64_t n = p.index.row_count();
            check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
            out.emplace_back(p.coeffs.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

    /// Every term into its home partition as a constant, in the given order;
    /// repeated keys are added, nothing is filtered.
    void ingest() {
        std::uint64_t seen = 0;
        for (const auto& [op, c] : in_.terms) {
            if (++seen % kInterruptStride == 0) check_interrupt();
            if (!ingest_term<CoeffRef, W>(parts(), pack(op), sym_const(c)))
                throw RuntimeError(kTermIndexCeilingMessage);
        }
    }

    /// One gate: nothing on an empty sum; a fixed Clifford angle folds into
    /// the frame; otherwise the generator is mapped through the frame and the
    /// rotation step runs (scaling only when a fixed angle does not branch).
    /// Then the flush.
    void gate_step(const SurrogateGate<Operator>& gate, std::uint64_t layer_idx) {
        const Key g = pack(gate.generator);
        const BusyTimer clock;
        if (live_rows() != 0 && !fold(gate.param, g)) {
            const auto prepared = map_generator<Algebra, W>(frame_, g);
            rows_or_throw(Steps::rotate_gate(pool_, parts(), scan_grid_, revival_grid_, prepared, gate.param,
                                             no_truncation_, LayerContext{}, phase_, in_.rotation_round_rows));
            changed_ = true;
            if (CoeffOps<CoeffRef>::branches(gate.param)) gained_ = routed_monomials();
        }
        flush(gate, layer_idx, clock.elapsed_s() * 1000.0);
    }

    bool fold(const GateParam& param, const Key& g) {
        return param.kind == GateParam::Kind::Angle &&
               fold_rotation<Algebra, W>(frame_, n_, g, param.angle, weights_read_);
    }

    /// After every gate: simplification when enabled; unless the term budget
    /// holds, pruning and compaction; the monomial count; the gate's records
    /// and the progress tick.  When neither the gate nor a pass has changed a
    /// coefficient or row since the last flush (a folded gate without
    /// truncation settings), compaction has nothing to drop.  A rotation
    /// keeps every coefficient's monomials and adds its branches' (an Add
    /// holds the sum of its operands'), so the count is the last one plus
    /// the routed branches' unless a pass dropped or merged monomials.
    void flush(const SurrogateGate<Operator>& gate, std::uint64_t layer_idx, double ms) {
        const std::uint64_t terms_before = live_rows();
        const BusyTimer clock;
        const bool recount = truncate(terms_before);
        const u128 monomials = recount ? count_monomials(pool_, live_slots()) : sat_add_u128(monomials_, gained_);
        changed_ = false;
        gained_ = 0;
        record_gate(gate, layer_idx, ms, terms_before, monomials, clock.elapsed_s() * 1000.0);
        monomials_ = monomials;
        ++gate_idx_;
        ProgressSink* const bar = in_.progress;
        if (bar && gate_idx_ % bar->progress_every() == 0)
            bar->tick_symbolic(bar->progress_every(), live_rows(), monomials);
    }

    /// The flush's passes: simplification when enabled; unless the term
    /// budget holds, pruning and compaction.  True when monomials may have
    /// been dropped or merged (the count is taken again).
    bool truncate(std::uint64_t terms_before) {
        const SurrogateTruncation& t = in_.truncation;
        bool recount = false;
        if (t.simplify) {
            simplify_partitions(pool_, live_slots());
            changed_ = recount = true;
        }
        if (t.min_terms && terms_before < *t.min_terms) return recount;
        if (t.frequency || t.coeff_cutoff) {
            std::optional<std::uint32_t> frequency;
            if (t.frequency)
                frequency = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(*t.frequency, std::numeric_limits<std::uint32_t>::max()));
            prune_partitions(pool_, live_slots(), frequency, t.coeff_cutoff);
            changed_ = recount = true;
        }
        if (changed_ && compact()) recount = true;
        return recount;
    }

    /// The gate's two event records.
    void record_gate(const SurrogateGate<Operator>& gate, std::uint64_t layer_idx, double ms,
                     std::uint64_t terms_before, u128 monomials, double elapsed_ms) {
        const SurrogateTruncation& t = in_.truncation;
        const std::uint64_t terms_after = live_rows();
        out_.gate_events.push_back(GateEvent{.qiskit_gate_idx = gate.qiskit_gate_idx,
                                             .monomials = monomials,
                                             .gate_idx = gate_idx_,
                                             .layer_idx = layer_idx,
                                             .terms = terms_after,
                                             .ms = ms});
        out_.merge_events.push_back(MergeEvent{.qiskit_gate_idx = gate.qiskit_gate_idx,
                                               .frequency = t.frequency,
                                               .coefficient = t.coeff_cutoff,
                                               .trigger = "emit",
                                               .monomials_before = monomials_,
                                               .monomials_after = monomials,
                                               .weight = t.weight_cutoff,
                                               .gate_idx = gate_idx_,
                                               .layer_idx = layer_idx,
                                               .terms_before = terms_before,
                                               .terms_after = terms_after,
                                               .elapsed_ms = elapsed_ms});
    }

    /// Drops the rows with an empty coefficient and, with a weight cutoff,
    /// those over it; the survivors keep their order.  A partition that
    /// would drop nothing is left as it is (the same rows in the same order).
    /// True when a row with a coefficient may have gone.
    bool compact() {
        const std::optional<std::uint32_t> cutoff = in_.truncation.weight_cutoff;
        std::atomic<bool> weighed{false};
        const auto keeps = [&](const Key& key, const CoeffRef& c) {
            return c && (!cutoff || Algebra::weight(key, n_) <= *cutoff);
        };
        const std::uint64_t rows = total_rows<CoeffRef, W>(storage_);
        for_each_partition_task(pool_, storage_.size(), [&](std::size_t i) {
            Part& p = storage_[i];
            const std::uint64_t n = p.index.row_count();
            // The key is decoded only when a weight cutoff reads it.
            const auto kept = [&](std::uint64_t r) {
                return p.coeffs[r] && (!cutoff || keeps(p.index.row_string(static_cast<TermIndex>(r)), p.coeffs[r]));
            };
            std::uint64_t r = 0;
            while (r < n && kept(r)) ++r;
            if (r == n) return;
            rebuild_partition(p, [&](std::uint64_t, const Key& key, const CoeffRef& c) { return keeps(key, c); });
            if (cutoff) weighed.store(true);
        }, rows);
        return weighed.load();
    }

    /// Monomials of the branches the latest scan routed (the scan grid is
    /// read in place by the absorb and emptied by the next scan).
    u128 routed_monomials() {
        check_before_phase(live_rows());
        const std::size_t p = storage_.size();
        std::vector<u128> sums(p, 0);
        pool_.for_each_range(p, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s)
                for (std::size_t d = 0; d < p; ++d)
                    for (const auto& row : scan_grid_.cell(s, d))
                        if (row.coefficient) sums[s] = sat_add_u128(sums[s], row.coefficient->monomials());
        });
        u128 total = 0;
        for (const u128 v : sums) total = sat_add_u128(total, v);
        return total;
    }

    /// What a row costs in steps: its key mapped through the frame.
    static constexpr std::size_t kRowSteps = 1 + W;

    /// One partition's emission so far: the rows read, the kept weights and
    /// coefficients, the compilation.
    struct Emission {
        std::uint64_t row = 0;
        std::vector<double> weights;
        std::vector<CoeffRef> roots;
        std::optional<CoefficientCompiler> compiler;
    };

    /// Every partition's rows through the frame on the initial state: the
    /// weight sign * value, and the coefficient taken out of its slot; rows
    /// whose weight is at most kEmissionFloor in magnitude are left out.
    /// Each partition compiles its own tape.  Runs in rounds of
    /// in_.emit_round_steps steps per partition (compiling can take seconds
    /// on a large build).  No node is freed from here on: the graphs go with
    /// the arena.  When the rounds stop, what the compilers hold (maps of
    /// millions of entries) is freed on the pool, a partition per task.
    std::vector<ShardEmission> emit() {
        arena_.close();
        // Folds may keep only the inverse rows; the forward ones are rebuilt once here.
        frame_.template sync_forward<Algebra>();
        std::vector<Emission> work(storage_.size());
        std::vector<ShardEmission> shards(storage_.size());
        try {
            run_in_rounds(pool_, storage_.size(), [&](std::size_t i) { return emit_step(i, work[i], shards[i]); });
        } catch (...) {
            destroy_each_on_pool(pool_, std::span<Emission>(work));
            throw;
        }
        return shards;
    }

    /// One round of partition i's emission: its rows, then its compilation;
    /// true once its shard is made.
    bool emit_step(std::size_t i, Emission& e, ShardEmission& shard) {
        std::size_t budget = in_.emit_round_steps;
        if (!e.compiler) {
            if (!emit_rows(storage_[i], in_.initial_state.words(), e, budget)) return false;
            e.compiler.emplace(std::move(e.roots));
        }
        if (!e.compiler->run(budget)) return false;
        shard = make_shard(e.weights, e.compiler->take());
        e = Emission{};
        return true;
    }

    /// Reads a partition's rows on for at most `budget` steps; true once
    /// every row is read.  A left-out coefficient is dropped as it is: the
    /// arena is closed, so that touches none of its nodes.
    bool emit_rows(Part& p, std::span<const std::uint64_t> state, Emission& e, std::size_t& budget) const {
        const std::uint64_t n = p.index.row_count();
        check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
        for (;;) {
            if (e.row == n) return true;
            if (budget == 0) return false;
            budget -= std::min(budget, kRowSteps);
            const std::uint64_t r = e.row++;
            const Key key = p.index.row_string(static_cast<TermIndex>(r));
            FrameImage<W> m{key, 1.0};
            if (!frame_.is_identity) m = Tableau<W>::template map<Algebra>(frame_.forward, key);
            const double w = m.sign * Algebra::reference_value(m.image, n_, state);
            CoeffRef c = p.coeffs[static_cast<std::size_t>(r)].take();
            if (!(std::fabs(w) > kEmissionFloor)) continue;
            e.weights.push_back(w);
            e.roots.push_back(std::move(c));
        }
    }

    const Input& in_;
    WorkerPool& pool_;
    /// Every node of the build, on this thread and in the pool work started
    /// from it; destroyed after everything that refers to its nodes.
    CoeffArena arena_;
    CoeffArena::Scope arena_scope_;
    const std::uint64_t n_;
    std::vector<Part> storage_;
    Grid scan_grid_;
    Grid revival_grid_;
    Tableau<W> frame_;
    PhaseTotals phase_;
    const bool weights_read_;
    /// What the rotation step sees of truncation: nothing (the flush truncates).
    const ResolvedTruncation no_truncation_{};
    /// Monomials after the latest flush (after ingest before the first gate).
    u128 monomials_ = 0;
    /// Some coefficient or row may have changed since the latest flush's
    /// compaction (true after ingest).
    bool changed_ = true;
    /// Monomials the current gate's branches brought.
    u128 gained_ = 0;
    std::uint64_t gate_idx_ = 0;
    SurrogateBuildOutput out_;
};

}  // namespace surrogate_detail

template <class Algebra, int W>
SurrogateBuildOutput run_surrogate_build(const SurrogateBuildInput<typename OperatorTraits<Algebra>::Operator>& input,
                                         WorkerPool& pool) {
    return surrogate_detail::SurrogateBuild<Algebra, W>(input, pool).run();
}

}  // namespace vantor

/// Explicit instances of the symbolic build of one algebra at width W: the
/// rotation step over CoeffRef coefficients and the loop.
#define VANTOR_DEFINE_SURROGATE_BUILD(A, C, W)                                                          \
    template struct vantor::RotationStep<A, C, W>;                                                      \
    template vantor::SurrogateBuildOutput vantor::run_surrogate_build<A, W>(                            \
        const vantor::SurrogateBuildInput<typename vantor::OperatorTraits<A>::Operator>&, vantor::WorkerPool&);
/// The instances of one algebra at every key width.
#define VANTOR_INSTANTIATE_SURROGATE_BUILD(ALGEBRA) \
    VANTOR_ENGINE_WIDTHS(VANTOR_DEFINE_SURROGATE_BUILD, vantor::ALGEBRA, vantor::CoeffRef)
