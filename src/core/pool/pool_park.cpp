#include "core/pool/pool_park.hpp"

#include "core/pool/pool_wait.hpp"
#include "core/thread_storage.hpp"

#include <pthread.h>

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

CpuMask CpuMask::single(int cpu) noexcept {
    CpuMask m;
    m.set_ = CPU_ALLOC(cpu + 1);
    if (!m.set_) return {};
    m.bytes_ = CPU_ALLOC_SIZE(cpu + 1);
    CPU_ZERO_S(m.bytes_, m.set_);
    CPU_SET_S(cpu, m.bytes_, m.set_);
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

void CpuMask::apply() const noexcept {
    if (set_) pthread_setaffinity_np(pthread_self(), bytes_, set_);
}

// ---- the park -------------------------------------------------------------------

namespace {

/// A thread of the park; lives on that thread's stack.
struct Parked {
    std::atomic<std::uint32_t> word{0};  // moved on when a loan is set
    std::atomic<std::uint32_t> asleep{0};  // on word in the kernel: a lender wakes it
    bool lent = false;                   // under the park's lock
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

/// Never destroyed: parked threads may outlive the statics.
Park& the_park() noexcept {
    static Park* park = new Park();
    return *park;
}

/// Only the forking thread comes along into a child: the park is empty there.
void park_after_fork_in_child() noexcept {
    Park& park = the_park();
    new (&park.mutex) std::mutex();
    park.idle = nullptr;
    park.idle_count = 0;
}

pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void register_fork_handler() noexcept { pthread_atfork(nullptr, nullptr, &park_after_fork_in_child); }

/// Binds the thread to a loan's CPU, or back to the mask it started with.
class Placement {
public:
    Placement() noexcept : own_(CpuMask::of_calling_thread()) {}
    void take(int cpu) noexcept {
        if (cpu == current_) return;
        if (cpu < 0) own_.apply();
        else CpuMask::single(cpu).apply();
        current_ = cpu;
    }

private:
    CpuMask own_;
    int current_ = -1;
};

// Not noexcept: a thread ended at interpreter exit (pthread_exit from a
// Python callback in a task) unwinds through here.
void* park_main(void* arg) {
    Loan loan = *static_cast<const Loan*>(arg);
    // A thread that cannot secure its storage gives its first loan back and ends.
    if (!secure_thread_storage() || take_fault(pool_faults().storage)) {
        loan.work(loan.owner, loan.slot, false);
        return nullptr;
    }
    Placement placement;
    Park& park = the_park();
    Parked me;
    Spin spin;
    spin.limit(kParkSpin);
    for (bool first = true;; first = false) {
        if (!first && take_fault(pool_faults().storage)) {
            loan.work(loan.owner, loan.slot, false);
        } else {
            placement.take(loan.cpu);
            loan.work(loan.owner, loan.slot, true);
        }
        {
            const std::lock_guard<std::mutex> lock(park.mutex);
            me.lent = false;
            park.push(me);
        }
        // Time in the park adapts the spin: threads left idle soon sleep at once.
        const auto parked = std::chrono::steady_clock::now();
        for (;;) {
            const std::uint32_t seen = me.word.load(std::memory_order_acquire);
            bool lent;
            {
                const std::lock_guard<std::mutex> lock(park.mutex);
                lent = me.lent;
                if (lent) loan = me.loan;
            }
            if (lent) {
                spin.waited(std::chrono::steady_clock::now() - parked);
                break;
            }
            // A thread just back is often lent again at once (a loop of
            // short-lived pools): it looks for a while before it sleeps, and
            // a lender wakes it only when it sleeps.
            if (spin.until([&] { return me.word.load(std::memory_order_acquire) != seen; })) continue;
            me.asleep.store(1, std::memory_order_seq_cst);
            const bool woke = me.word.load(std::memory_order_seq_cst) != seen || futex_wait_for(me.word, seen, kParkIdle);
            me.asleep.store(0, std::memory_order_relaxed);
            if (woke) continue;
            // Idle for kParkIdle: end, unless a loan came meanwhile.
            const std::lock_guard<std::mutex> lock(park.mutex);
            if (!me.lent) {
                park.remove(me);
                return nullptr;
            }
        }
    }
}

bool start_thread(const Loan& loan) noexcept {
    if (take_fault(pool_faults().thread_starts)) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A park thread's stack: the engine's tasks recurse little.
    constexpr std::size_t kStackBytes = std::size_t{4} << 20;
    pthread_t id;
    const bool created = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
                         pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&id, &attr, &park_main, const_cast<Loan*>(&loan)) == 0;
    pthread_attr_destroy(&attr);
    return created;
}

}  // namespace

PoolFaults& pool_faults() noexcept {
    static PoolFaults faults;
    return faults;
}

bool take_fault(std::atomic<int>& count) noexcept {
    int n = count.load(std::memory_order_relaxed);
    while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n > 0;
}

bool lend_thread(const Loan& loan) noexcept {
    pthread_once(&g_fork_once, &register_fork_handler);
    Park& park = the_park();
    Parked* p = nullptr;
    {
        const std::lock_guard<std::mutex> lock(park.mutex);
        if ((p = park.idle)) {
            park.remove(*p);
            p->loan = loan;
            p->lent = true;
            p->word.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    if (!p) return start_thread(loan);
    // p stays alive: a lent thread does not end before it has run the loan.
    if (p->asleep.load(std::memory_order_seq_cst)) futex_wake_all(p->word);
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
