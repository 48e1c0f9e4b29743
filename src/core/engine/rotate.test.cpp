#include "core/engine/engine_fixture.test.hpp"
#include "core/engine/partition_dispatch.hpp"
#include "core/policy/native_plugin.hpp"

#include <atomic>
#include <filesystem>
#include <limits>
#include <numbers>

namespace vantor::testing {
namespace {

using Configs = ::testing::Types<Config<PauliAlgebra, double, 1>, Config<PauliAlgebra, float, 2>,
                                 Config<PauliAlgebra, double, 8>, Config<MajoranaAlgebra, double, 1>,
                                 Config<MajoranaAlgebra, float, 4>, Config<MajoranaAlgebra, double, 64>>;

template <class Cfg>
class RotationTest : public ::testing::Test {};
TYPED_TEST_SUITE(RotationTest, Configs);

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
TYPED_TEST(RotationTest, MatchesDirectComputationOverPartitionCounts) {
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
TYPED_TEST(RotationTest, NoBranchScaling) {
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
        const bool anti = std::is_same_v<A, PauliAlgebra> ? pauli_anticommute<W>(g, k) : majorana_anticommute<W>(g, k);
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

// A branch pair G R1 = R2: with a cutoff that declines R2's small branch, R2
// is claimed by R1's routed branch and its declined branch is revived into
// R1, so the pair rotates exactly.  A third row's declined branch, whose
// partner does not exist, is discarded and counted.
using PairConfigs = ::testing::Types<Config<PauliAlgebra, double, 1>, Config<PauliAlgebra, float, 4>,
                                     Config<MajoranaAlgebra, double, 2>, Config<MajoranaAlgebra, float, 1>>;
template <class Cfg>
class ClaimsTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClaimsTest, PairConfigs);

template <class A, int W>
std::array<KeyWords<W>, 4> pair_keys() {
    if constexpr (std::is_same_v<A, PauliAlgebra>) {
        // Generator X0; Z0 and Y0 branch into each other; Z0 Z1 branches to the absent Y0 Z1.
        return {key_of_bits<W>({0}).words, key_of_bits<W>({1}).words, key_of_bits<W>({0, 1}).words,
                key_of_bits<W>({1, 3}).words};
    } else {
        // Generator g0 g1; g1 g2 and g0 g2 branch into each other; g1 g4 g5 to the absent g0 g4 g5.
        return {key_of_bits<W>({0, 1}).words, key_of_bits<W>({1, 2}).words, key_of_bits<W>({0, 2}).words,
                key_of_bits<W>({1, 4, 5}).words};
    }
}

template <class Cfg>
void run_claims_case(const ResolvedTruncation& policy, bool expect_cutoff_only) {
    using A = typename Cfg::Algebra;
    using C = typename Cfg::Coeff;
    constexpr int W = Cfg::W;
    const auto [g, big, small, lonely] = pair_keys<A, W>();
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

TYPED_TEST(ClaimsTest, CoefficientCutoffDeclinesAndRevives) {
    ResolvedTruncation policy;
    policy.coeff_cutoff = 0.01;
    run_claims_case<TypeParam>(policy, true);
}

TYPED_TEST(ClaimsTest, NativeTruncatorDeclinesAndRevives) {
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

// Weight cutoff: a branch over the cutoff is dropped without any count but
// `visited`; one at the cutoff is routed.
TEST(Rotation, WeightCutoffDropsSilently) {
    using Cfg = Config<PauliAlgebra, double, 1>;
    WorkerPool pool(1);
    Harness<Cfg> h(1, 4);
    h.add(key_of_bits<1>({1}), 1.0);        // Z0 -> Y0, weight 1
    h.add(key_of_bits<1>({1, 2, 4}), 1.0);  // Z0 X1 X2 -> weight 3
    ResolvedTruncation t;
    t.weight_cutoff = 1;
    const RowCount r = h.rotate(pool, key_of_bits<1>({0}), 0.5, t);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(h.parts[0].visited, 2u);
    EXPECT_EQ(h.parts[0].emitted, 1u);
    EXPECT_EQ(h.parts[0].declined, 0u);
    EXPECT_EQ(h.terms().count(key_of_bits<1>({0, 1}).words), 1u);
    EXPECT_EQ(h.terms().count(key_of_bits<1>({0, 1, 2, 4}).words), 0u);
}

// A claim slot pointing past the declined branches is a broken invariant:
// the absorb phase reports it as a fatal error before it walks the declined
// branches.
TEST(Rotation, ClaimSlotPastDeclinedBranchesIsFatal) {
    using Cfg = Config<PauliAlgebra, double, 1>;
    using Step = Harness<Cfg>::Step;
    Harness<Cfg> h(1, 4);
    const PackedString<1> a = key_of_bits<1>({1}), b = key_of_bits<1>({3});
    h.add(a, 1.0);
    h.add(b, 1.0);
    Partition<double, 1>& p = h.parts[0];
    p.claim_slot = {0x40000000, 1};  // row 0 claims a declined branch that does not exist
    p.declined_rows = {0, 1};
    p.declined_coeffs = {0.1, 0.2};
    h.scan.row(0)[0].push_back({a, packed_hash(a), 0.5});  // hits row 0
    const auto g = PauliAlgebra::prepare(key_of_bits<1>({0}), 1.0);
    Step::RevivalPart revival{g, h.revival};
    std::atomic<std::uint64_t> busy{0};
    const Step::AbsorbContext ctx{1, h.scan, &revival, busy};
    EXPECT_THROW(Step::absorb_partition(ctx, 0, p), FatalError);
}

// The ceiling outcome of any partition makes the phase fail; in the broadcast
// form every other partition still finishes, and the run's error carries the
// exact message.
TEST(Rotation, CeilingOutcomeBecomesRuntimeError) {
    WorkerPool pool(4);
    for (std::size_t p : {4u, 3u, 1u}) {
        std::atomic<int> ran{0};
        const RowCount r = gather_partition_counts(pool, p, [&](std::size_t i) {
            ++ran;
            return i + 1 == p ? RowCount::ceiling_reached() : RowCount::ok(5);
        });
        EXPECT_TRUE(r.ceiling);
        if (p == 4) {
            EXPECT_EQ(ran.load(), 4);
        }
        try {
            rows_or_throw(r);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
        }
    }
    EXPECT_EQ(rows_or_throw(gather_partition_counts(pool, 3, [](std::size_t i) { return RowCount::ok(i); })), 3u);
}

}  // namespace
}  // namespace vantor::testing
