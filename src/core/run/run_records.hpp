#pragma once
// Records a numerical run hands back for its event log: one per applied gate,
// and the run's engine totals.
#include <cstdint>
#include <optional>

namespace vantor {

/// One applied gate, in application order (kept when the propagator has a logger).
struct GateTruncationRecord {
    std::optional<std::uint64_t> qiskit_gate_idx;  ///< copied from the gate's GateRecord
    std::uint64_t gate_idx = 0;                    ///< gates applied before this one
    std::uint64_t layer_idx = 0;                   ///< the run's layer counter at this gate
    std::uint64_t terms_before = 0;                ///< live terms before the gate's step
    std::uint64_t terms_after = 0;                 ///< live terms after it
    std::uint64_t terms_gained = 0;
    std::uint64_t terms_discarded = 0;
    double discarded_coeff_l1 = 0.0;   ///< sum of the magnitudes discarded at this gate
    double discarded_coeff_max = 0.0;  ///< largest magnitude discarded
    double elapsed_ms = 0.0;           ///< the gate's step, monotonic clock
};

/// The run's totals (the "engine_phases" line).
struct EnginePhaseStats {
    std::uint64_t partitions = 0;  ///< P
    double scan_s = 0.0;           ///< wall seconds per phase, summed over the run
    double absorb_s = 0.0;
    double claims_s = 0.0;
    double scan_busy_s = 0.0;      ///< busy seconds summed over partitions and the run
    double absorb_busy_s = 0.0;
    double claims_busy_s = 0.0;
    std::uint64_t terms = 0;
    std::uint64_t inline_positions = 0;
    std::uint64_t overflow_rows = 0;
    std::uint64_t visited = 0;
    std::uint64_t emitted = 0;
    std::uint64_t declined = 0;
    std::uint64_t exchange_hits = 0;
};

}  // namespace vantor
