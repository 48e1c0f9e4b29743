#pragma once
// A RangeRunner over a worker pool, for indexing large term sums.
#include "core/run/worker_pool.hpp"
#include "core/storage/term_lookup.hpp"

#include <cstddef>
#include <functional>

namespace vantor::py {

/// Term counts from which indexing a sum is spread over a pool.
inline constexpr std::size_t kParallelIndexRows = std::size_t{1} << 15;

/// Ranges over `pool` from kParallelIndexRows indices on, on the calling thread below.
inline RangeRunner pool_ranges(WorkerPool& pool) {
    return [&pool](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        if (count < kParallelIndexRows) return run_ranges_inline(count, body);
        pool.for_each_range(count, [&](std::size_t begin, std::size_t end) { body(begin, end); });
    };
}

}  // namespace vantor::py
