#pragma once
// Branch terms in transit between partitions and the P x P mailboxes that
// carry them.
//
// Cell [s][d] holds what partition s sends to partition d, in the order s
// produced it.  Row s is written only by the task of partition s (which first
// empties it by length); column d is read only by the task of partition d.
// Cells keep their capacity from gate to gate, so routing allocates only when
// a cell outgrows its largest earlier content.
#include "core/algebra/packed_string.hpp"
#include "core/errors.hpp"
#include "core/storage/large_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace vantor {

/// A branch term on its way to its home partition.  `hash` is the true
/// packed_hash of `key`: the receiver uses it for the lookup and the new slot
/// and never hashes the key again.
template <class Coeff, int W>
struct RoutedRow {
    PackedString<W> key;
    std::uint64_t hash = 0;
    Coeff coefficient{};
};

/// Allocator of cache-line-aligned arrays.
template <class T>
struct LineAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    LineAlignedAllocator() = default;
    template <class U>
    LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const LineAlignedAllocator<U>&) const noexcept { return true; }
};

/// P rows of P cells of routed rows, indexed [source][destination].
template <class Coeff, int W>
class ExchangeGrid {
public:
    using Row = RoutedRow<Coeff, W>;
    using Cell = std::vector<Row, LargeBufferAllocator<Row>>;

    ExchangeGrid() = default;
    /// A grid of p rows of p empty cells.
    explicit ExchangeGrid(std::size_t p) : p_(p), stride_(row_stride(p)), cells_(p * stride_) {}

    /// The partition count P (rows = cells per row).
    std::size_t size() const noexcept { return p_; }

    /// Row s: the outbox of partition s, one cell per destination.
    std::span<Cell> row(std::size_t s) {
        check_invariant(s < p_, "exchange grid row out of range");
        return {cells_.data() + s * stride_, p_};
    }
    /// Cell [s][d] for reading.
    const Cell& cell(std::size_t s, std::size_t d) const {
        check_invariant(s < p_ && d < p_, "exchange grid cell out of range");
        return cells_[s * stride_ + d];
    }
    /// Rows below `items` of cell [s][d] are read no more: the whole 2 MiB
    /// pages they fill go back to the system (those rows then read as zero).
    /// Nothing for a cell held in a block below kLargeBlockBytes.  Only for
    /// rows without a destructor (discard_leading_elements): a counted
    /// coefficient's zeroed copy would hold its reference for good.
    void release_read_rows(std::size_t s, std::size_t d, std::size_t items) noexcept {
        Cell& c = cells_[s * stride_ + d];
        if (is_mapped_block(c.capacity() * sizeof(Row)))
            discard_leading_elements(c.data(), c.capacity(), std::min(items, c.size()));
    }
    /// Empties every cell by length, keeping the capacity (a grid kept for another run).
    void empty_cells() noexcept {
        for (Cell& c : cells_) c.clear();
    }
    /// Empties every cell: cells of kHeapDiscardBytes or more keep their
    /// capacities without pages, the others are freed (release_storage).
    void release_cells() noexcept {
        for (Cell& c : cells_) release_storage(c);
    }
    /// release_cells for the cells of row s alone, so that rows can go side by side.
    void release_row_cells(std::size_t s) noexcept {
        for (Cell& c : row(s)) release_storage(c);
    }
    /// True when some cell holds a routed row; visits rows in source order and
    /// stops at the first non-empty cell.
    bool any_routed() const noexcept {
        for (const Cell& c : cells_)
            if (!c.empty()) return true;
        return false;
    }

private:
    /// Cells from one row start to the next: at least p and a whole number of
    /// cache lines, so that the cells two partitions' scans push to (each
    /// push writes the cell's end) never share a line.
    static std::size_t row_stride(std::size_t p) noexcept {
        std::size_t stride = p;
        while ((stride * sizeof(Cell)) % 64 != 0) ++stride;
        return stride;
    }

    std::size_t p_ = 0;
    std::size_t stride_ = 0;
    /// Row s at s * stride_; the cells past p in a row stay empty.
    std::vector<Cell, LineAlignedAllocator<Cell>> cells_;
};

/// Empties every cell of an outbox row by length, keeping the capacity.
template <class Cell>
inline void empty_outbox(std::span<Cell> outbox) noexcept {
    for (Cell& c : outbox) c.clear();
}

}  // namespace vantor
