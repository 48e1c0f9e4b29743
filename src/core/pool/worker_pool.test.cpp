#include "core/pool/worker_pool.hpp"

#include "core/pool/worker_pool_impl.hpp"
#include "core/thread_storage.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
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
#include <functional>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor {

struct WorkerPoolProbe {
    static WorkerPool::Impl& of(WorkerPool& p) { return *p.impl_; }
};

namespace {

using Clock = std::chrono::steady_clock;
/// How long a test waits for something another thread must do: generous,
/// so that only a broken pool (a lost wake-up, a share nobody runs) hits it.
constexpr auto kPatience = std::chrono::seconds(60);

/// Waits until ready() or kPatience has passed; whether it became true.
template <class Ready>
bool eventually(Ready&& ready) {
    const auto deadline = Clock::now() + kPatience;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Ends the test program with a message when a test hangs (a broken pool
/// that never finishes a call), instead of leaving it to the CI timeout.
class Watchdog {
public:
    explicit Watchdog(const char* what) : what_(what), thread_([this] {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, 3 * kPatience, [&] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what_);
            std::abort();
        }
    }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    const char* what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

/// Runs check() in a forked child (a process with an empty park and no
/// other threads) under an alarm; the child's message when it fails.
template <class Check>
std::string in_child(Check&& check) {
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        alarm(120);
        const std::string error = check();
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        _exit(error.empty() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "waitpid failed";
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "" : "child failed (see its message above)";
}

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
    // Both halves failing: the left half's error, whichever thread ran which.
    for (int round = 0; round < 20; ++round)
        EXPECT_THROW(pool.invoke([] { throw std::domain_error("left"); }, [] { throw std::logic_error("right"); }),
                     std::domain_error);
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

// A pool takes its threads from the park at its first parallel call, no more
// than it has slots for, and gives them back when it ends: the next pool
// takes the same threads, and threads left idle end after a while.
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
                      if (!eventually([] { return pool::idle_threads() == 3; })) return "threads not back in the park";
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


/// Waits (up to kPatience) until `flag` is set; whether it was.
bool wait_for_flag(const std::atomic<int>& flag) {
    return eventually([&] { return flag.load() != 0; });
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
// run by another thread, and the slot is filled again at the next call.
TEST(WorkerPool, SharesWithoutTheirThreadAreTakenAndSlotsFilledAgain) {
    const Watchdog watchdog("missing thread");
    WorkerPool pool(4);
    pool::pool_faults().storage.store(1);
    std::vector<std::atomic<int>> runs(4);
    pool.for_each_partition(4, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    ASSERT_TRUE(eventually([] { return pool::pool_faults().storage.load() == 0; }));
    // One slot came back empty; the next call from outside fills it.
    ASSERT_TRUE(eventually([&] {
        const std::vector<int> st = crew_states(pool);
        return std::count(st.begin(), st.end(), WorkerPool::Impl::kEmpty) == 1 &&
               std::count(st.begin(), st.end(), WorkerPool::Impl::kWorking) == 2;
    }));
    pool.for_each_partition(4, [&](std::size_t i) { runs[i].fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return all_working(pool); }));
    for (auto& r : runs) EXPECT_EQ(r.load(), 2);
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
                      faults.arrays.store(1);  // the second of the two arrays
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
                  const auto limit_at = [](std::size_t headroom) {
                      std::FILE* f = std::fopen("/proc/self/statm", "re");
                      unsigned long pages = 0;
                      if (!f || std::fscanf(f, "%lu", &pages) != 1) return false;
                      std::fclose(f);
                      rlimit lim{};
                      getrlimit(RLIMIT_AS, &lim);
                      lim.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
                      return setrlimit(RLIMIT_AS, &lim) == 0;
                  };
                  std::atomic<int> runs{0};
                  const auto call = [&](WorkerPool& pool) {
                      pool.for_each_partition(64, [&](std::size_t) { runs.fetch_add(1); });
                  };
                  if (!limit_at(std::size_t{300} << 20)) return "setrlimit";
                  {
                      WorkerPool pool(8);
                      for (int i = 0; i < 3; ++i) call(pool);
                      if (process_threads() != 1) return "threads under 300 MiB: " + std::to_string(process_threads());
                  }
                  if (!limit_at(std::size_t{3584} << 20)) return "setrlimit";
                  WorkerPool pool(64);
                  call(pool);
                  const std::size_t first = process_threads();
                  if (first > WorkerPool::default_thread_count()) return "more threads than CPUs: " + std::to_string(first);
                  for (int i = 0; i < 8; ++i) call(pool);
                  if (process_threads() != first) return "threads grew call by call";
                  return runs.load() == 12 * 64 ? "" : "runs";
              }),
              "");
}

// A child forked while another thread runs invoke trees and partition calls
// on a pool (holding it, its locks, its offers) finds the pool sound: it
// holds it, starts its own threads and finishes its calls.
TEST(WorkerPool, ForkWhileAnotherThreadWorks) {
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
    auto claims = std::make_unique<std::atomic<std::uint64_t>[]>(4);
    for (int i = 0; i < 4; ++i) claims[i].store(1);
    region.install(std::move(claims), 4);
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
// after it has finished.  The left half waits a while for the worker to take
// the right one; rounds where the worker came too late (it sleeps through an
// offer made after its spin) prove nothing and are not counted.
TEST(WorkerPool, TakenHalfRunsOnceAndIsWaitedFor) {
    const Watchdog watchdog("taken half");
    WorkerPool pool(2);
    int taken_rounds = 0;
    for (int round = 0; round < 200 && taken_rounds < 10; ++round) {
        std::atomic<int> started{0}, runs{0}, finished{0}, taken{0};
        pool.invoke(
            [&] {
                const auto deadline = Clock::now() + std::chrono::seconds(1);
                while (!started.load() && Clock::now() < deadline) std::this_thread::yield();
                taken.store(started.load());
            },
            [&] {
                runs.fetch_add(1);
                started.store(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                finished.store(1);
            });
        taken_rounds += taken.load();
        EXPECT_EQ(runs.load(), 1) << round;
        EXPECT_EQ(finished.load(), 1) << round;
    }
    EXPECT_GT(taken_rounds, 0);
}

// A task that ends its thread (as CPython ends a thread that asks for the
// interpreter lock at exit: pthread_exit, a forced unwind) unwinds through
// the pool's frames without ending the process.
TEST(WorkerPool, ThreadEndedInsideATaskUnwindsThroughThePool) {
    EXPECT_EQ(in_child([]() -> std::string {
                  static WorkerPool pool(2);
                  static std::atomic<int> ending{0};
                  const std::size_t before = process_threads();
                  std::thread([] {
                      pool.for_each_partition(2, [](std::size_t) {
                          if (WorkerPool::current_slot() != 0) {
                              ending.store(1);
                              pthread_exit(nullptr);
                          }
                          wait_for_flag(ending);  // so that the worker takes the other share
                      });
                  }).detach();
                  if (!wait_for_flag(ending)) return "no task on the worker";
                  // The worker has ended once the count is back to the
                  // caller's thread and the holder's.
                  return eventually([&] { return process_threads() == before + 1; }) ? "" : "the worker did not end";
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

// A spin whose yields let another thread run (a crowded CPU) keeps its budget
// after a long wait: there a sleeping thread would come back late.
TEST(PoolWait, ACrowdedCpuKeepsTheSpin) {
    EXPECT_EQ(in_child([]() -> std::string {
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
                  return spin.budget() == pool::kMaxSpin ? "" : "the budget fell to " +
                         std::to_string(spin.budget().count()) + " ns";
              }),
              "");
}

}  // namespace

}  // namespace vantor
