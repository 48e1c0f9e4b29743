// The layer passes over Majorana keys: the weight cutoff and weight-table
// noise by Jordan-Wigner weight, native truncation and the Python per-term
// noise pass with the Majorana basis kind.
#include "core/engine/engine_fixture.test.hpp"
#include "majorana/engine.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vantor::testing {
namespace {

using M1 = Config<MajoranaAlgebra, double, 1>;

// The keep test's weight cutoff takes the Jordan-Wigner weight over the
// partition's sites.
TEST(Truncation, KeepTestJordanWignerWeight) {
    using PM = Harness<M1>::Passes;
    ResolvedTruncation w;
    w.weight_cutoff = 1;
    EXPECT_TRUE(PM::passes_truncation(w, LayerContext{}, key_of_bits<1>({0, 1}), 1.0, 4));  // one site, both modes
    EXPECT_FALSE(PM::passes_truncation(w, LayerContext{}, key_of_bits<1>({2}), 1.0, 4));   // mode 2 alone weighs 2
    EXPECT_TRUE(PM::passes_truncation(w, LayerContext{}, key_of_bits<1>({2}), 1.0, 0));    // no sites: weight 0
}

// Native truncation asks the batch entry in batches of at most 1024 (per-term
// calls where the batch entry declines) and keeps exactly what the plug-in keeps.
TEST(Truncation, NativeBatchesAndFallback) {
    for (const char* name : {"vt_trunc", "vt_trunc_batchfail"}) {
        TestPlugin plugin(name);
        if (!plugin.probe) GTEST_SKIP() << "test plug-ins not built";
        const NativeTruncatorOps ops(plugin.load(PluginKind::Truncator, "threshold=0.5"));
        Harness<Config<MajoranaAlgebra, float, 2>> h(1, 64);
        std::vector<std::pair<KeyWords<2>, double>> want;
        for (std::uint64_t i = 0; i < 2500; ++i) {
            const KeyWords<2> k = {i + 1, i % 3};
            const float c = static_cast<float>(i % 7) * 0.25f - 0.75f;
            h.add(PackedString<2>{k}, c);
            if (std::fabs(c) >= 0.5f) want.emplace_back(k, c);
        }
        const long batches = plugin.count("probe_batch_calls"), keeps = plugin.count("probe_keep_calls");
        const RowCount r = decltype(h)::Passes::truncate_partition_native(h.parts[0], ops, LayerContext{3, 9});
        EXPECT_EQ(plugin.count("probe_batch_calls") - batches, 3);  // 1024 + 1024 + 452
        const bool fallback = std::string(name) == "vt_trunc_batchfail";
        EXPECT_EQ(plugin.count("probe_keep_calls") - keeps, fallback ? 2500 : 0);
        if (fallback) {
            EXPECT_EQ(plugin.u32("probe_basis_kind"), 1u);
            EXPECT_EQ(plugin.u32("probe_n_units"), 64u);
            EXPECT_EQ(plugin.u32("probe_layer_index"), 3u);
            EXPECT_EQ(plugin.u32("probe_n_layers"), 9u);
        }
        EXPECT_EQ(r.rows, 2500 - want.size());
        EXPECT_EQ(rows_of(h), want);
    }
}

// Weight-table noise takes the entry of the Jordan-Wigner weight, or the last
// entry above the table.
TEST(Noise, WeightTableByJordanWignerWeight) {
    const std::vector<double> table = {1.0, 0.5, 0.25, 0.125};
    Harness<M1> m(1, 4);
    m.add(key_of_bits<1>({0, 1}), 1.0);  // weight 1
    m.add(key_of_bits<1>({2}), 1.0);     // weight 2
    m.add(key_of_bits<1>({6}), 1.0);     // weight 4: last entry
    Harness<M1>::Passes::apply_noise_table(m.parts[0], table);
    EXPECT_EQ(rows_of(m)[0].second, 0.5);
    EXPECT_EQ(rows_of(m)[1].second, 0.25);
    EXPECT_EQ(rows_of(m)[2].second, 0.125);
}

/// A per-term callback that records its calls and fails on call `fail_at`.
struct RecordingNoise : TermNoiseCallback {
    int holds = 0;
    bool inside = false;
    int fail_at = -1;
    std::vector<std::tuple<std::uint32_t, std::vector<std::uint64_t>, std::uint64_t, std::uint32_t>> calls;
    void run_locked(const std::function<void()>& pass) override {
        ++holds;
        inside = true;
        try {
            pass();
        } catch (...) {
            inside = false;
            throw;
        }
        inside = false;
    }
    double factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::uint64_t n_units,
                  std::uint32_t weight) override {
        EXPECT_TRUE(inside);
        calls.emplace_back(basis_kind, std::vector<std::uint64_t>(words.begin(), words.end()), n_units, weight);
        if (static_cast<int>(calls.size()) == fail_at) throw std::runtime_error("callback failed");
        return 2.0;
    }
};

// The Python per-term pass: one lock hold, partitions then rows in order, the
// whole key and the weight per call; an error ends the pass and comes back.
TEST(Noise, PerTermCallbackInOrderAndErrors) {
    WorkerPool pool(2);
    Harness<Config<MajoranaAlgebra, double, 2>> h(2, 4);
    for (std::uint64_t m : {0, 5, 33, 2, 7}) h.add(key_of_bits<2>({m}), 1.0);
    h.add(key_of_bits<2>({0, 5}), 1.0);
    auto noise = std::make_shared<RecordingNoise>();
    std::vector<double> layer_table;
    decltype(h)::Passes::apply_noise(pool, h.parts, ResolvedNoise{PythonPerTerm{noise}}, layer_table, LayerContext{0, 1}, 4);
    EXPECT_EQ(noise->holds, 1);
    std::vector<std::vector<std::uint64_t>> order;
    for (std::size_t p = 0; p < h.parts.size(); ++p)
        for (const auto& [k, c] : rows_of(h, p)) {
            order.emplace_back(k.begin(), k.end());
            EXPECT_EQ(c, 2.0);
        }
    ASSERT_EQ(noise->calls.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [kind, words, units, weight] = noise->calls[i];
        EXPECT_EQ(kind, 1u);
        EXPECT_EQ(words, order[i]);
        EXPECT_EQ(units, 4u);
        EXPECT_EQ(weight, jordan_wigner_weight(PackedString<2>{{words[0], words[1]}}, 4));
        if (words[0] == 33) {
            EXPECT_EQ(weight, 3u);  // modes 0 and 5
        }
    }

    noise->calls.clear();
    noise->fail_at = 3;
    EXPECT_THROW(decltype(h)::Passes::apply_python_noise(h.parts, *noise, 4), std::runtime_error);
    EXPECT_EQ(noise->calls.size(), 3u);
    std::size_t damped = 0;
    for (std::size_t p = 0; p < h.parts.size(); ++p)
        for (const auto& [k, c] : rows_of(h, p)) damped += c == 4.0;
    EXPECT_EQ(damped, 2u);
}

}  // namespace
}  // namespace vantor::testing
