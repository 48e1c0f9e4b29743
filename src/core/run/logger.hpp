#pragma once
// Event-log settings (the value of a `Logger`) and the JSON Lines writer of
// the numerical runs.
#include "core/run/run_records.hpp"
#include "core/policy/truncators.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantor {

/// The value of a `Logger`: where the event log goes and its gate sampling.
struct LoggerSettings {
    std::string filename;        ///< used as given (relative to the working directory)
    std::uint64_t log_every = 1; ///< at least 1
};

/// The "gate" line of a record (with its line feed).
std::string format_gate_event(const GateTruncationRecord& r);
/// The "truncation" line of a record, with the run's weight and coefficient cutoffs.
std::string format_truncation_event(const GateTruncationRecord& r,
                                    std::optional<std::uint32_t> weight_cutoff,
                                    std::optional<double> coeff_cutoff);
/// How an "engine_phases" line writes its seconds: exponent form with 6
/// digits (the numerical log) or fixed with 6 decimals (the surrogate log).
enum class SecondsForm { exponent, fixed };
/// The closing "engine_phases" line.
std::string format_engine_phases_event(const EnginePhaseStats& s, SecondsForm form = SecondsForm::exponent);

/// Writes the run's event log: for every record whose gate_idx is a multiple
/// of log_every its "gate" and "truncation" lines, then the "engine_phases"
/// line.  Creates or truncates the file.  Does nothing without a logger.
/// Throws IOError ("<description> (os error N)") when the file cannot be
/// opened, written, flushed or closed: an incomplete log is never a success.
void write_run_events(const std::optional<LoggerSettings>& logger, const TruncationSettings& settings,
                      std::span<const GateTruncationRecord> records, const EnginePhaseStats& stats);

}  // namespace vantor
