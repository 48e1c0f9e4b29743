// The Clifford frame over Majorana keys.
#include "core/algebra/frame_check.test.hpp"
#include "majorana/algebra.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor {
namespace {

using oracle::expect_row;
using oracle::key_of;
using oracle::kQuarter;

// A quarter turn about gamma0 gamma1 sends gamma0 to gamma1 and gamma1 to minus gamma0, the
// inverse rows undo this, and the pair itself is left unchanged.
TEST(Tableau, MajoranaQuarterTurnAboutPair) {
    const auto g0 = key_of<1>({0}), g1 = key_of<1>({1}), pair = key_of<1>({0, 1});
    auto layer = Tableau<1>::rotation_layer<MajoranaAlgebra>(1, pair, kQuarter);
    ASSERT_TRUE(layer);
    expect_row(layer->forward[0], g1, 1.0);
    expect_row(layer->forward[1], g0, -1.0);
    expect_row(layer->inverse[0], g1, -1.0);
    expect_row(layer->inverse[1], g0, 1.0);
    auto frame = Tableau<1>::identity(1);
    frame.compose<MajoranaAlgebra>(*layer);
    struct Case { PackedString<1> in, out; double sign; };
    for (const Case& c : {Case{g0, g1, 1.0}, Case{g1, g0, -1.0}, Case{pair, pair, 1.0}}) {
        auto m = Tableau<1>::apply<MajoranaAlgebra>(frame.forward, c.in);
        EXPECT_EQ(m.image, c.out);
        EXPECT_EQ(m.sign, c.sign);
    }
}

TEST(Tableau, MajoranaAnticommutingModes) {
    // Single mode gamma_0 (odd): every other mode anticommutes.
    auto layer = Tableau<1>::rotation_layer<MajoranaAlgebra>(3, key_of<1>({0}), kQuarter);
    ASSERT_TRUE(layer);
    expect_row(layer->forward[0], key_of<1>({0}), 1.0);
    // Three sites give modes 0 to 5, and each mode other than 0 must map to the product gamma0
    // gamma_m with sign 1.
    for (std::uint64_t m = 1; m < 6; ++m) expect_row(layer->forward[m], key_of<1>({0, m}), 1.0);
    // Generators entirely at or above 2n: odd degree anticommutes with all, even with none.
    auto odd = Tableau<1>::rotation_layer<MajoranaAlgebra>(2, key_of<1>({10, 11, 12}), kQuarter);
    // Two sites give modes 0 to 3, all below the generator's modes 10 to 12, yet every one of
    // these images must differ from its input.
    for (std::uint64_t m = 0; m < 4; ++m) EXPECT_NE(odd->forward[m].image, key_of<1>({m}));
    auto even = Tableau<1>::rotation_layer<MajoranaAlgebra>(2, key_of<1>({10, 11}), kQuarter);
    EXPECT_TRUE(even->is_identity);
}

TEST(Tableau, MajoranaApplyNaNPhase) {
    auto rows = Tableau<1>::identity(2).forward;
    // Row 2's phase is set to NaN; the sign of gamma2 gamma3 must still come out as exactly -1
    // rather than NaN.
    rows[2].phase = std::nan("");
    EXPECT_EQ(Tableau<1>::apply<MajoranaAlgebra>(rows, key_of<1>({2, 3})).sign, -1.0);
}

oracle::Matrix majorana2(std::uint64_t k) { return oracle::monomial(k, 2); }

TEST(Tableau, MajoranaFramesAgreeWithMatrices) {
    // Frames at key widths 1, 2 and 8 are checked against the dense matrices that majorana2
    // builds.
    oracle::check_frames<MajoranaAlgebra, 1>(0, 2, majorana2);
    oracle::check_frames<MajoranaAlgebra, 2>(62, 33, majorana2);
    oracle::check_frames<MajoranaAlgebra, 8>(254, 129, majorana2);
}

}  // namespace
}  // namespace vantor
