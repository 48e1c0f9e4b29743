// Model evaluation: worked values, signed zeros, parameter checks, the fixed
// grouping of the term sum (same bits for every pool size) and batches.
#include "surrogate/evaluate.hpp"

#include "core/errors.hpp"
#include "surrogate/coeff_oracle.test.hpp"
#include "surrogate/compile_rounds.test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace vantor {
namespace {

using Op = TapeOp;

// Compares bit patterns, so -0.0 and +0.0 differ and a NaN matches only a NaN with the same bits;
// operator== would treat both zeros as equal and every NaN as unequal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// A model over a random shared graph: `terms` terms on random root slots
/// (some -1), weights spread over many magnitudes so that grouping shows.
SurrogateModel random_model(std::mt19937_64& rng, std::size_t terms, std::uint32_t params) {
    // Roots are drawn from a 60-node graph, so several terms can share one node.
    const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 60, params);
    std::vector<CoeffRef> roots;
    // About one draw in ten (rng() % 10 == 0) gives an empty root.
    for (std::size_t i = 0; i < terms; ++i) roots.push_back(rng() % 10 ? nodes[rng() % nodes.size()] : CoeffRef{});
    CompiledRoots c = testing::compile_in_rounds(std::move(roots));
    SurrogateModel m{{}, std::move(c.tape), params};
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // One term per compiled slot, in root order; the weight is a mantissa in (-1, 1) times 2^e
    // with e from -30 to 29, about 18 decimal orders of magnitude.
    for (std::int64_t s : c.slots) m.terms.push_back({std::ldexp(mantissa(rng), static_cast<int>(rng() % 60) - 30), s});
    return m;
}

/// The reduction order written out: split at the middle above the grain,
/// blocks from -0.0 in term order, left + right.
double reference_sum(std::span<const ModelTerm> terms, const std::vector<double>& slots) {
    // The same split as weighted_sum: 10243 terms go to 5121 + 5122, and each of those splits once
    // more before the blocks fit the grain.
    if (terms.size() > kWeightedSumGrain) {
        const std::size_t mid = terms.size() / 2;
        return reference_sum(terms.first(mid), slots) + reference_sum(terms.subspan(mid), slots);
    }
    double s = -0.0;
    for (const ModelTerm& t : terms) s = s + (t.slot < 0 ? 0.0 : t.weight * slots[static_cast<std::size_t>(t.slot)]);
    return s;
}

// Each cos_model value is twice slot 1: 1.0 at θ = 0 and, at the rounded π/2, the platform cosine
// 6.123233995736766e-17 rather than 0. With no terms the sum stays at its start, -0.0. The 6145
// unused terms split into blocks that each add +0.0 to -0.0 and end at +0.0, so the total is +0.0.
// A zero weight times sin NaN is still NaN.
TEST(Evaluate, WorkedValuesAndSignedZeros) {
    WorkerPool pool(2);
    const SurrogateModel cos_model{{{2.0, 1}}, {Op::constant(0.5), Op::trig(SymCoeffOp::Cos, 0, 0)}, 1};
    const double half_pi = std::numbers::pi / 2;
    const double nan = std::nan("");
    const SurrogateModel empty{{}, {}, 0};
    const SurrogateModel unused{std::vector<ModelTerm>(3 * kWeightedSumGrain + 1, {1.0, -1}), {}, 0};
    const SurrogateModel zero_weight{{{0.0, 1}, {1.0, 0}}, {Op::constant(0.5), Op::trig(SymCoeffOp::Sin, 0, 0)}, 1};
    struct Case { const char* what; const SurrogateModel* model; std::vector<double> params; double value; };
    const Case cases[] = {
        {"cos 0", &cos_model, {0.0}, 1.0},
        {"cos pi/2", &cos_model, {half_pi}, 6.123233995736766e-17},
        {"extra parameters unused", &cos_model, {half_pi, 9.9}, 6.123233995736766e-17},
        {"no terms", &empty, {}, -0.0},
        {"all slots -1", &unused, {}, 0.0},
        {"NaN flows through a zero weight", &zero_weight, {nan}, nan},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_bits(evaluate_model(*c.model, c.params, pool), c.value)) << c.what;
        // Two sets, so the batch goes through the pool rather than the single-set shortcut on the
        // calling thread.
        const std::vector<std::vector<double>> twice{c.params, c.params};
        const std::vector<double> batch = evaluate_batch_parallel(*c.model, twice, pool);
        ASSERT_EQ(batch.size(), 2u);
        for (double v : batch) EXPECT_TRUE(same_bits(v, c.value) || (std::isnan(v) && std::isnan(c.value))) << c.what;
    }
    // An empty batch is done before any round runs.
    EXPECT_TRUE(evaluate_batch_parallel(cos_model, {}, pool).empty());
}

