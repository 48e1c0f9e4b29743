#include "core/run/worker_pool.hpp"

#include "core/errors.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantor {
namespace {

/// The thread's task context and the pool slot it had when the context's
/// scope began (a task runs on one thread, in one slot, to its end).
struct TaskContextHere {
    void* context = nullptr;
    int slot = -1;
};
thread_local TaskContextHere t_task;

/// The thread-local storage of this library (allocated in each thread at its
/// first use, and ending the process when that allocation fails).
thread_local bool t_thread_prepared = false;

/// Allocates what a thread allocates on its first use of thread-local storage
/// and of exceptions, so that a worker does it once, when it starts, and never
/// later in a task.
void prepare_worker_thread() noexcept {
    if (t_thread_prepared) return;
    try {
        throw t_thread_prepared;
    } catch (bool) {
    }
    t_thread_prepared = true;
}

// The scheduler starts its worker threads lazily, partly from its own worker
// threads, and a thread it cannot create (an address-space, process-count or
// cgroup limit) ends the process there, where nothing can catch it.  So the
// scheduler is never allowed more workers than this class has let it start:
// one global_control, alive from before the scheduler exists, holds its worker
// limit at the count started so far.  To add workers, the calling thread first
// starts as many plain threads of the workers' stack size, all alive at once
// (a failure there is an ordinary error code: fewer workers), ends them so
// that their stacks and process slots are free again, then raises the limit
// and keeps the new workers busy in a holding arena until all have arrived,
// so that the scheduler creates them at once, into the room just freed.
// Workers are never given back: the permanent arena keeps the scheduler, and
// so every started worker, alive; the limit only grows.
class WorkerSupply {
public:
    static WorkerSupply& instance() {
        static WorkerSupply* p = new WorkerSupply;  // never destroyed: pools may outlive statics
        return *p;
    }
    /// Records a live pool of n slots.
    void acquire(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++live_[n];
    }
    void release(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(n);
        if (it != live_.end() && --it->second == 0) live_.erase(it);
    }
    /// Starts the workers a pool of n slots may use (with the live pools)
    /// and are missing, as many as there is room for; a pool that gets fewer
    /// runs the same tasks on fewer threads.
    void grow(std::size_t n) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t want = std::min(wanted(), std::max(workers_, n - 1));
        if (want <= workers_) return;
        const std::size_t room = make_room(want - workers_);
        if (room == 0) return;
        const std::size_t target = workers_ + room;
        std::atomic<std::size_t> arrived{0};
        try {
            set_limit(target);
            hold(target, arrived);
            workers_ = target;
        } catch (...) {
            // The scheduler could not take the room after all: keep the
            // workers that came and no more.
            try {
                workers_ = std::max(workers_, arrived.load());
                set_limit(workers_);
            } catch (...) {
            }
        }
    }

private:
    WorkerSupply()
        : stack_size_(tbb::global_control::active_value(tbb::global_control::thread_stack_size)),
          control_(std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1)),
          keep_(1) {
        keep_.initialize();
        const std::size_t cores = static_cast<std::size_t>(tbb::info::default_concurrency());
        // The scheduler's own ceiling on workers, fixed when it was created.
        ceiling_ = std::max<std::size_t>((cores <= 128 ? 4 : 2) * cores, 256);
        default_workers_ = cores > 1 ? cores - 1 : 0;
    }

    /// The workers the live pools may use together: as many as they have
    /// worker slots, up to the larger of the scheduler's default and the
    /// largest pool's worker slots (what an unlimited scheduler would start).
    std::size_t wanted() const {
        std::size_t sum = 0, largest = 0;
        for (const auto& [n, count] : live_) {
            sum += (n - 1) * count;
            largest = std::max(largest, n - 1);
        }
        return std::min({sum, std::max(default_workers_, largest), ceiling_});
    }

    /// Starts up to n threads of the workers' stack size, all alive together,
    /// each with kWorkerMargin of address space beside it for what a worker
    /// allocates when it starts (its heap, thread-local storage, scheduler
    /// state), then ends them; returns how many could be started.
    std::size_t make_room(std::size_t n) noexcept {
        std::vector<pthread_t> ids;
        std::vector<void*> margins;
        try {
            ids.reserve(n);
            margins.reserve(n);
        } catch (...) {
            return 0;
        }
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return 0;
        if (stack_size_ && pthread_attr_setstacksize(&attr, stack_size_) != 0) {
            pthread_attr_destroy(&attr);
            return 0;
        }
        std::atomic<bool> go{false};
        for (std::size_t i = 0; i < n; ++i) {
            void* margin = mmap(nullptr, kWorkerMargin, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (margin == MAP_FAILED) break;
            pthread_t id;
            if (pthread_create(&id, &attr, &wait_for_go, &go) != 0) {
                munmap(margin, kWorkerMargin);
                break;
            }
            margins.push_back(margin);
            ids.push_back(id);
        }
        pthread_attr_destroy(&attr);
        go.store(true);
        go.notify_all();
        for (pthread_t id : ids) pthread_join(id, nullptr);
        for (void* margin : margins) munmap(margin, kWorkerMargin);
        return ids.size();
    }
    static void* wait_for_go(void* go) {
        static_cast<std::atomic<bool>*>(go)->wait(false);
        return nullptr;
    }

    /// Sets the scheduler's worker limit.  The new control is made before the
    /// old one goes, so the limit in force (the least of the live controls)
    /// moves straight from the old value to the new one.
    void set_limit(std::size_t workers) {
        auto next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers + 1);
        control_ = std::move(next);
    }

    /// Gives the scheduler work for `workers` workers that holds each one
    /// until all have arrived (or a second has passed: some may be busy in
    /// other pools), so that it starts the missing ones now; counts them in
    /// `arrived`.
    void hold(std::size_t workers, std::atomic<std::size_t>& arrived) {
        tbb::task_arena arena(static_cast<int>(workers + 1));
        std::atomic<bool> done{false};
        arena.execute([&] {
            tbb::task_group group;
            try {
                for (std::size_t i = 0; i < workers; ++i)
                    group.run([&] {
                        prepare_worker_thread();
                        arrived.fetch_add(1);
                        while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
                    });
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (arrived.load() < workers && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            } catch (...) {
                done.store(true);
                group.wait();
                throw;
            }
            done.store(true);
            group.wait();
        });
    }

    /// The address space kept free beside each new worker's stack: a malloc
    /// arena's heap (64 MiB) and 1 MiB more, so that the heaps of workers
    /// already started never take the room of a stack still to come.
    static constexpr std::size_t kWorkerMargin = std::size_t{65} << 20;

    std::mutex mutex_;
    std::map<std::size_t, std::size_t> live_;  // slots -> live pools of that size
    std::size_t stack_size_;
    std::unique_ptr<tbb::global_control> control_;
    tbb::task_arena keep_;
    std::size_t ceiling_ = 0;
    std::size_t default_workers_ = 0;
    std::size_t workers_ = 0;
};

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

