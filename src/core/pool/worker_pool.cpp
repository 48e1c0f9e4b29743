#include "core/pool/worker_pool.hpp"

#include "core/pool/worker_pool_impl.hpp"
#include "core/thread_end.hpp"

#include "core/errors.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vantor {

using pool::Offered;
using pool::OfferList;
using pool::Region;
using pool::Spin;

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

// ---- address-space budget -----------------------------------------------------

/// The address space a new worker thread takes: its stack, the malloc heap
/// the C library reserves for a new thread's arena (64 MiB on 64-bit systems:
/// twice its largest mmap threshold), and 1 MiB of margin for the rest, which
/// is far less: the stack's guard page (the thread's descriptor and static
/// TLS sit inside the stack's mapping, its dynamic TLS and scratch lists in
/// its heap).  8 new threads measured 60 MiB each on a 64-bit Linux.
constexpr std::size_t kWorkerCostBytes = pool::kThreadStackBytes + (std::size_t{64} << 20) + (std::size_t{1} << 20);
/// Under an address-space limit the work keeps the larger of this and half of
/// the room there was when the pool first took threads under the limit.
constexpr std::size_t kWorkReserveBytes = std::size_t{512} << 20;

/// Bytes the process may still map under a soft address-space limit `limit`.
std::size_t address_space_room(rlim_t limit) noexcept {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!read) return 0;
    const std::size_t used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

/// Runs f; an exception of it is handed to on_error inside its catch block,
/// but for the forced unwind of a thread ended at interpreter exit, which is
/// no error and goes on (core/thread_end.hpp).
template <class F, class OnError>
void run_catching(F&& f, OnError&& on_error) {
    catch_unless_thread_end(f, on_error);
}

/// f(), its exception (if any) kept in `error`.  The null check is off here
/// too, where run_catching is inlined.
__attribute__((no_sanitize("null"))) void run_keeping_error(FunctionRef<void()> f, std::exception_ptr& error) {
    run_catching(f, [&] { error = std::current_exception(); });
}

/// The error of an offered task whose thread was ended inside it (made at
/// load, so that marking the task costs nothing that can fail; never freed).
const std::exception_ptr* const g_task_abandoned =
    new std::exception_ptr(std::make_exception_ptr(RuntimeError("the thread running this task was ended inside it")));

/// The error of work that a thread which did not come along into a forked
/// child was running (made at load; never freed).
const std::exception_ptr* const g_lost_in_fork = new std::exception_ptr(
    std::make_exception_ptr(RuntimeError("part of this call ran on a thread that did not come along into the forked process")));

/// Forks this process has come through as the child (its after-fork step
/// counts them).
std::atomic<std::uint32_t> g_forks{0};

