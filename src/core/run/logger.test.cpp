/*
 * Tests the JSON Lines event-log formatters and writer, the gate loop's progress tick rule and the
 * text of a result's repr. A `record` helper builds a gate record whose index fields follow from
 * gate_idx, so each line can be traced back to its record. `read_lines` splits the written file on
 * line feeds. The tests compare exact JSON text, check that non-finite numbers become null, and
 * check that sampling follows gate_idx. They also check that each run replaces the file and that
 * open and write failures come out as IOError with the OS error text.
 */
#include "core/run/logger.hpp"

#include "core/errors.hpp"
#include "core/run/progress.hpp"
#include "core/run/propagation_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace vantor {
namespace {

// layer_idx is gate_idx/2 and qiskit_gate_idx is gate_idx×10, so gate 3 gives layer 1 and Qiskit
// gate 30 in the expected text. The "terms" field of a gate line carries terms_after (6), not
// terms_before (4).
GateTruncationRecord record(std::uint64_t gate_idx) {
    GateTruncationRecord r;
    r.gate_idx = gate_idx;
    r.layer_idx = gate_idx / 2;
    r.qiskit_gate_idx = gate_idx * 10;
    r.terms_before = 4;
    r.terms_after = 6;
    r.terms_gained = 3;
    r.terms_discarded = 1;
    r.discarded_coeff_l1 = 0.125;
    r.discarded_coeff_max = 0.0625;
    r.elapsed_ms = 12.5;
    return r;
}

// Binary mode keeps line feeds untranslated. Each returned line is stripped of its '\n', so
// callers add it back before comparing with a formatter's output.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    // start reaches text.size() only when the text is empty or ends in a line feed; bytes after
    // the last feed are left out of the result and reported here.
    EXPECT_EQ(start, text.size()) << "last line without line feed";
    return lines;
}

std::string temp_path(const char* name) { return ::testing::TempDir() + name; }

}  // namespace

// ms_per_gate and elapsed_ms use a 4-digit mantissa (0.25 → 2.500e-1), while the coefficient
// fields use 7 digits (0.125 → 1.250000e-1).
TEST(EventLog, GateAndTruncationLines) {
    GateTruncationRecord r = record(3);
    r.elapsed_ms = 0.25;
    EXPECT_EQ(format_gate_event(r),
              "{\"event\":\"gate\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":30,\"terms\":6,"
              "\"ms_per_gate\":2.500e-1}\n");
    EXPECT_EQ(format_truncation_event(r, 7, 1e-6),
              "{\"event\":\"truncation\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":30,"
              "\"trigger\":\"emit\",\"truncation_model\":\"emit_gate\",\"terms_before\":4,\"terms_after\":6,"
              "\"terms_gained\":3,\"terms_discarded\":1,\"discarded_coeff_l1\":1.250000e-1,"
              "\"discarded_coeff_max\":6.250000e-2,\"weight_cutoff\":7,\"coeff_cutoff\":1.000000e-6,"
              "\"elapsed_ms\":2.500e-1}\n");
    // An absent Qiskit index is written as null. An absent weight cutoff is also null, but an
    // absent coefficient cutoff is written as 0.000000e0.
    r.qiskit_gate_idx.reset();
    const std::string none = format_truncation_event(r, std::nullopt, std::nullopt);
    EXPECT_NE(none.find("\"qiskit_gate_idx\":null,"), std::string::npos);
    EXPECT_NE(none.find("\"weight_cutoff\":null,\"coeff_cutoff\":0.000000e0,"), std::string::npos);
    EXPECT_NE(format_gate_event(r).find("\"qiskit_gate_idx\":null,"), std::string::npos);
}

// NaN, +∞ and −∞ are each written as null in every float field of all three line kinds, including
// a cutoff passed as NaN.
TEST(EventLog, NonFiniteValuesAreNull) {
    GateTruncationRecord r = record(0);
    r.elapsed_ms = NAN;
    r.discarded_coeff_l1 = INFINITY;
    r.discarded_coeff_max = -INFINITY;
    EXPECT_NE(format_gate_event(r).find("\"ms_per_gate\":null}"), std::string::npos);
    const std::string t = format_truncation_event(r, std::nullopt, NAN);
    EXPECT_NE(t.find("\"discarded_coeff_l1\":null,\"discarded_coeff_max\":null,"), std::string::npos);
    EXPECT_NE(t.find("\"coeff_cutoff\":null,\"elapsed_ms\":null}"), std::string::npos);
    EnginePhaseStats s;
    s.scan_s = NAN;
    s.scan_busy_s = 1.0;
    EXPECT_NE(format_engine_phases_event(s).find("\"scan_s\":null,"), std::string::npos);
    // P = 0 divides by zero: an infinite or NaN occupancy is written as null as well.
    EXPECT_NE(format_engine_phases_event(s).find("\"scan_occupancy\":null,"), std::string::npos);
}

