#pragma once
// The Majorana reference of the engine tests: the monomial of modes
// a1 < ... < ak stands for the Hermitian i^(bit 1 of k) gamma_a1 ... gamma_ak;
// anticommutation from shared modes and degrees, the product phase from
// counting the swaps that sort the concatenated mode lists.
#include "core/engine/engine_fixture.test.hpp"
#include "majorana/engine.hpp"

namespace vantor::testing {

template <int W>
std::vector<std::uint64_t> modes_of(const KeyWords<W>& k) {
    std::vector<std::uint64_t> m;
    for (std::uint64_t b = 0; b < 64 * W; ++b)
        if (bit<W>(k, b)) m.push_back(b);
    return m;
}

template <>
struct AlgebraReference<MajoranaAlgebra> {
    template <int W>
    static bool anticommute(const KeyWords<W>& g, const KeyWords<W>& r) {
        const auto a = modes_of<W>(g), b = modes_of<W>(r);
        int common = 0;
        for (auto x : a)
            for (auto y : b) common += x == y;
        return ((a.size() % 2 == 1 && b.size() % 2 == 1) != (common % 2 == 1));
    }
    template <int W>
    static int phase(const KeyWords<W>& g, const KeyWords<W>& r) {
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
    /// Generator g0 g1; g1 g2 and g0 g2 branch into each other; g1 g4 g5 to the absent g0 g4 g5.
    template <int W>
    static std::array<KeyWords<W>, 4> claim_keys() {
        return {key_of_bits<W>({0, 1}).words, key_of_bits<W>({1, 2}).words, key_of_bits<W>({0, 2}).words,
                key_of_bits<W>({1, 4, 5}).words};
    }
};

}  // namespace vantor::testing
