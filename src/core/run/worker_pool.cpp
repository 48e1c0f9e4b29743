#include "core/run/worker_pool.hpp"

#include "core/errors.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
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

// A pool with more slots than the scheduler's default worker limit only gets
// its extra workers while a global_control raises that limit.  The limit in
// force is the minimum over all live controls, so the process keeps a single
// control at the largest size any live pool asked for.
class ParallelismLimit {
public:
    static ParallelismLimit& instance() {
        static ParallelismLimit* p = new ParallelismLimit;  // never destroyed: pools may outlive statics
        return *p;
    }
    void acquire(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_[n];
        update();
    }
    void release(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(n);
        if (it != requests_.end() && --it->second == 0) requests_.erase(it);
        update();
    }

private:
    void update() {
        const std::size_t want = requests_.empty() ? 0 : requests_.rbegin()->first;
        if (want == current_) return;
        control_.reset();
        if (want) control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, want);
        current_ = want;
    }
    std::mutex mutex_;
    std::map<std::size_t, std::size_t> requests_;
    std::unique_ptr<tbb::global_control> control_;
    std::size_t current_ = 0;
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
    Impl(std::size_t n, bool pin)
        : arena(static_cast<int>(n)), raised(n > static_cast<std::size_t>(tbb::info::default_concurrency())),
          threads(n), pins(pin) {
        if (raised) ParallelismLimit::instance().acquire(threads);
        try {
            arena.initialize();
            placement = std::make_unique<PlacementObserver>(arena, pin);
            placement->observe(true);
        } catch (...) {
            placement.reset();
            if (raised) ParallelismLimit::instance().release(threads);
            throw;
        }
    }
    ~Impl() {
        if (placement) placement->observe(false);
        arena.terminate();
        if (raised) ParallelismLimit::instance().release(threads);
    }
    tbb::task_arena arena;
    bool raised;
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

void* TaskContext::current() noexcept { return t_task.context; }

void* TaskContext::current(int& slot) noexcept {
    const TaskContextHere& here = t_task;
    slot = here.slot;
    return here.context;
}

TaskContext::Scope::Scope(void* context) noexcept : saved_(t_task.context), saved_slot_(t_task.slot) {
    t_task.context = context;
    t_task.slot = WorkerPool::current_slot();
}

TaskContext::Scope::~Scope() {
    t_task.context = saved_;
    t_task.slot = saved_slot_;
}

int WorkerPool::current_slot() noexcept {
    const int slot = tbb::this_task_arena::current_thread_index();
    return slot == tbb::task_arena::not_initialized ? -1 : slot;
}

void WorkerPool::execute(FunctionRef<void()> f) {
    void* const context = t_task.context;
    impl_->arena.execute([&] {
        const TaskContext::Scope scope(context);
        f();
    });
}

void WorkerPool::for_each_partition(std::size_t count, FunctionRef<void(std::size_t)> job) {
    if (count == 0) return;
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
