#pragma once
// Saturating arithmetic for monomial and factor counts: a count that would
// pass its type's maximum stays at the maximum instead of wrapping.
#include <cstdint>
#include <limits>

namespace vantor {

/// Unsigned 128-bit count (monomials of a multiplied-out coefficient).
using u128 = unsigned __int128;

/// 2^128 - 1, where a monomial count saturates.
inline constexpr u128 kU128Max = ~u128{0};

/// a + b, or 2^128 - 1 when the sum does not fit.
constexpr u128 sat_add_u128(u128 a, u128 b) {
    const u128 s = a + b;
    return s < a ? kU128Max : s;
}

/// a * b, or 2^128 - 1 when the product does not fit.
constexpr u128 sat_mul_u128(u128 a, u128 b) {
    u128 p = 0;
    return __builtin_mul_overflow(a, b, &p) ? kU128Max : p;
}

/// a + b, or 2^32 - 1 when the sum does not fit (trigonometric factor counts).
constexpr std::uint32_t sat_add_u32(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t s = a + b;
    return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

}  // namespace vantor
