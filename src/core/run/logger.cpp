/*
 * Turns a run's per-gate truncation records and its engine phase statistics into JSON Lines and
 * writes them to the logger's file once the run is over. Each logged gate gives a "gate" line
 * followed by a "truncation" line, and one "engine_phases" line closes the log. The file is
 * created only when a logger is configured.
 */
#include "core/run/logger.hpp"

#include "core/run/json_lines.hpp"

#include <algorithm>
#include <utility>

namespace vantor {

std::string format_gate_event(const GateTruncationRecord& r) {
    return gate_event_line("gate", r.gate_idx, r.layer_idx, r.qiskit_gate_idx)
        .u64("terms", r.terms_after)
        .exp("ms_per_gate", r.elapsed_ms, 3)
        .done();
}

std::string format_truncation_event(const GateTruncationRecord& r,
                                    std::optional<std::uint32_t> weight_cutoff,
                                    std::optional<double> coeff_cutoff) {
    // An absent weight cutoff is written as null, but an absent coefficient cutoff as 0.
    return gate_event_line("truncation", r.gate_idx, r.layer_idx, r.qiskit_gate_idx)
        .str("trigger", "emit")
        .str("truncation_model", "emit_gate")
        .u64("terms_before", r.terms_before)
        .u64("terms_after", r.terms_after)
        .u64("terms_gained", r.terms_gained)
        .u64("terms_discarded", r.terms_discarded)
        .exp("discarded_coeff_l1", r.discarded_coeff_l1, 6)
        .exp("discarded_coeff_max", r.discarded_coeff_max, 6)
        .opt("weight_cutoff", weight_cutoff)
        .exp("coeff_cutoff", coeff_cutoff.value_or(0.0), 6)
        .exp("elapsed_ms", r.elapsed_ms, 3)
        .done();
}

std::string format_engine_phases_event(const EnginePhaseStats& s, SecondsForm form) {
    JsonLine line("engine_phases");
    line.u64("partitions", s.partitions);
    // Only the three phase durations follow the chosen form; the occupancies and shares below
    // always use four fixed decimals.
    for (const auto& [key, v] : {std::pair{"scan_s", s.scan_s}, {"absorb_s", s.absorb_s}, {"claims_s", s.claims_s}}) {
        if (form == SecondsForm::exponent)
            line.exp(key, v, 6);
        else
            line.fixed(key, v, 6);
    }
    return line.fixed("scan_occupancy", event_occupancy(s.scan_busy_s, s.scan_s, s.partitions), 4)
        .fixed("absorb_occupancy", event_occupancy(s.absorb_busy_s, s.absorb_s, s.partitions), 4)
        .fixed("claims_occupancy", event_occupancy(s.claims_busy_s, s.claims_s, s.partitions), 4)
        .u64("terms", s.terms)
        .u64("inline_positions", s.inline_positions)
        .u64("overflow_rows", s.overflow_rows)
        .fixed("overflow_share", event_share(s.overflow_rows, s.terms), 4)
        .u64("visited", s.visited)
        .u64("emitted", s.emitted)
        .u64("declined", s.declined)
        .fixed("emitted_share", event_share(s.emitted, s.visited), 4)
        .fixed("declined_share", event_share(s.declined, s.visited), 4)
        .u64("exchange_hits", s.exchange_hits)
        .fixed("exchange_hit_share", event_share(s.exchange_hits, s.emitted), 4)
        .done();
}

void write_run_events(const std::optional<LoggerSettings>& logger, const TruncationSettings& settings,
                      std::span<const GateTruncationRecord> records, const EnginePhaseStats& stats) {
    // With no logger, no file is created or truncated.
    if (!logger) return;
    BufferedFile file(logger->filename);
    // A log_every of 0 counts as 1, so every gate is logged; with 10, only gates whose gate_idx is
    // 0, 10, 20 and so on are logged.
    const std::uint64_t every = std::max<std::uint64_t>(logger->log_every, 1);
    for (const GateTruncationRecord& r : records) {
        if (r.gate_idx % every != 0) continue;
        file.write(format_gate_event(r));
        file.write(format_truncation_event(r, settings.weight_cutoff, settings.coeff_cutoff));
    }
    // The summary line is written even when no gate passed the filter.
    file.write(format_engine_phases_event(stats));
    // Closing explicitly flushes and reports failures; if an earlier write throws, the destructor
    // only closes the descriptor, and the buffered lines are lost.
    file.close();
}

}  // namespace vantor
