// Pruning: the worked cases (which node survives, identity kept) and, on
// random shared graphs, the monomials kept compared with a direct expansion.
#include "surrogate/prune.hpp"

#include "surrogate/coeff_oracle.test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vantor {
namespace {

// Takes a copy and sorts it, so path multisets compare regardless of order with == and meet the
// sorted-range precondition of std::includes.
std::vector<oracle::Path> sorted(std::vector<oracle::Path> p) {
    std::sort(p.begin(), p.end());
    return p;
}

// Expectations compare node pointers, so each case checks which shared node survives, not only the
// value.
TEST(Prune, WorkedCases) {
    const std::optional<std::uint32_t> none_m;
    const std::optional<double> none_c;
    const CoeffRef keep_first = sym_cos(0, sym_const(2.0));
    const CoeffRef freq = sym_add(keep_first, sym_sin(0, sym_cos(1, sym_const(3.0))));
    const CoeffRef scaled = sym_scale(4.0, sym_const(0.2));
    const CoeffRef small_and_scaled = sym_add(sym_const(0.25), scaled);
    const CoeffRef at_cutoff = sym_scale(0.75, sym_const(1.0));
    // Factor 0.75 counts as 2^ceil(log2 0.75) = 1, so Const 0.5 meets cutoff 0.5 and is kept,
    // although its true product 0.375 is below it.
    const CoeffRef rounded_up = sym_scale(0.75, sym_add(sym_const(1.0), sym_const(0.5)));
    // Factor 0 gives an exponent at the int32 minimum, so the whole Scale subgraph is dropped even
    // at cutoff 1e-300, and the Add yields its second operand itself.
    const CoeffRef zero_scale = sym_add(sym_scale(0.0, sym_const(5.0)), sym_const(1.0));
    const CoeffRef zero_const = sym_add(sym_const(1.0), sym_const(0.0));
    // An infinite factor saturates the exponent at the int32 maximum, so even Const 1e-300 clears
    // cutoff 1e300.
    const CoeffRef inf_scale = sym_scale(INFINITY, sym_const(1e-300));
    struct Case {
        const char* what;
        CoeffRef root;
        std::optional<std::uint32_t> m;
        std::optional<double> cutoff;
        const SymCoeff* expected;  // the very node the slot holds afterwards (null: empty)
    };
    const Case cases[] = {
        {"M=1 keeps the first operand", freq, 1, none_c, keep_first.get()},
        {"M=2 keeps the root", freq, 2, none_c, freq.get()},
        {"M=0 drops all", freq, 0, none_c, nullptr},
        {"small Const dropped, Scale kept", small_and_scaled, none_m, 0.5, scaled.get()},
        {"bound below cutoff", sym_scale(0.3, sym_const(1.0)), none_m, 0.5, nullptr},
        {"equality does not prune", at_cutoff, none_m, 0.75, at_cutoff.get()},
        {"factors count as powers of two", rounded_up, none_m, 0.5, rounded_up.get()},
        {"bound 0.7 below 0.75", sym_scale(0.5, sym_const(1.4)), none_m, 0.75, nullptr},
        {"cutoff 0 walks and keeps", freq, none_m, 0.0, freq.get()},
        {"negative cutoff keeps", small_and_scaled, none_m, -1.0, small_and_scaled.get()},
        {"NaN cutoff prunes nothing", small_and_scaled, none_m, NAN, small_and_scaled.get()},
        {"neither setting", freq, none_m, none_c, freq.get()},
        {"zero factor dropped whole", zero_scale, none_m, 1e-300, &zero_scale->second()},
        {"zero constant dropped", zero_const, none_m, 1e-300, &zero_const->first()},
        {"infinite factor keeps", inf_scale, none_m, 1e300, inf_scale.get()},
        {"cutoff present disables keep-whole", freq, 2, 0.0, freq.get()},
        {"both rules", sym_add(sym_const(0.25), freq), 1, 0.5, keep_first.get()},
    };
    for (const Case& c : cases) {
        CoeffRef slot = c.root;
        prune_coefficient(slot, c.m, c.cutoff);
        EXPECT_EQ(slot.get(), c.expected) << c.what;
    }
    // An empty slot returns at once and stays empty.
    CoeffRef empty;
    prune_coefficient(empty, 1, 0.5);
    EXPECT_FALSE(empty);
}

TEST(Prune, RebuildsOnlyAboveRemovedParts) {
    // Scale(2, Cos(1, Add(Const 1, Sin(0, Const 1)))) with M = 1: the Sin
    // branch goes, the Const survives under fresh Cos and Scale nodes.
    const CoeffRef leaf = sym_const(1.0);
    // With M = 1, Scale adds no frequency and Cos adds one, so Sin makes two and its branch goes;
    // the Add then returns the shared Const, and Cos and Scale are rebuilt above it.
    CoeffRef slot = sym_scale(2.0, sym_cos(1, sym_add(leaf, sym_sin(0, sym_const(1.0)))));
    prune_coefficient(slot, 1, std::nullopt);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->tag(), SymCoeffOp::Scale);
    EXPECT_EQ(slot->factor(), 2.0);
    EXPECT_EQ(slot->child().tag(), SymCoeffOp::Cos);
    EXPECT_EQ(&slot->child().child(), leaf.get());
    EXPECT_TRUE(slot->monomials() == 1);
    EXPECT_EQ(slot->max_factors(), 1u);
}

