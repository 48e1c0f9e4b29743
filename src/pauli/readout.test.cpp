// The end-of-run passes over Pauli keys: the fixed halving tree of the sums,
// signed zeros, basis-state values, the frame's signs, the cutoff count and
// the export order.
#include "core/engine/readout.inl"

#include "core/engine/partition.hpp"
#include "core/engine/result_term_iter.test.hpp"
#include "pauli/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vantor {
namespace {

constexpr int W = 1;
using Part64 = Partition<double, W>;
using Part32 = Partition<float, W>;
using Results64 = ResultPasses<PauliAlgebra, double, W>;
using Results32 = ResultPasses<PauliAlgebra, float, W>;

/// Z on qubit q, x on qubit q.
PackedString<W> zq(std::uint64_t q) { return PackedString<W>::unit_or_zero(2 * q + 1); }
PackedString<W> xq(std::uint64_t q) { return PackedString<W>::unit_or_zero(2 * q); }

/// Appends a row to one chosen partition (not its home: the passes do not care).
template <class C>
void put(Partition<C, W>& p, const PackedString<W>& key, C c) {
    const auto r = p.index.push_row(key);
    ASSERT_TRUE(r.has_value());
    p.index.insert_slot(*r, packed_hash(key));
    p.coeffs.push_back(c);
}

/// P partitions on 4 qubits, partition i holding the identity with coefficient sums[i].
std::vector<Part64> with_sums(std::initializer_list<double> sums) {
    std::vector<Part64> parts = make_partitions<double, W>(sums.size(), 8, 4);
    std::size_t i = 0;
    for (double s : sums) put(parts[i++], PackedString<W>{}, s);
    return parts;
}

TEST(ResultPasses, PartitionSumsCombineByHalving) {
    WorkerPool pool(3);
    const std::vector<std::uint64_t> state;
    // Three partitions: s0 + (s1 + s2) keeps the 1; (s0 + s1) + s2 would lose it.
    auto three = with_sums({1.0, 1e16, -1e16});
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, three, state), 1.0);
    // Four: (s0 + s1) + (s2 + s3) is 0 here, a left-to-right sum would give 1.
    auto four = with_sums({1e16, 1.0, -1e16, 1.0});
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, four, state), 0.0);
    // Five: (s0 + s1) + (s2 + (s3 + s4)).
    auto five = with_sums({1.0, 1.0, 1.0, 1e16, -1e16});
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, five, state), 3.0);
    // The same bits on every repetition.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(Results64::expectation_with_diag_state(pool, three, state), 1.0);
}

TEST(ResultPasses, EmptySumsAreNegativeZeroAndOffDiagonalTermsSignedZeros) {
    WorkerPool pool(2);
    const std::vector<std::uint64_t> state;
    auto empty = make_partitions<double, W>(2, 8, 4);
    const double e = Results64::expectation_with_diag_state(pool, empty, state);
    EXPECT_EQ(e, 0.0);
    EXPECT_TRUE(std::signbit(e));
    auto parts = make_partitions<double, W>(2, 8, 4);
    put(parts[0], xq(1), -0.5);
    put(parts[1], xq(2) | zq(2), -2.0);
    EXPECT_TRUE(std::signbit(Results64::expectation_with_diag_state(pool, parts, state)));
    put(parts[1], xq(0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(Results64::expectation_with_diag_state(pool, parts, state)));
}

TEST(ResultPasses, BasisStateValues) {
    WorkerPool pool(1);
    auto parts = make_partitions<double, W>(1, 8, 4);
    put(parts[0], zq(0), 0.25);
    put(parts[0], zq(1) | zq(3), 0.5);
    put(parts[0], PackedString<W>{}, 2.0);
    const std::vector<std::uint64_t> none, q0{0b0001}, q1q3{0b1010}, q3{0b1000};
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, parts, none), 2.75);
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, parts, q0), 2.25);
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, parts, q1q3), 2.75);
    EXPECT_EQ(Results64::expectation_with_diag_state(pool, parts, q3), 1.75);
}

TEST(ResultPasses, FramedPassUsesTheImageAndItsSign) {
    WorkerPool pool(2);
    auto parts = make_partitions<double, W>(2, 8, 2);
    put(parts[0], zq(0), 0.5);
    put(parts[1], zq(1), 0.25);
    const std::vector<std::uint64_t> state;
    Tableau<W> frame = Tableau<W>::identity(2);
    // On the identity frame the framed pass gives the plain pass's bits.
    EXPECT_EQ(Results64::framed_expectation_with_diag_state(pool, parts, frame, 2, state),
              Results64::expectation_with_diag_state(pool, parts, state));
    frame.forward[1] = {zq(0), -0.9999999999999999};  // Z0 -> -Z0, phase not exactly 1
    frame.forward[3] = {xq(1), 1.0};                  // Z1 -> X1: off-diagonal
    frame.refresh_identity();
    ASSERT_FALSE(frame.is_identity);
    EXPECT_EQ(Results64::framed_expectation_with_diag_state(pool, parts, frame, 2, state), -0.5);
    frame.forward[1].phase = std::nan("");
    EXPECT_EQ(Results64::framed_expectation_with_diag_state(pool, parts, frame, 2, state), -0.5);
}

