#include "hybrid/contract.hpp"
#include "hybrid/mps.hpp"

#include "core/errors.hpp"
#include "core/run/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vantor {
namespace {

MpsTensor random_tensor(std::mt19937_64& rng, std::uint64_t chi_l, std::uint64_t chi_r) {
    std::normal_distribution<double> normal;
    std::vector<Complex> data(chi_l * 2 * chi_r);
    for (Complex& c : data) c = Complex(normal(rng), normal(rng));
    return MpsTensor::make(std::move(data), chi_l, 2, chi_r);
}

Mps random_mps(std::mt19937_64& rng, const std::vector<std::uint64_t>& bonds) {
    std::vector<MpsTensor> tensors;
    for (std::size_t q = 0; q + 1 < bonds.size(); ++q) tensors.push_back(random_tensor(rng, bonds[q], bonds[q + 1]));
    return Mps::validated(std::move(tensors));
}

}  // namespace

TEST(Mps, ShapesThatDoNotMatchAreInvariantFailuresNotAssertions) {
    std::mt19937_64 rng(1);
    EXPECT_THROW(MpsTensor::make(std::vector<Complex>(3), 1, 2, 1), FatalError);
    const MpsTensor t = random_tensor(rng, 2, 3);
    const SiteOperator z{Complex(1.0), Complex(0.0), Complex(0.0), Complex(-1.0)};
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 3, t, nullptr), FatalError);  // chi is not chi_l
    EXPECT_THROW(transfer_step(std::vector<Complex>(3), 2, t, nullptr), FatalError);  // env is not chi x chi
    MpsTensor broken = t;
    broken.data.pop_back();
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 2, broken, &z), FatalError);
    MpsTensor wide = MpsTensor::make(std::vector<Complex>(2 * 3 * 3), 2, 3, 3);
    EXPECT_THROW(transfer_step(std::vector<Complex>(4), 2, wide, &z), FatalError);  // an operator needs phys 2
    EXPECT_EQ(transfer_step(std::vector<Complex>(4), 2, wide, nullptr).size(), 9u);
}

TEST(Mps, EnvironmentsAcrossAnEmptyBondAreZero) {
    std::mt19937_64 rng(2);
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
        const Environment with = transfer_step(envs.left[j], t.chi_l, t, &identity);
        ASSERT_EQ(with.size(), envs.left[j + 1].size());
        for (std::size_t k = 0; k < with.size(); ++k) EXPECT_EQ(with[k], envs.left[j + 1][k]);
        for (const Environment* e : {&envs.left[j + 1], &envs.right[j]}) {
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
    EXPECT_NEAR(envs.left.back()[0].real(), envs.right.front()[0].real(), 1e-12 * envs.left.back()[0].real());
}

TEST(Mps, ParallelSumDoesNotDependOnThePool) {
    std::mt19937_64 rng(4);
    const Mps mps = random_mps(rng, {1, 2, 4, 4, 2, 1});
    const MpsEnvironments envs = compute_environments(mps);
    TermStore<double> store = TermStore<double>::laid_out(5);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        const std::uint64_t x[] = {k % 32}, z[] = {k / 32};
        store.push_term(x, z, 1.0 + 0.001 * double(k));
    }
    WorkerPool one(1), three(3), eight(8);
    const Complex a = sum_term_expectations(mps, envs, store, one);
    const Complex b = sum_term_expectations(mps, envs, store, three);
    const Complex c = sum_term_expectations(mps, envs, store, eight);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

}  // namespace vantor
