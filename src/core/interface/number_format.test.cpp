/*
 * Checks format_positional against a table of signed, fractional, huge, tiny and non-finite
 * values, the smallest subnormal written out in full without an exponent, and that
 * format_positional_point keeps ".0" only where the value is integral.
 */
#include "core/interface/number_format.hpp"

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
    // 5e-324 is the smallest positive subnormal double; its shortest round-trip digit "5" lands
    // after 323 zeros.
    EXPECT_EQ(format_positional(5e-324), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(format_positional_point(1.0), "1.0");
    EXPECT_EQ(format_positional_point(2.5), "2.5");
}

}  // namespace vantor
