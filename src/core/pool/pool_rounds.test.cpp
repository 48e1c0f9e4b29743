// run_in_rounds: every index stepped to its end, and of several failures the
// lowest index's error rethrown, whatever the rounds they came in.
#include "core/pool/pool_rounds.hpp"

#include "core/pool/pool_testing.test.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vantor {
namespace {

TEST(PoolRounds, StepsEveryIndexToItsEnd) {
    const pool_testing::Watchdog watchdog("rounds");
    WorkerPool pool(3);
    for (const std::size_t count : {1, 2, 7}) {
        std::vector<int> steps(count, 0);
        run_in_rounds(pool, count, [&](std::size_t i) { return ++steps[i] == static_cast<int>(i + 1); });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(steps[i], static_cast<int>(i + 1)) << count;
    }
}

// Index i fails in round fail_round[i] (-1: never) and is done after 5 steps;
// the lowest failing index's error arrives even when a higher one failed in
// an earlier round.  After a failure in round r no index at or above it is
// stepped again: index k takes min(5, r + 1) steps for the earliest round r
// in which an index at or below k failed.
TEST(PoolRounds, RethrowsTheLowestFailingIndex) {
    const pool_testing::Watchdog watchdog("rounds that fail");
    struct Case {
        std::vector<int> fail_round;
        std::size_t want;
        std::vector<int> steps;
    };
    const Case cases[] = {
        {{-1, 2, -1, 0}, 1, {5, 3, 3, 1}},  // a higher index failed first
        {{-1, 0, 0, -1}, 1, {5, 1, 1, 1}},  // two in one round
        {{3, -1, 1, 0}, 0, {4, 4, 2, 1}},   // the lowest fails last
        {{-1, -1, -1, 2}, 3, {5, 5, 5, 3}},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        const std::size_t count = c.fail_round.size();
        std::vector<int> rounds(count, 0);
        try {
            run_in_rounds(pool, count, [&](std::size_t i) {
                if (rounds[i]++ == c.fail_round[i]) throw std::runtime_error(std::to_string(i));
                return rounds[i] == 5;
            });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::to_string(c.want));
        }
        EXPECT_EQ(rounds, c.steps) << c.want;
    }
}

}  // namespace
}  // namespace vantor
