#pragma once
// One numerical propagation run: the observable's terms are ingested into P
// hash partitions through the truncation filters, back-propagated layer by
// layer (noise, per-layer truncation, widening of the inline key capacity) and
// gate by gate (term-budget floor, Clifford fold or rotation, records,
// progress), and read out at the end (export through the frame, expectation
// on the reference state, count below the coefficient cutoff, key estimate).
//
// The loop is one template over <Algebra, Coeff, W>.  What differs between
// instances is a trait of the instance, not a copy of the loop:
//   - the algebra policy (product, anticommutation, weight, value on the
//     reference state, basis kind, and fold_keeps_weights: whether the Clifford
//     rotation about a generator may enter the frame of a run that reads
//     weights) and
//     OperatorTraits<Algebra> (the operator value of the Python layer and its
//     packing into keys);
//   - CoeffRules<Coeff>: where values are rounded to the coefficient type
//     (ingest, factors) and widened back to float64 (comparisons, results);
//   - the key width W, chosen from the unit count by run_engine.
// Between calls a run keeps only its working memory, emptied, in the
// caller's RunScratchSlot (core/kept_memory.hpp), and only while recent calls
// need it; every failure is an exception (the RuntimeError of the TermIndex
// ceiling or of the export's row limit, the Python noise model's error,
// std::bad_alloc once the memory idle slots keep is given back) and releases
// the whole run state on the way out.  A run is made once: a call on kept
// memory calls every plug-in and model exactly as a call on a fresh
// propagator does.
#include "core/algebra/packed_string.hpp"
#include "core/kept_memory.hpp"
#include "core/errors.hpp"
#include "core/run/gate_record.hpp"
#include "core/run/progress.hpp"
#include "core/run/run_records.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/policy/noise.hpp"
#include "core/policy/truncators.hpp"
#include "core/storage/term_lookup.hpp"
#include "core/storage/term_sum_ops.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vantor {

/// How an operator's indices (qubits, modes) sit on a run's units (qubits, sites).
struct OperatorIndices {
    const char* name;        ///< "qubit", "mode": in messages
    std::uint64_t per_unit;  ///< indices per unit (1 or 2)
};

/// How an algebra's operator values (the Python layer's PauliString or
/// MajoranaMonomial) meet the engine's keys.  A specialisation provides
///   using Operator = ...;
///   static constexpr OperatorIndices kIndices;
///   template <int W> static PackedString<W> pack(const Operator&, std::uint64_t n_units);
///   template <int W> static Operator unpack(const PackedString<W>&, std::uint64_t n_units);
///   static std::uint64_t index_end(const Operator&);  // one past its highest index
/// pack sees only operators within the run's units (index_outside is none).
template <class Algebra>
struct OperatorTraits;

/// The most units a run takes: 32 per key word at the widest key.
inline constexpr std::uint64_t kMaxRunUnits = 32 * 64;

/// The highest index op acts on when it lies outside n_units units, else none;
/// such operators are refused before a run.
template <class Algebra>
std::optional<std::uint64_t> index_outside(const typename OperatorTraits<Algebra>::Operator& op,
                                           std::uint64_t n_units) noexcept {
    using Traits = OperatorTraits<Algebra>;
    const std::uint64_t end = Traits::index_end(op);
    if (end > Traits::kIndices.per_unit * n_units) return end - 1;
    return std::nullopt;
}

