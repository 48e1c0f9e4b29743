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
#include <vector>

namespace vantor::oracle {

inline constexpr double kQuarter = std::numbers::pi / 2;

template <int W>
void expect_row(const TableauRow<W>& row, const PackedString<W>& image, double phase) {
    EXPECT_EQ(row.image, image);
    EXPECT_EQ(row.phase, phase);
}

template <int W>
void expect_same_rows(const std::vector<TableauRow<W>>& a, const std::vector<TableauRow<W>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].image, b[i].image) << "row " << i;
        EXPECT_EQ(std::signbit(a[i].phase), std::signbit(b[i].phase)) << "row " << i;
        EXPECT_EQ(a[i].phase, b[i].phase) << "row " << i;
    }
}

// The in-place fold against the composition of the layer, and the fast maps
// against apply, on the frame after every gate.
template <class Algebra, int W>
void check_fold(Tableau<W>& folded, const Tableau<W>& composed, std::uint64_t n_units, const PackedString<W>& g,
                double theta) {
    const auto layer = Tableau<W>::template rotation_layer<Algebra>(n_units, g, theta);
    EXPECT_EQ(folded.template fold_rotation<Algebra>(n_units, g, theta), layer.has_value());
    EXPECT_EQ(folded.is_identity, composed.is_identity);
    expect_same_rows(folded.template forward_rows<Algebra>(), composed.forward);
    folded.template sync_forward<Algebra>();
    expect_same_rows(folded.forward, composed.forward);
    expect_same_rows(folded.inverse, composed.inverse);
    EXPECT_EQ(folded.is_identity, composed.is_identity);
}

template <class Algebra, int W>
void check_maps(const Tableau<W>& frame, const PackedString<W>& s) {
    for (const auto* rows : {&frame.forward, &frame.inverse}) {
        const auto a = Tableau<W>::template apply<Algebra>(*rows, s);
        const auto m = Tableau<W>::template map<Algebra>(*rows, s);
        EXPECT_EQ(m.image, a.image);
        EXPECT_EQ(m.sign, a.sign);
        const auto prepared = frame_entries<Algebra, W>(*rows);
        ASSERT_TRUE(prepared);
        const std::span<const FrameEntry<W>> entries = *prepared;
        const auto bits = [&](auto&& f) { s.for_each_set_bit(f); };
        const auto e = map_through_entries<Algebra, W>(entries, bits);
        EXPECT_EQ(e.image, a.image);
        EXPECT_EQ(e.sign, a.sign);
        EXPECT_EQ(image_through_entries<W>(entries, bits), a.image);
    }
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
        auto folded = frame;
        Matrix v = identity(4);
        for (int gate = 0; gate < 1 + trial % 5; ++gate) {
            const std::uint64_t g = 1 + rng() % 15;
            const double theta = angles[rng() % 3];
            auto layer = Tableau<W>::template rotation_layer<Algebra>(n_units, placed(g), theta);
            ASSERT_TRUE(layer);
            frame.template compose<Algebra>(*layer);
            check_fold<Algebra, W>(folded, frame, n_units, placed(g), theta);
            const Matrix u = C{std::cos(theta / 2)} * identity(4) +
                                     C{0.0, -std::sin(theta / 2)} * matrix(g);
            v = v * u;
        }
        for (std::uint64_t s = 0; s < 16; ++s) {
            check_maps<Algebra, W>(frame, placed(s));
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

// Frames over many units from random generators of one to three units, a
// share of them beyond the frame's reach: the in-place fold against the
// composition, and the fast maps against apply, on random keys.
template <class Algebra, int W>
void check_wide_frames(std::uint64_t n_units, int gates, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const double angles[] = {kQuarter, -kQuarter, 3 * kQuarter};
    auto random_key = [&](int units) {
        PackedString<W> k;
        for (int u = 0; u < units; ++u) {
            const std::uint64_t q = rng() % n_units;
            const std::uint64_t bits = 1 + rng() % 3;
            if (bits & 1U) k.set_bit(2 * q);
            if (bits & 2U) k.set_bit(2 * q + 1);
        }
        return k;
    };
    auto frame = Tableau<W>::identity(n_units);
    auto folded = frame;
    for (int gate = 0; gate < gates; ++gate) {
        PackedString<W> g = random_key(1 + static_cast<int>(rng() % 3));
        // Now and then a bit past the frame's units, where the key has room for one.
        if (gate % 10 == 9 && 2 * n_units < PackedString<W>::kBits)
            g.set_bit(2 * n_units + rng() % (PackedString<W>::kBits - 2 * n_units));
        const double theta = angles[rng() % 3];
        frame.template compose<Algebra>(*Tableau<W>::template rotation_layer<Algebra>(n_units, g, theta));
        check_fold<Algebra, W>(folded, frame, n_units, g, theta);
        if (gate % 8 == 0)
            for (int k = 0; k < 8; ++k) check_maps<Algebra, W>(frame, random_key(1 + static_cast<int>(rng() % 20)));
    }
}

}  // namespace vantor::oracle
