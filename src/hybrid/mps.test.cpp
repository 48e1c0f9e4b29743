/*
 * Tests of the matrix-product-state layer: shape and size mismatches throw FatalError, a zero bond
 * yields empty and zero environments, and identity and null operators give equal steps. They also
 * check that environments are Hermitian, that power-of-two rescaling is exact and keeps a long
 * chain finite, and that summing term expectations gives the same result for any pool size. The
 * helpers build states from a list of bonds with fixed seeds, so every run sees the same numbers.
 */
#include "hybrid/contract.hpp"
#include "hybrid/mps.hpp"

#include "core/errors.hpp"
#include "core/pool/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace vantor {
namespace {

// Real and imaginary parts are independent standard normals, and phys is fixed at 2 so the result
// can pass check_mps_shapes.
MpsTensor random_tensor(std::mt19937_64& rng, std::uint64_t chi_l, std::uint64_t chi_r) {
    std::normal_distribution<double> normal;
    std::vector<Complex> data(chi_l * 2 * chi_r);
    for (Complex& c : data) c = Complex(normal(rng), normal(rng));
    return MpsTensor::make(std::move(data), chi_l, 2, chi_r);
}

Mps random_mps(std::mt19937_64& rng, const std::vector<std::uint64_t>& bonds) {
    std::vector<MpsTensor> tensors;
    // A list of n + 1 bonds gives n sites, and site q joins bonds[q] to bonds[q + 1]. The first
    // and last bonds must be 1 for validated to accept the state.
    for (std::size_t q = 0; q + 1 < bonds.size(); ++q) tensors.push_back(random_tensor(rng, bonds[q], bonds[q + 1]));
    return Mps::validated(std::move(tensors));
}

}  // namespace

TEST(Mps, ShapesThatDoNotMatchAreInvariantFailuresNotAssertions) {
    std::mt19937_64 rng(1);
    // Three entries against chi_l * phys * chi_r = 1 * 2 * 1 = 2.
    EXPECT_THROW(MpsTensor::make(std::vector<Complex>(3), 1, 2, 1), FatalError);
    const MpsTensor t = random_tensor(rng, 2, 3);
    const SiteOperator z{Complex(1.0), Complex(0.0), Complex(0.0), Complex(-1.0)};
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 3, t, nullptr), FatalError);  // chi is not chi_l
    EXPECT_THROW(transfer_step(std::vector<Complex>(3), 2, t, nullptr), FatalError);  // env is not chi x chi
    MpsTensor broken = t;
    broken.data.pop_back();
    // One entry short of the 2 * 2 * 3 = 12 the shape demands.
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 2, broken, &z), FatalError);
    MpsTensor wide = MpsTensor::make(std::vector<Complex>(2 * 3 * 3), 2, 3, 3);
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 2, wide, &z), FatalError);  // an operator needs phys 2
    // With no operator, phys 3 is accepted, and the result is chi_r x chi_r = 3 x 3 = 9 entries.
    EXPECT_EQ(transfer_step(std::vector<Complex>(4), 2, wide, nullptr).size(), 9u);
}

TEST(Mps, EnvironmentsAcrossAnEmptyBondAreZero) {
    std::mt19937_64 rng(2);
    // Site 0 has chi_r 0, so its tensor holds no entries. L[1] is 0 x 0, L[2] is an empty sum and
    // so all zero, and the norm is 0 from both ends.
    const Mps mps = random_mps(rng, {1, 0, 3, 1});
    const MpsEnvironments envs = compute_environments(mps);
    EXPECT_EQ(envs.left[1].size(), 0u);
    ASSERT_EQ(envs.left[2].size(), 9u);
    for (const Complex& c : envs.left[2]) EXPECT_EQ(c, Complex(0.0, 0.0));
    EXPECT_EQ(envs.right[1].size(), 0u);
    EXPECT_EQ(envs.left[3][0], Complex(0.0, 0.0));
    EXPECT_EQ(envs.right[0][0], Complex(0.0, 0.0));
}

