#pragma once
// A matrix-product state: site tensors A[a, s, b] in qubit order, with the
// left and right environments of the state with itself and the transfer step
// that carries an environment one site to the right.  Eigen stays inside
// mps.cpp; this header only holds plain buffers.
#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

/// A complex amplitude.  Element-wise arithmetic is written out on (re, im)
/// (textbook_product), never through std::complex's operator*, whose C99
/// Annex G rules change inf/NaN results.
using Complex = std::complex<double>;

/// x * y as (x.re y.re - x.im y.im, x.re y.im + x.im y.re).
inline Complex textbook_product(Complex x, Complex y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

/// One site tensor, row-major over (chi_l, phys, chi_r): A[a, s, b] sits at
/// (a * phys + s) * chi_r + b.  Physical index 0 is |0>, 1 is |1>.
struct MpsTensor {
    std::vector<Complex> data;
    std::uint64_t chi_l = 0;
    std::uint64_t phys = 0;
    std::uint64_t chi_r = 0;

    /// The tensor over data; a length other than chi_l * phys * chi_r is an
    /// invariant failure.
    static MpsTensor make(std::vector<Complex> data, std::uint64_t chi_l, std::uint64_t phys,
                          std::uint64_t chi_r);
};

/// The dimensions of one site tensor.
struct MpsShape {
    std::uint64_t chi_l = 0;
    std::uint64_t phys = 0;
    std::uint64_t chi_r = 0;
};

/// The checks of a valid state on the sites' shapes alone: at least one site,
/// boundary bonds 1, phys 2 at every site, and matching bonds between
/// neighbours.  Throws ValueError with the message of the first that fails.
void check_mps_shapes(std::span<const MpsShape> shapes);

/// A validated state: its tensors pass check_mps_shapes.
struct Mps {
    std::vector<MpsTensor> tensors;
    std::uint64_t n_sites = 0;

    /// Checks the tensors in order and throws ValueError with the message of
    /// the first check that fails.
    static Mps validated(std::vector<MpsTensor> tensors);
};

/// A chi x chi environment, row-major: the row index is the bond on the ket
/// side, the column index the same bond on the bra side.
using Environment = std::vector<Complex>;

/// L[j]: sites 0..j-1 contracted, open at the bond left of site j (L[0] = [1]);
/// R[j]: sites j..n-1 contracted, open at the same bond (R[n] = [1]).
/// L[n] and R[0] hold <Psi|Psi>.
struct MpsEnvironments {
    std::vector<Environment> left;
    std::vector<Environment> right;
};

/// A single-qubit operator op[s'][s] as op00, op01, op10, op11; it acts on the
/// ket's physical index.
using SiteOperator = std::array<Complex, 4>;

/// Both environment lists of a validated state.
MpsEnvironments compute_environments(const Mps& mps);

/// The environment one site further right: E'[b, p] = sum over a, x, s', s of
/// E[a, x] op[s'][s] A[a, s, b] conj(A[x, s', p]), op the identity when null.
/// env is chi x chi with chi = site.chi_l; the result is chi_r x chi_r.
Environment transfer_step(std::span<const Complex> env, std::uint64_t chi, const MpsTensor& site,
                          const SiteOperator* op);

}  // namespace vantor
