#include "core/run/worker_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor {

TEST(WorkerPool, ThreadCountRule) {
    const std::size_t d = WorkerPool::default_thread_count();
    EXPECT_GE(d, 1u);
    struct Case { std::optional<std::uint64_t> request; std::size_t expected; };
    const Case cases[] = {{std::nullopt, d}, {0, d}, {1, 1}, {7, 7}, {65535, 65535}, {100000, 65535},
                          {~0ull, 65535}};
    for (const Case& c : cases) EXPECT_EQ(WorkerPool::resolve_thread_count(c.request), c.expected);
    EXPECT_EQ(WorkerPool(std::nullopt).thread_count(), d);
    EXPECT_EQ(WorkerPool(3).thread_count(), 3u);
}

TEST(WorkerPool, EveryPartitionRunsExactlyOnce) {
    for (std::uint64_t threads : {1u, 2u, 4u, 32u}) {
        WorkerPool pool(threads);
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, pool.thread_count(),
                                  5 * pool.thread_count() + 1}) {
            std::vector<std::atomic<int>> runs(count);
            pool.for_each_partition(count, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " " << count << " " << i;

            std::vector<std::atomic<int>> covered(count);
            pool.for_each_range(count, [&](std::size_t b, std::size_t e) {
                EXPECT_LT(b, e);
                for (std::size_t i = b; i < e; ++i) covered[i].fetch_add(1);
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(covered[i].load(), 1);
        }
    }
}

TEST(WorkerPool, NestedCallsInsideExecute) {
    WorkerPool pool(4);
    std::atomic<int> total{0};
    pool.execute([&] {
        for (int gate = 0; gate < 20; ++gate) {
            pool.for_each_partition(4, [&](std::size_t) {
                pool.invoke([&] { total.fetch_add(1); }, [&] { total.fetch_add(1); });
            });
        }
    });
    EXPECT_EQ(total.load(), 20 * 4 * 2);
}

TEST(WorkerPool, ContextAndSlotFollowWorkIntoTasks) {
    EXPECT_EQ(TaskContext::current().context, nullptr);
    int fresh = 0;
    std::thread([&] { fresh = WorkerPool::current_slot(); }).join();
    EXPECT_EQ(fresh, -1);
    WorkerPool pool(4);
    int mine = 0;
    std::atomic<int> wrong{0};
    std::vector<std::atomic<int>> held(pool.thread_count());
    // Every task sees the caller's context and holds a slot of the pool no
    // other running task holds.
    const auto check = [&] {
        const int slot = WorkerPool::current_slot();
        if (TaskContext::current().context != &mine || slot < 0 || slot >= 4) {
            wrong.fetch_add(1);
            return;
        }
        if (held[slot].exchange(1) != 0) wrong.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        held[slot].store(0);
    };
    pool.execute([&] {
        const TaskContext::Scope scope(&mine);
        check();
        for (int round = 0; round < 10; ++round) {
            pool.for_each_partition(8, [&](std::size_t) {
                check();
                pool.invoke(check, check);
            });
            pool.for_each_range(40, [&](std::size_t, std::size_t) { check(); });
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(TaskContext::current().context, nullptr);
    pool.for_each_partition(4, [&](std::size_t) {
        if (TaskContext::current().context != nullptr) wrong.fetch_add(1);
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, ErrorsComeBackAfterTheJoin) {
    WorkerPool pool(4);
    const std::size_t count = 16;
    std::vector<std::atomic<int>> runs(count);
    try {
        pool.for_each_partition(count, [&](std::size_t i) {
            runs[i].fetch_add(1);
            if (i == 11 || i == 5 || i == 14) throw std::runtime_error("job " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 5");  // the lowest failing index, whatever finished first
    }
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;  // every job ran to its end

    EXPECT_THROW(pool.for_each_range(100, [](std::size_t b, std::size_t e) {
        if (b <= 50 && 50 < e) throw std::out_of_range("range");
    }),
                 std::out_of_range);
    EXPECT_THROW(pool.invoke([] {}, [] { throw std::logic_error("right"); }), std::logic_error);
    EXPECT_THROW(pool.execute([] { throw std::invalid_argument("outer"); }), std::invalid_argument);
    // The pool stays usable after failures.
    std::atomic<int> n{0};
    pool.for_each_partition(8, [&](std::size_t) { n.fetch_add(1); });
    EXPECT_EQ(n.load(), 8);
}

TEST(WorkerPool, MoreSlotsThanCores) {
    const std::size_t big = WorkerPool::default_thread_count() * 2 + 1;
    WorkerPool pool(big);
    EXPECT_EQ(pool.thread_count(), big);
    std::vector<std::atomic<int>> runs(big);
    pool.for_each_partition(big, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    WorkerPool small(1);  // a second, smaller pool alongside does not disturb the first
    pool.for_each_partition(big, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (auto& r : runs) EXPECT_EQ(r.load(), 2);
}

namespace {

cpu_set_t thread_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return set;
}

// A pinned pool binds each worker thread to one CPU of the allowed set, a
// distinct one per thread while there are enough; the caller keeps its mask
// throughout.  An unpinned pool leaves every mask as it is.
TEST(WorkerPool, PinnedThreadsHoldOneCpuEach) {
    const cpu_set_t before = thread_mask();
    const int allowed = CPU_COUNT(&before);
    for (const bool pin : {true, false}) {
        const std::size_t n = static_cast<std::size_t>(std::max(1, std::min(allowed, 4)));
        WorkerPool pool(n, pin);
        EXPECT_EQ(pool.pins_threads(), pin);
        std::mutex m;
        const std::thread::id caller = std::this_thread::get_id();
        std::set<int> cpus;
        bool single = true, inside = true, distinct = true;
        for (int round = 0; round < 20; ++round) {
            std::map<std::thread::id, int> held;  // this round: thread -> its CPU
            pool.for_each_partition(4 * n, [&](std::size_t) {
                const cpu_set_t mask = thread_mask();
                std::lock_guard<std::mutex> lock(m);
                if (std::this_thread::get_id() == caller) {
                    EXPECT_TRUE(CPU_EQUAL(&mask, &before));
                    return;
                }
                for (int c = 0; c < CPU_SETSIZE; ++c)
                    if (CPU_ISSET(c, &mask)) held[std::this_thread::get_id()] = c;
                cpu_set_t common;
                CPU_AND(&common, &mask, &before);
                inside = inside && CPU_EQUAL(&common, &mask);
                single = single && CPU_COUNT(&mask) == 1;
                for (int c = 0; c < CPU_SETSIZE; ++c)
                    if (CPU_ISSET(c, &mask)) cpus.insert(c);
            });
            std::set<int> used;
            for (const auto& [thread, cpu] : held) used.insert(cpu);
            distinct = distinct && used.size() == held.size();
            const cpu_set_t after = thread_mask();
            EXPECT_TRUE(CPU_EQUAL(&after, &before));
        }
        EXPECT_TRUE(inside);
        if (pin) {
            EXPECT_TRUE(single);
            EXPECT_TRUE(distinct);
            EXPECT_LE(cpus.size(), n);
        } else if (!cpus.empty()) {
            EXPECT_EQ(cpus.size(), static_cast<std::size_t>(allowed));
        }
    }
}

}  // namespace

}  // namespace vantor
