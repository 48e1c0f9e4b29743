#include "core/pool/pool_region.hpp"

#include <algorithm>
#include <new>

namespace vantor::pool {

bool Region::make_room(std::size_t capacity) noexcept {
    std::unique_ptr<std::atomic<std::uint64_t>[]> claims(new (std::nothrow) std::atomic<std::uint64_t>[capacity]);
    if (!claims) return false;
    for (std::size_t i = 0; i < capacity; ++i) claims[i].store(1, std::memory_order_relaxed);  // claimed in region 0
    claims_ = std::move(claims);
    capacity_ = capacity;
    return true;
}

std::uint64_t Region::open(std::size_t n, const Job& job) noexcept {
    job_ = &job;
    shares_.store(n, std::memory_order_relaxed);
    const std::uint64_t r = region_.load(std::memory_order_relaxed) + 1;
    pending_.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
    unclaimed_.store(static_cast<std::uint32_t>(n - 1), std::memory_order_relaxed);
    claims_[0].store(2 * r + 1, std::memory_order_relaxed);
    holder_busy_ = true;
    lost_ = false;
    abandoned_.store(false, std::memory_order_relaxed);
    // Everything above is seen by a thread whose claim reads these stores.
    for (std::size_t i = 1; i < n; ++i) claims_[i].store(2 * r, std::memory_order_release);
    region_.store(r, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(epoch_);
    return r;
}

void Region::stop() noexcept {
    stopping_.store(true, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(epoch_);
    call_standby();
}

void Region::call_standby() noexcept {
    standby_.fetch_add(1, std::memory_order_seq_cst);
    if (standby_sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(standby_);
}

void Region::wait_standby(std::uint32_t seen) noexcept {
    standby_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (standby_.load(std::memory_order_seq_cst) == seen && !stopping()) futex_wait(standby_, seen);
    standby_sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool Region::claim(std::size_t k, std::uint64_t r) noexcept {
    if (k >= capacity_) return false;
    std::uint64_t open = 2 * r;
    if (!claims_[k].compare_exchange_strong(open, 2 * r + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    unclaimed_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void Region::run_share(std::size_t k, bool holder) {
    if (holder) {
        // Ended inside the share, the holder finishes it as it leaves (holder_leaves).
        holder_busy_ = true;
        (*job_)(k, shares_.load(std::memory_order_relaxed));
        holder_busy_ = false;
        finish_share();
        return;
    }
    // Done also when the thread is ended inside the share, with the region
    // marked: its holder goes on (with an error) instead of waiting forever.
    struct Finish {
        Region& region;
        bool ran = false;
        ~Finish() {
            if (!ran) region.abandoned_.store(true, std::memory_order_relaxed);
            region.finish_share();
        }
    } finish{*this};
    (*job_)(k, shares_.load(std::memory_order_relaxed));
    finish.ran = true;
}

void Region::take_shares(std::size_t first, std::uint64_t r, bool holder) {
    if (claim(first, r)) run_share(first, holder);
    const std::size_t n = std::min(capacity_, shares_.load(std::memory_order_relaxed));
    for (std::size_t k = 0; k < n && unclaimed_.load(std::memory_order_relaxed) != 0; ++k)
        if (claim(k, r)) run_share(k, holder);
}

void Region::holder_leaves(Spin& spin) noexcept {
    if (holder_busy_) finish_holder_share();
    const auto nothing = [] { return false; };
    wait_over(spin, nothing, nothing);
}

void Region::finish_share() noexcept {
    if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 && caller_sleeping_.load(std::memory_order_seq_cst))
        futex_wake_all(pending_);
}

void Region::wait_epoch(std::uint32_t seen, Spin& spin) noexcept {
    wait_until(
        spin, epoch_, [&] { return epoch_.load(std::memory_order_acquire) != seen; }, [&] { return seen; },
        [&](bool asleep) {
            if (asleep) sleepers_.fetch_add(1, std::memory_order_seq_cst);
            else sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        });
}

void Region::reset_after_fork(bool holder_here) noexcept {
    if (holder_here && !over()) {
        // The holder's region goes on without the threads that did not come
        // along: its unclaimed shares are the holder's to take, and the
        // shares claimed but not done (but the holder's own) are lost.
        const std::uint64_t r = region_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(capacity_, shares_.load(std::memory_order_relaxed));
        std::uint32_t unclaimed = 0;
        for (std::size_t k = 0; k < n; ++k) unclaimed += claims_[k].load(std::memory_order_relaxed) == 2 * r;
        const std::uint32_t pending = unclaimed + (holder_busy_ ? 1 : 0);
        lost_ = pending_.load(std::memory_order_relaxed) != pending;
        pending_.store(pending, std::memory_order_relaxed);
        unclaimed_.store(unclaimed, std::memory_order_relaxed);
    } else {
        // A region the parent had under way is over: its unclaimed shares
        // are stale for the next number.
        region_.fetch_add(1, std::memory_order_relaxed);
        pending_.store(0, std::memory_order_relaxed);
        unclaimed_.store(0, std::memory_order_relaxed);
    }
    caller_sleeping_.store(0, std::memory_order_relaxed);
    sleepers_.store(0, std::memory_order_relaxed);
    standby_sleepers_.store(0, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
}

}  // namespace vantor::pool
