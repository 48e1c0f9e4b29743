#pragma once
// The inside of a worker pool, shared by its parts and its tests: the crew
// (the threads lent to the pool), holding, and the pool's region and offers.
#include "core/pool/pool_offers.hpp"
#include "core/pool/pool_park.hpp"
#include "core/pool/pool_region.hpp"
#include "core/pool/pool_wait.hpp"
#include "core/pool/worker_pool.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace vantor {

struct WorkerPool::Impl {
    Impl(std::size_t n, bool pin);
    /// The owner lets go: the threads are stopped, and it returns once they
    /// are back in the park (or ended), so that a pool made next takes them;
    /// the last one out (the owner, or a thread leaving) frees the pool.
    void release_owner() noexcept;
    void release() noexcept {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // ---- holding: one thread at a time gives the pool its parallel calls.
    bool try_hold() noexcept { return !held.exchange(true, std::memory_order_acquire); }
    void let_go() noexcept {
        grown = false;
        held.store(false, std::memory_order_release);
    }

    // ---- the crew: threads lent to the pool, slot s on crew[s - 1].
    struct Member {
        pool::Loan loan;
        pool::LoanTaker taker;
        std::atomic<int> state{kEmpty};
    };
    static constexpr int kEmpty = 0, kLent = 1, kWorking = 2;
    void grow() noexcept;
    /// Sets runners (and whether they spin) from the CPUs the pool can have.
    void set_runners() noexcept;
    bool make_arrays(std::size_t workers) noexcept;
    /// The most workers the pool may have now (under an address-space
    /// limit, the budget is set here).
    std::size_t workers_allowed(std::size_t want) noexcept;
    /// Lends a thread for a slot: an idle one, else a new one within the budget.
    bool lend(const pool::Loan& loan) noexcept;

    /// The tests' seams: while `arrays` is positive, that many of the pools'
    /// first allocations of their arrays fail; a positive `budget_cpus` is the
    /// CPU count that caps a pool's threads under an address-space limit, in
    /// place of its own (so that the reserve, not the CPUs, is the bound); a
    /// positive `runner_cpus` is the CPU count that sets a pool's runners, in
    /// place of the CPUs it can have (so that more threads run than there are).
    /// While `hold_error_lock` is positive, a task that keeps an error of its
    /// call waits with that call's error lock held, counted in
    /// `error_locks_held`, so that a test can fork there.
    struct Seams {
        std::atomic<int> arrays{0};
        std::atomic<int> budget_cpus{0};
        std::atomic<int> runner_cpus{0};
        std::atomic<int> hold_error_lock{0};
        std::atomic<int> error_locks_held{0};
    };
    static Seams& seams() noexcept;
    // The paths on which tasks run are not noexcept: the forced unwind of a
    // thread ended at interpreter exit (pthread_exit when a task's Python
    // callback asks for the interpreter lock) must pass through them.
    static void work(void* owner, std::size_t slot, bool ready);
    /// A lent thread is done with its loan (Loan::back).
    static void back(void* owner) noexcept;
    void worker_loop(std::size_t slot);
    void help_until_over(std::uint64_t r, pool::Spin& spin);
    void reset_after_fork() noexcept;

    // ---- regions and offered tasks
    /// A parallel call of the holder: `job` over `shares()` shares, the
    /// caller running `caller` (its own share) first.
    template <class Caller>
    void run_region(const pool::Region::Job& job, Caller&& caller);
    /// A parallel call as a region: share(k, n) for each of the n shares
    /// (the caller's own, share 0, first), each in the calling thread's
    /// task context.
    template <class Share>
    void run_shares(Share&& share);
    std::size_t shares() const noexcept { return std::min(span, region.capacity()); }
    /// shares() once the holder has borrowed the threads it is missing: at
    /// the first parallel call of a hold, so that a call that never goes
    /// parallel (a short-lived propagator's small call) borrows none.
    std::size_t grown_shares() noexcept {
        if (!grown) {
            grown = true;
            grow();
        }
        return shares();
    }
    bool run_one_offered();
    /// Waits until t is done, running other offered tasks meanwhile when `help`.
    void wait_done(pool::Offered& t, bool help);
    /// left() here while right is on offer; their exceptions in `errors`.
    void invoke_offering(FunctionRef<void()> left, FunctionRef<void()> right, std::exception_ptr (&errors)[2]);

    const std::size_t slots;
    const bool pins;
    const std::vector<int> cpus;  // pinned pools: the CPUs slots are bound to
    const std::size_t cpu_count;  // CPUs the creating thread may run on
    std::atomic<std::size_t> refs{1};
    std::atomic<std::uint32_t> lent{0};      // loans whose thread is not back yet
    std::atomic<bool> dropping{false};       // the owner waits for `lent` to reach 0
    std::atomic<bool> held{false};
    std::atomic<const void*> holder{nullptr};  // the holding thread (its ThreadHere), for fork

    std::unique_ptr<Member[]> crew;
    std::size_t crew_size = 0;
    std::atomic<std::size_t> absent{0};  // crew members with no thread
    std::size_t span = 1;                // highest slot with a thread + 1 (holder's)
    bool grown = false;                  // the holder has borrowed the missing threads in this hold
    std::atomic<bool> spin_ok{true};     // no more running threads than CPUs
    // The lowest slots that run regions (the holder's included): no more
    // than the CPUs the pool can have, so that none waits for a CPU while
    // its share is due.  Threads in higher slots are on standby: their
    // shares are taken by the running threads.
    std::atomic<std::size_t> runners{1};
    rlim_t budget_limit = RLIM_INFINITY;  // the address-space limit the budget was set under
    std::size_t budget_starts = 0;        // new threads the pool may still start under it

    pool::Region region;
    pool::OfferList offers;
    pool::Spin holder_spin;

    Impl* older = nullptr;  // the registry of pools, for fork
    Impl* newer = nullptr;
};


}  // namespace vantor
