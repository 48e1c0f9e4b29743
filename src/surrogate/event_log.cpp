/*
 * Formats the surrogate build's gate and merge events as JSON Lines and writes them to the
 * logger's file. Each line starts with the event name and the gate, layer and Qiskit-index fields
 * from gate_event_line, then chains typed fields on the builder that done() ends.
 * write_surrogate_events writes every sampled gate line, then every sampled merge line, then the
 * engine phases line.
 */
#include "surrogate/event_log.hpp"

#include "core/run/json_lines.hpp"

#include <algorithm>

namespace vantor {

std::string format_surrogate_gate_event(const GateEvent& e) {
    return gate_event_line("gate", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
        .u64("terms", e.terms)
        .u128("monomials", e.monomials)
        .fixed("ms_per_gate", e.ms, 3)
        .done();
}

std::string format_surrogate_merge_event(const MergeEvent& e) {
    // Clamps at zero when a flush grows a count; decltype keeps the zero in the argument's own
    // width, 64 bits for terms and 128 for monomials.
    const auto discarded = [](auto before, auto after) { return before > after ? before - after : decltype(before){0}; };
    return gate_event_line("surrogate_merge", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
        .str("trigger", e.trigger)
        .u64("terms_before", e.terms_before)
        .u64("terms_after", e.terms_after)
        .u64("terms_discarded", discarded(e.terms_before, e.terms_after))
        .u128("monomials_before", e.monomials_before)
        .u128("monomials_after", e.monomials_after)
        .u128("monomials_discarded", discarded(e.monomials_before, e.monomials_after))
        .opt("frequency", e.frequency)
        .opt("weight", e.weight)
        .opt_fixed("coefficient", e.coefficient, 6)
        .fixed("elapsed_ms", e.elapsed_ms, 3)
        .done();
}

void write_surrogate_events(const std::optional<LoggerSettings>& logger, std::span<const GateEvent> gates,
                            std::span<const MergeEvent> merges, const EnginePhaseStats& stats) {
    if (!logger) return;
    BufferedFile file(logger->filename);
    // A log_every of 0 is read as 1, so every gate is kept and the modulo below never divides by
    // zero.
    const std::uint64_t every = std::max<std::uint64_t>(logger->log_every, 1);
    for (const GateEvent& e : gates)
        if (e.gate_idx % every == 0) file.write(format_surrogate_gate_event(e));
    for (const MergeEvent& e : merges)
        if (e.gate_idx % every == 0) file.write(format_surrogate_merge_event(e));
    file.write(format_engine_phases_event(stats, SecondsForm::fixed));
    // Closed explicitly so that a failure of the final flush or of the close throws IOError here.
    file.close();
}

}  // namespace vantor
