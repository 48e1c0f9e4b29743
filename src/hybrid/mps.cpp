// Validation of the site tensors, the environments and the transfer step.
// Every buffer is checked against the shape it is viewed as before Eigen sees
// it, so no Eigen assertion can fire on any input.
#include "hybrid/mps.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace vantor {
namespace {

using RowMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstView = Eigen::Map<const RowMatrix>;
using View = Eigen::Map<RowMatrix>;

/// Elements of an a x b buffer.  A count no buffer can hold is memory
/// exhaustion, reported before anything is sized from it.
std::size_t elements(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(Complex);
    if (a != 0 && b > kMax / a) throw std::bad_alloc();
    return static_cast<std::size_t>(a * b);
}

/// A dimension as Eigen's index type; the element checks above bound every
/// product, this bounds a single dimension.
Eigen::Index dim(std::uint64_t v) {
    check_invariant(v <= static_cast<std::uint64_t>(PTRDIFF_MAX), "MPS dimension exceeds the index range");
    return static_cast<Eigen::Index>(v);
}

void check_length(const MpsTensor& t) {
    check_invariant(t.data.size() == elements(elements(t.chi_l, t.phys), t.chi_r), "MpsTensor data length mismatch");
}

}  // namespace

std::int64_t rescale(std::span<Complex> v, int limit) {
    double top = 0.0;
    for (const Complex& c : v) top = std::fmax(top, std::fmax(std::fabs(c.real()), std::fabs(c.imag())));
    if (!(top > 0.0) || !std::isfinite(top)) return 0;
    if (top >= std::ldexp(1.0, -limit) && top <= std::ldexp(1.0, limit)) return 0;
    int power = 0;
    std::frexp(top, &power);
    for (Complex& c : v) c = Complex(std::ldexp(c.real(), -power), std::ldexp(c.imag(), -power));
    return power;
}

MpsTensor MpsTensor::make(std::vector<Complex> data, std::uint64_t chi_l, std::uint64_t phys, std::uint64_t chi_r) {
    MpsTensor t{.data = std::move(data), .chi_l = chi_l, .phys = phys, .chi_r = chi_r};
    check_length(t);
    return t;
}

void check_mps_shapes(std::span<const MpsShape> shapes) {
    if (shapes.empty()) throw ValueError("Mps must have at least one site");
    if (shapes.front().chi_l != 1)
        throw ValueError("left boundary bond must be 1, got " + std::to_string(shapes.front().chi_l));
    if (shapes.back().chi_r != 1)
        throw ValueError("right boundary bond must be 1, got " + std::to_string(shapes.back().chi_r));
    // Site i's physical dimension, then its bond with site i + 1.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const MpsShape& t = shapes[i];
        if (t.phys != 2)
            throw ValueError("site " + std::to_string(i) + " has physical dimension " + std::to_string(t.phys) +
                             ", expected 2");
        if (i + 1 < shapes.size() && t.chi_r != shapes[i + 1].chi_l)
            throw ValueError("bond mismatch between site " + std::to_string(i) + " (chi_r=" + std::to_string(t.chi_r) +
                             ") and site " + std::to_string(i + 1) + " (chi_l=" + std::to_string(shapes[i + 1].chi_l) +
                             ")");
    }
}

Mps Mps::validated(std::vector<MpsTensor> tensors) {
    std::vector<MpsShape> shapes;
    shapes.reserve(tensors.size());
    for (const MpsTensor& t : tensors) {
        check_length(t);
        shapes.push_back({.chi_l = t.chi_l, .phys = t.phys, .chi_r = t.chi_r});
    }
    check_mps_shapes(shapes);
    for (MpsTensor& t : tensors) t.exp += rescale(t.data);
    const std::uint64_t n = tensors.size();
    return Mps{.tensors = std::move(tensors), .n_sites = n};
}

