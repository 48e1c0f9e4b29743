#pragma once
// Test support for the Clifford frame over any algebra policy: quarter-turn
// layers checked row by row, and random quarter-turn frames checked against
// conjugation by the dense matrices of the algebra's keys.
#include "core/algebra/dense_oracle.test.hpp"
#include "core/algebra/tableau.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace vantor::oracle {

inline constexpr double kQuarter = std::numbers::pi / 2;

template <int W>
void expect_row(const TableauRow<W>& row, const PackedString<W>& image, double phase) {
    EXPECT_EQ(row.image, image);
    EXPECT_EQ(row.phase, phase);
}

// Random quarter-turn frames agree with conjugation by the matrices
// V = U1 U2 ... (forward: V^dag P V; inverse: V P V^dag), on two qubits or
// two sites placed at a bit offset that may straddle a word boundary.
template <class Algebra, int W>
void check_frames(std::uint64_t offset, std::uint64_t n_units, Matrix (*matrix)(std::uint64_t),
                  int trials = 20) {
    auto placed = [&](std::uint64_t local) {
        PackedString<W> k;
        for (std::uint64_t b = 0; b < 4; ++b)
            if ((local >> b) & 1U) k.set_bit(offset + b);
        return k;
    };
    std::mt19937_64 rng(offset * 31 + W);
    const double angles[] = {kQuarter, -kQuarter, 3 * kQuarter};
    for (int trial = 0; trial < trials; ++trial) {
        auto frame = Tableau<W>::identity(n_units);
        Matrix v = identity(4);
        for (int gate = 0; gate < 1 + trial % 5; ++gate) {
            const std::uint64_t g = 1 + rng() % 15;
            const double theta = angles[rng() % 3];
            auto layer = Tableau<W>::template rotation_layer<Algebra>(n_units, placed(g), theta);
            ASSERT_TRUE(layer);
            frame.template compose<Algebra>(*layer);
            const Matrix u = C{std::cos(theta / 2)} * identity(4) +
                                     C{0.0, -std::sin(theta / 2)} * matrix(g);
            v = v * u;
        }
        for (std::uint64_t s = 0; s < 16; ++s) {
            const auto f = Tableau<W>::template apply<Algebra>(frame.forward, placed(s));
            const auto b = Tableau<W>::template apply<Algebra>(frame.inverse, placed(s));
            std::uint64_t fi = 0, bi = 0;
            for (std::uint64_t k = 0; k < 4; ++k) {
                fi |= std::uint64_t{f.image.get_bit(offset + k)} << k;
                bi |= std::uint64_t{b.image.get_bit(offset + k)} << k;
            }
            ASSERT_EQ(f.image, placed(fi));
            ASSERT_EQ(b.image, placed(bi));
            EXPECT_TRUE(equals_times(dagger(v) * matrix(s) * v, f.sign, matrix(fi)))
                << "trial " << trial << " key " << s;
            EXPECT_TRUE(equals_times(v * matrix(s) * dagger(v), b.sign, matrix(bi)))
                << "trial " << trial << " key " << s;
        }
    }
}

}  // namespace vantor::oracle
