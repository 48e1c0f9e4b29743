/*
 * Tests native plug-in loading and the two engine handles against small test libraries in
 * VANTOR_TEST_PLUGIN_DIR. Each test loads a plug-in with NativePlugin::load, wraps it in
 * NativeTruncatorOps or NativeNoiseOps, calls it per term or in batches, and then reads what the
 * library recorded through its probe_ exports. Probe opens the same library with its own dlopen
 * handle, so its counters stay readable after the plug-in is unloaded; this lets the tests count
 * creates and destroys as references are dropped. Every test is skipped when no plug-in directory
 * was compiled in.
 */
#include "core/policy/native_plugin.hpp"

#include "core/errors.hpp"
#include "core/policy/noise.hpp"
#include "core/policy/truncators.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <vector>

#ifndef VANTOR_TEST_PLUGIN_DIR
// With no directory defined, the paths would become "/name.so"; SetUp sees the empty string and
// skips every test instead.
#define VANTOR_TEST_PLUGIN_DIR ""
#endif

namespace vantor {
namespace {

// Builds "<dir>/<name>.so" without checking that the file exists; a missing library shows up as a
// null Probe or a load failure.
std::string plugin_path(const char* name) { return std::string(VANTOR_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

// Reads a plug-in's probe_ exports through a handle of its own (which also
// keeps the library mapped, so its counters survive the plug-in's unload).
class Probe {
public:
    // RTLD_NOW resolves every symbol at open, so a broken test library fails here, and
    // ASSERT_TRUE(probe) catches it before any probe read.
    explicit Probe(const char* name) : handle_(dlopen(plugin_path(name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Probe() {
        if (handle_) dlclose(handle_);
    }
    explicit operator bool() const { return handle_ != nullptr; }
    template <class R>
    R get(const char* fn) const {
        // Calls the export as a no-argument function returning R, so the caller must pick an R
        // that matches the export's real return type.
        return reinterpret_cast<R (*)()>(dlsym(handle_, fn))();
    }

private:
    void* handle_;
};

class NativePluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VANTOR_TEST_PLUGIN_DIR).empty()) GTEST_SKIP() << "test plug-ins not built";
    }
};

}  // namespace

TEST_F(NativePluginTest, TruncatorBatchAndPerTermCalls) {
    Probe probe("vt_trunc");
    ASSERT_TRUE(probe);
    // probe_creates reading 1 shows that load ran the create export exactly once with this config.
    auto plugin = NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc"), std::string("threshold=0.3"));
    EXPECT_EQ(probe.get<long>("probe_creates"), 1);
    NativeTruncatorOps ops(plugin);
    EXPECT_EQ(ops.depends(), 1u);

    const std::uint64_t key[2] = {5, 9};
    // Fields in PluginTerm order: words, n_words, n_units, layer_index, n_layers, weight,
    // basis_kind. n_units is 2^32 + 7, so the plug-in's 32-bit parameter receives only 7, as the
    // probe confirms below.
    PluginTerm term{key, 2, (1ull << 32) + 7, 3, 4, 11, kBasisMajorana};
    // Keep at 0.3 and refuse at 0.29 show that a magnitude equal to the threshold is kept.
    EXPECT_TRUE(ops.keep(term, 0.3));
    EXPECT_FALSE(ops.keep(term, 0.29));
    EXPECT_EQ(probe.get<int>("probe_words_null"), 0);
    EXPECT_EQ(probe.get<std::size_t>("probe_n_words"), 2u);
    EXPECT_EQ(probe.get<std::uint64_t>("probe_last_word"), 9u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_units"), 7u);  // the low 32 bits
    EXPECT_EQ(probe.get<std::uint32_t>("probe_weight"), 11u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_layer_index"), 3u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_layers"), 4u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_basis_kind"), 1u);

    // Three terms of two words each, so term j reads words 2j and 2j+1. With threshold 0.3,
    // magnitudes 0.5, 0.1 and 0.3 give 1, 0, 1. The output is pre-filled with 9 so that any slot
    // left unwritten would show.
    const std::vector<std::uint64_t> words = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint32_t> weights = {1, 2, 3};
    const std::vector<double> mags = {0.5, 0.1, 0.3};
    std::vector<unsigned char> keep(3, 9);
    ops.keep_batch(0, words, 2, weights, 4, mags, 0, 0, keep);
    EXPECT_EQ(keep, (std::vector<unsigned char>{1, 0, 1}));
    // A single batch call with no per-term calls shows that the exported batch entry accepted the
    // request.
    EXPECT_EQ(probe.get<long>("probe_batch_calls"), 1);
    // Arrays shorter than the term count are a broken invariant.
    EXPECT_THROW(ops.keep_batch(0, words, 2, weights, 4, mags, 0, 0, std::span(keep).first(2)), FatalError);
    // Four words cover only two of the three terms at two words per term.
    EXPECT_THROW(ops.keep_batch(0, std::span(words).first(4), 2, weights, 4, mags, 0, 0, keep), FatalError);

    // The plug-in is destroyed and unloaded with its last holder.
    plugin.reset();
    // ops still holds a reference, so resetting the load's pointer does not destroy the plug-in
    // yet.
    EXPECT_EQ(probe.get<long>("probe_destroys"), 0);
    {
        ResolvedTruncation r;
        // The move hands ops' reference to r.native; leaving this scope drops the last holder, so
        // destroy runs once.
        r.native = std::make_shared<const NativeTruncatorOps>(std::move(ops));
    }
    EXPECT_EQ(probe.get<long>("probe_destroys"), 1);
}

TEST_F(NativePluginTest, TruncatorWithoutKeyOrBatch) {
    Probe probe("vt_trunc_d0");
    ASSERT_TRUE(probe);
    // With nullopt as the config, the create export receives a null pointer, not an empty string.
    NativeTruncatorOps d0(NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc_d0"), std::nullopt));
    EXPECT_EQ(probe.get<int>("probe_config_null"), 1);
    const std::uint64_t key[1] = {3};
    // vt_trunc_d0 declares no dependency bits, so the handle passes null and 0 words even though a
    // key is supplied here.
    EXPECT_TRUE(d0.keep(PluginTerm{key, 1, 2, 0, 0, 1, 0}, 0.5));
    EXPECT_EQ(probe.get<int>("probe_words_null"), 1);  // words only for plug-ins that read the key
    EXPECT_EQ(probe.get<std::size_t>("probe_n_words"), 0u);

}

// Without a batch export, or when the batch entry refuses, keep_batch asks
// every term of the batch on its own.
TEST_F(NativePluginTest, TruncatorBatchFallsBackPerTerm) {
    const std::vector<std::uint64_t> words = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint32_t> weights = {1, 2, 3};
    const std::vector<double> mags = {0.5, 0.1, 0.3};

    Probe plain_probe("vt_trunc_plain");
    ASSERT_TRUE(plain_probe);
    NativeTruncatorOps plain(NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc_plain"), std::nullopt));
    std::vector<unsigned char> keep(3, 9);
    long before = plain_probe.get<long>("probe_keep_calls");
    // An empty words span is accepted because this plug-in does not read the key. With threshold
    // 0.5, magnitudes 0.5, 0.1 and 0.3 give 1, 0, 0.
    plain.keep_batch(0, {}, 2, weights, 4, mags, 0, 0, keep);  // threshold 0.5; no key read, so no words needed
    EXPECT_EQ(keep, (std::vector<unsigned char>{1, 0, 0}));
    // With no batch export, the handle makes exactly one keep call per term.
    EXPECT_EQ(plain_probe.get<long>("probe_keep_calls") - before, 3);
    EXPECT_EQ(plain_probe.get<int>("probe_words_null"), 1);
    // A short output array is still rejected even when no words are needed.
    EXPECT_THROW(plain.keep_batch(0, {}, 2, weights, 4, mags, 0, 0, std::span(keep).first(2)), FatalError);

    Probe probe("vt_trunc_batchfail");
    ASSERT_TRUE(probe);
    NativeTruncatorOps fails(
        NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc_batchfail"), std::string("threshold=0.3")));
    keep.assign(3, 9);
    before = probe.get<long>("probe_keep_calls");
    const long batches = probe.get<long>("probe_batch_calls");
    // The batch entry is tried once and refuses, and then each term is asked on its own. The
    // non-default layer fields 5 and 6 and the Majorana basis check that the per-term calls
    // forward the batch's fields.
    fails.keep_batch(kBasisMajorana, words, 2, weights, 4, mags, 5, 6, keep);
    EXPECT_EQ(keep, (std::vector<unsigned char>{1, 0, 1}));
    EXPECT_EQ(probe.get<long>("probe_batch_calls") - batches, 1);
    EXPECT_EQ(probe.get<long>("probe_keep_calls") - before, 3);
    // The last term's own key, weight and the batch's fields.
    EXPECT_EQ(probe.get<std::size_t>("probe_n_words"), 2u);
    // 6 is term 2's second word, from its slice [4, 6).
    EXPECT_EQ(probe.get<std::uint64_t>("probe_last_word"), 6u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_weight"), 3u);
    EXPECT_EQ(probe.get<double>("probe_magnitude"), 0.3);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_units"), 4u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_layer_index"), 5u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_layers"), 6u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_basis_kind"), 1u);
}

// The keep test hands a native truncator the term's key, unit count, weight,
// basis kind and the layer position.
TEST_F(NativePluginTest, KeepTestPassesTheTermView) {
    Probe probe("vt_trunc");
    ASSERT_TRUE(probe);
    ResolvedTruncation r;
    r.native = std::make_shared<const NativeTruncatorOps>(
        NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc"), std::string("threshold=0.3")));
    r.weight_cutoff = 1;
    const std::uint64_t key[2] = {5, 9};
    const auto verdict = [&](double magnitude) {
        // The lambda supplies the weight (11) lazily, and the probes below show it reaching the
        // plug-in along with the key and the layer position.
        return truncation_verdict(r, LayerContext{.index = 3, .n_layers = 4}, kBasisMajorana, key, (1ull << 32) + 7, magnitude, [] { return 11u; });
    };
    EXPECT_EQ(verdict(0.3), KeepVerdict::Keep);
    EXPECT_EQ(verdict(0.29), KeepVerdict::Refused);
    EXPECT_EQ(probe.get<std::size_t>("probe_n_words"), 2u);
    EXPECT_EQ(probe.get<std::uint64_t>("probe_last_word"), 9u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_units"), 7u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_weight"), 11u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_layer_index"), 3u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_layers"), 4u);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_basis_kind"), 1u);
}

TEST_F(NativePluginTest, NoiseBatchFallsBackPerTerm) {
    const std::vector<std::uint64_t> words = {0, 1, 0, 2, 0, 3};
    const std::vector<std::uint32_t> weights = {0, 1, 3};
    // Expected factor is 1/(1 + weight) + 2, plus 1000 times the term's second word when the
    // plug-in reads the key. For term 2: 1/4 + 2 + 3000 = 3002.25.
    auto expected = [&](std::size_t j, bool with_key) {
        return 1.0 / (1.0 + weights[j]) + 2 + (with_key ? 1000.0 * words[2 * j + 1] : 0.0);
    };
    // The four libraries must produce the same factors whichever path the handle takes: batch,
    // refused batch, or per term.
    for (const char* name : {"vt_noise", "vt_noise_batchfail", "vt_noise_plain", "vt_noise_d2"}) {
        NativeNoiseOps ops(NativePlugin::load(PluginKind::Noise, plugin_path(name), std::nullopt));
        std::vector<double> factors(3, -7.0);
        ops.factor_batch(0, words, 2, weights, 5, 2, 4, factors);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(factors[j], expected(j, ops.depends() & 1)) << name << j;
        EXPECT_THROW(ops.factor_batch(0, words, 2, weights, 5, 2, 4, std::span(factors).first(2)), FatalError);
    }
    Probe probe("vt_noise_batchfail");
    ASSERT_TRUE(probe);
    NativeNoiseOps fails(NativePlugin::load(PluginKind::Noise, plugin_path("vt_noise_batchfail"), std::nullopt));
    const long before = probe.get<long>("probe_factor_calls");
    std::vector<double> factors(3);
    // After the refusal, the per-term calls still carry the batch's basis kind 1.
    fails.factor_batch(1, words, 2, weights, 5, 0, 0, factors);
    EXPECT_EQ(probe.get<long>("probe_factor_calls") - before, 3);  // every term of the refused batch
    EXPECT_EQ(probe.get<std::uint32_t>("probe_basis_kind"), 1u);

    // A run's handle keeps the plug-in alive after the model's own reference is gone.
    const long destroys = probe.get<long>("probe_destroys");
    auto model = NativePlugin::load(PluginKind::Noise, plugin_path("vt_noise_batchfail"), std::string("scale=3"));
    auto handle = std::make_shared<const NativeNoiseOps>(model);
    // handle keeps its own reference, so dropping model's reference does not run destroy.
    model.reset();
    EXPECT_EQ(probe.get<long>("probe_destroys"), destroys);
    // A keyless term with null words and weight 1; the factor comes from the plug-in unchanged.
    EXPECT_DOUBLE_EQ(handle->factor(PluginTerm{nullptr, 0, 1, 0, 0, 1, 0}), 1.5);
    handle.reset();
    EXPECT_EQ(probe.get<long>("probe_destroys"), destroys + 1);
}

TEST_F(NativePluginTest, NoiseWeightTable) {
    Probe probe("vt_noise_d0");
    ASSERT_TRUE(probe);
    NativeNoiseOps ops(NativePlugin::load(PluginKind::Noise, plugin_path("vt_noise_d0"), std::string("scale=2")));
    const long before = probe.get<long>("probe_factor_calls");
    // With n_units 3, the table takes one factor call for each weight 0 to 3. The values are 2/(1
    // + w) under scale=2.
    WeightTable t = native_weight_table(ops, 1, 3, 0, 0);
    EXPECT_EQ(probe.get<long>("probe_factor_calls") - before, 4);
    EXPECT_EQ(t.factors, (std::vector<double>{2.0, 1.0, 2.0 / 3.0, 0.5}));
    EXPECT_EQ(t.factor(100), 0.5);  // beyond n_units: the last entry
    EXPECT_EQ(probe.get<int>("probe_words_null"), 1);
    EXPECT_EQ(probe.get<std::uint32_t>("probe_n_units"), 3u);

    // Each entry is exp(-0.5·w) for w = 0 to 2. A zero rate with zero units gives the single entry
    // 1.0.
    WeightTable u = uniform_weight_table(0.5, 2);
    EXPECT_EQ(u.factors, (std::vector<double>{1.0, std::exp(-0.5), std::exp(-1.0)}));
    EXPECT_EQ(uniform_weight_table(0.0, 0).factors, std::vector<double>{1.0});
}

// Wrapping a plug-in in the handle of the other kind throws FatalError at construction.
TEST_F(NativePluginTest, KindMismatchIsAnInvariant) {
    auto noise = NativePlugin::load(PluginKind::Noise, plugin_path("vt_noise"), std::nullopt);
    EXPECT_THROW(NativeTruncatorOps{noise}, FatalError);
    auto trunc = NativePlugin::load(PluginKind::Truncator, plugin_path("vt_trunc"), std::nullopt);
    EXPECT_THROW(NativeNoiseOps{trunc}, FatalError);
}

}  // namespace vantor
