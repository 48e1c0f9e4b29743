#pragma once
// A RangeRunner over a worker pool, for indexing large term sums.
#include "core/pool/pool_split.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/storage/term_lookup.hpp"

#include <cstddef>
#include <functional>

namespace vantor::py {

/// Term counts from which indexing a sum is spread over a pool.
inline constexpr std::size_t kParallelIndexRows = std::size_t{1} << 15;

/// Ranges over `pool` from kParallelIndexRows indices on, on the calling thread below.
inline RangeRunner pool_ranges(WorkerPool& pool) {
    return [&pool](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        for_each_range_or_inline(pool, count, kParallelIndexRows, body);
    };
}

}  // namespace vantor::py
