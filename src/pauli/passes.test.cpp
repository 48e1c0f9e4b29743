// The layer passes over Pauli keys: truncation by Pauli weight and
// coefficient, the keep test's edges and the noise passes.
#include "core/engine/engine_fixture.test.hpp"
#include "pauli/engine.hpp"

#include <limits>

namespace vantor::testing {
namespace {

using P1 = Config<PauliAlgebra, double, 1>;
using P1f = Config<PauliAlgebra, float, 1>;

/// Leaves a claim state in every partition (a rotation with declines).
template <class H>
void leave_claims(H& h, WorkerPool& pool) {
    ResolvedTruncation t;
    t.coeff_cutoff = 1e9;
    h.rotate(pool, key_of_bits<H::W>({0}), 0.4, t);
}

// Truncation keeps exactly the rows the keep test passes, in their old order,
// renumbered densely and found again by key; everything row-numbered is reset.
TEST(Truncation, DropsRefusedRowsAndKeepsOrder) {
    WorkerPool pool(1);
    Harness<P1> h(1, 6, 2);
    // Weights 0, 1, 2, 3, 4 (qubit 1 carries Y, one qubit with both bits).
    const KeyWords<1> keys[] = {key_of_bits<1>({}).words, key_of_bits<1>({0}).words, key_of_bits<1>({2, 3, 4}).words,
                                key_of_bits<1>({1, 2, 5}).words, key_of_bits<1>({0, 2, 4, 6}).words};
    const double coeffs[] = {0.9, 0.1, 0.5, -0.7, 0.6};
    for (int i = 0; i < 5; ++i) h.add(PackedString<1>{keys[i]}, coeffs[i]);
    leave_claims(h, pool);
    auto before = rows_of(h);

    ResolvedTruncation t;
    t.weight_cutoff = 3;
    t.coeff_cutoff = 0.5;
    std::vector<std::pair<KeyWords<1>, double>> want;
    for (const auto& [k, c] : before)
        if (pauli_weight(PackedString<1>{k}) <= 3 && std::fabs(c) >= 0.5) want.emplace_back(k, c);
    ASSERT_EQ(want.size(), 3u);

    const RowCount r = Harness<P1>::Passes::truncate_partitions(pool, h.parts, t, LayerContext{}, 6);
    ASSERT_FALSE(r.ceiling);
    EXPECT_EQ(r.rows, before.size() - want.size());
    EXPECT_EQ(rows_of(h), want);
    const auto& p = h.parts[0];
    for (std::size_t i = 0; i < want.size(); ++i) {
        const PackedString<1> k{want[i].first};
        EXPECT_EQ(p.index.find(k, packed_hash(k)), std::optional<TermIndex>(static_cast<TermIndex>(i)));
    }
    EXPECT_EQ(p.index.inline_positions(), 2u);
    EXPECT_EQ(p.inverted.rows_indexed(), 0u);
    EXPECT_TRUE(p.claim_slot.empty() && p.declined_rows.empty() && p.declined_coeffs.empty() &&
                p.claimed_rows.empty());
    EXPECT_GT(p.declined, 0u);  // counters are not touched
}

// Across P partitions and both pass forms the survivors are the same terms.
TEST(Truncation, SameSurvivorsOverPartitionCounts) {
    WorkerPool pool(4);
    std::mt19937_64 rng(7);
    TermMap<1> start;
    for (int i = 0; i < 40; ++i) start[{rng() & 0xffff}] = static_cast<double>(i % 9) / 8.0 - 0.5;
    start[{0x3}] = std::numeric_limits<double>::quiet_NaN();
    ResolvedTruncation t;
    t.coeff_cutoff = 0.25;
    t.weight_cutoff = 6;
    TermMap<1> want;
    for (const auto& [k, c] : start)
        if (pauli_weight(PackedString<1>{k}) <= 6 && std::fabs(c) >= 0.25) want[k] = c;
    for (std::size_t p = 1; p <= 4; ++p) {
        Harness<P1> h(p, 8);
        h.add_all(start);
        ASSERT_FALSE(Harness<P1>::Passes::truncate_partitions(pool, h.parts, t, LayerContext{}, 8).ceiling);
        EXPECT_EQ(h.terms(), want) << "P = " << p;
    }
}

// Cutoff edges: equality passes, NaN fails a cutoff and passes without one,
// float32 coefficients compare by their exact widened value; the rebuilt slot
// table follows the old row count.
TEST(Truncation, KeepTestEdges) {
    using PF = Harness<P1f>::Passes;
    using PD = Harness<P1>::Passes;
    const PackedString<1> x0 = key_of_bits<1>({0});
    ResolvedTruncation cut;
    cut.coeff_cutoff = 0.7;
    EXPECT_FALSE(PF::passes_truncation(cut, LayerContext{}, x0, 0.7f, 4));  // 0.699999988...
    EXPECT_TRUE(PD::passes_truncation(cut, LayerContext{}, x0, 0.7, 4));
    EXPECT_TRUE(PD::passes_truncation(cut, LayerContext{}, x0, -0.7, 4));
    EXPECT_FALSE(PD::passes_truncation(cut, LayerContext{}, x0, std::nan(""), 4));
    EXPECT_TRUE(PD::passes_truncation(ResolvedTruncation{}, LayerContext{}, x0, std::nan(""), 4));
    cut.coeff_cutoff = 0.1;
    EXPECT_TRUE(PF::passes_truncation(cut, LayerContext{}, x0, 0.1f, 4));  // 0.100000001...

    for (auto [n, slots] : {std::pair{10, 16}, {11, 32}, {22, 64}}) {
        Harness<P1> h(1, 32);
        for (int i = 0; i < n; ++i) h.add(PackedString<1>{{static_cast<std::uint64_t>(i + 1)}}, 1.0);
        ResolvedTruncation all_out;
        all_out.coeff_cutoff = 2.0;
        const RowCount r = PD::truncate_partition(h.parts[0], all_out, LayerContext{}, 32);
        EXPECT_EQ(r.rows, static_cast<std::uint64_t>(n));
        EXPECT_EQ(h.parts[0].index.row_count(), 0u);
        EXPECT_EQ(h.parts[0].index.slot_count(), static_cast<std::uint64_t>(slots));
    }
}

// Weight-table noise: each term takes the entry of its weight, or the last
// entry above the table; float32 rounds the factor before the product.
TEST(Noise, WeightTableFactorsPerWeight) {
    const std::vector<double> table = {1.0, 0.5, 0.25, 0.125};
    WorkerPool pool(3);
    Harness<P1> h(3, 3);
    // Pauli weights 0, 1 (Y0), 2, 3, 5.
    const std::pair<KeyWords<1>, double> terms[] = {{key_of_bits<1>({}).words, 1.0},
                                                    {key_of_bits<1>({0, 1}).words, 2.0},
                                                    {key_of_bits<1>({1, 3}).words, -1.0},
                                                    {key_of_bits<1>({0, 2, 5}).words, 8.0},
                                                    {key_of_bits<1>({0, 2, 4, 6, 9}).words, 8.0}};
    const double want[] = {1.0, 1.0, -0.25, 1.0, 1.0};
    for (const auto& [k, c] : terms) h.add(PackedString<1>{k}, c);
    std::vector<double> layer_table;
    Harness<P1>::Passes::apply_noise(pool, h.parts, ResolvedNoise{WeightTable{table}}, layer_table, LayerContext{0, 1}, 3);
    auto got = h.terms();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[terms[i].first], want[i]) << i;