TEST(EventLog, EnginePhasesLine) {
    EnginePhaseStats s;
    s.partitions = 4;
    s.scan_s = 2.0;
    s.absorb_s = 0.5;
    s.claims_s = 0.0;
    s.scan_busy_s = 6.0;
    s.absorb_busy_s = 1.0;
    s.claims_busy_s = 0.0;
    s.terms = 8;
    s.inline_positions = 3;
    s.overflow_rows = 2;
    s.visited = 10;
    s.emitted = 4;
    s.declined = 1;
    s.exchange_hits = 3;
    // Occupancy here is busy seconds over partitions × wall seconds: scan is 6/(4×2) = 0.75 and
    // absorb is 1/(4×0.5) = 0.5. overflow_share is 2/8 rows over terms, and emitted_share and
    // declined_share are 4/10 and 1/10 of visited.
    EXPECT_EQ(format_engine_phases_event(s),
              "{\"event\":\"engine_phases\",\"partitions\":4,\"scan_s\":2.000000e0,\"absorb_s\":5.000000e-1,"
              "\"claims_s\":0.000000e0,\"scan_occupancy\":0.7500,\"absorb_occupancy\":0.5000,"
              "\"claims_occupancy\":0.0000,\"terms\":8,\"inline_positions\":3,\"overflow_rows\":2,"
              "\"overflow_share\":0.2500,\"visited\":10,\"emitted\":4,\"declined\":1,\"emitted_share\":0.4000,"
              "\"declined_share\":0.1000,\"exchange_hits\":3,\"exchange_hit_share\":0.7500}\n");
    // A run without gates: the denominators 1 and 1e-12 give zero shares.
    EnginePhaseStats empty;
    // Only the partition count is set; every time and count stays zero, so each occupancy and
    // share must come out as 0.0000, not null.
    empty.partitions = 2;
    const std::string e = format_engine_phases_event(empty);
    EXPECT_NE(e.find("\"scan_occupancy\":0.0000,"), std::string::npos);
    EXPECT_NE(e.find("\"overflow_share\":0.0000,"), std::string::npos);
    EXPECT_NE(e.find("\"exchange_hit_share\":0.0000}"), std::string::npos);
}

// Covers sampling, file replacement and a long run through the writer's buffer, all at the same
// temporary path.
TEST(EventLog, WritesSampledLinesAndReplacesTheFile) {
    const std::string path = temp_path("vantor_events.jsonl");
    std::vector<GateTruncationRecord> records;
    for (std::uint64_t g = 0; g < 8; ++g) records.push_back(record(g));
    TruncationSettings settings;
    // Default TruncationSettings must produce the same truncation line as absent weight and
    // coefficient cutoffs, as checked against nullopt below.
    write_run_events(LoggerSettings{path, 3}, settings, records, EnginePhaseStats{});
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 7u);  // gates 0, 3, 6: two lines each, then engine_phases
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[2 * i] + "\n", format_gate_event(records[3 * i]));
        EXPECT_EQ(lines[2 * i + 1] + "\n", format_truncation_event(records[3 * i], std::nullopt, std::nullopt));
    }
    EXPECT_EQ(lines[6].rfind("{\"event\":\"engine_phases\"", 0), 0u);

    // Sampling follows gate_idx, not the position in the list; a second run replaces the file.
    write_run_events(LoggerSettings{path, 2}, settings, std::vector<GateTruncationRecord>{record(5), record(4)},
                     EnginePhaseStats{});
    // With log_every 2, record 5 is skipped and record 4 is kept even though it comes second. The
    // result is one gate line, one truncation line and engine_phases, and the earlier seven lines
    // are gone, so the file was truncated, not appended to.
    lines = read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"gate_idx\":4,"), std::string::npos);

    // Many lines go through the buffer intact.
    records.clear();
    // 2000 sampled records give 4000 lines plus engine_phases, 4001 in all. The last gate line
    // sits at index 2×1999 = 3998.
    for (std::uint64_t g = 0; g < 2000; ++g) records.push_back(record(g));
    write_run_events(LoggerSettings{path, 1}, settings, records, EnginePhaseStats{});
    lines = read_lines(path);
    ASSERT_EQ(lines.size(), 4001u);
    EXPECT_EQ(lines[3998] + "\n", format_gate_event(records[1999]));
    std::remove(path.c_str());

    write_run_events(std::nullopt, settings, records, EnginePhaseStats{});  // no logger: nothing at all
}

