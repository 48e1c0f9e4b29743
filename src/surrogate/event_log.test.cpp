// The surrogate event log: exact lines, 128-bit counts, nulls for non-finite
// numbers, sampling and order of the lines, and file errors.
#include "surrogate/event_log.hpp"

#include "core/errors.hpp"
#include "core/storage/file_oracle.test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace vantor {
namespace {

// Also requires the file to be empty or to end in a line feed, so that no line is left
// unterminated.
std::vector<std::string> lines_of(const std::string& path) {
    const Bytes b = read_bytes(path);
    std::vector<std::string> lines;
    std::istringstream in(std::string(b.begin(), b.end()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(b.empty() || b.back() == '\n');
    return lines;
}

GateEvent gate(std::uint64_t g) {
    // Only gate_idx decides sampling; the other fields follow from g, so sampled lines can be
    // matched to their events.
    return {.qiskit_gate_idx = g + 100, .monomials = 3, .gate_idx = g, .layer_idx = g / 2, .terms = 2, .ms = 0.125};
}
MergeEvent merge(std::uint64_t g) {
    // Monomials grow from 1 to 3 while terms shrink from 3 to 2, giving one discarded count of 0
    // and one of 1.
    return {.monomials_before = 1, .monomials_after = 3, .gate_idx = g, .terms_before = 3, .terms_after = 2};
}

TEST(SurrogateEventLog, Lines) {
    GateEvent g = gate(0);
    g.qiskit_gate_idx.reset();
    EXPECT_EQ(format_surrogate_gate_event(g),
              "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":null,\"terms\":2,\"monomials\":3,"
              "\"ms_per_gate\":0.125}\n");
    // The coefficient is written with 6 fixed decimals (0.000500) and elapsed_ms with 3 (0.0104 as
    // 0.010); the absent frequency and weight are written as null.
    MergeEvent m{.qiskit_gate_idx = 7, .coefficient = 0.0005, .monomials_before = 1, .monomials_after = 3,
                 .terms_before = 3, .terms_after = 2, .elapsed_ms = 0.0104};
    EXPECT_EQ(format_surrogate_merge_event(m),
              "{\"event\":\"surrogate_merge\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":7,\"trigger\":\"emit\","
              "\"terms_before\":3,\"terms_after\":2,\"terms_discarded\":1,\"monomials_before\":1,\"monomials_after\":3,"
              "\"monomials_discarded\":0,\"frequency\":null,\"weight\":null,\"coefficient\":0.000500,"
              "\"elapsed_ms\":0.010}\n");

    // Counts past 2^64 in full, discarded in 128 bits; a shrinking term count.
    m = {.frequency = 4, .coefficient = 1e-9, .monomials_before = kU128Max, .monomials_after = u128{1} << 100,
         .weight = 2, .gate_idx = 5, .terms_before = 1, .terms_after = 9};
    const std::string big = format_surrogate_merge_event(m);
    // kU128Max is 2^128 − 1 and monomials_after is 2^100; terms going from 1 to 9 discard 0.
    EXPECT_NE(big.find("\"terms_discarded\":0,\"monomials_before\":340282366920938463463374607431768211455,"
                       "\"monomials_after\":1267650600228229401496703205376,"),
              std::string::npos);
    // (2^128 − 1) − 2^100 is written in full; a coefficient of 1e-9 rounds to 0.000000 at 6
    // decimals.
    EXPECT_NE(big.find("\"monomials_discarded\":340282365653287863235145205935065006079,\"frequency\":4,\"weight\":2,"
                       "\"coefficient\":0.000000,"),
              std::string::npos);

    // Non-finite numbers are null, as is an absent coefficient.
    g.ms = INFINITY;
    EXPECT_NE(format_surrogate_gate_event(g).find("\"ms_per_gate\":null}"), std::string::npos);
    m.coefficient = NAN;
    m.elapsed_ms = -INFINITY;
    EXPECT_NE(format_surrogate_merge_event(m).find("\"coefficient\":null,\"elapsed_ms\":null}"), std::string::npos);
}

TEST(SurrogateEventLog, EnginePhasesUseFixedSeconds) {
    // The expected shares match 6 / (2 × 4) = 0.75 and 1 / (0.5 × 4) = 0.5 for occupancy, 2 / 8
    // for overflow, 4 / 10 for emitted and 3 / 4 for exchange hits.
    EnginePhaseStats s{.partitions = 4, .scan_s = 2.0, .absorb_s = 0.5, .scan_busy_s = 6.0, .absorb_busy_s = 1.0,
                       .terms = 8, .inline_positions = 10, .overflow_rows = 2, .visited = 10, .emitted = 4,
                       .exchange_hits = 3};
    EXPECT_EQ(format_engine_phases_event(s, SecondsForm::fixed),
              "{\"event\":\"engine_phases\",\"partitions\":4,\"scan_s\":2.000000,\"absorb_s\":0.500000,"
              "\"claims_s\":0.000000,\"scan_occupancy\":0.7500,\"absorb_occupancy\":0.5000,"
              "\"claims_occupancy\":0.0000,\"terms\":8,\"inline_positions\":10,\"overflow_rows\":2,"
              "\"overflow_share\":0.2500,\"visited\":10,\"emitted\":4,\"declined\":0,\"emitted_share\":0.4000,"
              "\"declined_share\":0.0000,\"exchange_hits\":3,\"exchange_hit_share\":0.7500}\n");
    s.absorb_s = NAN;
    EXPECT_NE(format_engine_phases_event(s, SecondsForm::fixed).find("\"absorb_s\":null,"), std::string::npos);
}

class SurrogateEventFile : public TempDirTest {};

TEST_F(SurrogateEventFile, SamplingOrderAndReplacement) {
    const std::string log = path("events.jsonl");
    std::vector<GateEvent> gates;
    std::vector<MergeEvent> merges;
    for (std::uint64_t g = 0; g < 7; ++g) {
        gates.push_back(gate(g));
        merges.push_back(merge(g));
    }
    // Leftover bytes from this 100000-byte file would show up as an extra line if the write did
    // not truncate.
    write_bytes(log, Bytes(100000, 'x'));  // a longer previous file is truncated
    write_surrogate_events(LoggerSettings{log, 3}, gates, merges, {.partitions = 2});
    std::vector<std::string> lines = lines_of(log);
    // With log_every 3, gates 0 to 6 keep 0, 3 and 6 in each list, plus the phases line.
    ASSERT_EQ(lines.size(), 7u);  // gates 0, 3, 6; merges 0, 3, 6; engine_phases
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i] + "\n", format_surrogate_gate_event(gates[3 * i]));
        EXPECT_EQ(lines[3 + i] + "\n", format_surrogate_merge_event(merges[3 * i]));
    }
    EXPECT_EQ(lines[6] + "\n", format_engine_phases_event({.partitions = 2}, SecondsForm::fixed));