TEST(Prune, KeepsExactlyTheAllowedMonomialsOfRandomGraphs) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 24, 3);
        const CoeffRef& root = nodes.back();
        // Roots with more than 4000 monomials are skipped to keep the direct expansion cheap.
        if (root->monomials() > 4000) continue;
        const std::vector<oracle::Path> all = oracle::paths(root);
        const std::uint32_t m = static_cast<std::uint32_t>(rng() % 5);
        // Cutoffs are 0.9 × 2^k for k from -3 to 2, that is 0.1125 up to 3.6.
        const double cutoff = std::ldexp(1.0, static_cast<int>(rng() % 6) - 3) * 0.9;
        const int mode = trial % 3;  // frequency only, cutoff only, both
        CoeffRef slot = root;
        prune_coefficient(slot, mode == 1 ? std::nullopt : std::optional<std::uint32_t>(m),
                          mode == 0 ? std::nullopt : std::optional<double>(cutoff));
        const std::vector<oracle::Path> kept = sorted(oracle::paths(slot));
        // The frequency rule is exact, so frequency-only pruning must keep exactly the paths with
        // at most m factors.
        if (mode == 0) {
            // Exactly the monomials with at most M factors, same constants.
            std::vector<oracle::Path> expected;
            for (const oracle::Path& p : all)
                if (oracle::frequency(p.first) <= m) expected.push_back(p);
            EXPECT_EQ(kept, sorted(expected)) << trial;
            continue;
        }
        // A sub-multiset of the original monomials, holding every one the rules must keep.
        std::vector<oracle::Path> must;  // sorted below
        for (const oracle::Path& p : all)
            if ((mode == 1 || oracle::frequency(p.first) <= m) && std::fabs(p.second) >= cutoff * (1 + 1e-12))
                must.push_back(p);
        must = sorted(std::move(must));
        const std::vector<oracle::Path> all_sorted = sorted(all);
        EXPECT_TRUE(std::includes(all_sorted.begin(), all_sorted.end(), kept.begin(), kept.end())) << trial;
        EXPECT_TRUE(std::includes(kept.begin(), kept.end(), must.begin(), must.end())) << trial;
        if (mode == 2) {
            for (const oracle::Path& p : kept) EXPECT_LE(oracle::frequency(p.first), m) << trial;
        }
        if (slot) {
            // The rebuilt node's own monomial count must match the expanded paths.
            EXPECT_TRUE(slot->monomials() == kept.size());
        }
    }
}

}  // namespace
}  // namespace vantor
