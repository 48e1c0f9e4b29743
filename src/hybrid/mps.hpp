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

/// Entries of a buffer are kept within [2^-kScaleLimit, 2^kScaleLimit] of
/// magnitude (the largest component of the buffer): one transfer step of such
/// buffers neither overflows nor leaves the normal range, whatever the length
/// of the chain.  Buffers inside the range are left as they are.
inline constexpr int kScaleLimit = 128;

/// Brings the largest component magnitude of v into [0.5, 1) by a power of two
/// when it lies outside [2^-limit, 2^limit], and returns that power (v is then
/// the old v * 2^-power).  Zero, NaN and infinite buffers are left alone (0).
/// Scaling by a power of two is exact, so it adds no rounding of its own.
std::int64_t rescale(std::span<Complex> v, int limit = kScaleLimit);

/// One site tensor, row-major over (chi_l, phys, chi_r): A[a, s, b] sits at
/// (a * phys + s) * chi_r + b.  Physical index 0 is |0>, 1 is |1>.  The tensor
/// stands for data * 2^exp.
struct MpsTensor {
    std::vector<Complex> data;
    std::uint64_t chi_l = 0;
    std::uint64_t phys = 0;
    std::uint64_t chi_r = 0;
    std::int64_t exp = 0;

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
    /// the first check that fails; then rescales each tensor (rescale) into
    /// its exponent.
    static Mps validated(std::vector<MpsTensor> tensors);
};

/// A chi x chi environment, row-major: the row index is the bond on the ket
/// side, the column index the same bond on the bra side.
using Environment = std::vector<Complex>;

/// L[j]: sites 0..j-1 contracted, open at the bond left of site j (L[0] = [1]);
/// R[j]: sites j..n-1 contracted, open at the same bond (R[n] = [1]).
/// L[n] and R[0] hold <Psi|Psi>.  Each is stored rescaled: L[j] is
/// left[j] * 2^left_exp[j], R[j] is right[j] * 2^right_exp[j].
struct MpsEnvironments {
    std::vector<Environment> left;
    std::vector<Environment> right;
    std::vector<std::int64_t> left_exp;
    std::vector<std::int64_t> right_exp;
};

/// A single-qubit operator op[s'][s] as op00, op01, op10, op11; it acts on the
/// ket's physical index.
using SiteOperator = std::array<Complex, 4>;

/// Both environment lists of a validated state, each environment rescaled as
/// it is built.  Checks for pending signals once per site.
MpsEnvironments compute_environments(const Mps& mps);

/// The environment one site further right: E'[b, p] = sum over a, x, s', s of
/// E[a, x] op[s'][s] A[a, s, b] conj(A[x, s', p]), op the identity when null.
/// env is chi x chi with chi = site.chi_l; the result is chi_r x chi_r.  The
/// step reads site.data only: the caller adds 2 * site.exp to the exponent.
Environment transfer_step(std::span<const Complex> env, std::uint64_t chi, const MpsTensor& site,
                          const SiteOperator* op);

}  // namespace vantor
