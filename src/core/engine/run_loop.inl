#pragma once
// Body of the run loop (run_loop.hpp).  Included only by the translation unit
// of each algebra and coefficient type, which also provides OperatorTraits.
#include "core/algebra/tableau.hpp"
#include "core/engine/exchange_grid.hpp"
#include "core/engine/partition.hpp"
#include "core/engine/passes.hpp"
#include "core/engine/readout.hpp"
#include "core/engine/rotate.hpp"
#include "core/engine/run_loop.hpp"

#include <algorithm>
#include <cmath>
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
std::uint64_t live_rows(std::span<const Part> partitions) noexcept {
    std::uint64_t n = 0;
    for (const Part& p : partitions) n += p.index.row_count();
    return n;
}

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

/// Busy nanoseconds as float64 seconds: the count rounded to float64, times 1e-9.
inline double busy_seconds(const std::atomic<std::uint64_t>& ns) noexcept {
    return static_cast<double>(ns.load()) * 1e-9;
}

}  // namespace run_detail

template <class Algebra, class Coeff, int W>
typename RunLoop<Algebra, Coeff, W>::Output RunLoop<Algebra, Coeff, W>::run(const RunArguments<Operator>& args,
                                                                         WorkerPool& pool) {
    using Traits = OperatorTraits<Algebra>;
    using Key = PackedString<W>;
    using Part = Partition<Coeff, W>;
    using Grid = ExchangeGrid<Coeff, W>;
    using Steps = RotationStep<Algebra, Coeff, W>;
    using Passes = LayerPasses<Algebra, Coeff, W>;
    using Results = ResultPasses<Algebra, Coeff, W>;

    const std::uint64_t n = args.n_units;
    check_invariant(n <= 32 * static_cast<std::uint64_t>(W), "unit count beyond the run's key width");

    // ---- set-up ----
    const ResolvedTruncation& truncation = args.truncation;
    const std::optional<ResolvedNoise>& noise = args.noise;
    const std::uint64_t k0 = initial_inline_positions(truncation.weight_cutoff, n);
    const std::size_t count = static_cast<std::size_t>(std::max<std::uint64_t>(args.partition_count, 1));
    std::vector<Part> storage = make_partitions<Coeff, W>(count, k0, n);
    const std::span<Part> parts(storage);
    const std::span<const Part> view(storage);
    Grid scan_grid(count);
    Grid revival_grid(count);
    Tableau<W> frame = Tableau<W>::identity(n);
    PhaseTotals phase;
    // A plug-in or noise model that reads term keys would see frame
    // coordinates: such runs never fold.
    const bool frame_allowed = !truncation.native_reads_keys() && !(noise && noise_reads_keys(*noise));
    // Whatever reads term weights (a weight cutoff, a native truncator,
    // weight-table or per-layer noise) reads them in frame coordinates, so
    // only folds that keep every weight are allowed then.  Decided on the
    // run's own policy: a gate relaxed by the term budget folds no wider.
    const bool fold_keeps_weights =
        truncation.weight_cutoff.has_value() || truncation.native != nullptr ||
        (noise && (std::holds_alternative<WeightTable>(*noise) || std::holds_alternative<NativePerLayer>(*noise)));

    // ---- ingest ----
    for (const auto& [op, c64] : args.terms) {
        const Key key = Traits::template pack<W>(op, n);
        // Rounded once to the coefficient type; the keep test sees the rounded value.
        const Coeff c = static_cast<Coeff>(c64);
        if (!Passes::passes_truncation(truncation, LayerContext{}, key, c, n)) continue;
        if (!ingest_term<Coeff, W>(parts, key, c)) throw RuntimeError(kTermIndexCeilingMessage);
    }

    Output out;
    std::vector<double> layer_table;
    std::uint64_t gate_idx = 0;
    std::uint64_t layer_idx = 0;
    const std::uint32_t n_layers = static_cast<std::uint32_t>(args.layers.size());
    ProgressSink* const bar = args.progress;

    for (const auto& layer : args.layers) {
        // ---- layer step ----
        const LayerContext at{static_cast<std::uint32_t>(layer_idx), n_layers};
        rows_or_throw(Passes::apply_layer_passes(pool, parts, noise, layer_table, truncation, at, n));
        widen_inline_positions(parts, truncation.weight_cutoff.has_value());

        for (const GateRecord<Operator>& gate : layer) {
            // ---- gate step ----
            const Key g = Traits::template pack<W>(gate.generator, n);
            const double theta = gate.angle;
            run_detail::Totals before;
            std::optional<BusyTimer> clock;
            if (args.record_gates) {
                before = run_detail::totals(view);
                clock.emplace();
            }
            std::uint64_t gained = 0;
            bool branched = false;
            const std::uint64_t live = run_detail::live_rows(view);
            if (live != 0) {
                ResolvedTruncation relaxed;
                const ResolvedTruncation* policy = &truncation;
                if (truncation.budget_relaxes(live)) {
                    relaxed = truncation.relaxed();
                    policy = &relaxed;
                }
                bool folded = false;
                if (frame_allowed && std::fabs(std::cos(theta)) < kFoldCosine) {
                    std::optional<Tableau<W>> fold = Tableau<W>::template rotation_layer<Algebra>(n, g, theta);
                    if (fold && !(fold_keeps_weights && layer_changes_weight<W>(fold->forward))) {
                        frame.template compose<Algebra>(*fold);
                        folded = true;
                    }
                }
                if (!folded) {
                    // The generator in frame coordinates; its sign rides on the
                    // prepared coefficient, never on the angle.
                    FrameImage<W> mapped{g, 1.0};
                    if (!frame.is_identity) mapped = Tableau<W>::template apply<Algebra>(frame.inverse, g);
                    const auto prepared = Algebra::template prepare<W>(mapped.image, mapped.sign);
                    branched = !(std::fabs(std::sin(theta)) < kNoBranchSine);
                    gained = rows_or_throw(Steps::rotate_gate(pool, parts, scan_grid, revival_grid, prepared, theta,
                                                              *policy, at, phase));
                }
            }
            if (args.record_gates) {
                const run_detail::Totals after = run_detail::totals(view);
                double largest = 0.0;
                if (branched)
                    for (const Part& p : view) largest = std::fmax(largest, p.discarded_max);
                GateTruncationRecord r;
                r.qiskit_gate_idx = gate.qiskit_gate_idx;
                r.gate_idx = gate_idx;
                r.layer_idx = layer_idx;
                r.terms_before = before.rows;
                r.terms_after = after.rows;
                r.terms_gained = gained;
                r.terms_discarded = after.declined - before.declined;
                r.discarded_coeff_l1 = after.discarded_l1 - before.discarded_l1;
                r.discarded_coeff_max = largest;
                r.elapsed_ms = clock->elapsed_s() * 1000.0;
                out.gate_log.push_back(r);
            }
            if (args.record_n_terms) out.n_terms.push_back(run_detail::live_rows(view));
            ++gate_idx;
            if (bar && gate_idx % bar->progress_every() == 0)
                bar->tick(bar->progress_every(), run_detail::live_rows(view));
        }
        ++layer_idx;
    }

    // ---- end of run ----
    if (bar) {
        const std::uint64_t rest = gate_idx % bar->progress_every();
        if (rest != 0) bar->tick(rest, run_detail::live_rows(view));
    }

    EnginePhaseStats& s = out.phases;
    s.partitions = count;
    for (const Part& p : view) {
        s.terms += p.index.row_count();
        s.overflow_rows += p.index.overflow_rows();
        s.visited += p.visited;
        s.emitted += p.emitted;
        s.declined += p.declined;
        s.exchange_hits += p.exchange_hits;
    }
    s.scan_s = phase.scan_s;
    s.absorb_s = phase.absorb_s;
    s.claims_s = phase.claims_s;
    s.scan_busy_s = run_detail::busy_seconds(phase.scan_busy_ns);
    s.absorb_busy_s = run_detail::busy_seconds(phase.absorb_busy_ns);
    s.claims_busy_s = run_detail::busy_seconds(phase.claims_busy_ns);
    s.inline_positions = k0;

    if (args.export_terms) {
        std::vector<KeyedTerm<Operator, Coeff>> terms;
        terms.reserve(static_cast<std::size_t>(s.terms));
        ResultTermIter<Algebra, Coeff, W> it(view, frame);
        while (auto row = it.next())
            terms.push_back(KeyedTerm<Operator, Coeff>{Traits::template unpack<W>(row->key, n), row->coefficient});
        out.terms = std::move(terms);
    }
    if (args.initial_state) {
        out.expectation_value = frame.is_identity
                                    ? Results::expectation_with_diag_state(pool, view, *args.initial_state)
                                    : Results::framed_expectation_with_diag_state(pool, view, frame, n,
                                                                                  *args.initial_state);
    }
    if (truncation.coeff_cutoff)
        out.terms_below_cutoff = Results::count_terms_below_cutoff(pool, view, *truncation.coeff_cutoff);
    out.sparse_key_bytes = Results::sparse_key_bytes(view);
    return out;
}

}  // namespace vantor
