// The park of worker threads alone: a loan runs on an idle thread or a new
// one, a thread asleep in the park is woken by its lender (a slow wake is a
// lost one: the thread then comes only when its idle time runs out), idle
// threads end after kParkIdle, a loan pins its thread or puts it back on its
// own mask, and a forked child starts with an empty park.
#include "core/pool/pool_park.hpp"

#include "core/pool/pool_testing.test.hpp"
#include "core/pool/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace {

using namespace pool_testing;

/// The line between a woken thread and one that comes only when its idle
/// time runs out: far above a wake on a loaded machine, far below kParkIdle.
constexpr auto kWakeLine = pool::kParkIdle / 2;

/// Where and when a loan's work ran.
struct Ran {
    std::atomic<int> done{0};
    std::thread::id thread;
    cpu_set_t mask;
    Clock::time_point at;
    bool ready = false;
    Clock::duration delay{};
    std::atomic<int> idle_when_back{-1};  // the park's idle threads when the thread said it was back
};

void record(void* owner, std::size_t, bool ready) {
    Ran& r = *static_cast<Ran*>(owner);
    r.thread = std::this_thread::get_id();
    r.mask = thread_mask();
    r.at = Clock::now();
    r.ready = ready;
    r.done.store(1);
}

void came_back(void* owner) noexcept {
    static_cast<Ran*>(owner)->idle_when_back.store(static_cast<int>(pool::idle_threads()));
}

/// Lends a thread of the park for one loan (bound to `cpu`, or -1) and
/// waits until its work has run; whether it ran, its thread ready (r.delay:
/// how long after the lend).
bool lent(Ran& r, int cpu = -1) {
    const pool::Loan loan{&record, &r, 1, cpu, &came_back};
    const auto at = Clock::now();
    if (!pool::lend_thread(loan) || !wait_for_flag(r.done)) return false;
    r.delay = r.at - at;
    return r.ready;
}

/// lent(), to a thread back in the park: whether its work ran within
/// kWakeLine (a thread started anew is not bounded: a thread start may
/// take long on a machine short of memory).
bool lent_promptly(Ran& r, int cpu = -1) { return lent(r, cpu) && r.delay < kWakeLine; }

/// Waits until the park has an idle thread and every idle one sleeps.
bool all_idle_asleep() {
    return eventually([] {
        const std::size_t idle = pool::idle_threads();
        return idle != 0 && pool::sleeping_threads() == idle;
    });
}

// A thread back in the park is lent again, and one asleep there is woken by
// its lender at once, not when its idle time runs out.
TEST(PoolPark, ASleepingThreadIsWokenByItsLender) {
    const Watchdog watchdog("park wake");
    Ran first, back;
    ASSERT_TRUE(lent(first));
    // Lent again as soon as it is back (looking for a loan, or asleep).
    ASSERT_TRUE(eventually([] { return pool::idle_threads() != 0; }));
    EXPECT_TRUE(lent_promptly(back));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(all_idle_asleep()) << round;
        Ran again;
        EXPECT_TRUE(lent_promptly(again))
            << round << ": woken after " << std::chrono::duration_cast<std::chrono::milliseconds>(again.delay).count()
            << " ms";
    }
}

// Lent, back in the park, lent again: one thread, started once; it ends
// after kParkIdle idle, not sooner.
TEST(PoolPark, AThreadComesBackAndEndsWhenIdleForItsTime) {
    const Watchdog watchdog("park time out");
    EXPECT_EQ(in_child([]() -> std::string {
                  if (pool::idle_threads() != 0 || process_threads() != 1) return "the child's park is not empty";
                  Ran first, second;
                  if (!lent(first)) return "the first loan did not run";
                  // It says it is back once a lender can find it there.
                  if (!eventually([&] { return first.idle_when_back.load() != -1; })) return "not said back";
                  if (first.idle_when_back.load() != 1) return "said back before it was in the park";
                  if (pool::idle_threads() != 1) return "not back in the park";
                  if (!lent_promptly(second)) return "the second loan was slow";
                  if (second.thread != first.thread || process_threads() != 2) return "a second thread started";
                  // It parks after its work ran, and sleeps kParkIdle there.
                  if (!eventually([] { return process_threads() == 1; })) return "the idle thread did not end";
                  if (Clock::now() - second.at < pool::kParkIdle) return "the idle thread ended before its time";
                  return pool::idle_threads() == 0 ? "" : "an ended thread left in the park";
              }),
              "");
}

// A loan with a CPU binds its thread to it; the next loan without one puts
// the thread back on its own mask, and so does a pool without pins that
// borrows threads a pinned pool gave back.
TEST(PoolPark, LoansPinAndUnpinTheirThread) {
    const Watchdog watchdog("park pins");
    EXPECT_EQ(in_child([]() -> std::string {
                  const cpu_set_t own = thread_mask();
                  int last = -1;
                  for (int c = 0; c < CPU_SETSIZE; ++c)
                      if (CPU_ISSET(c, &own)) last = c;
                  Ran pinned, unpinned;
                  if (!lent(pinned, last)) return "the pinned loan did not run";
                  if (CPU_COUNT(&pinned.mask) != 1 || !CPU_ISSET(last, &pinned.mask)) return "not on the loan's CPU";
                  if (!eventually([] { return pool::idle_threads() == 1; })) return "not back in the park";
                  if (!lent_promptly(unpinned)) return "the unpinned loan was slow";
                  if (unpinned.thread != pinned.thread) return "another thread";
                  if (!CPU_EQUAL(&unpinned.mask, &own)) return "an unpinned loan kept the pin";

                  const std::size_t n = std::min<std::size_t>(4, CPU_COUNT(&own));
                  std::atomic<int> wrong{0};
                  WorkerPool(n, true).for_each_partition(n, [](std::size_t) {});
                  // Back in the park (those that end there meanwhile are replaced by new ones).
                  if (!eventually([] { return pool::idle_threads() != 0; })) return "the pinned pool's threads not back";
                  WorkerPool(n).for_each_partition(4 * n, [&](std::size_t) {
                      const cpu_set_t mask = thread_mask();
                      if (!CPU_EQUAL(&mask, &own)) wrong.fetch_add(1);
                  });
                  return wrong.load() == 0 ? "" : "a thread of an unpinned pool kept a pin";
              }),
              "");
}

