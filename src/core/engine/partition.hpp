#pragma once
// One shard of a run's term sum: its key rows, one coefficient per row, its
// anticommutation index and the claim state of the current rotation.
#include <cstdint>
#include <vector>

#include "core/storage/inverted_index.hpp"
#include "core/storage/operator_index.hpp"

namespace vantor {

template <class Coeff, int W>
struct Partition {
    /// The rows; row numbers index coeffs.
    OperatorIndex<W> index;
    /// Entry r is the coefficient of row r.
    std::vector<Coeff> coeffs;
    /// Which rows anticommute with a query key.
    InvertedIndex<W> inverted;
    /// Per row: position of its declined branch in declined_rows, 0xffffffff for none.
    std::vector<std::uint32_t> claim_slot;
    /// Rows whose branch the current scan declined, in scan order.
    std::vector<std::uint32_t> declined_rows;
    /// The declined branch coefficients, parallel to declined_rows.
    std::vector<Coeff> declined_coeffs;
    /// Rows holding a declined branch that received a routed branch.
    std::vector<std::uint32_t> claimed_rows;
};

}  // namespace vantor
