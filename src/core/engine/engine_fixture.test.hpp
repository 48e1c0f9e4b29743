#pragma once
// Test support for the engine: a partitioned term sum with its grids, and an
// independent term-by-term oracle of one rotation built from single-qubit
// Pauli products and brute-force Majorana reordering (not from the packed
// algebra the engine uses).
#include "core/engine/passes.hpp"
#include "core/engine/rotate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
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

// ---- independent oracle ----

/// i^k of the product of two single-qubit Paulis given as (x, z) bits.
inline int single_qubit_phase(int a, int b) {
    // Letters: 0 = I, 1 = X (x), 2 = Z (z), 3 = Y (x and z).
    if (a == 0 || b == 0 || a == b) return 0;
    const bool cyclic = (a == 1 && b == 3) || (a == 3 && b == 2) || (a == 2 && b == 1);  // XY, YZ, ZX
    return cyclic ? 1 : 3;
}

template <int W>
int bit(const KeyWords<W>& k, std::uint64_t b) {
    return static_cast<int>((k[b / 64] >> (b % 64)) & 1U);
}

/// Pauli: anticommutation by qubits, product phase exponent by qubits.
template <int W>
bool pauli_anticommute(const KeyWords<W>& g, const KeyWords<W>& r) {
    int n = 0;
    for (std::uint64_t q = 0; q < 32 * W; ++q) {
        const int a = bit<W>(g, 2 * q) | (bit<W>(g, 2 * q + 1) << 1);
        const int b = bit<W>(r, 2 * q) | (bit<W>(r, 2 * q + 1) << 1);
        if (a != 0 && b != 0 && a != b) ++n;
    }
    return n % 2 == 1;
}
template <int W>
int pauli_phase(const KeyWords<W>& g, const KeyWords<W>& r) {
    int k = 0;
    for (std::uint64_t q = 0; q < 32 * W; ++q)
        k += single_qubit_phase(bit<W>(g, 2 * q) | (bit<W>(g, 2 * q + 1) << 1),
                                bit<W>(r, 2 * q) | (bit<W>(r, 2 * q + 1) << 1));
    return k % 4;
}

/// Majorana: the monomial of modes a1 < ... < ak stands for the Hermitian
/// i^(bit 1 of k) gamma_a1 ... gamma_ak; the product phase comes from counting
/// the swaps that sort the concatenated mode lists.
template <int W>
std::vector<std::uint64_t> modes_of(const KeyWords<W>& k) {
    std::vector<std::uint64_t> m;
    for (std::uint64_t b = 0; b < 64 * W; ++b)
        if (bit<W>(k, b)) m.push_back(b);
    return m;
}
template <int W>
bool majorana_anticommute(const KeyWords<W>& g, const KeyWords<W>& r) {
    const auto a = modes_of<W>(g), b = modes_of<W>(r);
    int common = 0;
    for (auto x : a)
        for (auto y : b) common += x == y;
    return ((a.size() % 2 == 1 && b.size() % 2 == 1) != (common % 2 == 1));
}
template <int W>
int majorana_phase(const KeyWords<W>& g, const KeyWords<W>& r) {
    const auto a = modes_of<W>(g), b = modes_of<W>(r);
    int swaps = 0;
    for (auto x : a)
        for (auto y : b) swaps += x > y;
    KeyWords<W> q{};
    for (int i = 0; i < W; ++i) q[i] = g[i] ^ r[i];
    const auto hermitian = [](std::size_t k) { return static_cast<int>((k >> 1) & 1U); };
    // G R = i^(hg + hr) (-1)^swaps gamma_Q = i^(hg + hr + 2 swaps - hq) Q.
    const int k = hermitian(a.size()) + hermitian(b.size()) + 2 * swaps - hermitian(modes_of<W>(q).size());
    return ((k % 4) + 4) % 4;
}

/// One rotation applied term by term: anticommuting R keeps c cos θ and adds
/// -Im(phase) sin θ c to G R; every other term is unchanged.
template <class A, int W>
TermMap<W> direct_rotation(const TermMap<W>& in, const KeyWords<W>& g, double theta, double sign = 1.0) {
    constexpr double kIm[4] = {0.0, 1.0, 0.0, -1.0};
    TermMap<W> out;
    for (const auto& [r, c] : in) {
        const bool pauli = std::is_same_v<A, PauliAlgebra>;
        const bool anti = pauli ? pauli_anticommute<W>(g, r) : majorana_anticommute<W>(g, r);
        if (!anti || std::fabs(std::sin(theta)) < 1e-9) {
            out[r] += anti ? c * std::cos(theta) : c;
            continue;
        }
        out[r] += c * std::cos(theta);
        KeyWords<W> q{};
        for (int i = 0; i < W; ++i) q[i] = g[i] ^ r[i];
        const int k = pauli ? pauli_phase<W>(g, r) : majorana_phase<W>(g, r);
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
