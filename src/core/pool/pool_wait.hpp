#pragma once
// How the pool's threads wait for each other: a bounded spin, then a futex
// sleep.  The spin is adapted to the waits a thread has seen: it pays only
// while waits end within it, and never when the pool has more threads than
// CPUs (a spinning thread then takes a CPU from one doing the work).
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantor::pool {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
/// As futex_wait, for at most `timeout`; false when the time ran out.
bool futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                    std::chrono::nanoseconds timeout) noexcept;
void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept;
/// Wakes at most `n` threads asleep on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int n) noexcept;

/// The longest spin: phases of a run follow each other within microseconds
/// to a few hundred, so a waiter that spins this long mostly catches the next
/// one without a system call (a futex wake costs tens of microseconds).
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(300);

/// One thread's spin budget across its waits.  A wait that ends within
/// kMaxSpin (spun or slept) restores the full budget; a longer one halves it,
/// so a thread whose waits are long (rare regions, or a busy machine where
/// it is descheduled) soon sleeps at once.  Without `spin` it never spins.
class Spin {
public:
    explicit Spin(bool spin = true) noexcept : budget_(spin ? kMaxSpin : std::chrono::nanoseconds(0)), on_(spin) {}

    /// Caps the budget (and its return after short waits) at `most`.
    void limit(std::chrono::nanoseconds most) noexcept {
        max_ = most;
        if (budget_ > max_) budget_ = max_;
    }

    /// Turns spinning on or off (the pool's thread count against the CPUs).
    void allow(bool spin) noexcept {
        if (spin == on_) return;
        on_ = spin;
        budget_ = spin ? max_ : std::chrono::nanoseconds(0);
    }

    /// Polls ready() for up to the budget (pauses, then yields to other
    /// threads for the second half); whether it became true.
    template <class Ready>
    bool until(Ready&& ready) noexcept {
        if (ready()) return true;
        if (budget_.count() == 0) return false;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return true;
                __builtin_ia32_pause();
            }
            const auto spun = std::chrono::steady_clock::now() - start;
            if (spun > budget_) return ready();
            if (spun > budget_ / 2) sched_yield_now();
        }
    }

    /// Adapts the budget to a wait that took `waited` in all.
    void waited(std::chrono::nanoseconds waited) noexcept {
        if (!on_) return;
        if (waited <= max_) budget_ = max_;
        else if ((budget_ /= 2) < kMinSpin) budget_ = std::chrono::nanoseconds(0);
    }

    std::chrono::nanoseconds budget() const noexcept { return budget_; }

private:
    /// Below this a spin catches nothing a sleep would not.
    static constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(2);
    static void sched_yield_now() noexcept;
    std::chrono::nanoseconds budget_;
    std::chrono::nanoseconds max_ = kMaxSpin;
    bool on_;
};

/// Waits until ready(): spins within `spin`'s budget, then sleeps on `word`
/// (while it holds the value `sleep_value()` read just before the last
/// check) until woken, repeatedly; the total wait adapts the budget.
/// `announce(true/false)` brackets each sleep so that a waker knows to wake.
template <class Ready, class Value, class Announce>
void wait_until(Spin& spin, std::atomic<std::uint32_t>& word, Ready&& ready, Value&& sleep_value,
                Announce&& announce) noexcept {
    if (ready()) return;
    const auto start = std::chrono::steady_clock::now();
    while (!spin.until(ready)) {
        announce(true);
        const std::uint32_t v = sleep_value();
        if (!ready()) futex_wait(word, v);
        announce(false);
    }
    spin.waited(std::chrono::steady_clock::now() - start);
}

}  // namespace vantor::pool