    // log_every 0 writes every gate: 2G + 1 lines; sampling is by gate_idx, not position.
    write_surrogate_events(LoggerSettings{log, 0}, gates, merges, {});
    // 7 gate lines, 7 merge lines and the phases line.
    EXPECT_EQ(lines_of(log).size(), 15u);
    // gate(5) is dropped and gate(4) kept even though it comes second; with no merges, that gives
    // one gate line and the phases line.
    write_surrogate_events(LoggerSettings{log, 2}, std::vector<GateEvent>{gate(5), gate(4)}, {}, {});
    lines = lines_of(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"gate_idx\":4,"), std::string::npos);
    write_surrogate_events(LoggerSettings{log, 1}, {}, {}, {});
    EXPECT_EQ(lines_of(log).size(), 1u);

    // Without a logger nothing is opened, so the previous single-line file and the directory's
    // single entry remain.
    write_surrogate_events(std::nullopt, gates, merges, {});  // no logger: no file touched
    EXPECT_EQ(lines_of(log).size(), 1u);
    EXPECT_EQ(entries(), 1);
}

TEST_F(SurrogateEventFile, FileErrorsAreIOErrors) {
    // 5000 lines are enough that buffered writes flush while the lines are still being written.
    const std::vector<GateEvent> gates(5000, gate(0));
    EXPECT_EQ(io_error_of([&] { write_surrogate_events(LoggerSettings{path("none/x.jsonl"), 1}, gates, {}, {}); }),
              os_error_text(ENOENT));
    EXPECT_EQ(io_error_of([&] { write_surrogate_events(LoggerSettings{dir_.string(), 1}, gates, {}, {}); }),
              os_error_text(EISDIR));
    // A full device: the first flush fails (here within the lines), and so does
    // the last flush of a short log.
    EXPECT_EQ(io_error_of([&] { write_surrogate_events(LoggerSettings{"/dev/full", 1}, gates, {}, {}); }),
              os_error_text(ENOSPC));
    // With no events only the phases line is written, so the failure shows at the final flush.
    EXPECT_EQ(io_error_of([&] { write_surrogate_events(LoggerSettings{"/dev/full", 1}, {}, {}, {}); }),
              os_error_text(ENOSPC));
}

}  // namespace
}  // namespace vantor