Environment transfer_step(std::span<const Complex> env, std::uint64_t chi, const MpsTensor& site,
                          const SiteOperator* op) {
    check_length(site);
    check_invariant(chi == site.chi_l, "transfer step: environment dimension differs from the site's left bond");
    check_invariant(env.size() == elements(chi, chi), "transfer step: environment length differs from chi * chi");
    check_invariant(!op || site.phys == 2, "transfer step: an operator needs a physical dimension of 2");
    const Eigen::Index rows = dim(chi), phys = dim(site.phys), chi_r = dim(site.chi_r);

    // The ket tensor: the site itself, or op applied to its physical index.
    const Complex* ket = site.data.data();
    std::vector<Complex> applied;
    if (op) {
        const SiteOperator& o = *op;
        applied.resize(site.data.size());
        const std::size_t r = static_cast<std::size_t>(chi_r);
        for (std::size_t a = 0; a < static_cast<std::size_t>(rows); ++a)
            for (std::size_t b = 0; b < r; ++b) {
                const Complex a0 = site.data[(2 * a) * r + b], a1 = site.data[(2 * a + 1) * r + b];
                Complex k0 = 0.0, k1 = 0.0;
                k0 += textbook_product(o[0], a0);
                k0 += textbook_product(o[1], a1);
                k1 += textbook_product(o[2], a0);
                k1 += textbook_product(o[3], a1);
                applied[(2 * a) * r + b] = k0;
                applied[(2 * a + 1) * r + b] = k1;
            }
        ket = applied.data();
    }

    // M[x, (s, b)] = sum_a E[a, x] K[a, s, b]: the ket side of E meets the ket's left bond.
    const ConstView e(env.data(), rows, rows);
    const ConstView k(ket, rows, phys * chi_r);
    const RowMatrix m = e.transpose() * k;
    // E'[b, p] = sum over (x, s) of M[x, s, b] conj(A[x, s, p]).
    const ConstView m_rows(m.data(), rows * phys, chi_r);
    const ConstView bra(site.data.data(), rows * phys, chi_r);
    Environment out(elements(site.chi_r, site.chi_r));
    View(out.data(), chi_r, chi_r).noalias() = m_rows.transpose() * bra.conjugate();
    return out;
}

MpsEnvironments compute_environments(const Mps& mps) {
    const std::size_t n = mps.tensors.size();
    check_invariant(mps.n_sites == n, "Mps site count differs from its tensor list");
    MpsEnvironments envs;
    envs.left.reserve(n + 1);
    envs.left_exp.reserve(n + 1);
    envs.left.push_back(Environment{Complex(1.0, 0.0)});
    envs.left_exp.push_back(0);
    for (std::size_t j = 0; j < n; ++j) {
        check_interrupt();
        const MpsTensor& t = mps.tensors[j];
        Environment next = transfer_step(envs.left[j], t.chi_l, t, nullptr);
        const std::int64_t power = rescale(next);
        envs.left.push_back(std::move(next));
        envs.left_exp.push_back(envs.left_exp[j] + 2 * t.exp + power);
    }

    // The mirrored contraction, ket tensor on the left:
    // R[j][a, x] = sum over s, b, p of A[a, s, b] R[j + 1][b, p] conj(A[x, s, p]).
    envs.right.resize(n + 1);
    envs.right_exp.assign(n + 1, 0);
    envs.right[n] = Environment{Complex(1.0, 0.0)};
    for (std::size_t j = n; j-- > 0;) {
        check_interrupt();
        const MpsTensor& t = mps.tensors[j];
        check_length(t);
        check_invariant(envs.right[j + 1].size() == elements(t.chi_r, t.chi_r),
                        "right environment differs from the site's right bond");
        const Eigen::Index chi_l = dim(t.chi_l), phys = dim(t.phys), chi_r = dim(t.chi_r);
        const ConstView a(t.data.data(), chi_l * phys, chi_r);
        const ConstView next(envs.right[j + 1].data(), chi_r, chi_r);
        const RowMatrix c = a * next;
        const ConstView c_rows(c.data(), chi_l, phys * chi_r);
        const ConstView bra(t.data.data(), chi_l, phys * chi_r);
        Environment out(elements(t.chi_l, t.chi_l));
        View(out.data(), chi_l, chi_l).noalias() = c_rows * bra.adjoint();
        envs.right_exp[j] = envs.right_exp[j + 1] + 2 * t.exp + rescale(out);
        envs.right[j] = std::move(out);
    }
    return envs;
}

}  // namespace vantor