// A loan for a CPU takes the idle thread bound to it, from anywhere near
// the top of the idle list, and only that one leaves the list: the thread on
// top stays idle and takes the next loan while the first one still runs.
TEST(PoolPark, ALoanTakesTheThreadOnItsCpuAndLeavesTheOthersIdle) {
    const Watchdog watchdog("park placed loan");
    EXPECT_EQ(in_child([]() -> std::string {
                  const cpu_set_t own = thread_mask();
                  int last = -1;
                  for (int c = 0; c < CPU_SETSIZE; ++c)
                      if (CPU_ISSET(c, &own)) last = c;
                  // Two threads: one bound to `last`, parked first; one on its own mask, on top.
                  struct Held {
                      Ran ran;
                      std::atomic<int> go{0};
                  };
                  const auto held_work = [](void* owner, std::size_t, bool ready) {
                      Held& h = *static_cast<Held*>(owner);
                      record(&h.ran, 0, ready);
                      wait_for_flag(h.go);
                  };
                  Held bound, top;
                  if (!pool::lend_thread({held_work, &bound, 1, last}) || !wait_for_flag(bound.ran.done)) return "bound";
                  if (!pool::lend_thread({held_work, &top, 1, -1}) || !wait_for_flag(top.ran.done)) return "top";
                  bound.go.store(1);
                  if (!eventually([] { return pool::idle_threads() == 1; })) return "the bound thread not back";
                  top.go.store(1);
                  if (!eventually([] { return pool::idle_threads() == 2; })) return "the other thread not back";
                  Held placed, next;
                  if (!pool::lend_idle_thread({held_work, &placed, 1, last}) || !wait_for_flag(placed.ran.done))
                      return "the placed loan did not run";
                  if (placed.ran.thread != bound.ran.thread) return "the placed loan took another thread";
                  if (pool::idle_threads() != 1) return "idle threads: " + std::to_string(pool::idle_threads());
                  // The placed loan still runs: the next one needs the thread on top.
                  const bool next_ran = pool::lend_idle_thread({held_work, &next, 1, -1}) && wait_for_flag(next.ran.done);
                  placed.go.store(1);
                  next.go.store(1);
                  if (!next_ran) return "the thread on top did not take the next loan";
                  if (next.ran.thread != top.ran.thread) return "the next loan took another thread";
                  return eventually([] { return pool::idle_threads() == 2; }) ? "" : "not both back";
              }),
              "");
}

// A loan taken back before its idle thread took it never runs (nor says its
// thread is back): the thread is idle in the park again and takes the next
// loan; a loan its thread took cannot be taken back.
TEST(PoolPark, ALoanTakenBackBeforeItsThreadTookItNeverRuns) {
    const Watchdog watchdog("park take back");
    EXPECT_EQ(in_child([]() -> std::string {
                  Ran first;
                  if (!lent(first) || !all_idle_asleep()) return "no idle thread";
                  Ran away, next;
                  pool::LoanTaker away_taker, next_taker;
                  if (!pool::lend_idle_thread({&record, &away, 1, -1, &came_back, &away_taker})) return "not lent";
                  const bool taken_back = pool::take_back_loan(away_taker);
                  if (pool::take_back_loan(away_taker)) return "taken back twice";
                  if (taken_back && pool::idle_threads() != 1) return "not idle again";
                  if (!taken_back && !wait_for_flag(away.done)) return "neither taken back nor run";
                  if (!pool::lend_idle_thread({&record, &next, 1, -1, &came_back, &next_taker}) || !wait_for_flag(next.done))
                      return "the next loan did not run";
                  if (next.thread != first.thread) return "another thread";
                  if (pool::take_back_loan(next_taker)) return "a loan that ran was taken back";
                  if (!eventually([&] { return next.idle_when_back.load() != -1; })) return "not said back";
                  if (taken_back && (away.done.load() != 0 || away.idle_when_back.load() != -1))
                      return "a loan taken back ran";
                  return eventually([] { return pool::idle_threads() == 1; }) ? "" : "not back in the park";
              }),
              "");
}

// A forked child has none of the parent's idle threads: its first loan
// starts a thread of its own, which parks and is woken there.
TEST(PoolPark, AForkedChildStartsWithAnEmptyPark) {
    const Watchdog watchdog("park fork");
    Ran parent;
    ASSERT_TRUE(lent(parent));
    ASSERT_TRUE(all_idle_asleep());
    EXPECT_EQ(in_child([]() -> std::string {
                  if (pool::idle_threads() != 0 || pool::sleeping_threads() != 0) return "the parent's threads in the park";
                  Ran first, again;
                  if (!lent(first)) return "the first loan did not run";
                  if (process_threads() != 2) return "threads: " + std::to_string(process_threads());
                  if (!all_idle_asleep()) return "the thread does not sleep in the park";
                  if (!lent_promptly(again)) return "the sleeping thread was not woken";
                  return again.thread == first.thread ? "" : "another thread";
              }),
              "");
}

}  // namespace
}  // namespace vantor
