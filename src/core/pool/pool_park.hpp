#pragma once
// The process's park of worker threads: threads the pools start are lent to
// one pool at a time and come back here when it lets them go, so that a pool
// that lives for one call does not start and join threads of its own.  A
// thread idle in the park for kParkIdle ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace vantor::pool {

inline constexpr std::chrono::seconds kParkIdle{2};
/// A park thread's stack: the engine's tasks recurse little.
inline constexpr std::size_t kThreadStackBytes = std::size_t{4} << 20;
/// How long a thread back in the park looks for a new loan before it sleeps.
inline constexpr std::chrono::microseconds kParkSpin{50};

/// The CPU mask of a thread, of any size the kernel takes.
class CpuMask {
public:
    /// The calling thread's mask; empty when it cannot be read.
    static CpuMask of_calling_thread() noexcept;
    /// A mask of no CPU, of this one's size; empty when no memory.
    CpuMask empty_like() const noexcept;
    CpuMask() = default;
    CpuMask(CpuMask&& o) noexcept;
    CpuMask& operator=(CpuMask&& o) noexcept;
    ~CpuMask();
    bool empty() const noexcept { return set_ == nullptr; }
    std::size_t count() const noexcept;
    /// The CPUs in the mask, ascending.
    std::vector<int> cpus() const;
    /// Makes the mask hold the one CPU `cpu`: false when it is beyond the
    /// mask's size (the mask is then unchanged).
    bool only(int cpu) noexcept;
    /// Binds the calling thread to the mask.
    void apply() const noexcept;
    /// Binds the threads that `attr` starts to the mask.
    void apply(pthread_attr_t& attr) const noexcept;

private:
    cpu_set_t* set_ = nullptr;
    std::size_t bytes_ = 0;
};

/// What a lent thread does: work(owner, slot, ready) once, then it goes back
/// to the park.  ready is false when the thread could not secure its storage
/// (the owner gets the slot back; a new thread then ends).  cpu >= 0 binds
/// the thread to that CPU for the loan, -1 leaves it on the mask it started
/// with.  back(owner), when set, is called once the thread is done with the
/// loan: back on the park's idle list (so that a lender finds it), or about
/// to end (its storage failed, or a forced unwind ends it inside work); the
/// thread touches nothing of the loan's after it.
struct LoanTaker;
struct Loan {
    void (*work)(void* owner, std::size_t slot, bool ready) = nullptr;
    void* owner = nullptr;
    std::size_t slot = 0;
    int cpu = -1;
    void (*back)(void* owner) noexcept = nullptr;
    LoanTaker* taker = nullptr;  // when set: where the loan went, for take_back_loan
};

/// The idle thread a loan went to, while that thread has not taken it yet
/// (null once it has, or when the loan started a new thread); the lender's,
/// read and written under the park's lock only.
struct LoanTaker {
    void* parked = nullptr;
};

/// Takes a loan back from the idle thread it went to, when that thread has
/// not taken it yet: the thread is idle in the park again, and the loan's
/// work and back are never called.  False when it has (or none was idle).
bool take_back_loan(LoanTaker& taker) noexcept;

/// Lends a thread for `loan`: an idle one of the park, else a new one.  False
/// when none could be had (no thread could be started); the loan must stay
/// as it is until its work is called.
bool lend_thread(const Loan& loan) noexcept;
/// As lend_thread, from the idle threads only: false when there is none.
bool lend_idle_thread(const Loan& loan) noexcept;

/// The process's fork handling of the pools and the park, registered once
/// (worker_pool.cpp), by the first pool or loan, in one registration that
/// orders its steps.
void register_fork_handling() noexcept;
/// The park's step of it, in a child: only the forking thread came along,
/// so the park is empty.
void park_after_fork_in_child() noexcept;

/// Threads idle in the park now.
std::size_t idle_threads() noexcept;
/// Of those, the threads asleep (a test seam: a lender must wake them).
std::size_t sleeping_threads() noexcept;

/// Faults the tests inject into the park: while a count is positive, that
/// many of the next thread starts, or of the next loans (as if the thread's
/// storage could not be secured), fail.
/// While `hold_first_use` is positive, the first use of a process-wide value
/// made on demand (the CPU quota, the shared pool) waits inside its making,
/// counted in `first_uses_held`, so that a test can fork there.
struct PoolFaults {
    std::atomic<int> thread_starts{0};
    std::atomic<int> storage{0};
    std::atomic<int> hold_first_use{0};
    std::atomic<int> first_uses_held{0};
};
PoolFaults& pool_faults() noexcept;
/// The wait of hold_first_use (nothing while it is not set).
void hold_at_first_use() noexcept;
/// Takes one fault of `count` when there is one.
bool take_fault(std::atomic<int>& count) noexcept;

}  // namespace vantor::pool