// An empty record span is used, so only the open, the engine_phases line and the close can fail.
TEST(EventLog, FileErrorsAreIOErrors) {
    TruncationSettings settings;
    try {
        // A missing parent directory makes the open fail, and the message must be exactly the
        // ENOENT text.
        write_run_events(LoggerSettings{temp_path("no_such_dir/x/events.jsonl"), 1}, settings, {},
                         EnginePhaseStats{});
        FAIL();
    } catch (const IOError& e) {
        EXPECT_EQ(std::string(e.what()), os_error_text(ENOENT));
    }
    // A full device: the write fails, and that is an error, not a silent short log.
    if (access("/dev/full", W_OK) == 0) {
        // /dev/full opens but refuses writes. Even with no records the engine_phases line is
        // written, so the write or flush fails with ENOSPC.
        try {
            write_run_events(LoggerSettings{"/dev/full", 1}, settings, {}, EnginePhaseStats{});
            FAIL();
        } catch (const IOError& e) {
            EXPECT_EQ(std::string(e.what()), os_error_text(ENOSPC));
        }
    }
}

// The terms callback returns g, so each expected pair is (gates in this tick, done). For every 2
// of 5, ticks come at 2 and 4 and then a remainder of 1 at 5. For every 3 of 6, the last gate is a
// multiple, so no extra tick follows. For every 10 of 4, there is one tick of 4. For a total of 0,
// there are no calls at all.
TEST(Progress, TickRule) {
    struct Sink : ProgressSink {
        std::uint64_t every;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;
        explicit Sink(std::uint64_t e) : every(e) {}
        std::uint64_t progress_every() const override { return every; }
        void tick(std::uint64_t g, std::uint64_t t) noexcept override { ticks.emplace_back(g, t); }
        void tick_symbolic(std::uint64_t, std::uint64_t, unsigned __int128) noexcept override {}
    };
    struct Case { std::uint64_t every, total; std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks; };
    const Case cases[] = {{1, 3, {{1, 1}, {1, 2}, {1, 3}}},
                          {2, 5, {{2, 2}, {2, 4}, {1, 5}}},
                          {3, 6, {{3, 3}, {3, 6}}},
                          {10, 4, {{4, 4}}},
                          {5, 0, {}}};
    for (const Case& c : cases) {
        Sink s(c.every);
        for (std::uint64_t g = 1; g <= c.total; ++g) progress_after_gate(&s, g, c.total, [&] { return g; });
        EXPECT_EQ(s.ticks, c.ticks) << c.every << " " << c.total;
    }
    // A null bar returns before progress_every or the terms callback is called.
    progress_after_gate(nullptr, 1, 1, [] { return 0; });
}

// The positional form drops trailing zeros (0.5 → "0.5", 1.0 → "1"), and n_terms is shown only as
// its entry count.
TEST(Results, Repr) {
    PropagationResult r;
    r.n_terms = {1, 2, 3};
    r.expectation_value = 0.5;
    r.sparse_key_bytes = 4096;
    EXPECT_EQ(r.repr(), "PropagationResult(expectation_value=0.5, n_terms=[3 entries], sparse_key_bytes=4096, "
                        "terms_below_cutoff=0)");
    r.n_terms.clear();
    r.expectation_value = 1.0;
    r.terms_below_cutoff = 7;
    EXPECT_EQ(r.repr(), "PropagationResult(expectation_value=1, n_terms=[0 entries], sparse_key_bytes=4096, "
                        "terms_below_cutoff=7)");
}

}  // namespace vantor
