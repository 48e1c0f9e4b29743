/*
 * Unit tests for the truncation settings. They cover how a TruncationPolicy splits into truncator
 * entries, and how a list of entries folds into one TruncationSettings in which the last entry of
 * each kind wins. They also cover how a resolved record's keep test answers Keep, OverWeight or
 * Refused for one term. Each keep-test case goes from settings through resolve_truncation to
 * truncation_verdict via verdict_of, which counts how often the lazy weight callback runs. The
 * native test loads plug-ins from VANTOR_TEST_PLUGIN_DIR and skips itself when that directory is
 * empty.
 */
#include "core/policy/truncators.hpp"

#include <gtest/gtest.h>

#include <cmath>

#ifndef VANTOR_TEST_PLUGIN_DIR
// An empty directory makes NativeDecidesAlone skip instead of trying to load plug-ins from a bad
// path.
#define VANTOR_TEST_PLUGIN_DIR ""
#endif

namespace vantor {

TEST(Truncators, DecomposePolicy) {
    // With all three fields set, the policy yields one entry per field, in the order weight,
    // coefficient, term budget.
    auto entries = decompose_policy(TruncationPolicy{3, 1e-6, 100});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::get<WeightTruncator>(entries[0]).weight, 3u);
    EXPECT_EQ(std::get<CoefficientTruncator>(entries[1]).coefficient, 1e-6);
    EXPECT_EQ(std::get<TermBudget>(entries[2]).min_terms, 100u);
    // A coefficient cutoff of zero, a negative one or NaN adds no entry, so a policy with nothing
    // else set decomposes to an empty list.
    for (double c : {0.0, -1.0, std::nan("")}) EXPECT_TRUE(decompose_policy(TruncationPolicy{std::nullopt, c, std::nullopt}).empty());
}

TEST(Truncators, FoldLastEntryWins) {
    // A later entry holding nullopt clears what an earlier entry of the same kind set; it is not
    // skipped as empty.
    EXPECT_FALSE(fold_truncators({CoefficientTruncator{0.1}, CoefficientTruncator{std::nullopt}}).coeff_cutoff);
    EXPECT_FALSE(fold_truncators({WeightTruncator{3}, WeightTruncator{std::nullopt}}).weight_cutoff);
    EXPECT_FALSE(fold_truncators({Simplify{true}, Simplify{false}}).simplify);
    EXPECT_TRUE(fold_truncators({Simplify{false}, Simplify{true}}).simplify);
    // Entries of different kinds fill their own fields, and of the two WeightTruncator entries
    // only the later value, 5, remains.
    const TruncationSettings s = fold_truncators(
        {FrequencyTruncator{4}, WeightTruncator{2}, TermBudget{9}, CoefficientTruncator{0.5}, WeightTruncator{5}});
    EXPECT_EQ(s.frequency, 4u);
    EXPECT_EQ(s.weight_cutoff, 5u);
    EXPECT_EQ(s.min_terms, 9u);
    EXPECT_EQ(s.coeff_cutoff, 0.5);
    EXPECT_FALSE(s.native);
    EXPECT_FALSE(s.simplify);
    // Folding no entries leaves every optional field unset and no native plug-in.
    const TruncationSettings none = fold_truncators({});
    EXPECT_FALSE(none.frequency || none.coeff_cutoff || none.min_terms || none.weight_cutoff || none.native);
    // TermBudget with Simplify reports a surrogate-only entry, TermBudget with WeightTruncator
    // does not, and TermBudget alone is no native entry.
    EXPECT_TRUE(has_surrogate_only_entry({TermBudget{}, Simplify{}}));
    EXPECT_FALSE(has_surrogate_only_entry({TermBudget{}, WeightTruncator{}}));
    EXPECT_FALSE(has_native_entry({TermBudget{}}));
}

