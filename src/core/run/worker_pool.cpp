#include "core/run/worker_pool.hpp"

#include "core/thread_storage.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {
namespace {

/// What a thread is doing for the pools.  Trivially destructible, so that its
/// first use registers nothing with the C library.
struct ThreadHere {
    const void* pool = nullptr;          // the pool whose work the thread does
    int slot = -1;                       // its slot there
    bool in_region = false;              // inside a parallel call of that pool
    void* context = nullptr;             // TaskContext
    const void* context_pool = nullptr;  // the pool the context belongs to
};
thread_local ThreadHere t_here;

// ---- futex and spinning ----------------------------------------------------

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpu_relax() noexcept { __builtin_ia32_pause(); }

/// Polls ready() for up to kSpin (pauses, then yields to other threads on a
/// busy machine for the second half); whether it became true.  Phases of a
/// run follow each other within microseconds to a few hundred, so a waiter
/// that spins this long mostly catches the next one without a system call
/// (a futex wake costs tens of microseconds).
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(300);

template <class Ready>
bool spin_until(Ready&& ready) noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        const auto spun = std::chrono::steady_clock::now() - start;
        if (spun > kSpin) return ready();
        if (spun > kSpin / 2) sched_yield();
    }
}

// ---- address-space budget -----------------------------------------------------

/// The address space a worker thread takes: its stack and a malloc heap of
/// its own (the C library reserves 64 MiB for each thread's heap).
constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
constexpr std::size_t kWorkerCostBytes = kWorkerStackBytes + (std::size_t{64} << 20) + (std::size_t{1} << 20);
/// Under an address-space limit the work keeps the larger of this and half of
/// the room there was before workers were added.
constexpr std::size_t kWorkReserveBytes = std::size_t{512} << 20;

/// Bytes the process may still map under its soft address-space limit; none
/// when it has no such limit.
std::optional<std::size_t> address_space_room() noexcept {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return std::size_t{0};
    unsigned long pages = 0;
    const bool read = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!read) return std::size_t{0};
    const std::size_t used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return lim.rlim_cur > used ? static_cast<std::size_t>(lim.rlim_cur - used) : 0;
}

/// How many workers may be added now: all `wanted` without an address-space
/// limit, else as many as leave the work its reserve.
std::size_t workers_with_room(std::size_t wanted) noexcept {
    const std::optional<std::size_t> room = address_space_room();
    if (!room) return wanted;
    const std::size_t keep = std::max(kWorkReserveBytes, *room / 2);
    return *room > keep ? std::min(wanted, (*room - keep) / kWorkerCostBytes) : 0;
}

/// The CPUs the process may run on, ascending (the calling thread's affinity).
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

/// Bumped in the child after a fork: the pools' workers did not come along.
std::atomic<std::uint32_t> g_fork_generation{0};
void note_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void register_fork_handler() noexcept { pthread_atfork(nullptr, nullptr, &note_fork_in_child); }

