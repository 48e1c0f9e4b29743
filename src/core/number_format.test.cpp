/*
 * Checks each formatter of core/number_format against fixed expected strings, including zero,
 * signed zero, non-finite values, the smallest subnormal and the 128-bit extremes.
 */
#include "core/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor {

TEST(NumberFormat, Positional) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1.0, "1"}, {-1.0, "-1"}, {0.0, "0"}, {-0.0, "-0"}, {0.5, "0.5"},
        {1e5, "100000"}, {1e22, "10000000000000000000000"}, {1e-7, "0.0000001"},
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {123.456, "123.456"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        if (!c.text) continue;
        EXPECT_EQ(format_positional(c.v), c.text) << c.v;
    }
    // The smallest subnormal has digits "5" and exp10 -324, so 323 zeros follow the point.
    EXPECT_EQ(format_positional(5e-324), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(format_positional_point(1.0), "1.0");
    EXPECT_EQ(format_positional_point(2.5), "2.5");
}

TEST(NumberFormat, ExponentFixedAndCompact) {
    struct Exp { double v; int p; const char* text; };
    // 1234.5 is exact in binary, so rounding it to four digits is a tie and keeps the even
    // 1.234e3.
    const Exp exps[] = {{0.0, 3, "0.000e0"}, {0.0, 6, "0.000000e0"}, {0.1234, 3, "1.234e-1"},
                        {1234.56, 3, "1.235e3"}, {2.5, 6, "2.500000e0"}, {0.25, 3, "2.500e-1"},
                        {12.5, 3, "1.250e1"}, {1234.5, 3, "1.234e3"}, {-3e-300, 3, "-3.000e-300"},
                        {1e300, 3, "1.000e300"}, {NAN, 3, "NaN"}, {INFINITY, 6, "inf"}, {-INFINITY, 3, "-inf"}};
    for (const Exp& c : exps) EXPECT_EQ(format_exponent(c.v, c.p), c.text) << c.v;
    struct Fix { double v; const char* text; };
    // 0.00015 and 0.00005 round by their stored binary values, the first just below a half in the
    // last place and the second just above.
    const Fix fixes[] = {{0.5, "0.5000"}, {1.0, "1.0000"}, {0.00004, "0.0000"}, {0.00015, "0.0001"},
                         {0.12345, "0.1235"}, {0.00005, "0.0001"}, {NAN, "NaN"}, {-INFINITY, "-inf"}};
    for (const Fix& c : fixes) EXPECT_EQ(format_fixed(c.v, 4), c.text) << c.v;
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // an exact tie goes to even

    // 10^33 is built by multiplication, as there is no 128-bit literal.
    unsigned __int128 pow33 = 1;
    for (int i = 0; i < 33; ++i) pow33 *= 10;
    struct Count { unsigned __int128 m; const char* text; };
    // 9999 gives w 9.999 with two decimals, which rounds to "10.00K"; the largest value divides
    // down to about 340282.37 at the last suffix and prints with no decimals.
    const Count counts[] = {{0, "0"}, {999, "999"}, {1000, "1.00K"}, {9999, "10.00K"}, {12345, "12.3K"},
                            {999999, "1000K"}, {1234567, "1.23M"}, {pow33, "1.00Q+"}, {~static_cast<unsigned __int128>(0), "340282Q+"}};
    for (const Count& c : counts) EXPECT_EQ(format_compact_count(c.m), c.text);
}

}  // namespace vantor