/// The exception of the lowest failing index of a parallel call: failures
/// are rare, so they take a lock and nothing is allocated per call.
class LowestError {
public:
    /// Keeps the current exception when its index is the lowest so far;
    /// returns the exception it does not keep (this one, or the one kept
    /// before), for the caller to drop after its catch block (drop_error).
    [[nodiscard]] std::exception_ptr keep(std::size_t index) noexcept {
        std::exception_ptr e = std::current_exception();
        const std::lock_guard<std::mutex> lock(lock_here());
        hold_while_seam_says();
        if (index < index_) {
            index_ = index;
            std::swap(error_, e);
        }
        failed_.store(true, std::memory_order_relaxed);
        return e;
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() {
        if (failed()) std::rethrow_exception(error_);
    }

private:
    /// The lock, made new at its first use in a forked child: a thread that
    /// did not come along may have held it at the fork.  There the call goes
    /// on on the forking thread alone (its other threads come at the next
    /// call), so nothing else takes the lock meanwhile.
    std::mutex& lock_here() noexcept {
        const std::uint32_t forks = g_forks.load(std::memory_order_relaxed);
        if (forks != forks_) {
            new (&mutex_) std::mutex();
            forks_ = forks;
        }
        return mutex_;
    }
    /// The wait of the hold_error_lock seam (nothing while it is not set).
    static void hold_while_seam_says() noexcept {
        WorkerPool::Impl::Seams& seams = WorkerPool::Impl::seams();
        if (seams.hold_error_lock.load(std::memory_order_acquire) <= 0) return;
        seams.error_locks_held.fetch_add(1, std::memory_order_acq_rel);
        while (seams.hold_error_lock.load(std::memory_order_acquire) > 0) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        seams.error_locks_held.fetch_sub(1, std::memory_order_acq_rel);
    }
    std::mutex mutex_;
    std::uint32_t forks_ = g_forks.load(std::memory_order_relaxed);
    std::size_t index_ = static_cast<std::size_t>(-1);
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

/// The most threads a pool takes, whatever its slot count: more threads than
/// this many per CPU only cost memory and scheduling.  Set at load, not at
/// first use: a fork while another thread ran a first use would leave the
/// child waiting on that initialisation for good.
const std::size_t g_max_pool_workers = std::max<std::size_t>(256, 4 * WorkerPool::default_thread_count());
std::size_t max_pool_workers() { return g_max_pool_workers; }

}  // namespace

namespace {

// ---- the registry of pools: a forked child resets them all ------------------

std::mutex g_registry_mutex;
WorkerPool::Impl* g_newest_pool = nullptr;

// The steps of a fork, in one registration.  Before: the registry, then every
// pool's offer list (the child walks them), are held across the fork.  In the
// child, where only the forking thread came along, before anything else runs:
// the park is emptied, then every pool is reset, then the registry let go.
void before_fork() noexcept {
    g_registry_mutex.lock();
    for (WorkerPool::Impl* m = g_newest_pool; m; m = m->older) m->offers.hold_for_fork();
}

void after_fork_in_parent() noexcept {
    for (WorkerPool::Impl* m = g_newest_pool; m; m = m->older) m->offers.release_after_fork();
    g_registry_mutex.unlock();
}

void after_fork_in_child() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    pool::park_after_fork_in_child();
    for (WorkerPool::Impl* m = g_newest_pool; m; m = m->older) m->reset_after_fork();
    g_registry_mutex.unlock();
}

pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void register_fork_steps() noexcept { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); }

void add_to_registry(WorkerPool::Impl& m) noexcept {
    pool::register_fork_handling();
    const std::lock_guard<std::mutex> lock(g_registry_mutex);
    m.older = g_newest_pool;
    if (g_newest_pool) g_newest_pool->newer = &m;
    g_newest_pool = &m;
}

void remove_from_registry(WorkerPool::Impl& m) noexcept {
    const std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (m.newer) m.newer->older = m.older;
    else g_newest_pool = m.older;
    if (m.older) m.older->newer = m.newer;
}

/// Makes the thread do `pool`'s work in `slot` for the scope's life.
class WorkingFor {
public:
    WorkingFor(const void* pool, int slot, bool in_region) noexcept
        : pool_(t_here.pool), slot_(t_here.slot), in_region_(t_here.in_region) {
        t_here.pool = pool;
        t_here.slot = slot;
        t_here.in_region = in_region;
    }
    ~WorkingFor() {
        t_here.pool = pool_;
        t_here.slot = slot_;
        t_here.in_region = in_region_;
    }
    WorkingFor(const WorkingFor&) = delete;
    WorkingFor& operator=(const WorkingFor&) = delete;

private:
    const void* pool_;
    int slot_;
    bool in_region_;
};

/// Holds a pool for a call made from outside its work and makes the thread
/// its slot 0 (the threads it is missing come at its first parallel call).
class Holding {
public:
    explicit Holding(WorkerPool::Impl& m) noexcept : let_go_{m}, working_(&m, 0, false) {
        m.holder.store(&t_here, std::memory_order_relaxed);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    struct LetGo {
        WorkerPool::Impl& m;
        ~LetGo() {
            m.holder.store(nullptr, std::memory_order_relaxed);
            m.let_go();
        }
    };
    LetGo let_go_;
    WorkingFor working_;
};

}  // namespace

void pool::register_fork_handling() noexcept { pthread_once(&g_fork_once, &register_fork_steps); }

WorkerPool::Impl::Impl(std::size_t n, bool pin)
    : slots(n), pins(pin), cpus(pin ? pool::CpuMask::of_calling_thread().cpus() : std::vector<int>()),
      cpu_count(std::max<std::size_t>(1, pool::CpuMask::of_calling_thread().count())) {
    add_to_registry(*this);
}