/// The number of CPUs in the calling thread's affinity set, 0 when it cannot
/// be read.  The set is sized up from CPU_SETSIZE while the kernel refuses it
/// as too small (EINVAL), so machines with more CPUs are counted too.
std::size_t affinity_cpu_count() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<std::size_t>(count);
        if (err != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

// ---- the pool ----------------------------------------------------------------

/// A task offered by invoke to any thread of the pool: lives on the invoking
/// thread's stack until it is done.
struct Offered {
    FunctionRef<void()> fn;
    void* context;
    const void* context_pool;
    std::exception_ptr error;
    std::atomic<std::uint32_t> state{0};  // kOffered, kTaken, kWaited, kDone
    Offered* newer = nullptr;  // links of the pool's list of offered tasks
    Offered* older = nullptr;
};
/// An offered task's states: on offer, taken (being run), taken with its
/// offerer asleep on it, done.
constexpr std::uint32_t kOffered = 0, kTaken = 1, kWaited = 2, kDone = 3;

struct WorkerPool::Impl {
    Impl(std::size_t n, bool pin) : slots(n), pins(pin), cpus(pin ? allowed_cpus() : std::vector<int>()) {
        pthread_once(&g_fork_once, &register_fork_handler);
        generation = g_fork_generation.load(std::memory_order_relaxed);
    }
    ~Impl() { stop_workers(); }

    // --- holding: one thread at a time gives the pool its parallel calls.
    bool try_hold() noexcept {
        if (generation != g_fork_generation.load(std::memory_order_relaxed)) forget_workers_after_fork();
        return !held.exchange(true, std::memory_order_acquire);
    }
    void let_go() noexcept { held.store(false, std::memory_order_release); }

    // --- workers
    void grow() noexcept;
    /// A worker's thread and what became of it.
    struct WorkerStart {
        Impl* pool = nullptr;
        pthread_t id{};
        std::size_t slot = 0;
        std::atomic<int> state{0};
    };
    static constexpr int kNone = 0, kStarting = 1, kWorking = 2, kFailed = -1;
    bool start_worker(std::size_t slot) noexcept;
    static void* worker_main(void* arg) noexcept;
    void worker_loop(std::size_t slot, std::uint32_t seen) noexcept;
    void stop_workers() noexcept;
    void forget_workers_after_fork() noexcept;

    // --- regions: one parallel call of the holder, shared by the live workers.
    enum class Kind { Partition, Range, Offers };
    template <class Share>
    void run_region(Kind kind, Share&& caller_share);
    bool claim(std::size_t share, std::uint64_t region) noexcept;
    void run_share(std::size_t share) noexcept;
    void take_shares(std::size_t first, std::uint64_t region) noexcept;
    void help_until_region_ends(std::uint64_t region) noexcept;
    bool region_over(std::uint64_t region) const noexcept;
    void finish_share() noexcept;

    // --- offered tasks
    void offer(Offered& t) noexcept;
    bool take_back(Offered& t) noexcept;
    bool run_one_offered() noexcept;
    void wait_done(Offered& t) noexcept;
    /// left() here while right is on offer; their exceptions in `errors`.
    void invoke_offering(FunctionRef<void()> left, FunctionRef<void()> right, std::exception_ptr (&errors)[2]) noexcept;

    const std::size_t slots;
    const bool pins;
    const std::vector<int> cpus;
    std::uint32_t generation = 0;
    std::atomic<bool> held{false};

    std::unique_ptr<WorkerStart[]> starts;  // slot s runs on starts[s - 1]
    std::atomic<std::size_t> live{0};        // slots 1..live have been started

    // The current region, written by the holder before `epoch` moves on.
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<std::uint32_t> sleepers{0};
    std::atomic<bool> stopping{false};
    Kind kind = Kind::Partition;
    std::atomic<std::size_t> shares{1};  // one per thread at the region's start (read before a claim)
    std::size_t count = 0;
    const FunctionRef<void(std::size_t)>* partition_job = nullptr;
    const FunctionRef<void(std::size_t)>* chunk_job = nullptr;
    std::size_t chunks = 0;
    std::atomic<std::size_t> next_chunk{0};
    void* region_context = nullptr;
    const void* region_context_pool = nullptr;
    // Shares are claimed by their own thread first, by any other when it is
    // slow to come (descheduled on a busy machine): a region never waits for
    // one thread.  claims[k] is 2 r while share k of region r is unclaimed,
    // 2 r + 1 once claimed; `region` counts regions.
    std::atomic<std::uint64_t> region{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> claims;
    std::size_t claim_capacity = 0;
    std::atomic<std::uint32_t> unclaimed{0};
    std::atomic<std::uint32_t> pending{0};  // shares not done
    std::atomic<std::uint32_t> caller_sleeping{0};

    /// Tasks on offer, newest first; changed under offers_mutex, peeked
    /// without it.  Idle threads take the oldest (the largest piece of a
    /// halving tree), an offerer takes its own back wherever it stands.
    std::mutex offers_mutex;
    std::atomic<Offered*> offers{nullptr};
    Offered* oldest_offer = nullptr;
    void unlink(Offered& t) noexcept;
};

namespace {

/// Makes the thread do `pool`'s work in `slot` for the scope's life.
class WorkingFor {
public:
    WorkingFor(const void* pool, int slot, bool in_region, void* context, const void* context_pool) noexcept
        : saved_(t_here) {
        t_here = ThreadHere{pool, slot, in_region, context, context_pool};
    }
    ~WorkingFor() { t_here = saved_; }
    WorkingFor(const WorkingFor&) = delete;
    WorkingFor& operator=(const WorkingFor&) = delete;

private:
    ThreadHere saved_;
};

/// Holds a pool for a call made from outside its work: starts the workers it
/// is missing (when there is room) and makes the thread its slot 0.
class Holding {
public:
    explicit Holding(WorkerPool::Impl& m) noexcept
        : let_go_{m}, working_(grown(m), 0, false, t_here.context, t_here.context_pool) {}
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    static const void* grown(WorkerPool::Impl& m) noexcept {
        m.grow();
        return &m;
    }
    struct LetGo {
        WorkerPool::Impl& m;
        ~LetGo() { m.let_go(); }
    };
    LetGo let_go_;
    WorkingFor working_;
};

/// Runs f with the task context that was current where the work was handed out.
class InContext {
public:
    InContext(void* context, const void* context_pool) noexcept : saved_(t_here.context), saved_pool_(t_here.context_pool) {
        t_here.context = context;
        t_here.context_pool = context_pool;
    }
    ~InContext() {
        t_here.context = saved_;
        t_here.context_pool = saved_pool_;
    }
    InContext(const InContext&) = delete;
    InContext& operator=(const InContext&) = delete;

private:
    void* saved_;
    const void* saved_pool_;
};

/// f(), its exception (if any) kept in `error`.
void run_keeping_error(FunctionRef<void()> f, std::exception_ptr& error) noexcept {
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
}

/// The lowest failing index's error of per-index errors.
void rethrow_first(std::vector<std::exception_ptr>& errors) {
    for (std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

// ---- workers -----------------------------------------------------------------

/// The most threads a pool starts, whatever its slot count: more threads than
/// this many per CPU only cost memory and scheduling.
std::size_t max_pool_workers() {
    static const std::size_t n = std::max<std::size_t>(256, 4 * WorkerPool::default_thread_count());
    return n;
}

void WorkerPool::Impl::grow() noexcept {
    const std::size_t have = live.load(std::memory_order_relaxed);
    const std::size_t want = std::min(slots - 1, max_pool_workers());
    std::size_t failed = 0;
    for (std::size_t i = 0; i < have; ++i) failed += starts[i].state.load(std::memory_order_acquire) == kFailed;
    if (have - failed >= want) return;
    std::size_t room = workers_with_room(want - (have - failed));
    if (room == 0) return;
    try {
        if (!starts) {
            starts = std::make_unique<WorkerStart[]>(want);
            claims = std::make_unique<std::atomic<std::uint64_t>[]>(want + 1);
            claim_capacity = want + 1;
        }
    } catch (...) {
        return;
    }
    // Threads are started without waiting for them: a region does not need
    // a thread that has not come yet (its share is taken by the others).
    // A thread that could not secure its storage left its slot, which is
    // started again first.
    for (std::size_t i = 0; i < have && room > 0; ++i)
        if (starts[i].state.load(std::memory_order_acquire) == kFailed) {
            pthread_join(starts[i].id, nullptr);
            if (!start_worker(i + 1)) return;
            --room;
        }
    std::size_t next = have;
    while (room-- > 0 && next < want && start_worker(next + 1)) ++next;
    live.store(next, std::memory_order_release);
}

bool WorkerPool::Impl::start_worker(std::size_t slot) noexcept {
    WorkerStart& w = starts[slot - 1];
    w.pool = this;
    w.slot = slot;
    w.state.store(kStarting, std::memory_order_relaxed);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool created = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
                         pthread_create(&w.id, &attr, &worker_main, &w) == 0;
    pthread_attr_destroy(&attr);
    if (!created) w.state.store(kNone, std::memory_order_relaxed);
    return created;
}

void* WorkerPool::Impl::worker_main(void* arg) noexcept {
    WorkerStart& start = *static_cast<WorkerStart*>(arg);
    Impl& pool = *start.pool;
    const std::size_t slot = start.slot;
    if (!secure_thread_storage()) {
        start.state.store(kFailed, std::memory_order_release);
        return nullptr;
    }
    if (pool.pins && !pool.cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(pool.cpus[slot % pool.cpus.size()], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    // A region already under way is left to the others.
    const std::uint32_t seen = pool.epoch.load(std::memory_order_acquire);
    const WorkingFor working(&pool, static_cast<int>(slot), true, nullptr, nullptr);
    start.state.store(kWorking, std::memory_order_release);
    pool.worker_loop(slot, seen);
    return nullptr;
}

void WorkerPool::Impl::worker_loop(std::size_t slot, std::uint32_t seen) noexcept {
    for (;;) {
        // A worker that starts late may have read the epoch after the pool
        // began to stop: it looks at the stop itself.
        const auto moved = [&] {
            return epoch.load(std::memory_order_acquire) != seen || stopping.load(std::memory_order_acquire);
        };
        while (!spin_until(moved)) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (epoch.load(std::memory_order_seq_cst) == seen && !stopping.load(std::memory_order_seq_cst))
                futex_wait(epoch, seen);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
        seen = epoch.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_acquire)) return;
        const std::uint64_t r = region.load(std::memory_order_acquire);
        take_shares(slot, r);
        help_until_region_ends(r);
    }
}

void WorkerPool::Impl::stop_workers() noexcept {
    const std::size_t n = live.load(std::memory_order_relaxed);
    if (n == 0) return;
    stopping.store(true, std::memory_order_release);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(epoch);
    for (std::size_t i = 0; i < n; ++i) pthread_join(starts[i].id, nullptr);
    live.store(0, std::memory_order_relaxed);
}

void WorkerPool::Impl::forget_workers_after_fork() noexcept {
    // Only the forking thread came along: the workers' descriptors are left
    // as they are, and the next hold starts new ones.
    generation = g_fork_generation.load(std::memory_order_relaxed);
    live.store(0, std::memory_order_relaxed);
    pending.store(0, std::memory_order_relaxed);
    unclaimed.store(0, std::memory_order_relaxed);
    sleepers.store(0, std::memory_order_relaxed);
    offers.store(nullptr, std::memory_order_relaxed);
    oldest_offer = nullptr;
    held.store(false, std::memory_order_relaxed);
}

// ---- regions -------------------------------------------------------------------

template <class Share>
void WorkerPool::Impl::run_region(Kind k, Share&& caller_share) {
    kind = k;
    const std::size_t n = std::min(live.load(std::memory_order_relaxed) + 1, claim_capacity);
    shares.store(n, std::memory_order_relaxed);
    region_context = t_here.context;
    region_context_pool = t_here.context_pool;
    const std::uint64_t r = region.load(std::memory_order_relaxed) + 1;
    // Share 0 is the caller's own (for invoke, its two halves).
    pending.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
    unclaimed.store(static_cast<std::uint32_t>(n - 1), std::memory_order_relaxed);
    claims[0].store(2 * r + 1, std::memory_order_relaxed);
    for (std::size_t i = 1; i < n; ++i) claims[i].store(2 * r, std::memory_order_release);
    region.store(r, std::memory_order_release);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) futex_wake_all(epoch);
    const WorkingFor working(this, 0, true, region_context, region_context_pool);
    caller_share();
    finish_share();
    take_shares(0, r);
    while (pending.load(std::memory_order_acquire) != 0) {
        if (run_one_offered()) continue;
        if (spin_until([&] {
                return pending.load(std::memory_order_acquire) == 0 || offers.load(std::memory_order_relaxed) != nullptr;
            }))
            continue;
        caller_sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t v = pending.load(std::memory_order_seq_cst);
        if (v != 0) futex_wait(pending, v);
        caller_sleeping.store(0, std::memory_order_relaxed);
    }
}

bool WorkerPool::Impl::claim(std::size_t share, std::uint64_t r) noexcept {
    std::uint64_t open = 2 * r;
    if (!claims[share].compare_exchange_strong(open, 2 * r + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    unclaimed.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void WorkerPool::Impl::take_shares(std::size_t first, std::uint64_t r) noexcept {
    // A claim succeeds only for region r's shares, so a thread that comes
    // late never runs a share of a region that has ended.  Its own share
    // first, then any left.
    if (first < claim_capacity && claim(first, r)) {
        run_share(first);
        finish_share();
    }
    const std::size_t n = std::min(claim_capacity, shares.load(std::memory_order_relaxed));
    for (std::size_t k = 0; k < n && unclaimed.load(std::memory_order_relaxed) != 0; ++k)
        if (claim(k, r)) {
            run_share(k);
            finish_share();
        }
}

void WorkerPool::Impl::run_share(std::size_t share) noexcept {
    const InContext in(region_context, region_context_pool);
    if (kind == Kind::Partition) {
        const std::size_t n = shares.load(std::memory_order_relaxed);
        const std::size_t begin = share * count / n;
        const std::size_t end = (share + 1) * count / n;
        for (std::size_t i = begin; i < end; ++i) (*partition_job)(i);
    } else if (kind == Kind::Range) {
        for (std::size_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) (*chunk_job)(c);
    }
}

void WorkerPool::Impl::finish_share() noexcept {
    if (pending.fetch_sub(1, std::memory_order_seq_cst) == 1 && caller_sleeping.load(std::memory_order_seq_cst))
        futex_wake_all(pending);
}

bool WorkerPool::Impl::region_over(std::uint64_t r) const noexcept {
    return pending.load(std::memory_order_acquire) == 0 || region.load(std::memory_order_acquire) != r;
}

void WorkerPool::Impl::help_until_region_ends(std::uint64_t r) noexcept {
    while (!region_over(r)) {
        if (run_one_offered()) continue;
        // Nothing on offer for a while: wait for the next region instead.
        if (!spin_until([&] { return region_over(r) || offers.load(std::memory_order_relaxed) != nullptr; })) return;
    }
}

// ---- offered tasks ---------------------------------------------------------------

void WorkerPool::Impl::offer(Offered& t) noexcept {
    const std::lock_guard<std::mutex> lock(offers_mutex);
    Offered* newest = offers.load(std::memory_order_relaxed);
    t.older = newest;
    t.newer = nullptr;
    if (newest) newest->newer = &t;
    else oldest_offer = &t;
    offers.store(&t, std::memory_order_relaxed);
}

void WorkerPool::Impl::unlink(Offered& t) noexcept {
    if (t.newer) t.newer->older = t.older;
    else offers.store(t.older, std::memory_order_relaxed);
    if (t.older) t.older->newer = t.newer;
    else oldest_offer = t.newer;
    t.state.store(kTaken, std::memory_order_relaxed);
}

bool WorkerPool::Impl::take_back(Offered& t) noexcept {
    const std::lock_guard<std::mutex> lock(offers_mutex);
    if (t.state.load(std::memory_order_relaxed) != kOffered) return false;
    unlink(t);
    return true;
}

bool WorkerPool::Impl::run_one_offered() noexcept {
    // A look without the lock first: idle threads poll here.
    if (!offers.load(std::memory_order_relaxed)) return false;
    Offered* t = nullptr;
    {
        const std::lock_guard<std::mutex> lock(offers_mutex);
        t = oldest_offer;
        if (!t) return false;
        unlink(*t);
    }
    {
        const InContext in(t->context, t->context_pool);
        run_keeping_error(t->fn, t->error);
    }
    // The offerer may return the moment it sees kDone: t is not touched after
    // the exchange but for the wake, which is harmless on a stale address.
    std::atomic<std::uint32_t>& state = t->state;
    if (state.exchange(kDone, std::memory_order_acq_rel) == kWaited) futex_wake_all(state);
    return true;
}

void WorkerPool::Impl::wait_done(Offered& t) noexcept {
    while (t.state.load(std::memory_order_acquire) != kDone) {
        if (run_one_offered()) continue;
        if (spin_until([&] { return t.state.load(std::memory_order_acquire) == kDone; })) return;
        std::uint32_t taken = kTaken;
        if (t.state.compare_exchange_strong(taken, kWaited, std::memory_order_acq_rel) || taken == kWaited)
            futex_wait(t.state, kWaited);
    }
}

// ---- the interface -------------------------------------------------------------

std::size_t WorkerPool::default_thread_count() {
    if (const std::size_t n = affinity_cpu_count()) return n;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::size_t WorkerPool::resolve_thread_count(std::optional<std::uint64_t> n_threads) {
    std::uint64_t n = (n_threads && *n_threads != 0) ? *n_threads : default_thread_count();
    if (n > kMaxThreads) n = kMaxThreads;
    return static_cast<std::size_t>(n);
}

WorkerPool::WorkerPool(std::optional<std::uint64_t> n_threads, bool pin_threads)
    : threads_(resolve_thread_count(n_threads)), impl_(std::make_unique<Impl>(threads_, pin_threads)) {}

WorkerPool::~WorkerPool() = default;

bool WorkerPool::pins_threads() const { return impl_->pins; }

WorkerPool& shared_worker_pool() {
    // Never destroyed: work may still reach it while statics are torn down.
    static WorkerPool* pool = new WorkerPool(std::nullopt);
    return *pool;
}

TaskContext::Here TaskContext::current() noexcept {
    const ThreadHere& here = t_here;
    const bool own = here.pool != nullptr && here.pool == here.context_pool;
    return {here.context, own ? here.slot : -1};
}

TaskContext::Scope::Scope(void* context) noexcept : saved_context_(t_here.context), saved_pool_(t_here.context_pool) {
    t_here.context = context;
    t_here.context_pool = t_here.pool;
}

TaskContext::Scope::~Scope() {
    t_here.context = saved_context_;
    t_here.context_pool = saved_pool_;
}

int WorkerPool::current_slot() noexcept { return t_here.pool ? t_here.slot : -1; }

/// How a parallel call of a pool runs on the calling thread.
enum class WorkerPool::Mode {
    Inline,  // on this thread alone, in order
    Nested,  // from inside one of the pool's own parallel calls
    Region,  // as the pool's holder: shared with its workers
};

template <class Parallel, class Alone>
void WorkerPool::dispatch(Parallel&& parallel, Alone&& alone) {
    Impl& m = *impl_;
    if (t_here.pool == &m) {
        if (t_here.in_region) return alone(Mode::Nested);
        if (m.live.load(std::memory_order_relaxed) == 0) return alone(Mode::Inline);
        return parallel();
    }
    // Not this pool's work yet: hold it for this call, or run alone when
    // another thread holds it (never wait: that thread may be waiting on us).
    if (!m.try_hold()) return alone(Mode::Inline);
    const Holding holding(m);
    if (m.live.load(std::memory_order_relaxed) == 0) return alone(Mode::Inline);
    parallel();
}

void WorkerPool::execute(FunctionRef<void()> f) {
    Impl& m = *impl_;
    if (t_here.pool == &m || !m.try_hold()) {
        f();
        return;
    }
    const Holding holding(m);
    f();
}

void WorkerPool::for_each_partition(std::size_t count, FunctionRef<void(std::size_t)> job) {
    if (count == 0) return;
    std::vector<std::exception_ptr> errors(count);
    const auto run = [&](std::size_t i) noexcept { run_keeping_error([&] { job(i); }, errors[i]); };
    dispatch(
        [&] {
            Impl& m = *impl_;
            const FunctionRef<void(std::size_t)> ref(run);
            m.count = count;
            m.partition_job = &ref;
            m.run_region(Impl::Kind::Partition, [&] { m.run_share(0); });
        },
        [&](Mode) {
            for (std::size_t i = 0; i < count; ++i) run(i);
        });
    rethrow_first(errors);
}

void WorkerPool::for_each_range(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (count == 0) return;
    dispatch(
        [&] {
            Impl& m = *impl_;
            const std::size_t chunks = std::min(count, 8 * (m.live.load(std::memory_order_relaxed) + 1));
            std::vector<std::exception_ptr> errors(chunks);
            std::atomic<bool> failed{false};
            const auto chunk = [&](std::size_t c) noexcept {
                if (failed.load(std::memory_order_relaxed)) return;
                try {
                    body(c * count / chunks, (c + 1) * count / chunks);
                } catch (...) {
                    errors[c] = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            };
            m.chunks = chunks;
            m.next_chunk.store(0, std::memory_order_relaxed);
            const FunctionRef<void(std::size_t)> ref(chunk);
            m.chunk_job = &ref;
            m.run_region(Impl::Kind::Range, [&] { m.run_share(0); });
            if (failed.load()) rethrow_first(errors);
        },
        [&](Mode) { body(0, count); });
}

void WorkerPool::Impl::invoke_offering(FunctionRef<void()> left, FunctionRef<void()> right,
                                       std::exception_ptr (&errors)[2]) noexcept {
    Offered offered{right, t_here.context, t_here.context_pool, nullptr};
    offer(offered);
    run_keeping_error(left, errors[0]);
    if (take_back(offered)) {
        run_keeping_error(right, errors[1]);
    } else {
        wait_done(offered);
        errors[1] = offered.error;
    }
}

void WorkerPool::invoke(FunctionRef<void()> left, FunctionRef<void()> right) {
    std::exception_ptr errors[2];
    const auto both = [&] { impl_->invoke_offering(left, right, errors); };
    dispatch([&] { impl_->run_region(Impl::Kind::Offers, both); },
             [&](Mode mode) {
                 if (mode == Mode::Nested) return both();
                 run_keeping_error(left, errors[0]);
                 run_keeping_error(right, errors[1]);
             });
    for (std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace vantor