TEST(Mps, IdentityOperatorAndHermitianEnvironments) {
    std::mt19937_64 rng(3);
    const Mps mps = random_mps(rng, {1, 2, 4, 3, 1});
    const MpsEnvironments envs = compute_environments(mps);
    const SiteOperator identity{Complex(1.0), Complex(0.0), Complex(0.0), Complex(1.0)};
    for (std::size_t j = 0; j < mps.n_sites; ++j) {
        const MpsTensor& t = mps.tensors[j];
        // The comparison is exact, so an identity operator must give the same stored buffer as the
        // operator-free step that built left[j + 1].
        const Environment with = transfer_step(envs.left[j], t.chi_l, t, &identity);
        ASSERT_EQ(with.size(), envs.left[j + 1].size());
        for (std::size_t k = 0; k < with.size(); ++k) EXPECT_EQ(with[k], envs.left[j + 1][k]);
        for (const Environment* e : {&envs.left[j + 1], &envs.right[j]}) {
            // chi is read back from the size of the square buffer. Each environment must satisfy
            // E[a, b] = conj(E[b, a]) within a tolerance relative to its largest magnitude.
            const std::size_t chi = static_cast<std::size_t>(std::sqrt(double(e->size())));
            double scale = 0.0;
            for (const Complex& c : *e) scale = std::max(scale, std::abs(c));
            for (std::size_t a = 0; a < chi; ++a)
                for (std::size_t b = 0; b < chi; ++b) {
                    EXPECT_NEAR((*e)[a * chi + b].real(), (*e)[b * chi + a].real(), 1e-14 * scale);
                    EXPECT_NEAR((*e)[a * chi + b].imag(), -(*e)[b * chi + a].imag(), 1e-14 * scale);
                }
        }
    }
    // L[n] and R[0] both hold <Psi|Psi>, contracted from opposite ends.
    EXPECT_NEAR(envs.left.back()[0].real(), envs.right.front()[0].real(), 1e-12 * envs.left.back()[0].real());
}

TEST(Mps, RescalingIsExactAndKeepsLongChainsFinite) {
    // Each tensor scaled by 2^700, so L[j] by 2^(1400 j) and R[j] by
    // 2^(1400 (n - j)): the environments hold the unscaled ones' values
    // exactly, shifted by their exponents.
    std::mt19937_64 rng(5);
    const std::vector<std::uint64_t> bonds{1, 2, 4, 3, 4, 2, 1};
    const Mps plain = random_mps(rng, bonds);
    std::vector<MpsTensor> big = plain.tensors;
    for (MpsTensor& t : big)
        for (Complex& c : t.data) c = Complex(std::ldexp(c.real(), 700), std::ldexp(c.imag(), 700));
    // validated moves each 2^700 factor back out of the data and into exp, and power-of-two
    // scaling loses nothing.
    const Mps scaled = Mps::validated(std::move(big));
    const MpsEnvironments a = compute_environments(plain), b = compute_environments(scaled);
    const std::int64_t n_sites = static_cast<std::int64_t>(plain.n_sites);
    for (std::int64_t j = 0; j <= n_sites; ++j)
        for (const auto& [x, y, shift] :
             {std::tuple(&a.left[j], &b.left[j], b.left_exp[j] - a.left_exp[j] - 1400 * j),
              std::tuple(&a.right[j], &b.right[j], b.right_exp[j] - a.right_exp[j] - 1400 * (n_sites - j))}) {
            ASSERT_EQ(x->size(), y->size());
            for (std::size_t k = 0; k < x->size(); ++k) {
                const int s = static_cast<int>(shift);
                EXPECT_EQ(Complex(std::ldexp((*y)[k].real(), s), std::ldexp((*y)[k].imag(), s)), (*x)[k]);
            }
        }

    // 4000 sites of |0> + |1>: <Psi|Psi> = 2^4000, held as a mantissa and its exponent.
    std::vector<MpsTensor> plus(4000, MpsTensor::make({Complex(1.0), Complex(1.0)}, 1, 2, 1));
    // Each |0> + |1> site doubles the norm, so 4000 sites give 2^4000, far beyond double range
    // without the exponents.
    const MpsEnvironments long_chain = compute_environments(Mps::validated(std::move(plus)));
    const Complex n = long_chain.left.back()[0];
    // mantissa * 2^exp = 2^4000, so mantissa * 2^(exp - 4000) must be exactly 1.
    EXPECT_EQ(std::ldexp(n.real(), static_cast<int>(long_chain.left_exp.back() - 4000)), 1.0);
    EXPECT_EQ(long_chain.right.front()[0], n);
    EXPECT_EQ(long_chain.right_exp.front(), long_chain.left_exp.back());
}

TEST(Mps, ParallelSumDoesNotDependOnThePool) {
    std::mt19937_64 rng(4);
    const Mps mps = random_mps(rng, {1, 2, 4, 4, 2, 1});
    const MpsEnvironments envs = compute_environments(mps);
    TermStore<double> store = TermStore<double>::laid_out(5);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        // k % 32 and k / 32 give 5-bit x and z masks, and k < 1024 keeps all 1000 pairs distinct.
        const std::uint64_t x[] = {k % 32}, z[] = {k / 32};
        store.push_term(x, z, 1.0 + 0.001 * double(k));
    }
    WorkerPool one(1), three(3), eight(8);
    const Complex a = sum_term_expectations(mps, envs, store, one);
    const Complex b = sum_term_expectations(mps, envs, store, three);
    const Complex c = sum_term_expectations(mps, envs, store, eight);
    // Exact equality: the sum must not depend on how the terms are split across 1, 3 or 8 workers.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

}  // namespace vantor
