#pragma once
// Text forms of numbers shared by reprs and the event log.
#include <string>

namespace vantor {

/// Shortest round-trip digits of a finite double: digits (no sign, no dot,
/// no leading or trailing zeros, "0" for zero) and the decimal exponent of the
/// first digit, so that |v| = 0.d1d2d3... * 10^(exp10 + 1).
struct ShortestDigits {
    std::string digits;
    int exp10 = 0;
    bool negative = false;
};
ShortestDigits shortest_digits(double v);

/// Shortest round-trip decimal without exponent; integral values have no
/// fractional part (1.0 -> "1", -0.0 -> "-0"); "NaN", "inf", "-inf".
std::string format_positional(double v);

/// The same digits as format_positional, but integral values keep ".0"
/// (1.0 -> "1.0"), like Python's float repr without its exponent form.
std::string format_positional_point(double v);

/// v rounded to precision + 1 significant digits, laid out as d.ddd then
/// "e" and the decimal exponent without plus sign or leading zeros
/// (0.1234, 3 -> "1.234e-1"; 0 -> "0.000e0"); "NaN", "inf", "-inf".
std::string format_exponent(double v, int precision);

/// v with exactly `decimals` digits after the point, no exponent
/// (0.5, 4 -> "0.5000"); "NaN", "inf", "-inf".
std::string format_fixed(double v, int decimals);

/// The decimal digits of an unsigned 128-bit value (up to 39).
std::string format_u128(unsigned __int128 v);

/// A count in compact form: below 1000 its digits; otherwise m/1000^k with a
/// suffix K, M, G, T, P, E, Z, Y, R, Q, Q+ (k = 1 ... 11) and 2, 1 or 0
/// decimals for values below 10, below 100, or above (1234567 -> "1.23M").
std::string format_compact_count(unsigned __int128 m);

}  // namespace vantor
