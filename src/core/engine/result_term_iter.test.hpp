#pragma once
// Test support for the export order: the rows of a run's partitions one at a
// time, as the export writes them.
#include "core/engine/readout.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace vantor {

/// The export position: partitions in order, rows of each in row order.  Every
/// row yields one item, whatever its coefficient; partitions without rows are
/// passed over.  Reads the partitions and the frame only.
template <class Algebra, class Coeff, int W>
class ResultTermIter {
public:
    using Part = Partition<Coeff, W>;

    ResultTermIter(std::span<const Part> partitions, const Tableau<W>& frame) : rest_(partitions), mapper_(frame) {}

    /// The next row, or none at the end (and at every later call).
    std::optional<ResultRow<Coeff, W>> next() {
        while (current_ == nullptr || row_ >= rows_) {
            if (rest_.empty()) return std::nullopt;
            current_ = &rest_.front();
            rest_ = rest_.subspan(1);
            row_ = 0;
            rows_ = current_->index.row_count();
        }
        return mapper_.map(*current_, row_++);
    }

private:
    std::span<const Part> rest_;
    ResultRowMapper<Algebra, Coeff, W> mapper_;
    const Part* current_ = nullptr;
    std::uint64_t row_ = 0;
    std::uint64_t rows_ = 0;
};

}  // namespace vantor
