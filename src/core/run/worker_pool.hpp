#pragma once
// The worker pool a propagator owns: a fixed number of thread slots over which
// the engine runs its per-partition phases.  Work is indexed by task index,
// never by thread identity, so results do not depend on scheduling.
#include "core/run/function_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vantor {

class WorkerPool {
public:
    /// The largest worker count a pool takes; larger requests are capped.
    static constexpr std::size_t kMaxThreads = 65535;

    /// The default worker count: the number of CPUs the calling thread may run
    /// on (its affinity set), else the number of logical processors; at least 1.
    static std::size_t default_thread_count();
    /// The worker count for a request: n_threads when present and nonzero,
    /// else the default; capped at kMaxThreads.
    static std::size_t resolve_thread_count(std::optional<std::uint64_t> n_threads);

    /// A pool of resolve_thread_count(n_threads) slots.  With pin_threads every
    /// worker thread in the pool is bound to the CPU of its slot, slot i taking
    /// the i-th CPU of the process's allowed set (round robin when there are
    /// more slots), and gets its own affinity back when it leaves the pool; the
    /// calling thread keeps its placement.  Without it placement is the system's.
    /// Worker threads and the arena are set up at the first parallel call,
    /// which throws RuntimeError ("<description> (os error N)") when the arena
    /// cannot be set up.  Workers that cannot be started under the process's
    /// limits are left out: the tasks run on fewer threads, with the same
    /// results.
    explicit WorkerPool(std::optional<std::uint64_t> n_threads, bool pin_threads = false);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The pool's thread count T (>= 1); a run uses P = T partitions.
    std::size_t thread_count() const { return threads_; }
    /// Whether the pool binds its threads to CPUs.
    bool pins_threads() const;

    /// Runs f inside the pool: the calling thread joins the pool as one of its
    /// workers and takes part in every parallel call made by f.  Exceptions of
    /// f propagate to the caller.
    void execute(FunctionRef<void()> f);

    /// Runs job(i) once for every i in [0, count), one task per index, and
    /// returns after all of them have finished.  Every job runs to its end
    /// whatever the others do; afterwards the exception of the lowest failing
    /// index (if any) is rethrown.  The indices are spread statically over
    /// the workers, so with as many indices as workers a partition meets the
    /// same worker (and CPU, when pinned) in every phase, and no task is stolen.
    void for_each_partition(std::size_t count, FunctionRef<void(std::size_t)> job);

    /// Split form: body(begin, end) over sub-ranges of [0, count) chosen by
    /// the pool's adaptive splitting (each index in exactly one sub-range,
    /// each of at least one index, ascending within it).  Returns after all
    /// sub-ranges; the exception of the lowest failing one is rethrown after
    /// the join, and sub-ranges not yet started when a failure is seen are
    /// skipped.
    void for_each_range(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body);

    /// Runs left() and right() in parallel and joins (for halving reductions);
    /// the first exception (left before right) is rethrown after the join.
    void invoke(FunctionRef<void()> left, FunctionRef<void()> right);

    /// Inside the work of a pool (execute and its tasks): the calling
    /// thread's slot in that pool, below thread_count(); no two threads hold
    /// one slot at once.  Elsewhere -1, or the thread's slot in the
    /// scheduler's default arena once it has used that.
    static int current_slot() noexcept;

private:
    struct Impl;
    std::size_t threads_;
    std::unique_ptr<Impl> impl_;
};

/// A pointer that follows work onto the pools' threads: what is current on
/// the thread that calls for_each_partition, for_each_range or invoke is
/// current in each of their tasks, and so on down.  Null outside every scope.
/// A context belongs to the pool whose work the thread was doing when its
/// scope began.
class TaskContext {
public:
    /// The current context, and the calling thread's slot in the pool it
    /// belongs to: -1 when the thread is not doing that pool's work (it works
    /// for another pool, or for none).
    struct Here {
        void* context = nullptr;
        int slot = -1;
    };
    static Here current() noexcept;

    /// Makes `context` current on this thread for the scope's life, the
    /// previous one again afterwards.
    class Scope {
    public:
        explicit Scope(void* context) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Here saved_;
    };
};

/// The process-wide pool of the work that belongs to no propagator (model
/// evaluation, saving and loading): created on first use with the default
/// thread count, never destroyed; set up as any pool at its first parallel
/// call.
WorkerPool& shared_worker_pool();

}  // namespace vantor