void WorkerPool::Impl::release_owner() noexcept {
    remove_from_registry(*this);
    region.stop();
    // Loans that their idle thread has not taken yet are taken back: that
    // thread is in the park again at once.
    for (std::size_t i = 0; i < crew_size; ++i) {
        Member& w = crew[i];
        if (w.state.load(std::memory_order_acquire) != kLent || !pool::take_back_loan(w.taker)) continue;
        w.state.store(kEmpty, std::memory_order_relaxed);
        absent.fetch_add(1, std::memory_order_relaxed);
        lent.fetch_sub(1, std::memory_order_relaxed);
        refs.fetch_sub(1, std::memory_order_relaxed);
    }
    // The others come back within microseconds (nothing of the pool's runs
    // any more): a short spin, then a sleep until the last one is back.
    Spin spin;
    spin.limit(pool::kParkSpin);
    pool::wait_until(
        spin, lent, [&] { return lent.load(std::memory_order_acquire) == 0; },
        [&] { return lent.load(std::memory_order_seq_cst); },
        [&](bool asleep) { dropping.store(asleep, std::memory_order_seq_cst); });
    release();
}

void WorkerPool::Impl::back(void* owner) noexcept {
    Impl& m = *static_cast<Impl*>(owner);
    // The pool lives on until this thread's reference goes, the wake included.
    if (m.lent.fetch_sub(1, std::memory_order_seq_cst) == 1 && m.dropping.load(std::memory_order_seq_cst))
        pool::futex_wake_all(m.lent);
    m.release();
}

// ---- the crew ------------------------------------------------------------------

WorkerPool::Impl::Seams& WorkerPool::Impl::seams() noexcept {
    static Seams seams;
    return seams;
}

bool WorkerPool::Impl::make_arrays(std::size_t workers) noexcept {
    // Both or neither: a region claims through its array and counts the
    // crew's.  The region's comes last and changes nothing when it fails.
    std::unique_ptr<Member[]> members(new (std::nothrow) Member[workers]);
    if (!members || pool::take_fault(seams().arrays) || !region.make_room(workers + 1)) return false;
    crew = std::move(members);
    crew_size = workers;
    absent.store(workers, std::memory_order_relaxed);
    return true;
}

std::size_t WorkerPool::Impl::workers_allowed(std::size_t want) noexcept {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        budget_limit = RLIM_INFINITY;
        return want;
    }
    if (lim.rlim_cur != budget_limit) {
        // Set once per limit, so that the reserve does not wear away call
        // by call: the new threads there is room for beyond the reserve.
        // Idle threads of the park are mapped already (outside the room)
        // and are taken whenever there are some, counted against nothing.
        budget_limit = lim.rlim_cur;
        const std::size_t room = address_space_room(lim.rlim_cur);
        const std::size_t keep = std::max(kWorkReserveBytes, room / 2);
        budget_starts = room > keep ? (room - keep) / kWorkerCostBytes : 0;
    }
    // Threads beyond the CPUs buy no speed.
    const int seam_cpus = seams().budget_cpus.load(std::memory_order_relaxed);
    const std::size_t cpus = seam_cpus > 0 ? static_cast<std::size_t>(seam_cpus) : cpu_count;
    return std::min(want, cpus - 1);
}

bool WorkerPool::Impl::lend(const pool::Loan& loan) noexcept {
    if (pool::lend_idle_thread(loan)) return true;
    if (budget_limit == RLIM_INFINITY) return pool::lend_thread(loan);
    if (budget_starts == 0 || !pool::lend_thread(loan)) return false;
    --budget_starts;
    return true;
}

