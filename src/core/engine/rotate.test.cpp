#include "core/engine/engine_common.hpp"
#include "core/engine/partition_dispatch.hpp"
#include "core/pool/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace vantor {
namespace {

// The ceiling outcome of any partition makes the phase fail; in the broadcast
// and inline forms every other partition still finishes, and the run's error
// carries the exact message.
TEST(Rotation, CeilingOutcomeBecomesRuntimeError) {
    WorkerPool pool(4);
    for (const std::uint64_t rows : {kInlineRows, std::uint64_t{0}}) {
        for (std::size_t p : {4u, 3u, 1u}) {
            std::atomic<int> ran{0};
            const RowCount r = gather_partition_counts(
                pool, p,
                [&](std::size_t i) {
                    ++ran;
                    return i + 1 == p ? RowCount::ceiling_reached() : RowCount::ok(5);
                },
                rows);
            EXPECT_TRUE(r.ceiling);
            if (p == 4 || runs_inline(p, rows)) {
                EXPECT_EQ(ran.load(), static_cast<int>(p));
            }
            try {
                rows_or_throw(r);
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
            }
        }
        EXPECT_EQ(rows_or_throw(gather_partition_counts(pool, 3, [](std::size_t i) { return RowCount::ok(i); }, rows)),
                  3u);
    }
}

// Inline or on the pool, every partition's job runs once, and the exception of
// the lowest failing index comes out after all of them ran.
TEST(Rotation, InlineAndPoolFormsRunEveryPartition) {
    WorkerPool pool(4);
    for (const std::uint64_t rows : {kInlineRows, std::uint64_t{0}}) {
        for (std::size_t p : {1u, 3u, 4u, 9u}) {
            std::vector<std::atomic<int>> runs(p);
            for_each_partition_task(pool, p, [&](std::size_t i) { runs[i].fetch_add(1); }, rows);
            for (std::size_t i = 0; i < p; ++i) EXPECT_EQ(runs[i].load(), 1) << p << " " << i;
        }
        std::atomic<int> ran{0};
        try {
            for_each_partition_task(
                pool, 4,
                [&](std::size_t i) {
                    ++ran;
                    if (i == 1 || i == 3) throw ValueError("partition " + std::to_string(i));
                },
                rows);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "partition 1");
        }
        EXPECT_EQ(ran.load(), 4);
    }
}

}  // namespace
}  // namespace vantor