namespace {
// The keep test on a term without a key; counts its reads of the weight.
KeepVerdict verdict_of(const ResolvedTruncation& rule, std::uint32_t weight, double magnitude,
                       int* weight_reads = nullptr) {
    // Everything but the magnitude and the weight callback is fixed to empty or zero, so only
    // those two drive the verdict.
    return truncation_verdict(rule, LayerContext{}, kBasisPauli, {}, 0, magnitude, [&] {
        if (weight_reads) ++*weight_reads;
        return weight;
    });
}
constexpr KeepVerdict kKeep = KeepVerdict::Keep, kOver = KeepVerdict::OverWeight, kRefused = KeepVerdict::Refused;
}  // namespace

TEST(Truncators, KeepTestWithoutPlugin) {
    struct Case { std::optional<std::uint32_t> weight_cutoff; std::optional<double> coeff_cutoff;
                  std::uint32_t weight; double magnitude; KeepVerdict verdict; };
    // Weight cutoff 3 keeps weight 3 and marks 4 over-weight, so that test is strictly
    // greater-than. Coefficient cutoff 0.5 keeps 0.5 but refuses 0.49, so that test is strictly
    // less-than. A NaN magnitude is refused whenever any coefficient cutoff is set, even 0.0.
    // Widened from float, 0.1f lies just above 0.1 and is kept, while 0.7f lies just below 0.7 and
    // is refused.
    const Case cases[] = {
        {3, std::nullopt, 3, 1.0, kKeep},      {3, std::nullopt, 4, 1.0, kOver},
        {0, std::nullopt, 0, 1.0, kKeep},      {0, std::nullopt, 1, 1.0, kOver},
        {std::nullopt, 0.5, 9, 0.5, kKeep},    {std::nullopt, 0.5, 9, 0.49, kRefused},
        {std::nullopt, 0.5, 0, NAN, kRefused}, {std::nullopt, std::nullopt, 0, NAN, kKeep},
        {std::nullopt, 0.0, 0, 0.0, kKeep},    {std::nullopt, 0.0, 0, NAN, kRefused},
        {std::nullopt, NAN, 0, 1.0, kRefused},  // a NaN cutoff refuses everything
        {std::nullopt, 0.1, 0, static_cast<double>(0.1f), kKeep},
        {std::nullopt, 0.7, 0, static_cast<double>(0.7f), kRefused},
        {2, 0.5, 3, 1.0, kOver},               {2, 0.5, 3, 0.1, kOver},  // the weight step comes first
        {2, 0.5, 2, 0.1, kRefused},            {2, 0.5, 2, 0.6, kKeep},
    };
    for (const Case& c : cases) {
        TruncationSettings s;
        s.weight_cutoff = c.weight_cutoff;
        s.coeff_cutoff = c.coeff_cutoff;
        // Each case resolves its own settings, with every other field left at its default.
        const ResolvedTruncation r = resolve_truncation(s);
        int weight_reads = 0;
        EXPECT_EQ(verdict_of(r, c.weight, c.magnitude, &weight_reads), c.verdict)
            << c.weight << " " << c.magnitude;
        // The weight callback runs exactly once when a weight cutoff is set and never otherwise,
        // so a coefficient-only rule computes no weights.
        EXPECT_EQ(weight_reads, c.weight_cutoff ? 1 : 0);
        // The relaxed record keeps everything.
        EXPECT_EQ(verdict_of(r.relaxed(), c.weight, c.magnitude), kKeep);
    }
}

