#pragma once
// How the pool's threads wait for each other: a bounded spin, then a futex
// sleep.  The spin is adapted to the waits a thread has seen: it pays only
// while waits end within it on a CPU of its own, and never when more
// threads run than there are CPUs (a spinning thread then takes a CPU from
// one doing the work).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vantor::pool {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
/// As futex_wait, for at most `timeout`; false when the time ran out.
bool futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                    std::chrono::nanoseconds timeout) noexcept;
void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept;
/// Wakes at most `n` threads asleep on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int n) noexcept;

/// The CPUs a pool's threads can have at once: `affinity` (the CPUs of the
/// thread's mask), fewer under a CPU quota of the process's control group
/// (the quota over its period, rounded up; read once per process).
std::size_t usable_cpus(std::size_t affinity) noexcept;
/// The tightest CPU quota, in CPUs rounded up (0 for none), of the control
/// groups that the file `cgroups` lists (as /proc/self/cgroup does: "0::/path"
/// for v2, "N:controllers:/path" for v1) and of their ancestors, with the
/// groups' file system mounted at `root` (v1 controllers in folders below it).
std::size_t cgroup_cpus(const char* cgroups, const std::string& root);

/// The longest spin: phases of a run follow each other within microseconds
/// to a few hundred, so a waiter that spins this long mostly catches the next
/// one without a system call (a futex wake costs tens of microseconds).
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(300);

/// One thread's spin budget across its waits.  A wait that ends within
/// kMaxSpin (spun or slept) restores the full budget; a longer one halves it,
/// so a thread whose waits are long (rare regions) soon sleeps at once.  A
/// wait on a crowded CPU (a yield of the spin gave it to another program, or
/// the spin lost its CPU) quarters it, however long it took: a spin there
/// takes the CPU from the thread it waits for, or from another program, so
/// two pools or a pool and other programs never spin against each other.
/// Without `spin` it never spins.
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
            if (spun > budget_) {
                // Far over the budget: the thread lost its CPU while it spun.
                crowded_ |= spun > budget_ + kCrowdedYield;
                return ready();
            }
            if (spun > budget_ / 2) crowded_ |= yield_was_long();
        }
    }

    /// Adapts the budget to a wait that took `waited` in all.
    void waited(std::chrono::nanoseconds waited) noexcept {
        if (!on_) return;
        if (std::exchange(crowded_, false)) budget_ /= 4;
        else if (waited <= max_) budget_ = max_;
        else budget_ /= 2;
        if (budget_ < kMinSpin) budget_ = std::chrono::nanoseconds(0);
    }

    std::chrono::nanoseconds budget() const noexcept { return budget_; }

private:
    /// Below this a spin catches nothing a sleep would not.
    static constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(2);
    /// A yield longer than this ran another thread, a spin this far over its
    /// budget lost the CPU: the CPU is crowded.
    static constexpr std::chrono::nanoseconds kCrowdedYield = std::chrono::microseconds(50);
    /// Yields the CPU; whether another thread ran meanwhile.
    static bool yield_was_long() noexcept;
    std::chrono::nanoseconds budget_;
    std::chrono::nanoseconds max_ = kMaxSpin;
    bool on_;
    bool crowded_ = false;  // the CPU was crowded during a spin since the last wait ended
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
