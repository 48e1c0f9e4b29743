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

}  // namespace vantor
