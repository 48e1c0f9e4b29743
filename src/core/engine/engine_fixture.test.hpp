#pragma once
// Test support for the engine: a partitioned term sum with its grids, the
// test plug-ins, and an independent term-by-term oracle of one rotation built
// from each algebra's reference (AlgebraReference, given beside the algebra's
// own engine tests, never from the packed algebra the engine uses).
#include "core/engine/passes.hpp"
#include "core/engine/rotate.hpp"
#include "core/policy/native_plugin.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vantor::testing {

template <class A, class C, int Wv>
struct Config {
    using Algebra = A;
    using Coeff = C;
    static constexpr int W = Wv;
};

template <int W>
using KeyWords = std::array<std::uint64_t, W>;

/// Terms by key, coefficients widened to double.
template <int W>
using TermMap = std::map<KeyWords<W>, double>;

template <int W>
PackedString<W> key_of_bits(std::initializer_list<std::uint64_t> bits) {
    PackedString<W> k;
    for (std::uint64_t b : bits) k.set_bit(b);
    return k;
}

/// P partitions, both grids and the phase totals of one run.
template <class Cfg>
struct Harness {
    using A = typename Cfg::Algebra;
    using C = typename Cfg::Coeff;
    static constexpr int W = Cfg::W;
    using Step = RotationStep<A, C, W>;
    using Passes = LayerPasses<A, C, W>;
    using Part = Partition<C, W>;
    using Key = PackedString<W>;

    std::vector<Part> parts;
    ExchangeGrid<C, W> scan;
    ExchangeGrid<C, W> revival;
    PhaseTotals totals;

    Harness(std::size_t p, std::uint64_t n_units, std::uint64_t inline_positions = 24)
        : parts(make_partitions<C, W>(p, inline_positions, n_units)), scan(parts.size()), revival(parts.size()) {}

    /// Adds a term to its home partition (merging with an equal key).
    void add(const Key& key, C c) { ASSERT_TRUE((ingest_term<C, W>(parts, key, c))); }
    void add_all(const TermMap<W>& terms) {
        for (const auto& [k, c] : terms) add(Key{k}, static_cast<C>(c));
    }
    TermMap<W> terms() const {
        TermMap<W> out;
        for (const Part& p : parts)
            for (std::uint64_t r = 0; r < p.index.row_count(); ++r)
                out[p.index.row_string(static_cast<TermIndex>(r)).words] = static_cast<double>(p.coeffs[r]);
        return out;
    }
    std::uint64_t rows() const {
        std::uint64_t n = 0;
        for (const Part& p : parts) n += p.index.row_count();
        return n;
    }
    RowCount rotate(WorkerPool& pool, const Key& g, double theta, const ResolvedTruncation& t = {},
                    double sign = 1.0) {
        const auto gen = A::prepare(g, sign);
        return Step::rotate_gate(pool, parts, scan, revival, gen, theta, t, LayerContext{}, totals);
    }
    /// Sum of a partition counter over all partitions.
    template <class F>
    auto sum(F field) const {
        decltype(field(parts[0])) s{};
        for (const Part& p : parts) s += field(p);
        return s;
    }
};

/// Rows of one partition in row order.
template <class H>
std::vector<std::pair<KeyWords<H::W>, double>> rows_of(const H& h, std::size_t part = 0) {
    std::vector<std::pair<KeyWords<H::W>, double>> out;
    const auto& p = h.parts[part];
    for (std::uint64_t r = 0; r < p.index.row_count(); ++r)
        out.emplace_back(p.index.row_string(static_cast<TermIndex>(r)).words, static_cast<double>(p.coeffs[r]));
    return out;
}

/// A plug-in of the test set, with its probe exports.
struct TestPlugin {
    std::string path;
    void* probe = nullptr;
    explicit TestPlugin(const char* name) {
#ifdef VANTOR_TEST_PLUGIN_DIR
        path = std::string(VANTOR_TEST_PLUGIN_DIR) + "/" + name + ".so";
        if (std::filesystem::exists(path)) probe = dlopen(path.c_str(), RTLD_NOW);
#else
        (void)name;
#endif
    }
    ~TestPlugin() {
        if (probe) dlclose(probe);
    }
    long count(const char* fn) const { return reinterpret_cast<long (*)()>(dlsym(probe, fn))(); }
    std::uint32_t u32(const char* fn) const { return reinterpret_cast<std::uint32_t (*)()>(dlsym(probe, fn))(); }
    std::shared_ptr<const NativePlugin> load(PluginKind kind, const char* config) const {
        return NativePlugin::load(kind, path, std::string(config));
    }
};

// ---- independent oracle ----

template <int W>
int bit(const KeyWords<W>& k, std::uint64_t b) {
    return static_cast<int>((k[b / 64] >> (b % 64)) & 1U);
}

/// The term-by-term reference of an algebra A, computed without its packed
/// forms.  Each algebra's engine tests specialise it with
///   template <int W> static bool anticommute(const KeyWords<W>& g, const KeyWords<W>& r);
///   template <int W> static int phase(const KeyWords<W>& g, const KeyWords<W>& r);  // G R = i^k (G XOR R)
///   template <int W> static std::array<KeyWords<W>, 4> claim_keys();
/// claim_keys gives a generator G, keys R1 and R2 = G R1 that branch into
/// each other, and a key whose branch G R is absent from {R1, R2}.
template <class A>
struct AlgebraReference;

/// One rotation applied term by term: anticommuting R keeps c cos θ and adds
/// -Im(phase) sin θ c to G R; every other term is unchanged.
template <class A, int W>
TermMap<W> direct_rotation(const TermMap<W>& in, const KeyWords<W>& g, double theta, double sign = 1.0) {
    constexpr double kIm[4] = {0.0, 1.0, 0.0, -1.0};
    TermMap<W> out;
    for (const auto& [r, c] : in) {
        const bool anti = AlgebraReference<A>::template anticommute<W>(g, r);
        if (!anti || std::fabs(std::sin(theta)) < 1e-9) {
            out[r] += anti ? c * std::cos(theta) : c;
            continue;
        }
        out[r] += c * std::cos(theta);
        KeyWords<W> q{};
        for (int i = 0; i < W; ++i) q[i] = g[i] ^ r[i];
        const int k = AlgebraReference<A>::template phase<W>(g, r);
        out[q] += -(kIm[k] * sign) * std::sin(theta) * c;
    }
    return out;
}

/// Expects equal key sets and coefficients within tol.
template <int W>
void expect_terms_near(const TermMap<W>& got, const TermMap<W>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [k, c] : want) {
        auto it = got.find(k);
        ASSERT_NE(it, got.end()) << "missing key, word 0 = " << k[0];
        EXPECT_NEAR(it->second, c, tol) << "key word 0 = " << k[0];
    }
}

template <class C>
constexpr double tolerance() {
    return std::is_same_v<C, float> ? 2e-6 : 1e-12;
}

}  // namespace vantor::testing
