#include "core/run/worker_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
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

/// The threads of this process.
std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

/// The thread count once threads that were ending have gone (a joined
/// thread can still be listed for a moment), or once it reaches `target`.
std::size_t settled_threads(std::size_t target = 0) {
    std::size_t n = process_threads();
    for (int quiet = 0, i = 0; quiet < 20 && n != target && i < 10000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t m = process_threads();
        quiet = m == n ? quiet + 1 : 0;
        n = m;
    }
    return n;
}

// A pool starts its threads at its first parallel call, no more than it has
// slots for, and ends them with itself.
TEST(WorkerPool, OwnsItsThreads) {
    const std::size_t before = settled_threads();
    {
        WorkerPool pool(4);
        EXPECT_EQ(process_threads(), before);
        pool.for_each_partition(4, [](std::size_t) {});
        EXPECT_EQ(process_threads(), before + 3);
        WorkerPool(1).for_each_partition(4, [](std::size_t) {});
        EXPECT_EQ(process_threads(), before + 3);
    }
    EXPECT_EQ(settled_threads(before), before);
}

// A context belongs to the pool whose work made it current: a thread doing
// another pool's work (the caller that holds it, or its workers) sees the
// context with slot -1, and a context made current there takes that pool's slots.
TEST(WorkerPool, ContextSlotsBelongToTheContextsPool) {
    WorkerPool p(4), q(3);
    int outer = 0, inner = 0;
    std::atomic<int> wrong{0}, crossed{0};
    p.execute([&] {
        const TaskContext::Scope scope(&outer);
        p.for_each_partition(4, [&](std::size_t i) {
            const TaskContext::Here here = TaskContext::current();
            if (here.context != &outer || here.slot < 0 || here.slot >= 4) wrong.fetch_add(1);
            if (i != 1) return;
            q.for_each_partition(6, [&](std::size_t) {
                crossed.fetch_add(1);
                const TaskContext::Here there = TaskContext::current();
                if (there.context != &outer || there.slot != -1) wrong.fetch_add(1);
                const TaskContext::Scope own(&inner);
                const TaskContext::Here mine = TaskContext::current();
                if (mine.context != &inner || mine.slot < 0 || mine.slot >= 3) wrong.fetch_add(1);
            });
        });
    });
    EXPECT_EQ(crossed.load(), 6);
    EXPECT_EQ(wrong.load(), 0);
}

// Halving trees of invoke, from outside the pool and from inside its tasks,
// give the exact sums whatever thread runs which half.
TEST(WorkerPool, InvokeTreesFromAnywhere) {
    WorkerPool pool(4);
    const std::function<std::uint64_t(WorkerPool&, std::uint64_t, std::uint64_t)> sum =
        [&](WorkerPool& wp, std::uint64_t lo, std::uint64_t hi) -> std::uint64_t {
        if (hi - lo <= 3) {
            std::uint64_t s = 0;
            for (std::uint64_t v = lo; v < hi; ++v) s += v;
            return s;
        }
        const std::uint64_t mid = lo + (hi - lo) / 2;
        std::uint64_t left = 0, right = 0;
        wp.invoke([&] { left = sum(wp, lo, mid); }, [&] { right = sum(wp, mid, hi); });
        return left + right;
    };
    for (int round = 0; round < 20; ++round) EXPECT_EQ(sum(pool, 0, 5000), 5000u * 4999u / 2);
    std::vector<std::uint64_t> sums(8);
    pool.for_each_partition(8, [&](std::size_t i) { sums[i] = sum(pool, 0, 1000 * (i + 1)); });
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sums[i], 1000 * (i + 1) * (1000 * (i + 1) - 1) / 2);
}

// Threads that call one pool at once all finish with every task run once:
// the one that finds the pool held runs its call alone.
TEST(WorkerPool, ConcurrentCallersNeverWait) {
    WorkerPool pool(3);
    std::vector<std::atomic<int>> runs(4 * 64);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                pool.for_each_partition(64, [&](std::size_t i) { runs[64 * t + i].fetch_add(1); });
        });
    for (std::thread& c : callers) c.join();
    for (auto& r : runs) EXPECT_EQ(r.load(), 50);
}

// A child forked after the pool's threads started gets new ones instead of
// waiting for threads that did not come along.
TEST(WorkerPool, ForkedChildStartsItsOwnWorkers) {
    WorkerPool pool(4);
    pool.for_each_partition(4, [](std::size_t) {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang ends the child by a signal, which the parent sees
        std::atomic<int> n{0};
        pool.for_each_partition(4, [&](std::size_t) { n.fetch_add(1); });
        _exit(n.load() == 4 && process_threads() == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

}  // namespace vantor