    Harness<P1f> f(1, 2);
    f.add(key_of_bits<1>({0}), 3.0f);
    f.add(key_of_bits<1>({2}), 13.0f);
    const std::vector<double> odd = {1.0, 0.3};
    Harness<P1f>::Passes::apply_noise_table(f.parts[0], odd);
    EXPECT_EQ(rows_of(f)[0].second, static_cast<double>(0.3f * 3.0f));
    EXPECT_EQ(rows_of(f)[0].second, 0.9000000357627869);
}

// Native noise per term (batches with the key words) and per layer (a table
// refilled from the plug-in's weight factors).
TEST(Noise, NativePerTermAndPerLayer) {
    TestPlugin per_term("vt_noise"), per_layer("vt_noise_d2");
    if (!per_term.probe || !per_layer.probe) GTEST_SKIP() << "test plug-ins not built";
    WorkerPool pool(2);
    const auto factor = [](std::uint32_t weight, std::uint32_t layer, const KeyWords<1>* key) {
        return 1.0 / (1.0 + weight) + layer + (key ? 1000.0 * static_cast<double>((*key)[0] & 0xff) : 0.0);
    };
    std::vector<std::pair<KeyWords<1>, double>> terms;
    for (std::uint64_t i = 0; i < 1030; ++i) terms.push_back({{i * 5}, 1.0});
    for (int variant = 0; variant < 2; ++variant) {
        Harness<P1> h(2, 16);
        for (const auto& [k, c] : terms) h.add(PackedString<1>{k}, c);
        std::vector<double> layer_table;
        const ResolvedNoise noise =
            variant == 0 ? ResolvedNoise{NativePerTerm{std::make_shared<const NativeNoiseOps>(
                               per_term.load(PluginKind::Noise, "scale=1"))}}
                         : ResolvedNoise{NativePerLayer{std::make_shared<const NativeNoiseOps>(
                               per_layer.load(PluginKind::Noise, "scale=1"))}};
        Harness<P1>::Passes::apply_noise(pool, h.parts, noise, layer_table, LayerContext{2, 5}, 16);
        auto got = h.terms();
        for (const auto& [k, c] : terms) {
            const std::uint32_t w = pauli_weight(PackedString<1>{k});
            EXPECT_EQ(got[k], factor(w, 2, variant == 0 ? &k : nullptr));
        }
        if (variant == 1) {
            EXPECT_EQ(layer_table.size(), 17u);
        }
    }
}

// The layer step: nothing without noise; with noise, truncation follows only
// when a cutoff or native truncator is set (min_terms alone does not).
TEST(Noise, LayerPassesRunTruncationAfterNoise) {
    WorkerPool pool(1);
    const std::optional<ResolvedNoise> noise = ResolvedNoise{WeightTable{{1.0, 0.1}}};
    std::vector<double> layer_table;
    ResolvedTruncation t;
    t.min_terms = 100;
    Harness<P1> h(1, 1);
    h.add(key_of_bits<1>({0}), 1.0);
    h.add(key_of_bits<1>({}), 0.2);
    EXPECT_EQ(Harness<P1>::Passes::apply_layer_passes(pool, h.parts, std::nullopt, layer_table, t, LayerContext{0, 1}, 1).rows, 0u);
    EXPECT_EQ(rows_of(h)[0].second, 1.0);
    Harness<P1>::Passes::apply_layer_passes(pool, h.parts, noise, layer_table, t, LayerContext{0, 1}, 1);
    EXPECT_EQ(h.rows(), 2u);
    t.coeff_cutoff = 0.15;
    const RowCount r = Harness<P1>::Passes::apply_layer_passes(pool, h.parts, noise, layer_table, t, LayerContext{0, 1}, 1);
    EXPECT_EQ(r.rows, 1u);  // 1.0 * 0.1 * 0.1 fell below the cutoff
    EXPECT_EQ(rows_of(h), (std::vector<std::pair<KeyWords<1>, double>>{{KeyWords<1>{}, 0.2}}));
}

}  // namespace
}  // namespace vantor::testing
