/*
 * Keeps the doubly linked list of offered tasks under a mutex; newest_ is atomic so that any() can
 * look without locking. A task goes from kOffered to kTaken when take_back or take_oldest unlinks
 * it. The thread that runs it calls finish, while its offerer calls done_or_announce and then
 * wait_asleep to sleep on the state word until kDone. After a fork, reset_after_fork marks every
 * listed task kStale and bumps the fork count, so take_back still succeeds for an offerer that
 * came along.
 */
#include "core/pool/pool_offers.hpp"

#include "core/pool/pool_wait.hpp"

#include <new>

namespace vantor::pool {

void OfferList::offer(Offered& t) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    t.forks = forks_;
    Offered* newest = newest_.load(std::memory_order_relaxed);
    t.older = newest;
    t.newer = nullptr;
    if (newest) newest->newer = &t;
    else oldest_ = &t;
    newest_.store(&t, std::memory_order_relaxed);
}

void OfferList::unlink(Offered& t) noexcept {
    if (t.newer) t.newer->older = t.older;
    else newest_.store(t.older, std::memory_order_relaxed);
    if (t.older) t.older->newer = t.newer;
    else oldest_ = t.newer;
    t.state.store(kTaken, std::memory_order_relaxed);
}

bool OfferList::take_back(Offered& t) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t state = t.state.load(std::memory_order_relaxed);
    if (state == kStale) {
        // Offered before a fork, and no longer on the list.
        t.state.store(kTaken, std::memory_order_relaxed);
        return true;
    }
    // kTaken, kWaited or kDone all mean another thread already took the task.
    if (state != kOffered) return false;
    unlink(t);
    return true;
}

Offered* OfferList::take_oldest() noexcept {
    // The unlocked look skips the lock when nothing is on offer; re-reading oldest_ under the lock
    // covers a task taken meanwhile.
    if (!any()) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    Offered* t = oldest_;
    if (t) unlink(*t);
    return t;
}

void OfferList::finish(Offered& t) noexcept {
    std::atomic<std::uint32_t>& state = t.state;
    if (state.exchange(kDone, std::memory_order_acq_rel) == kWaited) futex_wake_all(state);
}

bool OfferList::done_or_announce(Offered& t) noexcept {
    std::uint32_t taken = kTaken;
    return !t.state.compare_exchange_strong(taken, kWaited, std::memory_order_acq_rel) && taken == kDone;
}

void OfferList::wait_asleep(Offered& t) noexcept { futex_wait(t.state, kWaited); }

void OfferList::reset_after_fork() noexcept {
    new (&mutex_) std::mutex();
    // The stacks of the vanished offerers are still mapped in the child.
    for (Offered* t = newest_.load(std::memory_order_relaxed); t; t = t->older)
        t->state.store(kStale, std::memory_order_relaxed);
    ++forks_;
    newest_.store(nullptr, std::memory_order_relaxed);
    oldest_ = nullptr;
}

}  // namespace vantor::pool
