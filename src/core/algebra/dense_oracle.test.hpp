#pragma once
// Dense-matrix reference for the algebra tests: Pauli strings and Majorana
// monomials (Jordan-Wigner) on a few qubits as explicit 2^n x 2^n matrices,
// built from the single-qubit matrices alone.
#include "core/algebra/packed_string.hpp"

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vantor::oracle {

using C = std::complex<double>;

/// The key with the listed bits set.
template <int W>
PackedString<W> key_of(std::initializer_list<std::uint64_t> bits) {
    PackedString<W> k;
    for (auto b : bits) k.set_bit(b);
    return k;
}

struct Matrix {
    int dim = 1;
    std::vector<C> a{C{1.0}};
    C& at(int r, int c) { return a[static_cast<std::size_t>(r * dim + c)]; }
    C at(int r, int c) const { return a[static_cast<std::size_t>(r * dim + c)]; }
};

inline Matrix identity(int dim) {
    Matrix m;
    m.dim = dim;
    m.a.assign(static_cast<std::size_t>(dim * dim), C{});
    for (int i = 0; i < dim; ++i) m.at(i, i) = 1.0;
    return m;
}

inline Matrix operator*(const Matrix& x, const Matrix& y) {
    Matrix m = identity(x.dim);
    for (int r = 0; r < x.dim; ++r)
        for (int c = 0; c < x.dim; ++c) {
            C s{};
            for (int k = 0; k < x.dim; ++k) s += x.at(r, k) * y.at(k, c);
            m.at(r, c) = s;
        }
    return m;
}

inline Matrix operator*(C f, Matrix m) {
    for (C& v : m.a) v *= f;
    return m;
}

inline Matrix operator+(Matrix x, const Matrix& y) {
    for (std::size_t i = 0; i < x.a.size(); ++i) x.a[i] += y.a[i];
    return x;
}

inline Matrix dagger(const Matrix& x) {
    Matrix m = identity(x.dim);
    for (int r = 0; r < x.dim; ++r)
        for (int c = 0; c < x.dim; ++c) m.at(r, c) = std::conj(x.at(c, r));
    return m;
}

/// Kronecker product; qubit 0 is the least significant index bit.
inline Matrix kron_low(const Matrix& high, const Matrix& low) {
    Matrix m = identity(high.dim * low.dim);
    for (int r1 = 0; r1 < high.dim; ++r1)
        for (int c1 = 0; c1 < high.dim; ++c1)
            for (int r0 = 0; r0 < low.dim; ++r0)
                for (int c0 = 0; c0 < low.dim; ++c0)
                    m.at(r1 * low.dim + r0, c1 * low.dim + c0) = high.at(r1, c1) * low.at(r0, c0);
    return m;
}

inline Matrix single(char p) {
    Matrix m = identity(2);
    const C i{0.0, 1.0};
    switch (p) {
        case 'X': m.a = {0.0, 1.0, 1.0, 0.0}; break;
        case 'Y': m.a = {0.0, -i, i, 0.0}; break;
        case 'Z': m.a = {1.0, 0.0, 0.0, -1.0}; break;
        default: break;
    }
    return m;
}

/// Tensor product of per-qubit letters; letters[q] acts on qubit q.
inline Matrix pauli(const std::vector<char>& letters) {
    Matrix m;
    for (char p : letters) m = kron_low(single(p), m);
    return m;
}

/// The xz-encoded key (bit 2q = x, bit 2q+1 = z) on n qubits as a matrix.
inline Matrix pauli_key(std::uint64_t key, int n) {
    std::vector<char> letters;
    for (int q = 0; q < n; ++q) {
        const unsigned xz = static_cast<unsigned>((key >> (2 * q)) & 3U);
        letters.push_back(xz == 0 ? 'I' : xz == 1 ? 'X' : xz == 2 ? 'Z' : 'Y');
    }
    return pauli(letters);
}

/// Jordan-Wigner Majorana operator gamma_m on n sites.
inline Matrix gamma(int m, int n) {
    std::vector<char> letters(static_cast<std::size_t>(n), 'I');
    const int k = m / 2;
    for (int j = 0; j < k; ++j) letters[static_cast<std::size_t>(j)] = 'Z';
    letters[static_cast<std::size_t>(k)] = m % 2 == 0 ? 'X' : 'Y';
    return pauli(letters);
}

/// The Hermitian monomial of a mode mask: i^b1(|A|) gamma_a1 ... gamma_ak.
inline Matrix monomial(std::uint64_t modes, int n) {
    Matrix m = identity(1 << n);
    int k = 0;
    for (int a = 0; a < 2 * n; ++a)
        if ((modes >> a) & 1U) {
            m = m * gamma(a, n);
            ++k;
        }
    return ((k >> 1) & 1) != 0 ? C{0.0, 1.0} * m : m;
}

/// Whether x == f * y entrywise to rounding, for the complex factor f.
inline bool equals_times(const Matrix& x, C f, const Matrix& y) {
    for (std::size_t i = 0; i < x.a.size(); ++i)
        if (std::abs(x.a[i] - f * y.a[i]) > 1e-12) return false;
    return true;
}

}  // namespace vantor::oracle
