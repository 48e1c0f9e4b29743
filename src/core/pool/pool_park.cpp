#include "core/pool/pool_park.hpp"

#include "core/pool/pool_wait.hpp"
#include "core/thread_storage.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

namespace vantor::pool {

// ---- CPU masks ----------------------------------------------------------------

CpuMask CpuMask::of_calling_thread() noexcept {
    // Sized up from CPU_SETSIZE while the kernel refuses the set as too small.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        CpuMask m;
        m.set_ = CPU_ALLOC(cpus);
        if (!m.set_) return {};
        m.bytes_ = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(m.bytes_, m.set_);
        if (sched_getaffinity(0, m.bytes_, m.set_) == 0) return m;
        if (errno != EINVAL) return {};
    }
    return {};
}

CpuMask CpuMask::empty_like() const noexcept {
    CpuMask m;
    if (!set_ || !(m.set_ = CPU_ALLOC(8 * bytes_))) return {};
    m.bytes_ = bytes_;
    CPU_ZERO_S(m.bytes_, m.set_);
    return m;
}

CpuMask::CpuMask(CpuMask&& o) noexcept : set_(std::exchange(o.set_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

CpuMask& CpuMask::operator=(CpuMask&& o) noexcept {
    std::swap(set_, o.set_);
    std::swap(bytes_, o.bytes_);
    return *this;
}

CpuMask::~CpuMask() {
    if (set_) CPU_FREE(set_);
}

std::size_t CpuMask::count() const noexcept { return set_ ? static_cast<std::size_t>(CPU_COUNT_S(bytes_, set_)) : 0; }

std::vector<int> CpuMask::cpus() const {
    std::vector<int> out;
    for (std::size_t c = 0; set_ && c < 8 * bytes_; ++c)
        if (CPU_ISSET_S(c, bytes_, set_)) out.push_back(static_cast<int>(c));
    return out;
}

bool CpuMask::only(int cpu) noexcept {
    if (!set_ || cpu < 0 || static_cast<std::size_t>(cpu) >= 8 * bytes_) return false;
    CPU_ZERO_S(bytes_, set_);
    CPU_SET_S(cpu, bytes_, set_);
    return true;
}

void CpuMask::apply() const noexcept {
    if (set_) pthread_setaffinity_np(pthread_self(), bytes_, set_);
}

void CpuMask::apply(pthread_attr_t& attr) const noexcept {
    if (set_) pthread_attr_setaffinity_np(&attr, bytes_, set_);
}

// ---- the park -------------------------------------------------------------------

namespace {

/// A thread of the park; lives on that thread's stack.
struct Parked {
    std::atomic<std::uint32_t> word{0};  // moved on when a loan is set
    std::atomic<std::uint32_t> asleep{0};  // on word in the kernel: a lender wakes it
    bool lent = false;                   // under the park's lock
    int cpu = -1;                        // the CPU it is bound to (-1: its own mask), under the lock
    Loan loan;
    Parked* prev = nullptr;  // the idle list, under the park's lock
    Parked* next = nullptr;
};

struct Park {
    std::mutex mutex;
    Parked* idle = nullptr;  // most recently parked first
    std::size_t idle_count = 0;

    void push(Parked& p) noexcept {
        p.prev = nullptr;
        p.next = idle;
        if (idle) idle->prev = &p;
        idle = &p;
        ++idle_count;
    }
    void remove(Parked& p) noexcept {
        if (p.prev) p.prev->next = p.next;
        else idle = p.next;
        if (p.next) p.next->prev = p.prev;
        --idle_count;
    }
};

/// Never destroyed: parked threads may outlive the statics.  Made at load,
/// not at first use, which a fork could catch under way in another thread.
Park* const g_park = new Park();
Park& the_park() noexcept { return *g_park; }


/// Binds the thread to a loan's CPU, or back to the mask it started with.
/// Both masks are made when the thread starts, so that a loan allocates
/// nothing.
class Placement {
public:
    Placement() noexcept : own_(CpuMask::of_calling_thread()), one_(own_.empty_like()) {}
    void take(int cpu) noexcept {
        if (cpu == current_) return;
        if (cpu < 0) own_.apply();
        else if (one_.only(cpu)) one_.apply();
        current_ = cpu;
    }
    /// The mask the thread runs on when it is not pinned.
    const CpuMask& own() const noexcept { return own_; }

private:
    CpuMask own_;
    CpuMask one_;  // the pinned loans' CPU
    int current_ = -1;
};

/// The unpinned mask of the park thread that runs here, null on other
/// threads: a thread it starts takes that mask, never its pin.
thread_local const CpuMask* t_unpinned_mask = nullptr;

/// Tells a loan's owner that its thread is done with it.
void back(const Loan& loan) noexcept {
    if (loan.back) loan.back(loan.owner);
}

/// A thread of the park, once its storage is secured: it runs loan after
/// loan, waiting in the park between them.
class ParkThread {
public:
    ParkThread() noexcept : park_(the_park()) {
        t_unpinned_mask = &placement_.own();
        spin_.limit(kParkSpin);
    }

    // Not noexcept: a thread ended at interpreter exit (pthread_exit from a
    // Python callback in a task) unwinds through here.
    /// Runs a loan on the loan's placement (or gives it back when the
    /// thread's storage fails, a test fault for a loan after the first).
    void run(const Loan& loan, bool first) {
        // A thread ended inside the loan is done with it too.
        struct Ending {
            const Loan& loan;
            bool on = true;
            ~Ending() {
                if (on) back(loan);
            }
        } ending{loan};
        if (!first && take_fault(pool_faults().storage)) {
            loan.work(loan.owner, loan.slot, false);
        } else {
            placement_.take(loan.cpu);
            loan.work(loan.owner, loan.slot, true);
        }
        ending.on = false;
    }

    /// Back in the park: tells the loan's owner once a lender can find the
    /// thread, then waits for the next loan; false when none came for
    /// kParkIdle (the thread then leaves the park and ends).
    bool next_loan(Loan& loan) noexcept {
        {
            const std::lock_guard<std::mutex> lock(park_.mutex);
            me_.lent = false;
            me_.cpu = loan.cpu;
            park_.push(me_);
        }
        back(loan);
        // Time in the park adapts the spin: threads left idle soon sleep at once.
        const auto parked = std::chrono::steady_clock::now();
        for (;;) {
            const std::uint32_t seen = me_.word.load(std::memory_order_acquire);
            if (took_loan(loan)) {
                spin_.waited(std::chrono::steady_clock::now() - parked);
                return true;
            }
            // A thread just back is often lent again at once (a loop of
            // short-lived pools): it looks for a while before it sleeps, and
            // a lender wakes it only when it sleeps.
            if (spin_.until([&] { return me_.word.load(std::memory_order_acquire) != seen; })) continue;
            if (!sleep_idle(seen) && leave_when_idle()) return false;
        }
    }

private:
    /// Takes the loan set for this thread, when there is one.
    bool took_loan(Loan& loan) noexcept {
        const std::lock_guard<std::mutex> lock(park_.mutex);
        if (!me_.lent) return false;
        loan = me_.loan;
        me_.lent = false;
        if (loan.taker) loan.taker->parked = nullptr;
        return true;
    }
    /// Sleeps until a lender moves the word on from `seen` or kParkIdle has
    /// passed; false when the time ran out.
    bool sleep_idle(std::uint32_t seen) noexcept {
        me_.asleep.store(1, std::memory_order_seq_cst);
        const bool woke = me_.word.load(std::memory_order_seq_cst) != seen || futex_wait_for(me_.word, seen, kParkIdle);
        me_.asleep.store(0, std::memory_order_relaxed);
        return woke;
    }
    /// Idle for kParkIdle: leaves the park, unless a loan came meanwhile.
    bool leave_when_idle() noexcept {
        const std::lock_guard<std::mutex> lock(park_.mutex);
        if (me_.lent) return false;
        park_.remove(me_);
        return true;
    }

    Park& park_;
    Placement placement_;
    Parked me_;
    Spin spin_;
};

// Not noexcept: a thread ended at interpreter exit (pthread_exit from a
// Python callback in a task) unwinds through here.
void* park_main(void* arg) {
    Loan loan = *static_cast<const Loan*>(arg);
    // A thread that cannot secure its storage gives its first loan back and ends.
    if (!secure_thread_storage() || take_fault(pool_faults().storage)) {
        loan.work(loan.owner, loan.slot, false);
        back(loan);
        return nullptr;
    }
    ParkThread thread;
    for (bool first = true;; first = false) {
        thread.run(loan, first);
        if (!thread.next_loan(loan)) return nullptr;
    }
}

bool start_thread(const Loan& loan) noexcept {
    if (take_fault(pool_faults().thread_starts)) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t id;
    // Started by a park thread (a pool's first call inside a task): the
    // mask it has when not pinned, the one its own starter gave it.
    if (t_unpinned_mask) t_unpinned_mask->apply(attr);
    const bool created = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
                         pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&id, &attr, &park_main, const_cast<Loan*>(&loan)) == 0;
    pthread_attr_destroy(&attr);
    return created;
}

}  // namespace

void park_after_fork_in_child() noexcept {
    Park& park = the_park();
    new (&park.mutex) std::mutex();
    park.idle = nullptr;
    park.idle_count = 0;
}

PoolFaults& pool_faults() noexcept {
    static PoolFaults faults;
    return faults;
}

void hold_at_first_use() noexcept {
    PoolFaults& faults = pool_faults();
    if (faults.hold_first_use.load(std::memory_order_acquire) <= 0) return;
    faults.first_uses_held.fetch_add(1, std::memory_order_acq_rel);
    while (faults.hold_first_use.load(std::memory_order_acquire) > 0) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    faults.first_uses_held.fetch_sub(1, std::memory_order_acq_rel);
}

bool take_fault(std::atomic<int>& count) noexcept {
    int n = count.load(std::memory_order_relaxed);
    while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n > 0;
}

/// How many idle threads a lender looks through for one on the loan's CPU.
constexpr int kPlacedLook = 64;

bool lend_idle_thread(const Loan& loan) noexcept {
    register_fork_handling();
    Park& park = the_park();
    Parked* p = nullptr;
    {
        const std::lock_guard<std::mutex> lock(park.mutex);
        if ((p = park.idle)) {
            // A thread bound to the loan's CPU already, when one is near the
            // top, saves moving one (a migration costs several microseconds).
            int looked = 0;
            for (Parked* q = p; q && looked < kPlacedLook; q = q->next, ++looked)
                if (q->cpu == loan.cpu) {
                    p = q;
                    break;
                }
            park.remove(*p);
            p->loan = loan;
            p->lent = true;
            if (loan.taker) loan.taker->parked = p;
            p->word.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    if (!p) return false;
    // p stays alive: a lent thread does not end before it has run the loan.
    if (p->asleep.load(std::memory_order_seq_cst)) futex_wake_all(p->word);
    return true;
}

bool lend_thread(const Loan& loan) noexcept { return lend_idle_thread(loan) || start_thread(loan); }

bool take_back_loan(LoanTaker& taker) noexcept {
    Park& park = the_park();
    const std::lock_guard<std::mutex> lock(park.mutex);
    // Not taken: the thread is alive (a lent thread does not end before it
    // has run its loan), off the idle list, and looks for a loan under the lock.
    Parked* const p = static_cast<Parked*>(std::exchange(taker.parked, nullptr));
    if (!p) return false;
    p->lent = false;
    park.push(*p);
    return true;
}

std::size_t idle_threads() noexcept {
    Park& park = the_park();
    const std::lock_guard<std::mutex> lock(park.mutex);
    return park.idle_count;
}

std::size_t sleeping_threads() noexcept {
    Park& park = the_park();
    const std::lock_guard<std::mutex> lock(park.mutex);
    std::size_t n = 0;
    for (const Parked* p = park.idle; p; p = p->next) n += p->asleep.load(std::memory_order_seq_cst);
    return n;
}

}  // namespace vantor::pool
