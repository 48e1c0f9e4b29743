#pragma once
// Partition figures a gate loop reads at its end: the run's engine totals
// for its "engine_phases" record.
#include "core/engine/rotate.hpp"
#include "core/run/run_records.hpp"

#include <atomic>
#include <cstdint>
#include <span>

namespace vantor::run_detail {

/// Busy nanoseconds as float64 seconds: the count rounded to float64, times 1e-9.
inline double busy_seconds(const std::atomic<std::uint64_t>& ns) noexcept {
    return static_cast<double>(ns.load()) * 1e-9;
}

/// The engine totals of a loop's partitions and phase clocks;
/// inline_positions is the capacity the loop started its partitions with.
template <class Part>
EnginePhaseStats phase_stats(std::span<const Part> partitions, const PhaseTotals& phase,
                             std::uint64_t inline_positions) {
    EnginePhaseStats s;
    s.partitions = partitions.size();
    for (const Part& p : partitions) {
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
    s.scan_busy_s = busy_seconds(phase.scan_busy_ns);
    s.absorb_busy_s = busy_seconds(phase.absorb_busy_ns);
    s.claims_busy_s = busy_seconds(phase.claims_busy_ns);
    s.inline_positions = inline_positions;
    return s;
}

}  // namespace vantor::run_detail
