#pragma once
// The worker pool a propagator owns: a fixed number of thread slots over which
// the engine runs its per-partition phases.  Work is indexed by task index,
// never by thread identity, so results do not depend on scheduling.
//
// The pool's threads are the library's own (nothing is shared with other
// thread schedulers in the process): borrowed from the process's park of
// worker threads at its first parallel call and given back when it ends, so
// that a short-lived pool costs no thread start (and borrows none when it
// never goes parallel).  A thread that cannot be had under
// the process's limits is left out: the tasks run on fewer threads, with
// the same results, and a later call adds it when there is room.  A worker
// allocates nothing outside the tasks' own code once started (its start
// allocates its stack, its thread-local storage and its two CPU masks).
#include "core/pool/function_ref.hpp"

#include <cstddef>
#include <cstdint>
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
    /// worker thread of the pool is bound to the CPU of its slot, slot i taking
    /// the i-th CPU of the process's allowed set (round robin when there are
    /// more slots); the calling thread keeps its placement.  Without it
    /// placement is the system's.  Worker threads are borrowed (from the park,
    /// else started) at the first parallel call of a thread outside the
    /// pool's work (directly, or inside its execute) when some are missing: as many as the
    /// process's thread and address-space limits leave room for, at most
    /// max(256, 4 x CPUs).  Under an address-space limit at most one per CPU
    /// beyond the caller, and the work keeps the larger of 512 MiB and half
    /// the room there was when the pool first took threads under that limit
    /// (measured again only when the limit changes).
    explicit WorkerPool(std::optional<std::uint64_t> n_threads, bool pin_threads = false);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The pool's thread count T (>= 1); a run uses P = T partitions.
    std::size_t thread_count() const { return threads_; }
    /// Whether the pool binds its threads to CPUs.
    bool pins_threads() const;

    /// Runs f inside the pool: the calling thread joins the pool as its slot 0
    /// and takes part in every parallel call made by f.  Exceptions of f
    /// propagate to the caller.  A pool serves one such thread at a time: while
    /// another holds it, f runs on the calling thread, and each of its
    /// parallel calls tries to hold the pool for itself and runs alone, in
    /// order, while it cannot (never waiting, so that no two pools can wait
    /// on each other).
    void execute(FunctionRef<void()> f);

    /// Runs job(i) once for every i in [0, count), one task per index, and
    /// returns after all of them have finished.  Every job runs to its end
    /// whatever the others do; afterwards the exception of the lowest failing
    /// index (if any) is rethrown.  The indices are cut into one contiguous
    /// share per thread, and each thread runs its own share first, so with as
    /// many indices as threads a partition meets the same thread (and CPU,
    /// when pinned) in every phase; a share whose thread is slow to come (on
    /// a busy machine) is run by another.  Called from inside one of the
    /// pool's parallel calls, the jobs run in order on the calling thread.
    void for_each_partition(std::size_t count, FunctionRef<void(std::size_t)> job);

    /// Split form: body(begin, end) over sub-ranges of [0, count) (each index
    /// in exactly one sub-range, each of at least one index, ascending within
    /// it), claimed by the threads as they come free.  Returns after all
    /// sub-ranges; the exception of the lowest failing one is rethrown after
    /// the join, and sub-ranges not yet started when a failure is seen are
    /// skipped.  From inside one of the pool's parallel calls: body(0, count)
    /// on the calling thread.
    void for_each_range(std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body);

    /// Runs left() and right() in parallel and joins (for halving reductions):
    /// right is offered to the pool's idle threads while the calling thread
    /// runs left, and taken back when nobody took it, also from inside the
    /// pool's tasks.  The first exception (left before right) is rethrown
    /// after the join.
    void invoke(FunctionRef<void()> left, FunctionRef<void()> right);

    /// Inside the work of a pool (execute and its tasks): the calling
    /// thread's slot in that pool, below thread_count(); no two threads hold
    /// one slot at once.  Elsewhere -1.
    static int current_slot() noexcept;

    struct Impl;

private:
    friend struct WorkerPoolProbe;  // the tests' look inside
    enum class Mode;
    template <class Parallel, class Alone>
    void dispatch(Parallel&& parallel, Alone&& alone);

    std::size_t threads_;
    Impl* impl_;  // shared with the pool's threads until the last one leaves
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
        friend class WorkerPool;
        friend struct WorkerPool::Impl;
        /// A context that belongs to `pool` (work handed out by that pool).
        Scope(void* context, const void* pool) noexcept;
        void* saved_context_;
        const void* saved_pool_;
    };
};

/// The process-wide pool of the work that belongs to no propagator (model
/// evaluation, saving and loading): created on first use with the default
/// thread count, never destroyed; set up as any pool at its first parallel
/// call.
WorkerPool& shared_worker_pool();

}  // namespace vantor
