#pragma once
// How the engine spreads per-partition work over a worker pool.
//
// Broadcast form (P >= 2 and P equal to the pool's thread count): one task per
// partition, task i working on partition i.  Split form (otherwise): the
// pool's adaptive splitting of [0, P), partitions ascending within a sub-range.
// Inline form (one partition, or fewer than kInlineRows rows in all of them):
// the calling thread runs every partition in index order and no worker wakes.
// Whatever the form a task touches only the partition of its index, so
// results never depend on which thread ran it, nor on the form.
//
// The helpers are called by the thread that orchestrates a run (the caller's,
// never a pool task) and start one phase each: before a phase over at least
// kInlineRows rows (one that wakes the workers, or a single large partition's)
// they check for pending signals, so that a gate over a large term sum is
// stopped between its phases.  A phase over fewer rows is short by its size
// and is not a check.
#include "core/engine/engine_common.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pool/pool_rounds.hpp"
#include "core/pool/worker_pool.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace vantor {

/// Below this many rows over all partitions a phase runs inline: waking the
/// workers would cost more than the work.
inline constexpr std::uint64_t kInlineRows = 4096;

/// Loops of the orchestrating thread over terms (ingest) check for pending
/// signals once per this many items.
inline constexpr std::uint64_t kInterruptStride = 1u << 16;

/// Whether a phase over `partitions` partitions holding `rows` rows in all runs inline.
constexpr bool runs_inline(std::size_t partitions, std::uint64_t rows) noexcept {
    return partitions < 2 || rows < kInlineRows;
}

/// Whether P partitions on this pool take the broadcast form.
inline bool broadcasts(const WorkerPool& pool, std::size_t partitions) noexcept {
    return partitions >= 2 && partitions == pool.thread_count();
}

namespace dispatch_detail {

/// job(i) for every i in [0, count) on this thread, in order; as in the
/// broadcast form every job runs, then the lowest failing index's exception
/// is rethrown (the others are dropped: drop_error).
template <class Job>
void run_each_inline(std::size_t count, Job& job) {
    std::exception_ptr first;
    for (std::size_t i = 0; i < count; ++i) {
        std::exception_ptr e;
        try {
            job(i);
        } catch (...) {
            e = std::current_exception();
        }
        if (!first) first = std::move(e);
        drop_error(e);
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace dispatch_detail

/// Checks for pending signals before a phase over `rows` rows that is not short by its size.
inline void check_before_phase(std::uint64_t rows) {
    if (rows >= kInlineRows) check_interrupt();
}

/// Runs job(i) once for every partition i in [0, count) and joins; inline when
/// runs_inline(count, rows).  No check for pending signals.
template <class Job>
void run_partition_tasks(WorkerPool& pool, std::size_t count, Job&& job, std::uint64_t rows) {
    if (runs_inline(count, rows)) {
        dispatch_detail::run_each_inline(count, job);
        return;
    }
    if (broadcasts(pool, count)) {
        pool.for_each_partition(count, [&](std::size_t i) { job(i); });
    } else {
        pool.for_each_range(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) job(i);
        });
    }
}

/// run_partition_tasks after check_before_phase(rows).
template <class Job>
void for_each_partition_task(WorkerPool& pool, std::size_t count, Job&& job, std::uint64_t rows) {
    check_before_phase(rows);
    run_partition_tasks(pool, count, std::forward<Job>(job), rows);
}

/// Runs job(i) -> RowCount for every partition and combines the outcomes: the
/// sum of the counts, or the ceiling when any job reached it (checks first, as
/// for_each_partition_task).  In the
/// broadcast and inline forms every job runs to its end; in the split form a
/// shared flag stops sub-ranges from starting further partitions once a failure
/// was seen.
template <class Job>
RowCount gather_partition_counts(WorkerPool& pool, std::size_t count, Job&& job, std::uint64_t rows) {
    check_before_phase(rows);
    if (runs_inline(count, rows)) {
        std::uint64_t total = 0;
        bool ceiling = false;
        auto each = [&](std::size_t i) {
            const RowCount r = job(i);
            ceiling = ceiling || r.ceiling;
            total += r.rows;
        };
        dispatch_detail::run_each_inline(count, each);
        return ceiling ? RowCount::ceiling_reached() : RowCount::ok(total);
    }
    std::vector<RowCount> results(count);
    if (broadcasts(pool, count)) {
        pool.for_each_partition(count, [&](std::size_t i) { results[i] = job(i); });
    } else {
        std::atomic<bool> failed{false};
        pool.for_each_range(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (failed.load()) return;
                results[i] = job(i);
                if (results[i].ceiling) {
                    failed.store(true);
                    return;
                }
            }
        });
        if (failed.load()) return RowCount::ceiling_reached();
    }
    std::uint64_t total = 0;
    for (const RowCount& r : results) {
        if (r.ceiling) return RowCount::ceiling_reached();
        total += r.rows;
    }
    return RowCount::ok(total);
}

/// A phase whose partitions' work comes in rounds: step(i) does the next
/// round of partition i and returns true once its work is done.  Under
/// kInlineRows rows every partition runs to its end on this thread, in
/// index order; otherwise run_in_rounds (a check before every round, the
/// lowest failing index's exception).  A partition's rounds run in order,
/// and each touches only that partition, so the outcome is that of one pass.
template <class Step>
void for_each_partition_in_rounds(WorkerPool& pool, std::size_t count, Step&& step, std::uint64_t rows) {
    if (rows >= kInlineRows) {
        run_in_rounds(pool, count, step);
        return;
    }
    auto to_end = [&](std::size_t i) {
        while (!step(i)) {
        }
    };
    dispatch_detail::run_each_inline(count, to_end);
}

}  // namespace vantor
