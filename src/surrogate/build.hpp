#pragma once
// A symbolic build as its loop receives it and hands it back.  The build
// entry of the surrogate propagators reads the observable, the circuit and
// the propagator's settings into a SurrogateBuildInput (owned copies, no
// Python object), and dispatch_surrogate_width runs the loop of the key
// width the unit count needs on the propagator's pool.  The loop returns
// the compiled model with the records of the build's event log.
#include "core/algebra/bitset.hpp"
#include "core/algebra/packed_string.hpp"
#include "core/engine/run_loop.hpp"
#include "core/policy/truncators.hpp"
#include "core/run/progress.hpp"
#include "core/run/run_records.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/storage/store.hpp"
#include "surrogate/event_log.hpp"
#include "surrogate/model.hpp"
#include "surrogate/symcoeff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantor {

/// One gate of a symbolic build: its generator (a PauliString or
/// MajoranaMonomial value copied out of the Python object), its parameter
/// reference or fixed angle, and the optional index the circuit gave it.
template <class Generator>
struct SurrogateGate {
    std::optional<std::uint64_t> qiskit_gate_idx;
    GateParam param;
    Generator generator;
};

/// A build's gates in back-propagation order: the circuit's last layer first,
/// within a layer its last gate first; empty layers keep their place (they
/// count in the layer numbering of the event log).
template <class Generator>
using SurrogateLayers = std::vector<std::vector<SurrogateGate<Generator>>>;

/// The truncation a build applies at each flush: the propagator's folded
/// truncator list, which never holds a native plug-in.
struct SurrogateTruncation {
    std::optional<std::uint64_t> frequency;      ///< most trigonometric factors a monomial keeps
    std::optional<double> coeff_cutoff;          ///< smallest coefficient bound a monomial keeps
    std::optional<std::uint32_t> weight_cutoff;  ///< highest operator weight a term keeps
    std::optional<std::uint64_t> min_terms;      ///< live-term floor below which nothing is truncated
    bool simplify = false;                       ///< merge equal monomials at each flush
};

/// The settings' slots, copied; a native entry is an invariant failure (the
/// surrogate propagators refuse NativeTruncator before a build).
SurrogateTruncation resolve_surrogate_truncation(const TruncationSettings& settings);

/// Positions a row of the build holds inline: min(2 max(n_units, 1), 24).
constexpr std::uint64_t surrogate_inline_positions(std::uint64_t n_units) {
    return std::min<std::uint64_t>(2 * std::max<std::uint64_t>(n_units, 1), 24);
}

/// Steps of one partition's emission per round (rows, root pushes, node
/// visits, slot listings and frees): tens of milliseconds, so that the
/// calling thread, checking for pending signals between rounds, stops a
/// build well within a second.
inline constexpr std::size_t kEmitRoundSteps = std::size_t{1} << 18;

/// Rows of one partition per round of a gate's scan and absorb: tens of
/// milliseconds (a symbolic row costs a few hundred nanoseconds there), so
/// that a gate over millions of terms is stopped between rounds.
inline constexpr std::size_t kRotationRoundRows = std::size_t{1} << 17;

/// Everything one build reads; owned, read only while the loop runs.
template <class Operator>
struct SurrogateBuildInput {
    /// The observable's terms in row order, float64 coefficients (float32
    /// observables widened exactly).
    TermMap<Operator> terms;
    SurrogateLayers<Operator> layers;
    /// Qubits (Pauli) or sites (Majorana): at most kMaxPackedUnits, and every
    /// term and generator acts within them.
    std::uint64_t n_units = 0;
    /// P: the pool's thread count, at least 1; one partition per worker.
    std::uint64_t partition_count = 1;
    /// surrogate_inline_positions(n_units).
    std::uint64_t inline_positions = 2;
    SurrogateTruncation truncation;
    /// The basis state the model's weights are read on: bit q is qubit q
    /// (Pauli) or the occupation of site q (Majorana); bits at or beyond
    /// n_units have no effect.  No words for the all-zero state.
    Bitset initial_state;
    /// The circuit's parameter count; every Param gate's index is below it.
    std::uint64_t n_params = 0;
    /// The propagator has a log: fill the GateEvent and MergeEvent lists.
    /// Without one the loop may leave them empty.
    bool record_events = false;
    /// Ticked between gates (tick_symbolic); null for none.
    ProgressSink* progress = nullptr;
    /// Steps of one partition's emission per round (at least 1); smaller
    /// in tests, so that small builds cross round boundaries.
    std::size_t emit_round_steps = kEmitRoundSteps;
    /// Rows of one partition per round of a gate's scan and absorb (at
    /// least 1); smaller in tests, as emit_round_steps.
    std::size_t rotation_round_rows = kRotationRoundRows;
};

/// What a build returns, owned by the caller.
struct SurrogateBuildOutput {
    SurrogateModel model;  ///< terms, tape, n_params (the input's)
    std::vector<GateEvent> gate_events;    ///< one per gate, processing order
    std::vector<MergeEvent> merge_events;  ///< one per gate, processing order
    EnginePhaseStats phases;
};

/// The build loop of Algebra at key width W, defined and instantiated with
/// the loop.  It runs on a worker of `pool` (the interpreter lock released)
/// and uses the pool for its parallel phases.  Failures are exceptions: the
/// TermIndex ceiling's RuntimeError, std::bad_alloc.
template <class Algebra, int W>
SurrogateBuildOutput run_surrogate_build(const SurrogateBuildInput<typename OperatorTraits<Algebra>::Operator>& input,
                                         WorkerPool& pool);

/// The width dispatch: the loop of the smallest W with n_units <= 32 W.
template <class Algebra>
SurrogateBuildOutput dispatch_surrogate_width(
    const SurrogateBuildInput<typename OperatorTraits<Algebra>::Operator>& input, WorkerPool& pool) {
    const int w = packed_width_for(input.n_units);
    check_invariant(w != 0, "unit count beyond the widest key");
    return with_packed_width(
        w, [&](auto width) { return run_surrogate_build<Algebra, decltype(width)::value>(input, pool); });
}

}  // namespace vantor
