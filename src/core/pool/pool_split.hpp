#pragma once
// Where a piece of parallel work runs: work that is a single piece runs on
// the calling thread (nothing to hand over, and the thread's context stays
// its own), anything more on the pool.
#include "core/pool/worker_pool.hpp"

#include <cstddef>
#include <span>
#include <utility>

namespace vantor {

/// body(i) for every i in [0, count): on the calling thread when count is 1,
/// else one pool task per index.
template <class Body>
void for_each_partition_or_inline(WorkerPool& pool, std::size_t count, Body&& body) {
    if (count == 1) body(std::size_t{0});
    else pool.for_each_partition(count, std::forward<Body>(body));
}

/// body(begin, end) over [0, count): one range on the calling thread when
/// count is below `pool_from`, else ranges on the pool.
template <class Body>
void for_each_range_or_inline(WorkerPool& pool, std::size_t count, std::size_t pool_from, Body&& body) {
    if (count >= pool_from) pool.for_each_range(count, std::forward<Body>(body));
    else if (count != 0) body(std::size_t{0}, count);
}

/// Destroys the elements of `items` (each left as a moved-from value), a
/// pool task each: large members are freed side by side.
template <class T>
void destroy_each_on_pool(WorkerPool& pool, std::span<T> items) {
    for_each_partition_or_inline(pool, items.size(), [&](std::size_t i) { const T gone = std::move(items[i]); });
}

}  // namespace vantor
