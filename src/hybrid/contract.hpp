#pragma once
// The expectation of a Pauli term sum on a matrix-product state:
// S = sum_i c_i <Psi|P_i|Psi>, and its normalised value Re(S / <Psi|Psi>).
// Every value is carried as a mantissa and a power of two, so that long or
// badly scaled states neither overflow nor underflow.
#include "core/storage/store.hpp"
#include "hybrid/mps.hpp"

#include <cstddef>
#include <cstdint>

namespace vantor {

class WorkerPool;

/// Term counts from which the sum spreads over a worker pool.
inline constexpr std::size_t kParallelTermThreshold = 512;

/// Read-only inputs shared by every term evaluation.
struct TermContext {
    const TermStore<double>& store;
    const Mps& mps;
    const MpsEnvironments& envs;
};

/// Throws ValueError when a term of the store acts on a qubit at or beyond
/// n_sites (the first such term in row order, its lowest such qubit).
void check_term_sites(const TermStore<double>& store, std::uint64_t n_sites);

/// The complex number value * 2^exp.
struct ScaledComplex {
    Complex value;
    std::int64_t exp = 0;
};

/// c_i <Psi|P_i|Psi> of row i: the left environment at the term's first
/// non-identity site, carried through its last one with the Pauli matrices
/// (rescaled after each step), closed with the right environment there.
/// Every factor must lie on a site (check_term_sites); the identity term gives
/// c_i <Psi|Psi>.
ScaledComplex term_expectation(const TermContext& ctx, std::size_t i);

/// The sum over every row of the store, as S * 2^-exp: each term is brought
/// to that power of two before it is added.  Below kParallelTermThreshold rows
/// it is summed in row order on the calling thread; from there on the terms
/// are evaluated on pool, in chunks, and summed by a halving tree that depends
/// only on the row count, so the result does not depend on the pool or its
/// scheduling.  Checks for pending signals (on the calling thread) between
/// terms and between chunks.  Throws check_term_sites' ValueError before
/// evaluating anything.
Complex sum_term_expectations(const Mps& mps, const MpsEnvironments& envs, const TermStore<double>& store,
                              WorkerPool& pool, std::int64_t exp = 0);

/// Re(S / N), N = <Psi|Psi>, computed on mantissas brought to the power of two
/// of N: (S.re N.re + S.im N.im) / (N.re N.re + N.im N.im).  NaN when N = 0.
double normalised_expectation(const Mps& mps, const MpsEnvironments& envs, const TermStore<double>& store,
                              WorkerPool& pool);

}  // namespace vantor
