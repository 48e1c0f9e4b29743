// The build's shape as the width dispatch sees it: inline positions and key
// widths by unit count, and the truncation a build receives.
#include "surrogate/build.hpp"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(SurrogateBuild, InlinePositionsAndWidths) {
    struct Case {
        std::uint64_t n, positions;
        int width;
    };
    for (const Case c : {Case{0, 2, 1}, {1, 2, 1}, {5, 10, 1}, {11, 22, 1}, {12, 24, 1}, {32, 24, 1}, {33, 24, 2},
                         {64, 24, 2}, {65, 24, 4}, {1024, 24, 32}, {1025, 24, 64}, {2048, 24, 64}}) {
        EXPECT_EQ(surrogate_inline_positions(c.n), c.positions) << c.n;
        EXPECT_EQ(packed_width_for(c.n), c.width) << c.n;
    }
}

TEST(SurrogateBuild, TruncationFromTheFoldedList) {
    const TruncatorList list{FrequencyTruncator{4}, WeightTruncator{3}, CoefficientTruncator{1e-3},
                             FrequencyTruncator{6}, TermBudget{10},     Simplify{true}};
    const SurrogateTruncation t = resolve_surrogate_truncation(fold_truncators(list));
    EXPECT_EQ(t.frequency, 6u);
    EXPECT_EQ(t.weight_cutoff, 3u);
    EXPECT_EQ(t.coeff_cutoff, 1e-3);
    EXPECT_EQ(t.min_terms, 10u);
    EXPECT_TRUE(t.simplify);
    const SurrogateTruncation none = resolve_surrogate_truncation(fold_truncators({}));
    EXPECT_FALSE(none.frequency || none.coeff_cutoff || none.weight_cutoff || none.min_terms || none.simplify);
}

}  // namespace
}  // namespace vantor
