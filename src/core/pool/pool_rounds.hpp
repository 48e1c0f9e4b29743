#pragma once
// Long work split into rounds on a pool, so that the calling thread can check
// for pending signals between them (core/interrupt.hpp: never inside a task).
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pool/pool_split.hpp"
#include "core/pool/worker_pool.hpp"

#include <cstddef>
#include <exception>
#include <vector>

namespace vantor {

/// Runs step(i) on the pool for every i in [0, count), round after round,
/// until each has returned true (its work is done); the calling thread checks
/// for pending signals before every round.  A round of a single index runs
/// on the calling thread.  Once step(i) fails, only lower indices go on, so
/// the error rethrown is always that of the lowest failing index, whatever
/// the rounds in which the failures came.  The calling thread is the one
/// that made the call (a model file's), or the build's thread inside
/// pool.execute (its emission): the checks run on it, never in a task.
template <class Step>
void run_in_rounds(WorkerPool& pool, std::size_t count, Step&& step) {
    std::vector<char> done(count, 0);
    std::size_t failed = count;
    std::exception_ptr error;
    std::vector<std::size_t> live;
    std::vector<std::exception_ptr> errors;
    for (;;) {
        live.clear();
        for (std::size_t i = 0; i < failed; ++i)
            if (!done[i]) live.push_back(i);
        if (live.empty()) break;
        check_interrupt();
        errors.assign(live.size(), nullptr);
        const auto run = [&](std::size_t k) {
            try {
                done[live[k]] = step(live[k]);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        };
        for_each_partition_or_inline(pool, live.size(), run);
        // The lowest failing index's error is kept; the others are dropped
        // (drop_error), the one kept before included.
        for (std::size_t k = 0; k < live.size(); ++k) {
            if (!errors[k]) continue;
            if (live[k] < failed) {
                failed = live[k];
                std::swap(error, errors[k]);
            }
            drop_error(errors[k]);
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace vantor
