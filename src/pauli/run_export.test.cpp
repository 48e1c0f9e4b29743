// A run's export against its row limit: up to the limit the rows are
// exported; one row more is refused with the term sum's limit named.
#include "pauli/propagator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace vantor {
namespace {

PauliString one_qubit(bool x, bool z) {
    Bitset xs, zs;
    if (x) xs.set(0);
    if (z) zs.set(0);
    return make_pauli_string(std::move(xs), std::move(zs), 1);
}

// Z0 and X0 under a generic Z0 rotation: three rows (Z0, X0, Y0), over one
// partition and over two.
TEST(RunExport, RowLimitIsARuntimeError) {
    const std::vector<std::pair<PauliString, double>> terms{{one_qubit(false, true), 1.0}, {one_qubit(true, false), 0.5}};
    const GateLayers<PauliString> layers{{GateRecord<PauliString>{std::nullopt, one_qubit(false, true), 0.3}}};
    const ResolvedTruncation truncation;
    const std::optional<ResolvedNoise> noise;
    for (const std::uint64_t partitions : {1, 2}) {
        WorkerPool pool(partitions);
        const auto run = [&](std::uint64_t limit) {
            const RunArguments<PauliString> args{.terms = terms, .layers = layers, .n_units = 1,
                                                 .partition_count = partitions, .truncation = truncation,
                                                 .noise = noise, .initial_state = std::nullopt, .export_terms = true,
                                                 .export_row_limit = limit};
            EngineRunOutput<PauliString, double> out;
            pool.execute([&] { out = run_engine<PauliAlgebra, double>(args, pool); });
            return out;
        };
        const EngineRunOutput<PauliString, double> at_limit = run(3);
        ASSERT_TRUE(at_limit.terms.has_value());
        EXPECT_EQ(at_limit.terms->size(), 3u);
        try {
            run(2);
            ADD_FAILURE() << "3 rows were not refused at a limit of 2";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "exported terms exceed the term lookup's limit (2^32 - 2 terms in one term sum)");
        }
    }
    EXPECT_EQ(TermRowTable::kMaxRows, (std::uint64_t{1} << 32) - 2);
}

}  // namespace
}  // namespace vantor