// A policy's record drops what its fields say: the coefficient cutoff is
// always applied, so the default policy still drops a NaN coefficient.
TEST(Truncators, PolicyRecord) {
    const ResolvedTruncation none = policy_truncation(TruncationPolicy{});
    EXPECT_EQ(verdict_of(none, 1000, 0.0), kKeep);
    EXPECT_EQ(verdict_of(none, 0, NAN), kRefused);
    // For policy {3, 0.5, 1}, weight 3 at magnitude 0.5 sits exactly on both bounds and is kept,
    // while 0.4999 falls under the coefficient bound.
    const ResolvedTruncation both = policy_truncation(TruncationPolicy{3, 0.5, 1});
    EXPECT_EQ(verdict_of(both, 3, 0.5), kKeep);
    EXPECT_EQ(verdict_of(both, 4, 1.0), kOver);
    EXPECT_EQ(verdict_of(both, 3, 0.4999), kRefused);
    EXPECT_EQ(verdict_of(policy_truncation(TruncationPolicy{std::nullopt, NAN, std::nullopt}), 0, 1.0), kRefused);
    // A negative cutoff keeps even a zero magnitude, since nothing is below it.
    EXPECT_EQ(verdict_of(policy_truncation(TruncationPolicy{std::nullopt, -1.0, std::nullopt}), 0, 0.0), kKeep);
}

TEST(Truncators, ResolvedRecordAndBudget) {
    TruncationSettings s;
    s.min_terms = 10;
    s.coeff_cutoff = 0.1;
    ResolvedTruncation r = resolve_truncation(s);
    // The coefficient cutoff makes the record truncate, and the budget of 10 relaxes it only while
    // the live count is under 10: 9 relaxes, 10 does not.
    EXPECT_TRUE(r.truncates());
    EXPECT_TRUE(r.budget_relaxes(9));
    EXPECT_FALSE(r.budget_relaxes(10));
    // relaxed() switches truncation off but carries min_terms over unchanged.
    const ResolvedTruncation relaxed = r.relaxed();
    EXPECT_FALSE(relaxed.truncates());
    EXPECT_EQ(relaxed.min_terms, 10u);
    // With no min_terms set, not even zero live terms relaxes the record.
    EXPECT_FALSE(resolve_truncation(TruncationSettings{}).budget_relaxes(0));
}

TEST(Truncators, NativeDecidesAlone) {
    if (std::string(VANTOR_TEST_PLUGIN_DIR).empty()) GTEST_SKIP() << "test plug-ins not built";
    const std::string dir = VANTOR_TEST_PLUGIN_DIR;
    auto first = NativePlugin::load(PluginKind::Truncator, dir + "/vt_trunc_d3.so", std::string("threshold=0.2"));
    auto second = NativePlugin::load(PluginKind::Truncator, dir + "/vt_trunc_d0.so", std::string("threshold=0.9"));
    // Two native entries bracket a weight entry and a coefficient entry, so the fold must pick
    // between the natives by position.
    TruncationSettings s = fold_truncators({NativeTruncator{first}, WeightTruncator{1}, CoefficientTruncator{0.95},
                                            NativeTruncator{second}});
    EXPECT_EQ(s.native, second);  // the last native entry wins; the first stays alive with its holders
    // Only the local pointer holds first after folding, since the settings kept just the second
    // plug-in.
    EXPECT_EQ(first.use_count(), 1);
    // Putting first back into the settings and resolving adds two holders to the local one.
    s.native = first;
    const ResolvedTruncation r = resolve_truncation(s);
    EXPECT_EQ(first.use_count(), 3);  // ours, the settings', the handle's
    // Far above the weight cutoff: kept below the coefficient cutoff, refused
    // under the plug-in's own threshold; the plug-in reads the weight once.
    int weight_reads = 0;
    EXPECT_EQ(verdict_of(r, 50, 0.25, &weight_reads), kKeep);
    EXPECT_EQ(verdict_of(r, 50, 0.15, &weight_reads), kRefused);
    // The two verdicts together read the weight twice, once per call.
    EXPECT_EQ(weight_reads, 2);
    EXPECT_TRUE(r.native_reads_keys());  // depends 3
    // The second plug-in does not read keys, so this flag follows the plug-in the record holds.
    EXPECT_FALSE(resolve_truncation(fold_truncators({NativeTruncator{second}})).native_reads_keys());
}

}  // namespace vantor