/// Places the worker threads that join the arena.  A pinning observer binds
/// each worker to the CPU of its slot and gives it its previous affinity back
/// when it leaves; the thread that calls into the pool (the interpreter's) is
/// left where the system put it, since moving it at every call would cost more
/// than it gains.  Workers are shared between arenas, and a pool that goes
/// away stops observing before its workers have all left, so a worker may
/// still be bound when it next joins an arena: a non-pinning observer then
/// gives it its own affinity back, and a pinning one rebinds it.
class PlacementObserver : public tbb::task_scheduler_observer {
public:
    PlacementObserver(tbb::task_arena& arena, bool pin)
        : tbb::task_scheduler_observer(arena), cpus_(pin ? allowed_cpus() : std::vector<int>()), pin_(pin) {}

    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        Saved& saved = saved_mask();
        if (!pin_) {
            restore(saved);
            return;
        }
        const int slot = tbb::this_task_arena::current_thread_index();
        if (cpus_.empty() || slot < 0) return;
        if (!saved.valid) saved.valid = pthread_getaffinity_np(pthread_self(), sizeof saved.set, &saved.set) == 0;
        if (!saved.valid) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus_[static_cast<std::size_t>(slot) % cpus_.size()], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    void on_scheduler_exit(bool is_worker) override {
        if (is_worker && pin_) restore(saved_mask());
    }

private:
    /// A thread's own affinity while one of our pools has it bound.
    struct Saved {
        cpu_set_t set;
        bool valid = false;
    };
    static Saved& saved_mask() {
        thread_local Saved saved;
        return saved;
    }
    static void restore(Saved& saved) {
        if (!saved.valid) return;
        pthread_setaffinity_np(pthread_self(), sizeof saved.set, &saved.set);
        saved.valid = false;
    }
    std::vector<int> cpus_;
    bool pin_;
};

}  // namespace

