#pragma once
// How the engine spreads per-partition work over a worker pool.
//
// Broadcast form (P >= 2 and P equal to the pool's thread count): one task per
// partition, task i working on partition i.  Split form (otherwise): the
// pool's adaptive splitting of [0, P), partitions ascending within a piece.
// Either way a task touches only the partition of its index, so results never
// depend on which thread ran it.
#include "core/engine/engine_common.hpp"
#include "core/run/worker_pool.hpp"

#include <atomic>
#include <cstddef>
#include <vector>

namespace vantor {

/// Whether P partitions on this pool take the broadcast form.
inline bool broadcasts(const WorkerPool& pool, std::size_t partitions) noexcept {
    return partitions >= 2 && partitions == pool.thread_count();
}

/// Runs job(i) once for every partition i in [0, count) and joins.
template <class Job>
void for_each_partition_task(WorkerPool& pool, std::size_t count, Job&& job) {
    if (broadcasts(pool, count)) {
        pool.for_each_partition(count, [&](std::size_t i) { job(i); });
    } else {
        pool.for_each_range(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) job(i);
        });
    }
}

/// Runs job(i) -> RowCount for every partition and combines the outcomes: the
/// sum of the counts, or the ceiling when any job reached it.  In the
/// broadcast form every job runs to its end; in the split form a shared flag
/// stops pieces from starting further partitions once a failure was seen.
template <class Job>
RowCount gather_partition_counts(WorkerPool& pool, std::size_t count, Job&& job) {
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

}  // namespace vantor
