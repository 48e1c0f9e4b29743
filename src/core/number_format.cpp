/*
 * Turns doubles and 128-bit counts into text: shortest_digits splits the shortest round-trip form
 * from std::to_chars into digits and exponent, which positional lays out without an exponent,
 * while format_exponent and format_fixed pass a precision to std::to_chars and
 * format_compact_count scales by powers of 1000 through format_fixed.
 */
#include "core/number_format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vantor {

ShortestDigits shortest_digits(double v) {
    ShortestDigits out;
    out.negative = std::signbit(v);
    // The sign is taken by signbit before fabs, so -0.0 comes out as negative with digits "0".
    double a = std::fabs(v);
    if (a == 0.0) {
        out.digits = "0";
        return out;
    }
    char buf[64];
    // Without a precision to_chars writes the shortest digits that read back as a; 123.456 gives
    // "1.23456e+02", so digits "123456" and exp10 2.
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Layout: d[.ddd]e[+-]XX
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    out.exp10 = std::stoi(s.substr(epos + 1));
    for (char c : mant)
        if (c != '.') out.digits.push_back(c);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

static std::string positional(double v, bool keep_point) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    ShortestDigits d = shortest_digits(v);
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    std::string intpart, frac;
    if (d.digits == "0") {
        intpart = "0";
    } else if (d.exp10 >= 0) {
        // All digits fall left of the point: 1e22 has digits "1" and exp10 22, so 22 zeros are
        // appended.
        if (d.exp10 + 1 >= n) {
            intpart = d.digits + std::string(d.exp10 + 1 - n, '0');
        } else {
            intpart = d.digits.substr(0, d.exp10 + 1);
            frac = d.digits.substr(d.exp10 + 1);
        }
    } else {
        intpart = "0";
        // Below 1 the point comes first, then -exp10-1 zeros: 1e-7 gives "0." then six zeros and
        // "1".
        frac = std::string(-d.exp10 - 1, '0') + d.digits;
    }
    out += intpart;
    if (!frac.empty())
        out += "." + frac;
    else if (keep_point)
        out += ".0";
    return out;
}

std::string format_positional(double v) { return positional(v, false); }

static const char* non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nullptr;
}

std::string format_exponent(double v, int precision) {
    if (const char* s = non_finite(v)) return s;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
    std::string s(buf, res.ptr);
    // to_chars writes d.ddde[+-]XX: drop the plus sign and the exponent's leading zeros.
    const auto epos = s.find('e');
    std::string out = s.substr(0, epos + 1);
    std::size_t i = epos + 1;
    if (s[i] == '-') out.push_back('-');
    if (s[i] == '-' || s[i] == '+') ++i;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out.append(s, i, std::string::npos);
    return out;
}

std::string format_fixed(double v, int decimals) {
    if (const char* s = non_finite(v)) return s;
    char buf[512];  // |v| < 2^1024 has at most 309 integer digits
    // The rounding follows the stored binary value, not its decimal spelling.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

std::string format_u128(unsigned __int128 v) {
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::string format_compact_count(unsigned __int128 m) {
    if (m < 1000) return std::to_string(static_cast<unsigned>(m));
    static const char* const suffixes[] = {"K", "M", "G", "T", "P", "E", "Z", "Y", "R", "Q", "Q+"};
    // m / 1000 rounded once from the exact quotient (converting m first would
    // round twice and put 10^33 just below 1000Q).
    double w = static_cast<double>(m / 1000) + static_cast<double>(m % 1000) / 1000.0;
    int k = 1;
    // k counts the divisions and stops at 11, so the largest counts stay above 1000 under "Q+";
    // 1234567 gives w 1234.567, then 1.234567 at k 2, printed "1.23M".
    while (w >= 1000.0 && k < 11) {
        w /= 1000.0;
        ++k;
    }
    // Decimals are chosen before rounding, so 999999 gives w 999.999 with no decimals, printed
    // "1000K".
    const int decimals = w < 10.0 ? 2 : (w < 100.0 ? 1 : 0);
    return format_fixed(w, decimals) + suffixes[k - 1];
}
std::string format_positional_point(double v) { return positional(v, true); }

}  // namespace vantor