void WorkerPool::Impl::grow() noexcept {
    const std::size_t want = std::min(slots - 1, max_pool_workers());
    if (want == 0) return;
    if (!crew && !make_arrays(want)) return;
    const std::size_t missing = absent.load(std::memory_order_acquire);
    if (missing == 0) return;
    const std::size_t present = want - missing;
    const std::size_t allowed = workers_allowed(want);
    std::size_t lend_count = allowed > present ? allowed - present : 0;
    set_runners();  // before the threads come, so that each knows at once whether it runs
    // The lowest empty slots first, so that shares meet their own threads.
    for (std::size_t i = 0; i < want && lend_count > 0; ++i) {
        Member& w = crew[i];
        if (w.state.load(std::memory_order_acquire) != kEmpty) continue;
        w.loan = pool::Loan{&Impl::work, this, i + 1, pins && !cpus.empty() ? cpus[(i + 1) % cpus.size()] : -1,
                            &Impl::back, &w.taker};
        refs.fetch_add(1, std::memory_order_relaxed);
        lent.fetch_add(1, std::memory_order_relaxed);
        w.state.store(kLent, std::memory_order_relaxed);
        absent.fetch_sub(1, std::memory_order_relaxed);
        if (!lend(w.loan)) {
            w.state.store(kEmpty, std::memory_order_relaxed);
            absent.fetch_add(1, std::memory_order_relaxed);
            lent.fetch_sub(1, std::memory_order_relaxed);
            refs.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        --lend_count;
    }
    span = 1;
    for (std::size_t i = want; i > 0; --i)
        if (crew[i - 1].state.load(std::memory_order_relaxed) != kEmpty) {
            span = i + 1;
            break;
        }
}

void WorkerPool::Impl::set_runners() noexcept {
    // At least two run, so that a task that blocks (on a lock a callback
    // needs, say) does not stop the others.
    const int seam_cpus = seams().runner_cpus.load(std::memory_order_relaxed);
    const std::size_t cpus = seam_cpus > 0 ? static_cast<std::size_t>(seam_cpus) : pool::usable_cpus(cpu_count);
    const std::size_t n = std::min(slots, std::max<std::size_t>(2, cpus));
    spin_ok.store(n <= cpus, std::memory_order_relaxed);
    holder_spin.allow(n <= cpus);
    if (runners.exchange(n, std::memory_order_seq_cst) != n) region.call_standby();
}

void WorkerPool::Impl::work(void* owner, std::size_t slot, bool ready) {
    Impl& m = *static_cast<Impl*>(owner);
    Member& w = m.crew[slot - 1];
    if (!ready) {
        // The slot is free again: the next call from outside fills it.
        w.state.store(kEmpty, std::memory_order_release);
        m.absent.fetch_add(1, std::memory_order_release);
    } else {
        w.state.store(kWorking, std::memory_order_release);
        m.worker_loop(slot);
    }
}

void WorkerPool::Impl::worker_loop(std::size_t slot) {
    const WorkingFor working(this, static_cast<int>(slot), true);
    Spin spin(spin_ok.load(std::memory_order_relaxed));
    // A region under way when the thread comes is joined: claims carry the
    // region's number, so one that has ended gives nothing.
    std::uint32_t seen = region.epoch();
    while (!region.stopping()) {
        if (slot >= runners.load(std::memory_order_seq_cst)) {
            // On standby: the running threads take this slot's shares.
            const std::uint32_t called = region.standby();
            if (slot >= runners.load(std::memory_order_seq_cst)) region.wait_standby(called);
            seen = region.epoch();
            continue;
        }
        const std::uint64_t r = region.current();
        region.take_shares(slot, r);
        help_until_over(r, spin);
        spin.allow(spin_ok.load(std::memory_order_relaxed));
        region.wait_epoch(seen, spin);
        seen = region.epoch();
    }
}

void WorkerPool::Impl::help_until_over(std::uint64_t r, Spin& spin) {
    while (!region.over(r)) {
        if (run_one_offered()) continue;
        // Nothing on offer for a while: wait for the next region instead.
        if (!spin.until([&] { return region.over(r) || offers.any(); })) return;
    }
}

void WorkerPool::Impl::reset_after_fork() noexcept {
    // The pool's threads did not come along: their slots are empty, the
    // offers are as if none had been, and the pool is held (its region
    // going on) only when the forking thread held it.
    for (std::size_t i = 0; i < crew_size; ++i) {
        crew[i].state.store(kEmpty, std::memory_order_relaxed);
        crew[i].taker.parked = nullptr;
    }
    absent.store(crew_size, std::memory_order_relaxed);
    refs.store(1, std::memory_order_relaxed);
    lent.store(0, std::memory_order_relaxed);
    dropping.store(false, std::memory_order_relaxed);
    // The child's next hold borrows threads at its first parallel call.
    grown = false;
    span = 1;
    runners.store(1, std::memory_order_relaxed);
    budget_limit = RLIM_INFINITY;
    const bool mine = holder.load(std::memory_order_relaxed) == &t_here;
    region.reset_after_fork(mine);
    offers.reset_after_fork();
    held.store(mine, std::memory_order_relaxed);
    if (!mine) holder.store(nullptr, std::memory_order_relaxed);
}

// ---- regions -------------------------------------------------------------------

template <class Caller>
void WorkerPool::Impl::run_region(const Region::Job& job, Caller&& caller) {
    const std::uint64_t r = region.open(shares(), job);
    const WorkingFor working(this, 0, true);
    // Also when the thread is ended inside the region: the pool is let go
    // only after the other shares, which run on data of this stack.
    struct Leave {
        Impl& m;
        ~Leave() { m.region.holder_leaves(m.holder_spin); }
    } const leave{*this};
    caller();
    region.finish_holder_share();
    region.take_shares(0, r, true);
    region.wait_over(
        holder_spin, [&] { return run_one_offered(); }, [&] { return offers.any(); });
    if (region.lost()) std::rethrow_exception(*g_lost_in_fork);
    if (region.abandoned()) std::rethrow_exception(*g_task_abandoned);
}

template <class Share>
void WorkerPool::Impl::run_shares(Share&& share) {
    void* const context = t_here.context;
    const void* const context_pool = t_here.context_pool;
    const auto in_context = [&](std::size_t k, std::size_t n) {
        const TaskContext::Scope in(context, context_pool);
        share(k, n);
    };
    const Region::Job ref(in_context);
    run_region(ref, [&] { in_context(0, shares()); });
}

// ---- offered tasks ---------------------------------------------------------------

bool WorkerPool::Impl::run_one_offered() {
    Offered* t = offers.take_oldest();
    if (!t) return false;
    // Done also when the thread is ended inside the task, with an error:
    // its offerer goes on instead of waiting for it forever.
    struct Finish {
        Offered& t;
        bool ran = false;
        ~Finish() {
            if (!ran) t.error = *g_task_abandoned;
            OfferList::finish(t);
        }
    } finish{*t};
    {
        const TaskContext::Scope in(t->context, t->context_pool);
        run_keeping_error(t->fn, t->error);
    }
    finish.ran = true;
    return true;
}

void WorkerPool::Impl::wait_done(Offered& t, bool help) {
    Spin spin(spin_ok.load(std::memory_order_relaxed));
    while (t.state.load(std::memory_order_acquire) != pool::kDone) {
        if (offers.lost_in_fork(t)) {
            // Its taker did not come along into this child.
            t.error = *g_lost_in_fork;
            return;
        }
        if (help && run_one_offered()) continue;
        if (spin.until([&] { return t.state.load(std::memory_order_acquire) == pool::kDone; })) return;
        if (!OfferList::done_or_announce(t)) OfferList::wait_asleep(t);
    }
}

void WorkerPool::Impl::invoke_offering(FunctionRef<void()> left, FunctionRef<void()> right,
                                       std::exception_ptr (&errors)[2]) {
    Offered offered{right, t_here.context, t_here.context_pool, nullptr};
    offers.offer(offered);
    // Also when the thread is ended inside left: the offer is withdrawn, or
    // waited for (running nothing) when taken, for it runs on this stack's data.
    struct Withdraw {
        Impl& m;
        Offered& t;
        bool on = true;
        ~Withdraw() {
            if (on && !m.offers.take_back(t)) m.wait_done(t, false);
        }
    } withdraw{*this, offered};
    run_keeping_error(left, errors[0]);
    withdraw.on = false;
    if (offers.take_back(offered)) {
        run_keeping_error(right, errors[1]);
    } else {
        wait_done(offered, true);
        errors[1] = offered.error;
    }
}

// ---- the interface -------------------------------------------------------------

std::size_t WorkerPool::default_thread_count() {
    if (const std::size_t n = pool::CpuMask::of_calling_thread().count()) return n;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::size_t WorkerPool::resolve_thread_count(std::optional<std::uint64_t> n_threads) {
    std::uint64_t n = (n_threads && *n_threads != 0) ? *n_threads : default_thread_count();
    if (n > kMaxThreads) n = kMaxThreads;
    return static_cast<std::size_t>(n);
}

WorkerPool::WorkerPool(std::optional<std::uint64_t> n_threads, bool pin_threads)
    : threads_(resolve_thread_count(n_threads)), impl_(new Impl(threads_, pin_threads)) {}

WorkerPool::~WorkerPool() { impl_->release_owner(); }

bool WorkerPool::pins_threads() const { return impl_->pins; }

namespace {
/// The shared pool once made.  Made at its first use (its thread count is
/// the first user's), without a guard: threads that find none make one each
/// and all take the first one set (the others are dropped at once), so a
/// fork while one makes it leaves the child to make its own.  Never
/// destroyed: work may still reach it while statics are torn down.
std::atomic<WorkerPool*> g_shared_pool{nullptr};
}  // namespace

WorkerPool& shared_worker_pool() {
    WorkerPool* pool = g_shared_pool.load(std::memory_order_acquire);
    if (pool) return *pool;
    pool::hold_at_first_use();
    auto made = std::make_unique<WorkerPool>(std::nullopt);
    if (!g_shared_pool.compare_exchange_strong(pool, made.get(), std::memory_order_acq_rel)) return *pool;
    return *made.release();
}

TaskContext::Here TaskContext::current() noexcept {
    const ThreadHere& here = t_here;
    const bool own = here.pool != nullptr && here.pool == here.context_pool;
    return {here.context, own ? here.slot : -1};
}

TaskContext::Scope::Scope(void* context) noexcept : Scope(context, t_here.pool) {}

TaskContext::Scope::Scope(void* context, const void* pool) noexcept
    : saved_context_(t_here.context), saved_pool_(t_here.context_pool) {
    t_here.context = context;
    t_here.context_pool = pool;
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
        if (m.grown_shares() <= 1) return alone(Mode::Inline);
        return parallel();
    }
    // Not this pool's work yet: hold it for this call, or run alone when
    // another thread holds it (never wait: that thread may be waiting on us).
    if (!m.try_hold()) return alone(Mode::Inline);
    const Holding holding(m);
    if (m.grown_shares() <= 1) return alone(Mode::Inline);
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
    LowestError error;
    const auto run = [&](std::size_t i) {
        std::exception_ptr dropped;
        run_catching([&] { job(i); }, [&] { dropped = error.keep(i); });
        drop_error(dropped);
    };
    dispatch(
        [&] {
            impl_->run_shares([&](std::size_t k, std::size_t n) {
                for (std::size_t i = k * count / n, end = (k + 1) * count / n; i < end; ++i) run(i);
            });
        },
        [&](Mode) {
            for (std::size_t i = 0; i < count; ++i) run(i);
        });
    error.rethrow();
}

void WorkerPool::for_each_range(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (count == 0) return;
    dispatch(
        [&] {
            const std::size_t chunks = std::min(count, 8 * impl_->shares());
            LowestError error;
            std::atomic<std::size_t> next{0};
            impl_->run_shares([&](std::size_t, std::size_t) {
                for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
                    if (error.failed()) continue;
                    std::exception_ptr dropped;
                    run_catching([&] { body(c * count / chunks, (c + 1) * count / chunks); },
                                 [&] { dropped = error.keep(c); });
                    drop_error(dropped);
                }
            });
            error.rethrow();
        },
        [&](Mode) { body(0, count); });
}

void WorkerPool::invoke(FunctionRef<void()> left, FunctionRef<void()> right) {
    std::exception_ptr errors[2];
    const auto both = [&] { impl_->invoke_offering(left, right, errors); };
    const auto no_share = [](std::size_t, std::size_t) noexcept {};
    dispatch(
        [&] {
            const Region::Job ref(no_share);
            impl_->run_region(ref, both);
        },
        [&](Mode mode) {
            if (mode == Mode::Nested) return both();
            run_keeping_error(left, errors[0]);
            run_keeping_error(right, errors[1]);
        });
    if (errors[0]) drop_error(errors[1]);  // the left half's error is the one reported
    for (std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace vantor
