#include "core/pool/worker_pool.hpp"

#include "core/pool/worker_pool_impl.hpp"
#include "core/errors.hpp"
#include "core/pool/pool_rounds.hpp"
#include "core/pool/pool_testing.test.hpp"
#include "core/thread_end.hpp"
#include "core/thread_storage.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor {
namespace {

using namespace pool_testing;

/// The crew states of a pool's worker slots (1..T-1).
std::vector<int> crew_states(WorkerPool& pool) {
    WorkerPool::Impl& m = WorkerPoolProbe::of(pool);
    std::vector<int> states;
    for (std::size_t i = 0; i < m.crew_size; ++i) states.push_back(m.crew[i].state.load());
    return states;
}

bool all_working(WorkerPool& pool) {
    const std::vector<int> s = crew_states(pool);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](int v) { return v == WorkerPool::Impl::kWorking; });
}

/// pool.invoke(left, right) from the caller's task of a region of the pool
/// whose other tasks wait until right is on offer: the threads running them
/// then look for offered work (the region is not over), and one of them
/// takes right while left waits until right has started.  `taken`: whether
/// right ran on another thread than its offerer.
template <class Left, class Right>
void invoke_taken(WorkerPool& pool, bool& taken, Left&& left, Right&& right) {
    std::atomic<int> offered{0}, started{0};
    const std::thread::id offerer = std::this_thread::get_id();
    taken = false;
    pool.for_each_partition(pool.thread_count(), [&](std::size_t i) {
        if (i != 0) {
            wait_for_flag(offered);
            return;
        }
        pool.invoke(
            [&] {
                offered.store(1);
                wait_for_flag(started);
                left();
            },
            [&] {
                taken = std::this_thread::get_id() != offerer;
                started.store(1);
                right();
            });
    });
}

/// Another thread holds `pool` for the object's life: inside execute, after
/// a parallel call (its threads borrowed).
class HeldByAnotherThread {
public:
    explicit HeldByAnotherThread(WorkerPool& pool)
        : thread_([this, &pool] {
              pool.execute([&] {
                  pool.for_each_partition(pool.thread_count(), [](std::size_t) {});
                  holding_.store(1);
                  wait_for_flag(done_);
              });
          }) {
        EXPECT_TRUE(wait_for_flag(holding_));
    }
    ~HeldByAnotherThread() {
        done_.store(1);
        thread_.join();
    }
    HeldByAnotherThread(const HeldByAnotherThread&) = delete;
    HeldByAnotherThread& operator=(const HeldByAnotherThread&) = delete;

private:
    std::atomic<int> holding_{0}, done_{0};
    std::thread thread_;
};

}  // namespace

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
    const Watchdog watchdog("every partition once");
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
    const Watchdog watchdog("nested calls");
    WorkerPool pool(4);
    std::atomic<int> total{0}, pieces{0};
    pool.execute([&] {
        for (int gate = 0; gate < 20; ++gate) {
            pool.for_each_partition(4, [&](std::size_t) {
                pool.invoke([&] { total.fetch_add(1); }, [&] { total.fetch_add(1); });
            });
            // The holder's next call is a parallel call again, not one nested
            // in the call before: its range is split.
            pool.for_each_range(64, [&](std::size_t, std::size_t) { pieces.fetch_add(1); });
            EXPECT_GT(pieces.exchange(0), 1) << gate;
        }
    });
    EXPECT_EQ(total.load(), 20 * 4 * 2);
}

TEST(WorkerPool, ContextAndSlotFollowWorkIntoTasks) {
    const Watchdog watchdog("context into tasks");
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
    const Watchdog watchdog("errors after the join");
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
    // Both halves failing: the left half's error, whichever thread ran which.
    for (int round = 0; round < 20; ++round)
        EXPECT_THROW(pool.invoke([] { throw std::domain_error("left"); }, [] { throw std::logic_error("right"); }),
                     std::domain_error);
    // A half that another thread took fails: its error comes back, and the
    // left half's before it.
    bool taken = false;
    EXPECT_THROW(invoke_taken(pool, taken, [] {}, [] { throw std::logic_error("taken"); }), std::logic_error);
    EXPECT_TRUE(taken);
    EXPECT_THROW(invoke_taken(pool, taken, [] { throw std::domain_error("left"); }, [] { throw std::logic_error("taken"); }),
                 std::domain_error);
    EXPECT_TRUE(taken);
    EXPECT_THROW(pool.execute([] { throw std::invalid_argument("outer"); }), std::invalid_argument);
    // The pool stays usable after failures, and no thread that ran a failing
    // task counts as ending.
    std::atomic<int> n{0}, ending{0};
    pool.for_each_partition(8, [&](std::size_t) {
        n.fetch_add(1);
        ending.fetch_add(thread_ending());
    });
    EXPECT_EQ(n.load(), 8);
    EXPECT_EQ(ending.load(), 0);
    EXPECT_FALSE(thread_ending());
}

// An error holding what only an explicit call gives back (as a Python
// exception does): the pool gives back every error it drops for another, and
// outside any catch block (where giving back could end the thread).
struct CountedError : std::runtime_error, HeldError {
    explicit CountedError(std::atomic<int>& back, std::atomic<int>& in_handler)
        : std::runtime_error("counted"), back(&back), in_handler(&in_handler) {}
    void give_back() override {
        back->fetch_add(1);
        if (std::current_exception()) in_handler->fetch_add(1);
    }
    std::atomic<int>* back;
    std::atomic<int>* in_handler;
};

TEST(WorkerPool, DroppedErrorsAreGivenBack) {
    const Watchdog watchdog("dropped errors given back");
    WorkerPool pool(4);
    std::atomic<int> thrown{0}, back{0}, in_handler{0};
    const auto fail = [&] {
        thrown.fetch_add(1);
        throw CountedError(back, in_handler);
    };
    const auto expect_one_kept = [&](auto&& call) {
        thrown = 0;
        back = 0;
        EXPECT_THROW(call(), CountedError);
        EXPECT_GE(thrown.load(), 1);
        EXPECT_EQ(back.load(), thrown.load() - 1);  // all but the one rethrown
    };
    expect_one_kept([&] { pool.for_each_partition(16, [&](std::size_t i) { if (i % 3 == 0) fail(); }); });
    expect_one_kept([&] { pool.for_each_partition(1, [&](std::size_t) { fail(); }); });
    expect_one_kept([&] { pool.for_each_range(64, [&](std::size_t, std::size_t) { fail(); }); });
    expect_one_kept([&] { pool.invoke(fail, fail); });
    expect_one_kept([&] {
        run_in_rounds(pool, 12, [&](std::size_t i) {
            if (i % 2 == 1) fail();
            return true;
        });
    });
    EXPECT_EQ(in_handler.load(), 0);
}

