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

// Work of a single piece runs on the calling thread, outside the pool's
// work (no slot, no threads borrowed); a range runs on the pool from its
// threshold on, exactly at it included.
TEST(PoolSplit, SinglePiecesRunOnTheCallingThread) {
    const pool_testing::Watchdog watchdog("split");
    WorkerPool pool(3);
    std::vector<int> slots;
    for_each_partition_or_inline(pool, 1, [&](std::size_t i) { slots.push_back(static_cast<int>(i) * 10 + WorkerPool::current_slot()); });
    EXPECT_EQ(slots, std::vector<int>{-1});
    EXPECT_EQ(WorkerPoolProbe::of(pool).crew_size, 0u) << "a one-index call borrowed threads";
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::atomic<int> outside{0};
    for_each_range_or_inline(pool, 4, 5, [&](std::size_t b, std::size_t e) {
        ranges.emplace_back(b, e);
        outside.fetch_add(WorkerPool::current_slot() == -1);
    });
    EXPECT_EQ(ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}}));
    EXPECT_EQ(outside.exchange(0), 1);
    for_each_range_or_inline(pool, 0, 5, [&](std::size_t, std::size_t) { outside.fetch_add(100); });
    EXPECT_EQ(outside.exchange(0), 0);
    std::atomic<std::size_t> covered{0};
    for_each_range_or_inline(pool, 5, 5, [&](std::size_t b, std::size_t e) {
        covered.fetch_add(e - b);
        outside.fetch_add(WorkerPool::current_slot() == -1);
    });
    EXPECT_EQ(covered.load(), 5u);
    EXPECT_EQ(outside.load(), 0) << "a range of exactly the threshold ran on the calling thread";
    // A round of a single index, on the calling thread too.
    std::vector<int> step_slots;
    run_in_rounds(pool, 1, [&](std::size_t) {
        step_slots.push_back(WorkerPool::current_slot());
        return step_slots.size() == 2;
    });
    EXPECT_EQ(step_slots, (std::vector<int>{-1, -1}));
}

}  // namespace
}  // namespace vantor