/// What one run receives.  Everything is read only and outlives the run.
template <class Operator>
struct RunArguments {
    /// The observable's terms in ingest order (float64 coefficients for every instance).
    std::span<const std::pair<Operator, double>> terms;
    /// Gates in back-propagation order (last layer first, last gate first).
    const GateLayers<Operator>& layers;
    /// Qubits (Pauli) or sites (Majorana); at most 32 W for the run's width.
    std::uint64_t n_units = 0;
    /// Requested partition count (the pool's thread count); 0 counts as 1.
    std::uint64_t partition_count = 1;
    const ResolvedTruncation& truncation;
    const std::optional<ResolvedNoise>& noise;
    /// Append the live-term total after every gate to n_terms.
    bool record_n_terms = false;
    /// The reference state words, or none (no expectation is computed).
    std::optional<std::span<const std::uint64_t>> initial_state;
    /// Export the evolved terms.
    bool export_terms = false;
    /// The most rows an export takes (what a term sum indexes; smaller in tests).
    std::uint64_t export_row_limit = TermRowTable::kMaxRows;
    /// Time every gate and keep its GateTruncationRecord.
    bool record_gates = false;
    /// Ticked between gates and once at the end; null for none.
    ProgressSink* progress = nullptr;
    /// Where the run takes the working memory an earlier run kept, and parks
    /// its own when it exports nothing (core/kept_memory.hpp); null for none.
    RunScratchSlot* scratch = nullptr;
};

/// Text of the RuntimeError of a run whose terms are more than one term sum indexes.
inline constexpr const char* kExportRowLimitMessage =
    "exported terms exceed the term lookup's limit (2^32 - 2 terms in one term sum)";

/// What a run returns.
template <class Operator, class Coeff>
struct EngineRunOutput {
    /// Live rows after each gate (only with record_n_terms).
    std::vector<std::uint64_t> n_terms;
    /// Value on the reference state; +0.0 without one.
    double expectation_value = 0.0;
    /// Resident key estimate of the partitions' indexes.
    std::uint64_t sparse_key_bytes = 0;
    /// Rows below the run's coefficient cutoff; 0 without one.
    std::uint64_t terms_below_cutoff = 0;
    /// One record per gate (only with record_gates).
    std::vector<GateTruncationRecord> gate_log;
    /// The evolved terms through the frame as a term store laid out for the
    /// operators' unit count, partition by partition in row order (only with
    /// export_terms; then present even when empty).
    std::optional<TermStore<Coeff>> terms;
    /// hash32 of each exported row's key (position_hash), in row order, so that
    /// the result's lookup need not hash the keys again (only with export_terms).
    OverwritableVector<std::uint32_t> term_hash32s;
    EnginePhaseStats phases;
};

template <class Algebra, class Coeff, int W>
class RunLoop {
public:
    using Operator = typename OperatorTraits<Algebra>::Operator;
    using Output = EngineRunOutput<Operator, Coeff>;

    /// The whole run on `pool` (the caller already executes inside it, with
    /// the interpreter lock released): set-up and ingest; per layer the layer
    /// step, then per gate the gate step and its record; the end of run.
    static Output run(const RunArguments<Operator>& args, WorkerPool& pool);

private:
    /// The state of one run and its steps (run_loop.inl).
    class Run;
    /// The working memory a run keeps for the next (run_loop.inl).
    struct Kept;
};

/// The width dispatch: the run of the smallest W with n_units <= 32 W.
/// n_units above kMaxRunUnits is an invariant failure (callers refuse it first).
template <class Algebra, class Coeff>
EngineRunOutput<typename OperatorTraits<Algebra>::Operator, Coeff> run_engine(
    const RunArguments<typename OperatorTraits<Algebra>::Operator>& args, WorkerPool& pool) {
    const int w = packed_width_for(args.n_units);
    check_invariant(w != 0, "unit count beyond the widest key");
    return with_packed_width(
        w, [&](auto width) { return RunLoop<Algebra, Coeff, decltype(width)::value>::run(args, pool); });
}

}  // namespace vantor

/// Extern declarations of the run instances of one algebra and coefficient
/// type at every key width, for the algebra's run header (the definitions:
/// VANTOR_INSTANTIATE_RUN of core/engine/run_instances.inl).
#define VANTOR_EXTERN_RUN(A, C, W) extern template class vantor::RunLoop<A, C, W>;
#define VANTOR_DECLARE_RUN(ALGEBRA, COEFF) VANTOR_ENGINE_WIDTHS(VANTOR_EXTERN_RUN, vantor::ALGEBRA, COEFF)
