#pragma once
// The region protocol of a pool: one parallel call of the thread that holds
// the pool, cut into shares (one per thread) that any thread may claim.
//
// The holder writes the region (its job, its share count) and then moves the
// epoch on, waking the threads asleep on it.  Each thread claims its own
// share first, then any share still unclaimed, so a region never waits for
// a thread that is slow to come (descheduled, or still starting).  Claims are
// tagged with the region's number, so a thread that comes late (it read the
// number of a region that has ended) never runs a share of another region.
#include "core/pool/function_ref.hpp"
#include "core/pool/pool_wait.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantor::pool {

class Region {
public:
    /// job(share, shares): the work of one share.
    using Job = FunctionRef<void(std::size_t, std::size_t)>;

    /// Makes room for regions of up to `capacity` shares (before the first
    /// region, once): false when there is no memory, the region unchanged.
    bool make_room(std::size_t capacity) noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

    // ---- the holder
    /// Opens the next region: `shares` shares (1 <= shares <= capacity) of
    /// `job`, share 0 claimed for the caller; moves the epoch on and wakes
    /// the sleepers (threads on standby sleep through it: their shares are
    /// taken by the threads that run).  Returns the region's number.
    std::uint64_t open(std::size_t shares, const Job& job) noexcept;
    /// Marks a share done (the caller's own included).
    void finish_share() noexcept;
    /// Marks the holder's own share done.
    void finish_holder_share() noexcept {
        holder_busy_ = false;
        finish_share();
    }
    bool over() const noexcept { return pending_.load(std::memory_order_acquire) == 0; }
    /// Shares not done.
    std::uint32_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
    /// Waits until every share is done, calling idle() while it returns true
    /// (it runs other work, such as an offered task) and spinning while
    /// busy() may become true.  Not noexcept: idle() may end the thread.
    template <class Idle, class Busy>
    void wait_over(Spin& spin, Idle&& idle, Busy&& busy);
    /// The holder leaves the region, also when its thread is being ended
    /// inside it: the share it was running counts as done, and it waits
    /// (running nothing) until the other shares are done, for they use data
    /// on its stack.  At once when the region is over.
    void holder_leaves(Spin& spin) noexcept;
    /// Stops the threads: the epoch moves on with stopping() true.
    void stop() noexcept;
    /// Wakes the threads on standby, to look again whether they run.
    void call_standby() noexcept;

    // ---- any thread
    /// The number of the region under way, or of the last one.
    std::uint64_t current() const noexcept { return region_.load(std::memory_order_acquire); }
    bool over(std::uint64_t region) const noexcept { return over() || current() != region; }
    /// Claims share k of region r: false when it is claimed already, r has
    /// ended, or k is not one of its shares.
    bool claim(std::size_t k, std::uint64_t r) noexcept;
    /// Runs share `first` of region r when it can claim it, then any share
    /// of r still unclaimed.  The job handles its own errors; only the
    /// forced unwind of a thread ending at interpreter exit passes through.
    /// `holder`: the caller is the region's holder.
    void take_shares(std::size_t first, std::uint64_t r, bool holder = false);

    // ---- waiting for the next region
    std::uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
    /// Waits until the epoch moves on from `seen` (a new region, or the stop).
    void wait_epoch(std::uint32_t seen, Spin& spin) noexcept;
    /// Threads asleep waiting for the next region.
    std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_acquire); }
    /// Standby: a thread that does not run (its shares are taken by those
    /// that do) sleeps until it is called or the threads stop; it reads
    /// standby() before it decides to sleep, and sleeps only while it holds.
    std::uint32_t standby() const noexcept { return standby_.load(std::memory_order_seq_cst); }
    void wait_standby(std::uint32_t seen) noexcept;

    /// In a child after fork: nobody sleeps, and no region is under way but
    /// the one of `holder_here` (the forking thread is the holder, inside a
    /// region's call): that one goes on, its unclaimed shares left to the
    /// holder, and the shares that threads which did not come along were
    /// running are lost (lost() until the next region).
    void reset_after_fork(bool holder_here) noexcept;
    /// Whether this region lost shares to a fork (see reset_after_fork).
    bool lost() const noexcept { return lost_; }
    /// Whether a thread other than the holder was ended inside a share of
    /// this region (a forced unwind): the share counts as done, unfinished.
    bool abandoned() const noexcept { return abandoned_.load(std::memory_order_relaxed); }

private:
    void run_share(std::size_t k, bool holder);

    // Written by the holder before the epoch moves on; read after a claim.
    const Job* job_ = nullptr;
    std::atomic<std::size_t> shares_{1};
    std::unique_ptr<std::atomic<std::uint64_t>[]> claims_;  // 2 r unclaimed, 2 r + 1 claimed in region r
    std::size_t capacity_ = 0;
    std::atomic<std::uint64_t> region_{0};
    std::atomic<std::uint32_t> unclaimed_{0};
    alignas(64) std::atomic<std::uint32_t> pending_{0};  // shares not done
    std::atomic<std::uint32_t> caller_sleeping_{0};
    alignas(64) std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> standby_{0};
    std::atomic<std::uint32_t> standby_sleepers_{0};
    std::atomic<bool> stopping_{false};
    bool holder_busy_ = false;  // the holder runs a share (its thread only)
    bool lost_ = false;
    std::atomic<bool> abandoned_{false};  // set before its share is marked done
};

template <class Idle, class Busy>
void Region::wait_over(Spin& spin, Idle&& idle, Busy&& busy) {
    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    while (!over()) {
        if (idle()) continue;
        waited = true;
        if (spin.until([&] { return over() || busy(); })) continue;
        caller_sleeping_.store(1, std::memory_order_seq_cst);
        const std::uint32_t v = pending_.load(std::memory_order_seq_cst);
        if (v != 0) futex_wait(pending_, v);
        caller_sleeping_.store(0, std::memory_order_relaxed);
    }
    if (waited) spin.waited(std::chrono::steady_clock::now() - start);
}

}  // namespace vantor::pool
