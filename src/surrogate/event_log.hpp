#pragma once
// The surrogate build's event log: per gate a "gate" and a "surrogate_merge"
// record, written as JSON Lines (all selected gate lines, then all selected
// merge lines, then one "engine_phases" line).
#include "core/run/logger.hpp"
#include "core/run/run_records.hpp"
#include "surrogate/saturating.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantor {

/// One gate of a build, in processing order (the circuit's last gate first).
struct GateEvent {
    std::optional<std::uint64_t> qiskit_gate_idx = std::nullopt;
    u128 monomials = 0;          ///< of all live coefficients after the gate's flush
    std::uint64_t gate_idx = 0;  ///< processing order, from 0
    std::uint64_t layer_idx = 0; ///< processing order of the gate's layer (empty layers count)
    std::uint64_t terms = 0;     ///< live terms after the flush
    double ms = 0.0;             ///< the gate's rotation step, before its flush
};

/// The flush after one gate, in processing order.
struct MergeEvent {
    std::optional<std::uint64_t> qiskit_gate_idx = std::nullopt;
    std::optional<std::uint64_t> frequency = std::nullopt;  ///< the settings' frequency limit
    std::optional<double> coefficient = std::nullopt;       ///< the settings' coefficient cutoff
    const char* trigger = "emit";
    u128 monomials_before = 0;
    u128 monomials_after = 0;
    std::optional<std::uint32_t> weight = std::nullopt;  ///< the settings' weight cutoff
    std::uint64_t gate_idx = 0;
    std::uint64_t layer_idx = 0;
    std::uint64_t terms_before = 0;
    std::uint64_t terms_after = 0;
    double elapsed_ms = 0.0;  ///< the flush: simplification, pruning, compaction, monomial count
};

/// The "gate" line of an event (with its line feed).
std::string format_surrogate_gate_event(const GateEvent& e);
/// The "surrogate_merge" line of an event; discarded counts are 0 when a
/// flush grows.
std::string format_surrogate_merge_event(const MergeEvent& e);

/// Writes the log when there is a logger: creates or truncates the file,
/// then the lines of the events whose gate_idx is a multiple of log_every (1
/// when 0) and the "engine_phases" line with fixed seconds.  Non-finite
/// numbers are written as null.  Throws IOError ("<description> (os error
/// N)") when the file cannot be opened, written, flushed or closed.
void write_surrogate_events(const std::optional<LoggerSettings>& logger, std::span<const GateEvent> gates,
                            std::span<const MergeEvent> merges, const EnginePhaseStats& stats);

}  // namespace vantor