// Off-diagonal images contribute signed zeros: the framed pass passes over
// them only where the zero cannot show, so every sum keeps the bits of the
// term-by-term reference (sign from apply, value on the image).
TEST(ResultPasses, FramedPassKeepsSignedZerosAndNaN) {
    WorkerPool pool(1);
    Tableau<W> frame = Tableau<W>::identity(3);
    frame.forward[1] = {xq(0), -1.0};         // Z0 -> -X0
    frame.forward[3] = {zq(1) | xq(2), 1.0};  // Z1 -> Z1 X2
    frame.refresh_identity();
    const std::vector<std::uint64_t> state{0b010};
    struct Case {
        std::vector<std::pair<PackedString<W>, double>> terms;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{{{zq(0), 0.5}}},                       // -0.0 + (-0.5 * 0)
                          {{{zq(0), -0.5}}},                      // -0.0 + (+0.5 * 0) = +0.0
                          {{{zq(0), 0.5}, {zq(1), -0.25}}},       // the second zero's sign shows too
                          {{{zq(2), 0.25}, {zq(0), 0.5}}},        // a diagonal term first: the zero cannot show
                          {{{zq(0), inf}, {zq(2), 1.0}}},         // inf * 0 is NaN
                          {{{zq(1), std::nan("")}, {zq(2), 1.0}}}};
    for (const Case& c : cases) {
        auto parts = make_partitions<double, W>(1, 8, 3);
        double reference = -0.0;
        for (const auto& [key, coeff] : c.terms) {
            put(parts[0], key, coeff);
            const auto m = Tableau<W>::apply<PauliAlgebra>(frame.forward, key);
            reference = reference + (m.sign * coeff) * basis_state_value(m.image, state);
        }
        const double got = Results64::framed_expectation_with_diag_state(pool, parts, frame, 3, state);
        if (std::isnan(reference)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, reference);
            EXPECT_EQ(std::signbit(got), std::signbit(reference)) << c.terms.size();
        }
    }
}

TEST(ResultPasses, CountBelowCutoff) {
    WorkerPool pool(2);
    auto parts = make_partitions<double, W>(2, 8, 4);
    for (double c : {0.1, 0.0999, -0.05, 0.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity()})
        put(parts[0], zq(0), c);  // rows need not be distinct keys here
    put(parts[1], zq(1), 1e-300);
    EXPECT_EQ(Results64::count_terms_below_cutoff(pool, parts, 0.1), 5u);
    EXPECT_EQ(Results64::count_terms_below_cutoff(pool, parts, 0.0), 0u);
    EXPECT_EQ(Results64::count_terms_below_cutoff(pool, parts, std::nan("")), 0u);
    EXPECT_EQ(Results64::count_terms_below_cutoff(pool, parts, std::numeric_limits<double>::infinity()), 6u);
    // float32: the float nearest 0.1 is above 0.1, the next float below is under it.
    auto p32 = make_partitions<float, W>(1, 8, 4);
    put(p32[0], zq(0), 0.1f);
    put(p32[0], zq(1), std::nextafter(0.1f, 0.0f));
    EXPECT_EQ(Results32::count_terms_below_cutoff(pool, p32, 0.1), 1u);
    EXPECT_EQ(Results32::expectation_with_diag_state(pool, p32, {}),
              static_cast<double>(0.1f) + static_cast<double>(std::nextafter(0.1f, 0.0f)));
}

TEST(ResultPasses, ExportWalksPartitionsInOrderThroughTheFrame) {
    auto parts = make_partitions<double, W>(4, 8, 2);
    put(parts[1], zq(0), 0.0);
    put(parts[1], zq(1), 0.5);
    put(parts[3], xq(0), -1.0);
    Tableau<W> frame = Tableau<W>::identity(2);
    std::vector<std::pair<PackedString<W>, double>> seen;
    ResultTermIter<PauliAlgebra, double, W> plain(parts, frame);
    while (auto row = plain.next()) seen.emplace_back(row->key, row->coefficient);
    EXPECT_FALSE(plain.next().has_value());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, zq(0));
    EXPECT_EQ(seen[2].first, xq(0));
    EXPECT_FALSE(std::signbit(seen[0].second));

    frame.forward[1] = {zq(0), -1.0};
    frame.refresh_identity();
    ResultTermIter<PauliAlgebra, double, W> framed(parts, frame);
    const auto first = framed.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->coefficient, 0.0);
    EXPECT_TRUE(std::signbit(first->coefficient));  // 0.0 under sign -1

    auto empty = make_partitions<double, W>(3, 8, 2);
    ResultTermIter<PauliAlgebra, double, W> none(empty, frame);
    EXPECT_FALSE(none.next().has_value());
    EXPECT_EQ(Results64::sparse_key_bytes(empty), 3u * 128u);
}

}  // namespace
}  // namespace vantor
