#pragma once
// The rotation cases every algebra runs: typed suites over Config<A, C, W>,
// instantiated by each algebra's rotate.test.cpp with VANTOR_ROTATION_CASES
// after its AlgebraReference.
#include "core/engine/engine_fixture.test.hpp"

#include <filesystem>
#include <limits>
#include <numbers>

namespace vantor::testing {
namespace {

template <class Cfg>
class RotationTest : public ::testing::Test {};
TYPED_TEST_SUITE_P(RotationTest);

/// Random keys over a few bit positions spread across the whole key, so that
/// terms overlap often and the top word is used.
template <int W>
KeyWords<W> random_key(std::mt19937_64& rng, int max_bits) {
    const std::uint64_t top = 64 * static_cast<std::uint64_t>(W);
    const std::uint64_t pool[] = {0, 1, 2, 3, 4, 5, top / 2, top / 2 + 1, top - 2, top - 1};
    KeyWords<W> k{};
    const int n = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(max_bits));
    for (int i = 0; i < n; ++i) {
        const std::uint64_t b = pool[rng() % std::size(pool)];
        k[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    return k;
}

// A sequence of branching gates gives the coefficients of a direct
// term-by-term computation, and the same coefficients, bit for bit, over
// 1, 2, 3 and 4 partitions (broadcast on a 4-thread pool at P = 4, split
// otherwise) and over different inline capacities (overflow rows).
TYPED_TEST_P(RotationTest, MatchesDirectComputationOverPartitionCounts) {
    using H = Harness<TypeParam>;
    constexpr int W = TypeParam::W;
    using C = typename TypeParam::Coeff;
    using A = typename TypeParam::Algebra;
    WorkerPool pool(4);
    std::mt19937_64 rng(42 + W);
    TermMap<W> start;
    for (int i = 0; i < 10; ++i) start[random_key<W>(rng, 5)] = static_cast<double>(static_cast<C>(0.1 * (i + 1)));
    std::vector<std::pair<KeyWords<W>, double>> gates;
    for (int i = 0; i < 6; ++i) gates.emplace_back(random_key<W>(rng, 3), 0.2 + 0.37 * i);

    std::vector<TermMap<W>> finals;
    const std::uint64_t inline_by_p[] = {24, 2, 1, 24};
    for (std::size_t p = 1; p <= 4; ++p) {
        H h(p, 32 * W, inline_by_p[p - 1]);
        h.add_all(start);
        TermMap<W> want = h.terms();
        for (const auto& [g, theta] : gates) {
            const std::uint64_t before = h.rows();
            const RowCount r = h.rotate(pool, PackedString<W>{g}, theta);
            ASSERT_FALSE(r.ceiling);
            EXPECT_EQ(h.rows(), before + r.rows);
            want = direct_rotation<A, W>(want, g, theta);
            expect_terms_near<W>(h.terms(), want, tolerance<C>());
        }
        EXPECT_EQ(h.sum([](auto& q) { return q.declined; }), 0u);
        finals.push_back(h.terms());
    }
    for (std::size_t p = 1; p < finals.size(); ++p) EXPECT_EQ(finals[p], finals[0]) << "P = " << p + 1;
}

// |sin θ| < 1e-9 only scales the anticommuting terms: θ = π flips their sign
// exactly, leaves the rest (the identity included) bit for bit, and touches
// no counter, total or grid.  θ = 1e-9 and NaN take the branching path.
TYPED_TEST_P(RotationTest, NoBranchScaling) {
    using H = Harness<TypeParam>;
    constexpr int W = TypeParam::W;
    using C = typename TypeParam::Coeff;
    using A = typename TypeParam::Algebra;
    WorkerPool pool(2);
    H h(2, 32 * W, 1);
    const KeyWords<W> g = key_of_bits<W>({0, 1}).words;  // Pauli Y0; Majorana gamma0 gamma1
    TermMap<W> start = {{KeyWords<W>{}, 0.5},
                        {key_of_bits<W>({1}).words, 0.25},
                        {key_of_bits<W>({1, 2, 64 * W - 1}).words, -1.5},
                        {key_of_bits<W>({2, 3}).words, 0.75}};
    h.add_all(start);
    const RowCount r = h.rotate(pool, PackedString<W>{g}, std::numbers::pi);
    EXPECT_EQ(r.rows, 0u);
    for (const auto& [k, c] : h.terms()) {
        const bool anti = AlgebraReference<A>::template anticommute<W>(g, k);
        EXPECT_EQ(c, anti ? -start[k] : start[k]);
    }
    EXPECT_EQ(h.rows(), start.size());
    EXPECT_EQ(h.totals.scan_s, 0.0);
    EXPECT_EQ(h.totals.scan_busy_ns.load(), 0u);
    EXPECT_EQ(h.sum([](auto& p) { return p.visited; }), 0u);
    EXPECT_FALSE(h.scan.any_routed());

    h.rotate(pool, PackedString<W>{g}, 5e-10);  // cos rounds to 1: nothing changes
    for (const auto& [k, c] : h.terms()) EXPECT_EQ(std::fabs(c), std::fabs(start[k]));
    EXPECT_EQ(h.sum([](auto& p) { return p.visited; }), 0u);

    h.rotate(pool, PackedString<W>{g}, 1e-9);
    EXPECT_EQ(h.sum([](auto& p) { return p.visited; }), 2u);
    h.rotate(pool, PackedString<W>{g}, std::numeric_limits<double>::quiet_NaN());
    EXPECT_GT(h.sum([](auto& p) { return p.visited; }), 2u);
    EXPECT_TRUE(std::isnan(h.terms()[key_of_bits<W>({1}).words]));
    (void)sizeof(C);
}

REGISTER_TYPED_TEST_SUITE_P(RotationTest, MatchesDirectComputationOverPartitionCounts, NoBranchScaling);

// A branch pair G R1 = R2: with a cutoff that declines R2's small branch, R2
// is claimed by R1's routed branch and its declined branch is revived into
// R1, so the pair rotates exactly.  A third row's declined branch, whose
// partner does not exist, is discarded and counted.
template <class Cfg>
class ClaimsTest : public ::testing::Test {};
TYPED_TEST_SUITE_P(ClaimsTest);

template <class Cfg>
void run_claims_case(const ResolvedTruncation& policy, bool expect_cutoff_only) {
    using A = typename Cfg::Algebra;
    using C = typename Cfg::Coeff;
    constexpr int W = Cfg::W;
    const auto [g, big, small, lonely] = AlgebraReference<A>::template claim_keys<W>();
    const double theta = 0.3;
    const C small_c = static_cast<C>(1e-3), lonely_c = static_cast<C>(2e-3);
    const TermMap<W> start = {{big, 1.0}, {small, small_c}, {lonely, lonely_c}};
    TermMap<W> want = direct_rotation<A, W>(start, g, theta);
    want.erase([&] {
        KeyWords<W> q{};
        for (int i = 0; i < W; ++i) q[i] = g[i] ^ lonely[i];
        return q;
    }());
    WorkerPool pool(4);
    for (std::size_t p = 1; p <= 4; ++p) {
        Harness<Cfg> h(p, 32 * W);
        h.add_all(start);
        const RowCount r = h.rotate(pool, PackedString<W>{g}, theta, policy);
        EXPECT_EQ(r.rows, 0u);
        expect_terms_near<W>(h.terms(), want, tolerance<C>());
        EXPECT_EQ(h.sum([](auto& q) { return q.visited; }), 3u);
        EXPECT_EQ(h.sum([](auto& q) { return q.declined; }), 2u);
        EXPECT_EQ(h.sum([](auto& q) { return q.emitted; }), 2u);  // one scan emission, one revival
        EXPECT_EQ(h.sum([](auto& q) { return q.exchange_hits; }), 2u);
        const C s = static_cast<C>(std::sin(theta));
        const double lost = static_cast<double>(std::fabs(lonely_c * s));
        EXPECT_EQ(h.sum([](auto& q) { return q.discarded_l1; }), lost);
        double max = 0.0;
        for (auto& q : h.parts) {
            max = std::max(max, q.discarded_max);
            EXPECT_EQ(q.cutoff_only, expect_cutoff_only);
            EXPECT_TRUE(q.claimed_rows.empty());
        }
        EXPECT_EQ(max, lost);
        // The next scan resets exactly the previous claims.
        h.rotate(pool, PackedString<W>{g}, theta);
        for (auto& q : h.parts) {
            EXPECT_TRUE(q.declined_rows.empty());
            for (auto slot : q.claim_slot) EXPECT_EQ(slot, kNoClaim);
        }
    }
}

TYPED_TEST_P(ClaimsTest, CoefficientCutoffDeclinesAndRevives) {
    ResolvedTruncation policy;
    policy.coeff_cutoff = 0.01;
    run_claims_case<TypeParam>(policy, true);
}

TYPED_TEST_P(ClaimsTest, NativeTruncatorDeclinesAndRevives) {
#ifdef VANTOR_TEST_PLUGIN_DIR
    const std::string path = std::string(VANTOR_TEST_PLUGIN_DIR) + "/vt_trunc.so";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "test plug-ins not built";
    ResolvedTruncation policy;
    policy.coeff_cutoff = 100.0;  // ignored while a native truncator is set
    policy.weight_cutoff = 0;
    policy.native = std::make_shared<const NativeTruncatorOps>(
        NativePlugin::load(PluginKind::Truncator, path, std::string("threshold=0.01")));
    run_claims_case<TypeParam>(policy, false);
#else
    GTEST_SKIP() << "test plug-ins not configured";
#endif
}

REGISTER_TYPED_TEST_SUITE_P(ClaimsTest, CoefficientCutoffDeclinesAndRevives, NativeTruncatorDeclinesAndRevives);

}  // namespace
}  // namespace vantor::testing

/// Runs RotationTest over CONFIGS and ClaimsTest over PAIR_CONFIGS (inside
/// namespace vantor::testing), the test names prefixed with PREFIX.
#define VANTOR_ROTATION_CASES(PREFIX, CONFIGS, PAIR_CONFIGS)       \
    INSTANTIATE_TYPED_TEST_SUITE_P(PREFIX, RotationTest, CONFIGS); \
    INSTANTIATE_TYPED_TEST_SUITE_P(PREFIX, ClaimsTest, PAIR_CONFIGS)