struct WorkerPool::Impl {
    Impl(std::size_t n, bool pin) : arena(static_cast<int>(n)), threads(n), pins(pin) {
        WorkerSupply::instance().acquire(threads);
    }
    ~Impl() {
        if (placement) placement->observe(false);
        arena.terminate();
        WorkerSupply::instance().release(threads);
    }
    /// Starts the scheduler's workers and sets up the arena at the pool's
    /// first parallel call, not before: a pool that never runs in parallel
    /// costs no threads, and the arena is made once its workers may exist.
    void start_workers() {
        if (started.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(start_mutex);
        if (started.load(std::memory_order_relaxed)) return;
        WorkerSupply::instance().grow(threads);
        try {
            arena.initialize();
            placement = std::make_unique<PlacementObserver>(arena, pins);
            placement->observe(true);
        } catch (const std::system_error& e) {
            placement.reset();
            throw RuntimeError(os_error_text(e.code().value()));
        }
        started.store(true, std::memory_order_release);
    }
    tbb::task_arena arena;
    std::mutex start_mutex;
    std::atomic<bool> started{false};
    std::size_t threads;
    std::unique_ptr<PlacementObserver> placement;
    bool pins = false;
};

namespace {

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
    : threads_(resolve_thread_count(n_threads)) {
    try {
        impl_ = std::make_unique<Impl>(threads_, pin_threads);
    } catch (const std::system_error& e) {
        throw RuntimeError(os_error_text(e.code().value()));
    }
}

WorkerPool::~WorkerPool() = default;

bool WorkerPool::pins_threads() const { return impl_->pins; }

WorkerPool& shared_worker_pool() {
    // Never destroyed: work may still reach it while statics are torn down.
    static WorkerPool* pool = new WorkerPool(std::nullopt);
    return *pool;
}

TaskContext::Here TaskContext::current() noexcept { return {t_task.context, t_task.slot}; }

TaskContext::Scope::Scope(void* context) noexcept : saved_{t_task.context, t_task.slot} {
    t_task.context = context;
    t_task.slot = WorkerPool::current_slot();
}

TaskContext::Scope::~Scope() {
    t_task.context = saved_.context;
    t_task.slot = saved_.slot;
}

int WorkerPool::current_slot() noexcept {
    const int slot = tbb::this_task_arena::current_thread_index();
    return slot == tbb::task_arena::not_initialized ? -1 : slot;
}

void WorkerPool::execute(FunctionRef<void()> f) {
    impl_->start_workers();
    void* const context = t_task.context;
    impl_->arena.execute([&] {
        const TaskContext::Scope scope(context);
        f();
    });
}

void WorkerPool::for_each_partition(std::size_t count, FunctionRef<void(std::size_t)> job) {
    if (count == 0) return;
    impl_->start_workers();
    std::vector<std::exception_ptr> errors(count);
    std::atomic<bool> failed{false};
    void* const context = t_task.context;
    impl_->arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                const TaskContext::Scope scope(context);
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    try {
                        job(i);
                    } catch (...) {
                        errors[i] = std::current_exception();
                        failed.store(true, std::memory_order_relaxed);
                    }
                }
            },
            tbb::static_partitioner());
    });
    if (failed.load())
        for (std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
}

void WorkerPool::for_each_range(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (count == 0) return;
    impl_->start_workers();
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_begin = count;
    std::atomic<bool> failed{false};
    void* const context = t_task.context;
    impl_->arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              if (failed.load(std::memory_order_relaxed)) return;
                              const TaskContext::Scope scope(context);
                              try {
                                  body(r.begin(), r.end());
                              } catch (...) {
                                  std::lock_guard<std::mutex> lock(error_mutex);
                                  if (r.begin() < error_begin) {
                                      error_begin = r.begin();
                                      error = std::current_exception();
                                  }
                                  failed.store(true, std::memory_order_relaxed);
                              }
                          });
    });
    if (error) std::rethrow_exception(error);
}

void WorkerPool::invoke(FunctionRef<void()> left, FunctionRef<void()> right) {
    impl_->start_workers();
    std::exception_ptr errors[2];
    void* const context = t_task.context;
    impl_->arena.execute([&] {
        tbb::parallel_invoke(
            [&] {
                const TaskContext::Scope scope(context);
                try {
                    left();
                } catch (...) {
                    errors[0] = std::current_exception();
                }
            },
            [&] {
                const TaskContext::Scope scope(context);
                try {
                    right();
                } catch (...) {
                    errors[1] = std::current_exception();
                }
            });
    });
    for (std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace vantor