TEST(WorkerPool, MoreSlotsThanCores) {
    const Watchdog watchdog("more slots than cores");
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

// A pinned pool binds each worker thread to one CPU of the allowed set, a
// distinct one per thread while there are enough; the caller keeps its mask
// throughout.  Each thread of an unpinned pool runs on the caller's mask.
TEST(WorkerPool, PinnedThreadsHoldOneCpuEach) {
    const Watchdog watchdog("pinned threads");
    const cpu_set_t before = thread_mask();
    const int allowed = CPU_COUNT(&before);
    for (const bool pin : {true, false}) {
        const std::size_t n = static_cast<std::size_t>(std::max(1, std::min(allowed, 4)));
        WorkerPool pool(n, pin);
        EXPECT_EQ(pool.pins_threads(), pin);
        std::mutex m;
        const std::thread::id caller = std::this_thread::get_id();
        for (int round = 0; round < 20; ++round) {
            std::map<std::thread::id, cpu_set_t> held;  // this round: worker thread -> its mask
            pool.for_each_partition(4 * n, [&](std::size_t) {
                const cpu_set_t mask = thread_mask();
                std::lock_guard<std::mutex> lock(m);
                if (std::this_thread::get_id() != caller) held[std::this_thread::get_id()] = mask;
                else EXPECT_TRUE(CPU_EQUAL(&mask, &before)) << round;
            });
            std::set<int> used;
            for (const auto& [thread, mask] : held) {
                cpu_set_t common;
                CPU_AND(&common, &mask, &before);
                if (!pin) {
                    EXPECT_TRUE(CPU_EQUAL(&mask, &before)) << round << ": a thread of an unpinned pool on "
                                                           << CPU_COUNT(&mask) << " CPUs";
                    continue;
                }
                EXPECT_EQ(CPU_COUNT(&mask), 1) << round;
                EXPECT_TRUE(CPU_EQUAL(&common, &mask)) << round << ": pinned outside the allowed set";
                for (int c = 0; c < CPU_SETSIZE; ++c)
                    if (CPU_ISSET(c, &mask)) used.insert(c);
            }
            if (pin) {
                EXPECT_EQ(used.size(), held.size()) << round << ": two threads on one CPU";
            }
            const cpu_set_t after = thread_mask();
            EXPECT_TRUE(CPU_EQUAL(&after, &before));
        }
    }
}

// A pool takes its threads from the park at its first parallel call, no more
// than it has slots for, and gives them back when it ends, before its end
// returns: the next pool takes the same threads, and threads left idle end
// after a while.
TEST(WorkerPool, ThreadsComeFromTheParkAndGoBack) {
    EXPECT_EQ(in_child([]() -> std::string {
                  const auto call = [](WorkerPool& pool) { pool.for_each_partition(4, [](std::size_t) {}); };
                  for (std::size_t round = 0; round < 2; ++round) {
                      {
                          WorkerPool pool(4);
                          if (process_threads() != 1 + 3 * round) return "threads before the first call";
                          call(pool);
                          if (process_threads() != 4) return "threads: " + std::to_string(process_threads());
                          if (pool::idle_threads() != 0) return "idle threads left in the park";
                          WorkerPool(1).for_each_partition(4, [](std::size_t) {});
                          if (process_threads() != 4) return "a one-slot pool took threads";
                          if (!eventually([&] { return all_working(pool); })) return "not all working";
                      }
                      // Back before the pool's end returns.
                      if (pool::idle_threads() != 3) return "threads not back in the park: " + std::to_string(pool::idle_threads());
                  }
                  if (!eventually([] { return pool::idle_threads() == 0 && process_threads() == 1; }))
                      return "idle threads did not end";
                  return "";
              }),
              "");
}

// A context belongs to the pool whose work made it current: a thread doing
// another pool's work (the caller that holds it, or its workers) sees the
// context with slot -1, and a context made current there takes that pool's slots.
TEST(WorkerPool, ContextSlotsBelongToTheContextsPool) {
    const Watchdog watchdog("context slots");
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
            q.for_each_range(12, [&](std::size_t b, std::size_t e) {
                crossed.fetch_add(static_cast<int>(e - b));
                const TaskContext::Here there = TaskContext::current();
                if (there.context != &outer || there.slot != -1) wrong.fetch_add(1);
            });
        });
    });
    EXPECT_EQ(crossed.load(), 6 + 12);
    EXPECT_EQ(wrong.load(), 0);
}

