#pragma once
// Comparisons of the store's arrays with plain vectors, for tests.
#include "core/storage/large_buffer.hpp"

#include <algorithm>
#include <vector>

namespace vantor {

/// Whether a and b hold the same elements (as between two std::vectors).
template <class T>
bool operator==(const OverwritableVector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vantor