TEST(Evaluate, ParameterCountChecks) {
    const SurrogateModel m{{}, {}, 3};
    struct Case { std::size_t count; const char* error; };
    const Case cases[] = {{2, "params has 2 elements but model requires 3"}, {0, "params has 0 elements but model requires 3"},
                          {3, nullptr}, {4, nullptr}};
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(check_param_count(m, c.count));
            continue;
        }
        try {
            check_param_count(m, c.count);
            ADD_FAILURE() << "no error for " << c.count;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A model with no parameters accepts an empty list.
    EXPECT_NO_THROW(check_param_count({{}, {}, 0}, 0));
    // Sets 1 and 2 are both short, but only the first, set 1, is reported.
    const std::vector<std::vector<double>> sets{{0.1, 0.2, 0.3}, {0.1}, {}};
    try {
        check_param_set_counts(m, sets);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "param_sets[1] has 1 elements but model requires 3");
    }
    EXPECT_NO_THROW(check_param_set_counts(m, std::span(sets).first(1)));
}

// Pools of 1, 3 and 8 threads must agree bit for bit. The counts cover one term, exactly one
// block, the first split and several levels of splitting.
TEST(Evaluate, SumGroupingIsFixedByTheTermCount) {
    std::mt19937_64 rng(17);
    WorkerPool one(1), few(3), many(8);
    for (std::size_t n : {std::size_t{1}, kWeightedSumGrain, kWeightedSumGrain + 1, 5 * kWeightedSumGrain + 3}) {
        const SurrogateModel m = random_model(rng, n, 3);
        ASSERT_FALSE(find_model_defect(m));
        const std::vector<double> params = oracle::random_angles(rng, 3);
        std::vector<double> table;
        fill_cos_sin_table(params, table);
        ASSERT_EQ(table, oracle::cos_sin_table(params));
        std::vector<double> slots;
        run_tape(m.tape, table, slots);
        const double expected = reference_sum(m.terms, slots);
        for (WorkerPool* pool : {&one, &few, &many}) {
            EXPECT_TRUE(same_bits(evaluate_model(m, params, *pool), expected)) << n << " " << pool->thread_count();
            EXPECT_TRUE(same_bits(weighted_sum(m.terms, slots, *pool), expected));
        }
        // Close to the exact sum of the terms.
        long double exact = 0;
        for (const ModelTerm& t : m.terms)
            if (t.slot >= 0) exact += static_cast<long double>(t.weight) * slots[static_cast<std::size_t>(t.slot)];
        // The fixed grouping still stays within a relative 1e-9 of a long double sum.
        EXPECT_NEAR(expected, static_cast<double>(exact), 1e-9 * (1 + std::fabs(static_cast<double>(exact))));
    }
}

/// Each set's value written out: the tape, then the terms in order from -0.0.
std::vector<double> reference_batch(const SurrogateModel& m, const std::vector<std::vector<double>>& sets) {
    std::vector<double> expected;
    for (const std::vector<double>& p : sets) {
        std::vector<double> slots;
        run_tape(m.tape, oracle::cos_sin_table(p), slots);
        // A batch sums each set as a single block whatever the term count, unlike reference_sum.
        double s = -0.0;
        for (const ModelTerm& t : m.terms) s = s + (t.slot < 0 ? 0.0 : t.weight * slots[static_cast<std::size_t>(t.slot)]);
        expected.push_back(s);
    }
    return expected;
}

// Every round length, down to none (a worker then stops after its first
// clock reading, inside its block, and resumes there in the next round).
TEST(Evaluate, BatchSumsEachSetSequentiallyInSetOrder) {
    std::mt19937_64 rng(23);
    WorkerPool one(1), many(8);
    // Models of different tape lengths one after the other reuse the workers'
    // scratch lists; 4100 sets make blocks of 16 sets on one worker.
    for (const auto& [n, count] : {std::pair<std::size_t, int>{3 * kWeightedSumGrain, 37}, {5, 37}, {40, 37},
                                   {3 * kWeightedSumGrain, 4100}}) {
        const SurrogateModel m = random_model(rng, n, 2);
        std::vector<std::vector<double>> sets;
        // Sets alternate between 2 and 3 angles; the third angle is never read.
        for (int j = 0; j < count; ++j) sets.push_back(oracle::random_angles(rng, 2 + j % 2));
        const std::vector<double> expected = reference_batch(m, sets);
        for (WorkerPool* pool : {&one, &many})
            for (const std::chrono::nanoseconds round : {std::chrono::nanoseconds(kBatchRound), std::chrono::nanoseconds(0)}) {
                // With a round of 0, a worker returns at its first clock reading, keeping the rest
                // of its block, and takes it up again in the next round.
                const std::vector<double> got = evaluate_batch_parallel(m, sets, *pool, round);
                ASSERT_EQ(got.size(), sets.size());
                for (std::size_t j = 0; j < sets.size(); ++j)
                    EXPECT_TRUE(same_bits(got[j], expected[j])) << n << " " << j << " " << round.count();
            }
    }
}

}  // namespace
}  // namespace vantor
