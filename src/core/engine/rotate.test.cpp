#include "core/engine/engine_common.hpp"
#include "core/engine/partition_dispatch.hpp"
#include "core/run/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vantor {
namespace {

// The ceiling outcome of any partition makes the phase fail; in the broadcast
// form every other partition still finishes, and the run's error carries the
// exact message.
TEST(Rotation, CeilingOutcomeBecomesRuntimeError) {
    WorkerPool pool(4);
    for (std::size_t p : {4u, 3u, 1u}) {
        std::atomic<int> ran{0};
        const RowCount r = gather_partition_counts(pool, p, [&](std::size_t i) {
            ++ran;
            return i + 1 == p ? RowCount::ceiling_reached() : RowCount::ok(5);
        });
        EXPECT_TRUE(r.ceiling);
        if (p == 4) {
            EXPECT_EQ(ran.load(), 4);
        }
        try {
            rows_or_throw(r);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
        }
    }
    EXPECT_EQ(rows_or_throw(gather_partition_counts(pool, 3, [](std::size_t i) { return RowCount::ok(i); })), 3u);
}

}  // namespace
}  // namespace vantor
