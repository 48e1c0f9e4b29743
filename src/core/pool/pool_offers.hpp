#pragma once
// The list of tasks that invoke offers to a pool's idle threads: the right
// half of a halving step, run by whoever takes it first (an idle thread, or
// its offerer when nobody took it).
#include "core/pool/function_ref.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace vantor::pool {

/// A task on offer: lives on its offerer's stack until it is done.
struct Offered {
    FunctionRef<void()> fn;
    void* context = nullptr;              // the task context where it was offered
    const void* context_pool = nullptr;
    std::exception_ptr error;
    std::uint32_t forks = 0;  // the list's fork count when it was offered
    /// kOffered, then kTaken (being run), kWaited (taken, its offerer asleep
    /// on it), kDone; kStale when the process forked while it was on offer.
    std::atomic<std::uint32_t> state{0};
    Offered* newer = nullptr;  // the list's links
    Offered* older = nullptr;
};
inline constexpr std::uint32_t kOffered = 0, kTaken = 1, kWaited = 2, kDone = 3, kStale = 4;

/// Tasks on offer, newest first, changed under a lock.  Idle threads take
/// the oldest (the largest piece of a halving tree); an offerer takes its
/// own back wherever it stands, unless another thread has taken it.
class OfferList {
public:
    void offer(Offered& t) noexcept;
    /// Takes t back for its offerer: false when another thread took it.
    bool take_back(Offered& t) noexcept;
    /// The oldest task on offer, taken (kTaken); null when there is none.
    Offered* take_oldest() noexcept;
    /// Whether anything is on offer (a look without the lock, for pollers).
    bool any() const noexcept { return newest_.load(std::memory_order_relaxed) != nullptr; }

    /// Marks a taken task done and wakes its offerer when it sleeps.  The
    /// offerer may return the moment it sees kDone: t is not touched after
    /// the exchange but for the wake, which is harmless on a stale address.
    static void finish(Offered& t) noexcept;
    /// Whether a taken task is done; else marks its offerer as about to
    /// sleep on t.state (kWaited), for wait_asleep.
    static bool done_or_announce(Offered& t) noexcept;
    static void wait_asleep(Offered& t) noexcept;

    /// Whether t, taken and not done, was taken before the process forked:
    /// by a thread that did not come along (only its offerer asks).
    bool lost_in_fork(const Offered& t) const noexcept { return t.forks != forks_; }

    /// Before a fork, and after it in the parent: the list is held across
    /// the fork, so that the child finds it whole.
    void hold_for_fork() noexcept { mutex_.lock(); }
    void release_after_fork() noexcept { mutex_.unlock(); }
    /// In a child after fork (the list held): no task is on offer, and the lock is new (a
    /// thread of the parent may have held it).  The tasks that were on offer
    /// are stale: an offerer that came along takes its own back, and the
    /// others' stay with their vanished offerers.
    void reset_after_fork() noexcept;

private:
    void unlink(Offered& t) noexcept;
    std::mutex mutex_;
    std::atomic<Offered*> newest_{nullptr};
    Offered* oldest_ = nullptr;
    std::uint32_t forks_ = 0;
};

}  // namespace vantor::pool
