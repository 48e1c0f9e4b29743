#pragma once
// Complex phases of operator products.
//
// A phase is a plain {re, im} pair multiplied by the textbook rule
// (a + ib)(c + id) = (ac - bd) + i(ad + bc), so that results (signed zeros,
// infinities, NaN) follow the IEEE rules of each product and sum as written.
#include "core/algebra/packed_string.hpp"

namespace vantor {

/// A complex number as two float64 parts.
struct Complex {
    double re = 1.0;
    double im = 0.0;
};

/// Textbook complex product.
constexpr Complex operator*(const Complex& a, const Complex& b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/// Real parts of i^k for k = 0, 1, 2, 3.
inline constexpr double kIPowRe[4] = {1.0, 0.0, -1.0, 0.0};
/// Imaginary parts of i^k for k = 0, 1, 2, 3.
inline constexpr double kIPowIm[4] = {0.0, 1.0, 0.0, -1.0};

/// A product of two keys: the product key and its complex factor.
template <int W>
struct PhasedProduct {
    PackedString<W> string;
    double re;
    double im;
};

/// i^k times coefficient, each part multiplied as written (0.0 * -1.0 is -0.0).
template <int W>
constexpr PhasedProduct<W> phased(const PackedString<W>& key, std::uint32_t k, double coefficient) noexcept {
    return {key, kIPowRe[k & 3U] * coefficient, kIPowIm[k & 3U] * coefficient};
}

}  // namespace vantor