// Halving trees of invoke, from outside the pool and from inside its tasks,
// give the exact sums whatever thread runs which half.
TEST(WorkerPool, InvokeTreesFromAnywhere) {
    const Watchdog watchdog("invoke trees");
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
    const Watchdog watchdog("concurrent callers");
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
    const Watchdog watchdog("forked child");
    if (forks_skipped()) return;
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


// Workers asleep between calls are woken by the next one, and a worker has
// secured its thread storage before it runs a task: the caller's share
// waits for the others, so no share can be run by the caller alone.
TEST(WorkerPool, SleepingWorkersAreWokenAndSecured) {
    const Watchdog watchdog("sleeping workers");
    WorkerPool pool(3);
    WorkerPool::Impl& m = WorkerPoolProbe::of(pool);
    pool.for_each_partition(3, [](std::size_t) {});
    for (int round = 0; round < 5; ++round) {
        // The running workers (on fewer CPUs than slots the third is on standby).
        ASSERT_TRUE(eventually([&] { return m.region.sleepers() == m.runners.load() - 1; }));
        std::atomic<int> ran[3] = {0, 0, 0};
        std::atomic<int> unsecured{0}, waited{1};
        pool.for_each_partition(3, [&](std::size_t i) {
            if (WorkerPool::current_slot() != 0 && !thread_storage_secured()) unsecured.fetch_add(1);
            ran[i].store(1);
            if (i == 0) waited.store(wait_for_flag(ran[1]) && wait_for_flag(ran[2]));
        });
        EXPECT_EQ(waited.load(), 1) << round;
        EXPECT_EQ(unsecured.load(), 0) << round;
    }
}

// A fresh pool's first call runs on all its threads: threads that come
// while the call is under way take part in it.  Every task waits for all of
// them to have started.  (No more threads than CPUs: a pool with more lets
// some sleep through a region.)
TEST(WorkerPool, FirstCallRunsOnEveryThread) {
    const Watchdog watchdog("first call");
    const std::size_t n = std::min<std::size_t>(4, pool::usable_cpus(WorkerPool::default_thread_count()));
    if (n < 2) GTEST_SKIP() << "one CPU";
    for (int round = 0; round < 5; ++round) {
        WorkerPool pool(n);
        std::atomic<std::size_t> started{0};
        std::atomic<int> late{0};
        pool.for_each_partition(n, [&](std::size_t) {
            started.fetch_add(1);
            if (!eventually([&] { return started.load() == n; })) late.fetch_add(1);
        });
        EXPECT_EQ(late.load(), 0) << round;
    }
}

// A share whose thread could not come (its storage could not be secured) is
// run by another thread, and the slot is filled again at the next call.  In a
// child: a late thread of an earlier test (lent, not yet running) would take
// the fault here.
TEST(WorkerPool, SharesWithoutTheirThreadAreTakenAndSlotsFilledAgain) {
    EXPECT_EQ(in_child([]() -> std::string {
                  WorkerPool pool(4);
                  pool::pool_faults().storage.store(1);
                  std::vector<std::atomic<int>> runs(4);
                  const auto call = [&](int times) {
                      pool.for_each_partition(4, [&](std::size_t i) { runs[i].fetch_add(1); });
                      return std::all_of(runs.begin(), runs.end(), [&](const auto& r) { return r.load() == times; });
                  };
                  if (!call(1)) return "runs";
                  if (!eventually([] { return pool::pool_faults().storage.load() == 0; })) return "the fault not taken";
                  // One slot came back empty; the next call from outside fills it.
                  if (!eventually([&] {
                          const std::vector<int> st = crew_states(pool);
                          return std::count(st.begin(), st.end(), WorkerPool::Impl::kEmpty) == 1 &&
                                 std::count(st.begin(), st.end(), WorkerPool::Impl::kWorking) == 2;
                      }))
                      return "crew " + ::testing::PrintToString(crew_states(pool));
                  if (!call(2)) return "runs";
                  return eventually([&] { return all_working(pool); }) ? "" : "the slot not filled again";
              }),
              "");
}

// Thread starts and the first allocation failing, each in a child whose park
// is empty: the calls run on fewer threads (or the caller alone) with every
// task run once, a failed slot is tried again at a later call, and the pool
// ends cleanly, its threads back in the park.
TEST(WorkerPool, FailedStartsAndAllocationsLeaveThePoolRetriable) {
    using States = std::vector<int>;
    const auto empties = [](WorkerPool& pool) {
        const States st = crew_states(pool);
        return std::count(st.begin(), st.end(), WorkerPool::Impl::kEmpty);
    };
    const auto run = [](WorkerPool& pool) {
        std::atomic<int> runs{0};
        pool.for_each_partition(8, [&](std::size_t) { runs.fetch_add(1); });
        return runs.load() == 8;
    };
    const auto ends_in_the_park = [&](std::size_t threads, auto&& steps) -> std::string {
        {
            WorkerPool pool(4);
            const std::string error = steps(pool);
            if (!error.empty()) return error;
            if (!eventually([&] { return all_working(pool); })) return "not every slot filled in the end";
        }
        return eventually([&] { return pool::idle_threads() == threads; }) ? "" : "threads not back in the park";
    };
    pool::PoolFaults& faults = pool::pool_faults();
    // The first allocation, the first start, then a regrowth.
    EXPECT_EQ(in_child([&] {
                  return ends_in_the_park(3, [&](WorkerPool& pool) -> std::string {
                      WorkerPool::Impl::seams().arrays.store(1);  // the second of the two arrays
                      if (!run(pool) || !crew_states(pool).empty()) return "arrays after a failed allocation";
                      faults.thread_starts.store(1);
                      if (!run(pool) || empties(pool) != 3) return "a slot kept after a failed first start";
                      return run(pool) ? "" : "runs";
                  });
              }),
              "");
    // A thread that cannot secure its storage, then its restart failing.
    EXPECT_EQ(in_child([&] {
                  return ends_in_the_park(3, [&](WorkerPool& pool) -> std::string {
                      faults.storage.store(1);
                      if (!run(pool) || !eventually([&] { return empties(pool) == 1; }))
                          return "the failed slot is not empty";
                      faults.thread_starts.store(1);
                      if (!run(pool) || empties(pool) != 1) return "a slot kept after a failed restart";
                      if (faults.thread_starts.load() != 0) return "no restart tried";
                      return run(pool) ? "" : "runs";
                  });
              }),
              "");
}

// Under an address-space limit the work keeps its reserve: with little room
// no thread is started, and with room the threads are at most one per CPU
// and do not grow call by call (the reserve is set once per limit).
TEST(WorkerPool, AddressSpaceLimitKeepsTheReserve) {
    EXPECT_EQ(in_child([]() -> std::string {
                  std::atomic<int> runs{0};
                  const auto call = [&](WorkerPool& pool) {
                      pool.for_each_partition(64, [&](std::size_t) { runs.fetch_add(1); });
                  };
                  if (!limit_address_space(std::size_t{300} << 20)) return "setrlimit";
                  {
                      WorkerPool pool(8);
                      for (int i = 0; i < 3; ++i) call(pool);
                      if (process_threads() != 1) return "threads under 300 MiB: " + std::to_string(process_threads());
                  }
                  if (!limit_address_space(std::size_t{3584} << 20)) return "setrlimit";
                  WorkerPool pool(64);
                  call(pool);
                  const std::size_t first = process_threads();
                  if (first > WorkerPool::default_thread_count()) return "more threads than CPUs: " + std::to_string(first);
                  for (int i = 0; i < 8; ++i) call(pool);
                  if (process_threads() != first) return "threads grew call by call";
                  // Again with more CPUs than the room has threads for, so
                  // that the reserve is the bound on any machine.
                  WorkerPool::Impl::seams().budget_cpus.store(64);
                  if (!limit_address_space(std::size_t{3584} << 20)) return "setrlimit";
                  WorkerPool wide(64);
                  call(wide);
                  const std::size_t wide_first = process_threads();
                  if (wide_first <= first + 1) return "no threads for the wide pool";
                  for (int i = 0; i < 8; ++i) call(wide);
                  WorkerPool::Impl::seams().budget_cpus.store(0);
                  if (process_threads() != wide_first) return "threads grew call by call";
                  return runs.load() == 21 * 64 ? "" : "runs";
              }),
              "");
}

// Idle threads of the park are counted once: a pool counts those it takes,
// and does not start new threads in place of idle ones that another pool took
// (here a pool whose loans failed, so that the threads it counted went back).
TEST(WorkerPool, IdleThreadsAreCountedOnce) {
    EXPECT_EQ(in_child([]() -> std::string {
                  WorkerPool::Impl::seams().budget_cpus.store(8);
                  WorkerPool(4).for_each_partition(4, [](std::size_t) {});
                  if (!eventually([] { return pool::idle_threads() == 3; })) return "threads not back in the park";
                  // No room for new threads beyond the reserve.
                  if (!limit_address_space(std::size_t{300} << 20)) return "setrlimit";
                  const auto call = [](WorkerPool& pool) { pool.for_each_partition(4, [](std::size_t) {}); };
                  WorkerPool first(4), second(4);
                  pool::pool_faults().storage.store(3);  // the 3 idle threads lent, and back
                  call(first);
                  if (!eventually([&] { return pool::idle_threads() == 3 && crew_states(first) == std::vector<int>(3, 0); }))
                      return "the failed loans did not come back";
                  call(second);  // takes the 3
                  call(first);   // finds none idle, and may start none
                  const std::size_t threads = process_threads();
                  return threads == 4 ? "" : "threads: " + std::to_string(threads);
              }),
              "");
}

// A child forked while another thread runs invoke trees and partition calls
// on a pool (holding it, its locks, its offers) finds the pool sound: it
// holds it, starts its own threads and finishes its calls.
TEST(WorkerPool, ForkWhileAnotherThreadWorks) {
    const Watchdog watchdog("fork while another works");
    if (forks_skipped()) return;
    WorkerPool pool(8);
    std::atomic<bool> stop{false};
    const std::function<std::uint64_t(std::uint64_t, std::uint64_t)> sum = [&](std::uint64_t lo, std::uint64_t hi) {
        if (hi - lo <= 2) return hi - lo == 2 ? lo + lo + 1 : lo;
        const std::uint64_t mid = lo + (hi - lo) / 2;
        std::uint64_t a = 0, b = 0;
        pool.invoke([&] { a = sum(lo, mid); }, [&] { b = sum(mid, hi); });
        return a + b;
    };
    std::thread worker([&] {
        while (!stop.load()) {
            sum(0, 512);
            pool.for_each_partition(8, [&](std::size_t) { sum(0, 16); });
        }
    });
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(30);
            std::atomic<int> n{0};
            const bool right = sum(0, 1000) == 1000u * 999u / 2;
            pool.for_each_partition(8, [&](std::size_t) { n.fetch_add(1); });
            _exit(right && n.load() == 8 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(failures, 0);
}

// The region protocol alone: a share is claimed once, only in its region,
// and a thread that takes shares takes every one still unclaimed.
TEST(PoolRegion, ClaimsBelongToTheirRegion) {
    pool::Region region;
    ASSERT_TRUE(region.make_room(4));
    std::vector<int> runs(4);
    const auto job = [&](std::size_t k, std::size_t n) noexcept {
        EXPECT_EQ(n, 3u);
        ++runs[k];
    };
    const pool::Region::Job ref(job);
    const std::uint64_t r1 = region.open(3, ref);
    EXPECT_FALSE(region.claim(0, r1));  // the caller's
    EXPECT_FALSE(region.claim(3, r1));  // not a share of r1
    EXPECT_TRUE(region.claim(1, r1));
    EXPECT_FALSE(region.claim(1, r1));
    region.finish_share();                // share 1, as if run
    region.finish_share();                // share 0
    region.take_shares(1, r1);            // its own is gone: takes share 2
    EXPECT_EQ(runs, (std::vector<int>{0, 0, 1, 0}));
    EXPECT_TRUE(region.over());
    const std::uint64_t r2 = region.open(3, ref);
    EXPECT_FALSE(region.claim(1, r1));  // a late thread of r1 gets nothing of r2
    region.take_shares(1, r1);
    EXPECT_EQ(runs, (std::vector<int>{0, 0, 1, 0}));
    region.take_shares(2, r2);
    EXPECT_EQ(runs, (std::vector<int>{0, 1, 2, 0}));
    region.finish_share();
    EXPECT_TRUE(region.over());
}

// The offer list alone: idle threads take the oldest offer, and an offerer
// cannot take back what another thread took.
TEST(PoolOffers, OldestFirstAndNoTakingBackWhatWasTaken) {
    pool::OfferList list;
    const auto nothing = [] {};
    pool::Offered a{nothing, nullptr, nullptr, nullptr}, b{nothing, nullptr, nullptr, nullptr}, c{nothing, nullptr, nullptr, nullptr};
    list.offer(a);
    list.offer(b);
    list.offer(c);
    EXPECT_EQ(list.take_oldest(), &a);
    EXPECT_FALSE(list.take_back(a));
    EXPECT_TRUE(list.take_back(b));
    EXPECT_EQ(list.take_oldest(), &c);
    EXPECT_FALSE(list.take_back(c));
    EXPECT_EQ(list.take_oldest(), nullptr);
    EXPECT_FALSE(list.any());
}

// A right half that another thread took runs once, and invoke returns only
// after it has finished.
TEST(WorkerPool, TakenHalfRunsOnceAndIsWaitedFor) {
    const Watchdog watchdog("taken half");
    WorkerPool pool(2);
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> runs{0}, finished{0};
        bool taken = false;
        invoke_taken(pool, taken, [] {}, [&] {
            runs.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            finished.store(1);
        });
        EXPECT_TRUE(taken) << round;
        EXPECT_EQ(runs.load(), 1) << round;
        EXPECT_EQ(finished.load(), 1) << round;
    }
}

// The half another thread takes runs in its offerer's context, which belongs
// to the pool it belonged to there: to none outside every pool (slot -1 on
// the worker), to this pool inside its work (the worker's own slot).
TEST(WorkerPool, ATakenHalfRunsInItsOfferersContext) {
    const Watchdog watchdog("taken half's context");
    WorkerPool pool(2);
    int outer = 0, inner = 0;
    const TaskContext::Scope scope(&outer);
    for (int round = 0; round < 3; ++round) {
        bool taken = false;
        TaskContext::Here here;
        invoke_taken(pool, taken, [] {}, [&] { here = TaskContext::current(); });
        EXPECT_TRUE(taken);
        EXPECT_EQ(here.context, &outer) << round;
        EXPECT_EQ(here.slot, -1) << round;
        pool.execute([&] {
            const TaskContext::Scope own(&inner);
            invoke_taken(pool, taken, [] {}, [&] { here = TaskContext::current(); });
        });
        EXPECT_TRUE(taken);
        EXPECT_EQ(here.context, &inner) << round;
        EXPECT_EQ(here.slot, 1) << round;
    }
}

// A call that runs alone (on a pool of one slot, or while another thread
// holds the pool) runs invoke's halves in order on the calling thread and
// puts nothing on the pool's offers, where the holder's threads could take
// it and leave this thread waiting on them.
TEST(WorkerPool, InvokeThatRunsAloneRunsItsHalvesInOrder) {
    const Watchdog watchdog("invoke alone");
    const auto alone = [](WorkerPool& pool) {
        const std::thread::id caller = std::this_thread::get_id();
        bool offered = true, left_done = false, in_order = false;
        pool.invoke(
            [&] {
                offered = WorkerPoolProbe::of(pool).offers.any();
                left_done = true;
            },
            [&] { in_order = left_done && std::this_thread::get_id() == caller; });
        return !offered && in_order;
    };
    WorkerPool one(1);
    EXPECT_TRUE(alone(one));
    WorkerPool pool(4);
    const HeldByAnotherThread held(pool);
    EXPECT_TRUE(alone(pool));
}

// A task that ends its thread (as CPython ends a thread that asks for the
// interpreter lock at exit: pthread_exit, a forced unwind) unwinds through
// the pool's frames without ending the process, recorded as the thread's
// end there (thread_ending, read by a cleanup after the unwind).  Its share
// counts as done: the holder's call comes back with an error instead of
// waiting for it, the pool serves the next call, and its end returns.
TEST(WorkerPool, ThreadEndedInsideATaskUnwindsThroughThePool) {
    EXPECT_EQ(in_child([]() -> std::string {
                  static WorkerPool* pool = new WorkerPool(2);
                  static std::atomic<int> ending{0}, ended_seen{-1}, holder_erred{0};
                  const std::size_t before = process_threads();
                  std::thread([] {
                      try {
                          pool->for_each_partition(2, [](std::size_t) {
                              if (WorkerPool::current_slot() != 0) {
                                  thread_local struct AtEnd {  // runs after the unwind
                                      ~AtEnd() { ended_seen.store(thread_ending()); }
                                  } at_end;
                                  (void)at_end;
                                  ending.store(1);
                                  pthread_exit(nullptr);
                              }
                              wait_for_flag(ending);  // so that the worker takes the other share
                          });
                      } catch (const RuntimeError&) {
                          holder_erred.store(1);
                      }
                  }).detach();
                  if (!wait_for_flag(ending)) return "no task on the worker";
                  if (!wait_for_flag(holder_erred)) return "the holder's call did not come back with an error";
                  // The worker has ended once the count is back to the caller's thread.
                  if (!eventually([&] { return process_threads() == before; })) return "the worker did not end";
                  if (ended_seen.load() != 1) return "the ended thread not seen ending: " + std::to_string(ended_seen.load());
                  std::atomic<int> runs{0};
                  pool->for_each_partition(2, [&](std::size_t) { runs.fetch_add(1); });
                  if (runs.load() != 2) return "runs after";
                  delete pool;
                  return "";
              }),
              "");
}

/// The state of thread `tid` of this process (its /proc letter: 'R', 'S',
/// ...), or 0 once it has ended.
char thread_state(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return 0;
    char line[512] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* paren = std::strrchr(line, ')');  // the name may hold spaces
    return n > 0 && paren && paren[1] == ' ' ? paren[2] : 0;
}

// The holder's paths when its thread is ended (pthread_exit, as CPython ends
// a thread at interpreter exit) in the middle of a parallel call, each in a
// child of its own:
// - inside an offered half it runs while it waits for the region (a worker's
//   invoke offered it): the unwind passes, and the half's offerer gets an
//   error instead of waiting for it forever;
// - inside its own share while a worker runs another: the thread does not
//   end (nor let the pool go) before the worker's share has ended, and the
//   pool then serves the next caller.
TEST(WorkerPool, HolderEndedInACallLeavesItWhole) {
    EXPECT_EQ(in_child([]() -> std::string {
                  static WorkerPool pool(2);
                  static std::atomic<int> left_running{0}, right_started{0}, offerer_erred{0};
                  std::thread([] {
                      pool.for_each_partition(2, [](std::size_t) {
                          // The holder's share waits until a worker's half is on offer.
                          if (WorkerPool::current_slot() == 0) return (void)wait_for_flag(left_running);
                          try {
                              pool.invoke(
                                  [] {
                                      left_running.store(1);
                                      wait_for_flag(right_started);
                                  },
                                  [] {
                                      right_started.store(1);
                                      if (WorkerPool::current_slot() == 0) pthread_exit(nullptr);
                                  });
                          } catch (const std::runtime_error&) {
                              offerer_erred.store(1);
                          }
                      });
                  }).detach();
                  if (!wait_for_flag(right_started)) return "the holder took no half";
                  if (!wait_for_flag(offerer_erred)) return "the offerer of the abandoned half got no error";
                  std::atomic<int> runs{0};
                  pool.for_each_partition(2, [&](std::size_t) { runs.fetch_add(1); });
                  return runs.load() == 2 ? "" : "runs after";
              }),
              "");
    // The holder ends inside its own share, or inside the left half of an
    // invoke whose right half a worker runs: it must not end before that work.
    for (const bool in_invoke : {false, true}) {
        EXPECT_EQ(in_child([in_invoke]() -> std::string {
                      static WorkerPool pool(2);
                      static std::atomic<int> left_running{0}, other_in{0}, exiting{0}, other_done{0};
                      static std::atomic<int> holder_tid{0}, ended_early{-1};
                      const auto end_holder = [] {
                          wait_for_flag(other_in);
                          exiting.store(1);
                          pthread_exit(nullptr);
                      };
                      // The worker's part: it goes on once the holder has
                      // ended, or sleeps in its unwind.
                      const auto other = [] {
                          other_in.store(1);
                          wait_for_flag(exiting);
                          eventually([] {
                              const char s = thread_state(holder_tid.load());
                              return s == 0 || s == 'S';
                          });
                          other_done.store(1);
                      };
                      std::thread([=] {
                          thread_local struct AtEnd {  // seen after the unwind
                              ~AtEnd() { ended_early.store(other_done.load() == 0); }
                          } at_end;
                          (void)at_end;
                          holder_tid.store(static_cast<int>(gettid()));
                          pool.for_each_partition(2, [=](std::size_t i) {
                              if (i == 0 && !in_invoke) return end_holder();
                              if (i == 1 && !in_invoke) return other();
                              // The worker's share ends once the right half is on
                              // offer, and the worker then takes it.
                              if (i == 1) return (void)wait_for_flag(left_running);
                              pool.invoke(
                                  [=] {
                                      left_running.store(1);
                                      end_holder();
                                  },
                                  other);
                          });
                      }).detach();
                      if (!eventually([] { return ended_early.load() != -1; })) return "the holder did not end";
                      if (ended_early.load() != 0) return "the holder ended before the worker's part";
                      std::atomic<int> runs{0};
                      pool.for_each_partition(2, [&](std::size_t) { runs.fetch_add(1); });
                      return runs.load() == 2 ? "" : "runs after";
                  }),
                  "")
            << (in_invoke ? "in invoke" : "in its share");
    }
}


// A task that runs on the holder forks: the child goes on from the task into
// the call it was made in, finishes it and uses the pool, and a new one.  The
// holder forks in its own share once the worker's is done, or in the left
// half of an invoke: with its right half still on offer (the worker's share,
// busy, has an offer of its own on the list) the child runs that half itself;
// with the right half taken by the worker the child reports it lost, as it
// reports the busy worker's share.
TEST(WorkerPool, ForkFromATaskOnTheHolder) {
    const Watchdog watchdog("fork from a task on the holder");
    if (forks_skipped()) return;
    enum Case { kOwnShare, kRightOnOffer, kRightTaken };
    for (const Case c : {kOwnShare, kRightOnOffer, kRightTaken}) {
        WorkerPool pool(2);
        WorkerPool::Impl& m = WorkerPoolProbe::of(pool);
        std::atomic<int> worker_in{0}, left_running{0}, right_started{0}, forked{0}, right_runs{0};
        pid_t child = -1;  // 0 in the child
        const auto fork_here = [&] {
            if ((child = fork()) == 0) alarm(60);
            else forked.store(1);
        };
        const auto right = [&] {
            right_runs.fetch_add(1);
            right_started.store(1);
            if (c == kRightTaken) wait_for_flag(forked);
        };
        bool lost = false;
        try {
            pool.for_each_partition(2, [&](std::size_t i) {
                if (i == 1) {
                    worker_in.store(1);
                    // Busy, with an offer of its own, until the fork; or done
                    // once the holder's half is on offer, and then takes it.
                    if (c == kRightOnOffer) return pool.invoke([&] { wait_for_flag(forked); }, [] {});
                    if (c == kRightTaken) wait_for_flag(left_running);
                    return;
                }
                if (c == kOwnShare) {
                    eventually([&] { return m.region.pending() == 1; });  // the worker's share is done
                    return fork_here();
                }
                wait_for_flag(worker_in);
                pool.invoke(
                    [&] {
                        left_running.store(1);
                        if (c == kRightTaken) wait_for_flag(right_started);
                        else eventually([&] { return m.offers.any(); });  // the worker's offer too
                        fork_here();
                    },
                    right);
            });
        } catch (const RuntimeError&) {
            lost = true;
        }
        if (child == 0) {
            std::atomic<int> runs{0};
            pool.for_each_partition(8, [&](std::size_t) { runs.fetch_add(1); });
            WorkerPool fresh(3);
            fresh.for_each_partition(8, [&](std::size_t) { runs.fetch_add(1); });
            const bool right_ok = right_runs.load() == (c == kOwnShare ? 0 : 1);  // taken: ran in the parent
            _exit(runs.load() == 16 && lost == (c != kOwnShare) && right_ok && !m.offers.any() ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        EXPECT_FALSE(lost);
        EXPECT_EQ(right_runs.load(), c == kOwnShare ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " in case " << c;
    }
}


// Threads that a pinned worker starts (the first call of an unpinned pool,
// made from a task of a pinned one) run on the process's mask, not on the
// worker's one CPU: in that pool, and in the next one that borrows them.
TEST(WorkerPool, ThreadsStartedByAPinnedWorkerAreNotPinned) {
    const cpu_set_t mask = thread_mask();
    if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "one CPU";
    EXPECT_EQ(in_child([]() -> std::string {
                  const cpu_set_t process = thread_mask();
                  static std::atomic<int> main_tid{0}, pinned_tid{0};
                  main_tid.store(static_cast<int>(gettid()));
                  // Whether every thread but this one and the pinned worker
                  // runs on the process's mask (read from outside, so that
                  // no thread need run a task).
                  const auto others_unpinned = [&] {
                      DIR* d = opendir("/proc/self/task");
                      if (!d) return false;
                      bool all = true;
                      while (const dirent* e = readdir(d)) {
                          const int tid = std::atoi(e->d_name);
                          if (tid <= 0 || tid == main_tid.load() || tid == pinned_tid.load()) continue;
                          cpu_set_t set;
                          CPU_ZERO(&set);
                          all = all && sched_getaffinity(tid, sizeof set, &set) == 0 && CPU_EQUAL(&set, &process);
                      }
                      closedir(d);
                      return all;
                  };
                  WorkerPool pinned(2, true);
                  auto unpinned = std::make_unique<WorkerPool>(3);
                  pinned.for_each_partition(2, [&](std::size_t i) {
                      if (i == 0) return (void)wait_for_flag(pinned_tid);  // so that the worker runs index 1
                      pinned_tid.store(static_cast<int>(gettid()));
                      unpinned->for_each_partition(3, [](std::size_t) {});  // its threads start here
                  });
                  if (process_threads() != 4) return "threads: " + std::to_string(process_threads());
                  if (!others_unpinned()) return "a thread started by a pinned worker is pinned";
                  unpinned.reset();
                  if (!eventually([] { return pool::idle_threads() == 2; })) return "threads not back in the park";
                  WorkerPool next(3);
                  next.for_each_partition(3, [](std::size_t) {});
                  if (pool::idle_threads() != 0) return "the next pool did not borrow them";
                  return others_unpinned() ? "" : "a thread borrowed from the park is pinned";
              }),
              "");
}

// With more slots than CPUs, as many threads run as there are CPUs (the
// caller's included, at least two): the others stand by, their shares taken
// by the threads that run, and go back to the park when the pool ends.
TEST(WorkerPool, ThreadsBeyondTheCpusStandBy) {
    EXPECT_EQ(in_child([]() -> std::string {
                  cpu_set_t two;
                  CPU_ZERO(&two);
                  const cpu_set_t all = thread_mask();
                  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
                      if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++n;
                  if (sched_setaffinity(0, sizeof two, &two) != 0) return "sched_setaffinity failed";
                  const std::size_t running = std::max<std::size_t>(2, pool::usable_cpus(CPU_COUNT(&two)));
                  {
                      WorkerPool pool(8);
                      std::mutex m;
                      std::set<std::thread::id> ran;
                      std::vector<std::atomic<int>> runs(8);
                      for (int round = 0; round < 50; ++round)
                          pool.for_each_partition(8, [&](std::size_t i) {
                              runs[i].fetch_add(1);
                              // Long enough for every thread that wakes to claim a share.
                              for (const auto end = Clock::now() + std::chrono::microseconds(50); Clock::now() < end;) {
                              }
                              const std::lock_guard<std::mutex> lock(m);
                              ran.insert(std::this_thread::get_id());
                          });
                      for (auto& r : runs)
                          if (r.load() != 50) return "a partition ran " + std::to_string(r.load()) + " times";
                      if (ran.size() > running) return std::to_string(ran.size()) + " threads ran shares";
                      if (process_threads() != 8) return "threads: " + std::to_string(process_threads());
                  }
                  // Every thread but the caller's is back in the park (one idle
                  // there for 2 s may end meanwhile).
                  return eventually([] { return process_threads() == 1 + pool::idle_threads(); })
                             ? ""
                             : "threads not back in the park";
              }),
              "");
}

// A hold borrows its threads at its first parallel call, not before: work
// that never goes parallel (a short-lived propagator's small call) starts
// and lends none.
TEST(WorkerPool, ThreadsComeAtTheFirstParallelCall) {
    EXPECT_EQ(in_child([]() -> std::string {
                  WorkerPool pool(4);
                  std::string error;
                  pool.execute([&] {
                      if (process_threads() != 1) error = "threads before a parallel call";
                      pool.for_each_partition(4, [](std::size_t) {});
                      if (error.empty() && process_threads() != 4) error = "threads: " + std::to_string(process_threads());
                  });
                  return error;
              }),
              "");
}

// The CPU quota of the process's control groups, v2 and v1, the tightest
// along the path from the group to the root; none where files are missing.
TEST(PoolWait, CgroupQuotaInCpus) {
    char tmpl[] = "/tmp/vantor_cgroup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const auto put = [&](const std::string& path, const std::string& text) {
        for (std::size_t at = 0; (at = path.find('/', at + 1)) != std::string::npos;)
            mkdir((root + path.substr(0, at)).c_str(), 0700);
        std::FILE* f = std::fopen((root + path).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // the cgroup list first
        std::size_t cpus;
    };
    const std::vector<Case> cases = {
        {"v2, none", {{"/self", "0::/a\n"}, {"/a/cpu.max", "max 100000\n"}}, 0},
        {"v2, rounded up", {{"/self", "0::/a/b\n"}, {"/a/b/cpu.max", "150000 100000\n"}}, 2},
        {"v2, a parent tighter",
         {{"/self", "0::/a/b\n"}, {"/a/b/cpu.max", "400000 100000\n"}, {"/a/cpu.max", "100000 100000\n"}},
         1},
        {"v2 at the root", {{"/self", "0::/\n"}, {"/cpu.max", "300000 100000\n"}}, 3},
        {"v1, none",
         {{"/self", "3:memory:/g\n2:cpu,cpuacct:/g\n"}, {"/cpu,cpuacct/g/cpu.cfs_quota_us", "-1\n"},
          {"/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, cpu,cpuacct",
         {{"/self", "3:memory:/g\n2:cpu,cpuacct:/g\n"}, {"/cpu,cpuacct/g/cpu.cfs_quota_us", "250000\n"},
          {"/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 under cpu/", {{"/self", "2:cpuacct,cpu:/g\n"}, {"/cpu/g/cpu.cfs_quota_us", "50000\n"},
                           {"/cpu/g/cpu.cfs_period_us", "100000\n"}},
         1},
        {"no files", {{"/self", "0::/missing\n"}}, 0},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string base = "/" + std::to_string(k);
        for (const auto& [path, text] : cases[k].files) put(base + path, text);
        EXPECT_EQ(pool::cgroup_cpus((root + base + "/self").c_str(), root + base), cases[k].cpus) << cases[k].name;
    }
    EXPECT_EQ(pool::cgroup_cpus((root + "/nothing").c_str(), root), 0u);
    EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

// A spin on a crowded CPU wears its budget down faster than one on a CPU of
// its own with the same long waits, whichever way the crowding shows: the
// spin lost its CPU (here a poll that sleeps far beyond the budget, so that
// no yield comes before it), or its yields let another thread run (a busy
// thread on its one CPU, in a child); and a short wait there does not
// restore it.
TEST(PoolWait, ACrowdedCpuWearsTheSpinDown) {
    const auto long_wait = std::chrono::seconds(1);
    pool::Spin own;
    for (int wait = 0; wait < 2; ++wait) own.waited(long_wait);
    pool::Spin lost;
    const auto lose_the_cpu = [&](std::chrono::nanoseconds waited) {
        int polls = 0;
        lost.until([&] {
            if (++polls == 2) std::this_thread::sleep_for(4 * pool::kMaxSpin);
            return false;
        });
        lost.waited(waited);
    };
    for (int wait = 0; wait < 2; ++wait) lose_the_cpu(long_wait);
    EXPECT_LT(lost.budget(), own.budget()) << "a spin that lost its CPU";
    const auto worn = lost.budget();
    lose_the_cpu(pool::kMaxSpin / 10);
    EXPECT_LT(lost.budget(), worn) << "a short crowded wait restored the budget";
    EXPECT_EQ(in_child([own = own.budget()]() -> std::string {
                  const cpu_set_t all = thread_mask();
                  cpu_set_t one;
                  CPU_ZERO(&one);
                  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
                      if (CPU_ISSET(c, &all)) {
                          CPU_SET(c, &one);
                          break;
                      }
                  if (sched_setaffinity(0, sizeof one, &one) != 0) return "sched_setaffinity failed";
                  static std::atomic<int> started{0}, stop{0};
                  std::thread busy([] {  // on the same CPU: the mask is inherited
                      started.store(1);
                      while (!stop.load()) {
                      }
                  });
                  wait_for_flag(started);
                  pool::Spin spin;
                  for (int wait = 0; wait < 2; ++wait) {
                      spin.until([] { return false; });
                      spin.waited(std::chrono::seconds(1));
                  }
                  stop.store(1);
                  busy.join();
                  return spin.budget() < own ? "" : "beside a busy thread the budget fell only to " +
                                                        std::to_string(spin.budget().count()) + " ns";
              }),
              "");
}

// A pool with more threads than CPUs runs its regions on as many threads as
// it has CPUs (at least two, the caller's included): the others stand by and
// no region wakes them, their shares taken by the threads that run.  The
// pool is made on a thread bound to at most 2 CPUs (a pool counts the CPUs
// of the thread that makes it), with twice as many threads and more.
TEST(WorkerPool, OversubscribedPoolRunsNoMoreThreadsThanCpus) {
    const Watchdog watchdog("oversubscribed wake");
    const cpu_set_t all = thread_mask();
    std::optional<WorkerPool> pool;
    std::thread([&] {
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &all)) CPU_SET(c, &few), ++n;
        sched_setaffinity(0, sizeof few, &few);
        const std::size_t cpus = WorkerPoolProbe::of(pool.emplace(1)).cpu_count;
        pool.emplace(2 * cpus + 2);
    }).join();
    WorkerPool::Impl& m = WorkerPoolProbe::of(*pool);
    const std::size_t slots = pool->thread_count();
    const std::size_t cpus = pool::usable_cpus(m.cpu_count);
    const std::size_t runners = std::min(slots, std::max<std::size_t>(2, cpus));
    pool->for_each_partition(slots, [](std::size_t) {});  // the threads come
    ASSERT_TRUE(eventually([&] { return all_working(*pool); }));
    ASSERT_LT(runners, slots);
    EXPECT_EQ(m.runners.load(), runners);
    EXPECT_EQ(m.spin_ok.load(), runners <= cpus);
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(eventually([&] { return m.region.sleepers() == runners - 1; })) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // each one inside its sleep
        std::mutex mu;
        std::set<std::thread::id> joined;
        std::atomic<int> came{0};
        pool->for_each_partition(slots, [&](std::size_t i) {
            if (std::this_thread::get_id() == caller) {
                // One woken thread is enough to go on; then time for any other to come.
                if (i == 0 && eventually([&] { return came.load() != 0; }, kPatience / 6))
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mu);
                joined.insert(std::this_thread::get_id());
            }
            came.store(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        EXPECT_GE(joined.size(), 1u) << round << ": no sleeper woken";
        EXPECT_LE(joined.size(), runners - 1) << round << ": threads on standby ran shares";
    }
}

// Under an address-space limit the reserve is measured when the pool first
// takes threads and not again while the limit stays: room that comes free
// later (the work gave back memory) starts no thread.
TEST(WorkerPool, ReserveIsMeasuredOncePerLimit) {
    if (WorkerPool::default_thread_count() < 2) GTEST_SKIP() << "one CPU";
    EXPECT_EQ(in_child([]() -> std::string {
                  const std::size_t headroom = std::size_t{2048} << 20, held = std::size_t{1536} << 20;
                  if (!limit_address_space(headroom)) return "setrlimit";
                  void* work = mmap(nullptr, held, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                  if (work == MAP_FAILED) return "mmap";
                  WorkerPool pool(4);
                  std::atomic<int> runs{0};
                  const auto call = [&] { pool.for_each_partition(8, [&](std::size_t) { runs.fetch_add(1); }); };
                  call();
                  if (process_threads() != 1) return "threads with room for the reserve only: " + std::to_string(process_threads());
                  munmap(work, held);
                  for (int i = 0; i < 3; ++i) call();
                  if (process_threads() != 1) return "threads once the work gave memory back: " + std::to_string(process_threads());
                  return runs.load() == 4 * 8 ? "" : "runs";
              }),
              "");
}

// A pool that gets fewer threads than it has slots fills its lowest slots,
// so that shares meet their own threads: with one idle thread in the park
// and the next start failing, slot 1 gets the thread and the tasks run on
// slots 0 and 1; the next call fills the others.
TEST(WorkerPool, LowestEmptySlotsAreFilledFirst) {
    EXPECT_EQ(in_child([]() -> std::string {
                  WorkerPool(2).for_each_partition(2, [](std::size_t) {});
                  if (!eventually([] { return pool::idle_threads() == 1; })) return "no idle thread";
                  WorkerPool pool(4);
                  pool::pool_faults().thread_starts.store(1);
                  std::mutex mu;
                  std::set<int> slots;
                  pool.for_each_partition(8, [&](std::size_t) {
                      const std::lock_guard<std::mutex> lock(mu);
                      slots.insert(WorkerPool::current_slot());
                  });
                  const std::vector<int> st = crew_states(pool);
                  if (st.size() != 3 || st[0] == WorkerPool::Impl::kEmpty || st[1] != WorkerPool::Impl::kEmpty ||
                      st[2] != WorkerPool::Impl::kEmpty)
                      return "not the lowest slot filled";
                  if (*slots.rbegin() > 1) return "a task on slot " + std::to_string(*slots.rbegin());
                  pool.for_each_partition(8, [](std::size_t) {});
                  return eventually([&] { return all_working(pool); }) ? "" : "the other slots not filled";
              }),
              "");
}

// A child forked by the thread that holds a pool (inside execute) holds it
// too: another thread of the child runs its calls alone.  The child's pool
// counts no references for the threads that did not come along (it would
// never be freed), and it works.
TEST(WorkerPool, ChildForkedByTheHolderHoldsThePool) {
    const Watchdog watchdog("child of the holder");
    WorkerPool pool(4);
    pool.for_each_partition(4, [](std::size_t) {});
    std::string error = "not forked";
    pool.execute([&] {
        error = in_child([&]() -> std::string {
            if (WorkerPoolProbe::of(pool).refs.load() != 1) return "references of threads that did not come along";
            std::mutex mu;
            std::set<int> slots;
            std::thread([&] {
                pool.for_each_partition(4, [&](std::size_t) {
                    const std::lock_guard<std::mutex> lock(mu);
                    slots.insert(WorkerPool::current_slot());
                });
            }).join();
            if (slots != std::set<int>{-1}) return "another thread of the child held the pool";
            std::atomic<int> n{0};
            pool.for_each_partition(4, [&](std::size_t) { n.fetch_add(1); });
            return n.load() == 4 ? "" : "runs";
        });
    });
    EXPECT_EQ(error, "");
}

// In a child after fork, a region the parent had under way is over: its
// unclaimed shares go to nobody, and the next region runs as any.
TEST(PoolRegion, ARegionUnderWayAtForkIsOverInTheChild) {
    pool::Region region;
    ASSERT_TRUE(region.make_room(4));
    std::vector<int> runs(4);
    const auto job = [&](std::size_t k, std::size_t) noexcept { ++runs[k]; };
    const pool::Region::Job ref(job);
    region.open(3, ref);
    region.reset_after_fork(false);
    EXPECT_TRUE(region.over());
    EXPECT_FALSE(region.claim(1, region.current()));
    region.take_shares(2, region.current());
    EXPECT_EQ(runs, (std::vector<int>{0, 0, 0, 0}));
    const std::uint64_t next = region.open(3, ref);
    region.take_shares(1, next);
    region.finish_share();
    EXPECT_EQ(runs, (std::vector<int>{0, 1, 1, 0}));
    EXPECT_TRUE(region.over());
}

// A thread's spin budget: halved by long waits until the thread sleeps at
// once, whole again after a short one, nothing while spinning is off.
TEST(PoolSpin, LongWaitsWearTheBudgetDownAndShortOnesRestoreIt) {
    const auto polls = [](pool::Spin& spin) {
        int n = 0;
        spin.until([&] { return ++n, false; });
        return n;
    };
    const auto long_wait = 10 * pool::kMaxSpin, short_wait = pool::kMaxSpin / 10;
    pool::Spin spin;
    const auto full = spin.budget();
    EXPECT_GT(full.count(), 0);
    spin.waited(long_wait);
    EXPECT_LT(spin.budget(), full);
    for (int i = 0; i < 64 && spin.budget().count() != 0; ++i) spin.waited(long_wait);
    EXPECT_EQ(spin.budget().count(), 0);
    EXPECT_EQ(polls(spin), 1);
    spin.waited(short_wait);
    EXPECT_EQ(spin.budget(), full);
    spin.allow(false);
    EXPECT_EQ(spin.budget().count(), 0);
    EXPECT_EQ(polls(spin), 1);
    spin.waited(short_wait);
    EXPECT_EQ(spin.budget().count(), 0);
    spin.allow(true);
    EXPECT_EQ(spin.budget(), full);
    pool::Spin off(false);
    EXPECT_EQ(off.budget().count(), 0);
    EXPECT_EQ(polls(off), 1);
}

// A pool takes at most max(256, 4 x CPUs) threads: below that cap every
// slot gets one, here a pool of 4 x CPUs + 2 slots (one beyond 4 per CPU).
TEST(WorkerPool, ThreadCapIsTheLargerOf256And4PerCpu) {
    EXPECT_EQ(in_child([]() -> std::string {
                  const std::size_t cpus = WorkerPool::default_thread_count(), slots = 4 * cpus + 2;
                  const std::size_t workers = std::min(slots - 1, std::max<std::size_t>(256, 4 * cpus));
                  WorkerPool pool(slots);
                  std::atomic<std::size_t> runs{0};
                  pool.for_each_partition(slots, [&](std::size_t) { runs.fetch_add(1); });
                  if (runs.load() != slots) return "runs";
                  const std::size_t threads = process_threads();
                  return threads == 1 + workers ? "" : "threads: " + std::to_string(threads) + ", not " +
                                                           std::to_string(1 + workers);
              }),
              "");
}

// A fork while another thread makes the first use of a process-wide value
// made on demand (the CPU quota, read from the control group files; the
// shared pool) leaves the child able to use it: that first use is held (a
// test seam) while the process forks, and the child's own use must finish
// while it is still held in the parent.  In a fresh process, where nothing
// has used either before.
TEST(WorkerPool, AForkDuringAFirstUseLeavesTheChildItsOwn) {
    const Watchdog watchdog("fork during a first use");
    EXPECT_EQ(in_fresh_process([]() -> std::string {
                  struct Case {
                      const char* name;
                      void (*use)();
                  };
                  const Case cases[] = {
                      {"the CPU quota", [] { (void)pool::usable_cpus(1); }},
                      {"the shared pool", [] { shared_worker_pool().for_each_partition(2, [](std::size_t) {}); }},
                  };
                  pool::PoolFaults& faults = pool::pool_faults();
                  for (const Case& c : cases) {
                      faults.hold_first_use.store(1);
                      std::thread user(c.use);
                      if (!eventually([&] { return faults.first_uses_held.load() == 1; })) {
                          faults.hold_first_use.store(0);
                          user.join();
                          return std::string(c.name) + ": its first use was not held";
                      }
                      const std::string error = in_child([&]() -> std::string {
                          pool::pool_faults().hold_first_use.store(0);
                          static std::atomic<int> done{0};
                          std::thread([use = c.use] {
                              use();
                              done.store(1);
                          }).detach();
                          return wait_for_flag(done) ? "" : "the child's use still waits";
                      });
                      faults.hold_first_use.store(0);
                      user.join();
                      if (!error.empty()) return std::string(c.name) + ": " + error;
                  }
                  return "";
              }),
              "");
}

// A child forked while a worker holds the lock of a call's errors (a seam
// keeps it waiting there) can still keep an error of that call: the holder
// forks from its own task, which then fails in the child; the call comes
// back with an error there instead of waiting for good on the lock that the
// vanished thread held.  The holder runs its own share first, so index 1 is
// the worker's.
TEST(WorkerPool, ForkWhileAWorkerKeepsAnError) {
    const Watchdog watchdog("fork while a worker keeps an error");
    if (forks_skipped()) return;
    WorkerPool::Impl::Seams& seams = WorkerPool::Impl::seams();
    WorkerPool pool(2);
    pid_t child = -1;
    bool lost = false;
    seams.hold_error_lock.store(1);
    try {
        pool.for_each_partition(2, [&](std::size_t i) {
            if (i == 1) throw std::logic_error("kept under the held lock");
            if (!eventually([&] { return seams.error_locks_held.load() == 1; })) {
                seams.hold_error_lock.store(0);
                return;
            }
            if ((child = fork()) != 0) {
                seams.hold_error_lock.store(0);
                return;
            }
            alarm(60);
            seams.hold_error_lock.store(0);
            throw std::domain_error("in the child");
        });
    } catch (const RuntimeError&) {
        lost = true;  // the child: the share its vanished thread ran
    } catch (const std::logic_error&) {
    }
    if (child == 0) _exit(lost ? 0 : 1);
    ASSERT_GT(child, 0) << "the worker never held the lock";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child forked while another thread holds a pool (inside execute, after a
// parallel call) borrows all its threads at its first call there: the hold
// it inherits is over, and so is that hold's growth.
TEST(WorkerPool, ChildOfAForkDuringAnotherThreadsHoldGrowsAtOnce) {
    const Watchdog watchdog("fork during another thread's hold");
    if (forks_skipped()) return;
    WorkerPool pool(4);
    pid_t child = -1;
    {
        const HeldByAnotherThread held(pool);
        if ((child = fork()) == 0) {
            alarm(60);
            std::atomic<int> n{0};
            pool.for_each_partition(4, [&](std::size_t) { n.fetch_add(1); });
            _exit(n.load() == 4 && process_threads() == 4 ? 0 : 1);
        }
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

}  // namespace vantor
