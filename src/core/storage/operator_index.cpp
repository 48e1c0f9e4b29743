/*
 * Implements how OperatorIndex grows, presizes, resets and rebuilds its open-addressing slot
 * table, and how it estimates its memory. place_slots is the shared step: it re-enters stored
 * (row, hash32) slots into a power-of-two table by linear probing. A growth either rebuilds the
 * table at once (resize_slots) or in budgeted calls (grow_slots_step): first fill next_slots_ with
 * empty slots, then place the old slots in order, then swap. resize_slots and reset refuse to run
 * while next_slots_ has capacity. fresh_slots_ and fresh_positions_ track what a fresh index would
 * hold, for key_bytes.
 */
#include "core/storage/operator_index.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace vantor {

template <int W>
void OperatorIndex<W>::place_slots(SlotTable& table, std::size_t begin, std::size_t end) const {
    // The table length is a power of two, so the mask wraps probes: 64 slots give mask 63.
    const std::uint64_t mask = table.size() - 1;
    for (std::size_t k = begin; k < end; ++k) {
        const IndexSlot s = slots_[k];
        if (s.row == kEmptyRow) continue;
        std::uint64_t i = home_slot(s.hash32, mask);
        while (table[static_cast<std::size_t>(i)].row != kEmptyRow) i = (i + 1) & mask;
        table[static_cast<std::size_t>(i)] = s;
    }
}

template <int W>
void OperatorIndex<W>::resize_slots(std::uint64_t request) {
    constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 60;  // 8-byte slots must be addressable
    check_invariant(request <= kMaxSlots && kMaxSlots <= std::numeric_limits<std::size_t>::max() / sizeof(IndexSlot),
                    "operator index slot table size overflows");
    check_invariant(next_slots_.capacity() == 0, "operator index resized during a stepped growth");
    // A request of 100 gives 128; a request of 0 gives 16.
    const std::uint64_t len = std::bit_ceil(std::max<std::uint64_t>(request, 16));
    // An empty index always gets a new table of exactly len. One holding entries skips a request
    // no longer than its fresh length, leaving fresh_slots_ unchanged.
    if (len <= fresh_slots_ && occupied_ > 0) return;
    fresh_slots_ = len;
    // A kept table at least as long serves as it is.
    if (len <= slots_.size() && occupied_ > 0) return;
    // Default IndexSlot is empty (row kEmptyRow), so the new table starts empty.
    SlotTable table(static_cast<std::size_t>(len));
    place_slots(table, 0, slots_.size());
    slots_ = std::move(table);
    slot_mask_ = len - 1;
}

template <int W>
bool OperatorIndex<W>::grow_slots_step(std::uint64_t budget) {
    constexpr std::size_t kFillPerPlace = 16;  // an empty slot written costs far less than one placed
    const std::size_t step = static_cast<std::size_t>(std::max<std::uint64_t>(budget, 1));
    const std::size_t len = 2 * slots_.size();
    if (next_slots_.capacity() == 0) {
        check_invariant(len <= (std::size_t{1} << 60), "operator index slot table size overflows");
        next_slots_.reserve(len);
        next_placed_ = 0;
    }
    if (next_slots_.size() < len) {
        // For len 1024 and budget 10, 10 < 64, so each call adds 160 empty slots and filling takes
        // 7 calls. A budget of 64 or more fills all at once.
        const std::size_t fill = step >= len / kFillPerPlace ? len : kFillPerPlace * step;
        next_slots_.resize(std::min(len, next_slots_.size() + fill));
        return false;
    }
    // Placing stage: up to `step` old slots per call, taken in table order.
    const std::size_t end = std::min(slots_.size(), next_placed_ + step);
    place_slots(next_slots_, next_placed_, end);
    next_placed_ = end;
    if (end < slots_.size()) return false;
    slots_.swap(next_slots_);
    // Freeing next_slots_ drops its capacity to zero again, which marks that no growth is in
    // progress.
    SlotTable().swap(next_slots_);
    slot_mask_ = len - 1;
    fresh_slots_ = len;
    return true;
}

template <int W>
void OperatorIndex<W>::reserve_rows(std::uint64_t rows) {
    check_invariant(rows <= kTermIndexCeiling, "operator index row reservation beyond the ceiling");
    positions_.reserve(static_cast<std::size_t>(rows * stride_));
    fresh_positions_ = std::max(fresh_positions_, static_cast<std::size_t>(rows * stride_));
    // Keeps the load under grows_on_insert's 0.7. For 100 rows, q = 144, and bit_ceil(145) = 256
    // slots.
    const std::uint64_t q = (10 * rows + 10) / 7;
    resize_slots(std::bit_ceil(std::max<std::uint64_t>(q, 15) + 1));
}

template <int W>
void OperatorIndex<W>::reset(std::uint64_t requested) {
    check_invariant(next_slots_.capacity() == 0, "operator index reset during a stepped growth");
    const std::uint64_t rows = row_count_;
    inline_positions_ = requested == 0 ? 1 : std::min(requested, kMaxInlinePositions);
    stride_ = inline_positions_ + 1;
    positions_.clear();
    overflow_rows_.clear();
    overflow_keys_.clear();
    row_count_ = 0;
    occupied_ = 0;
    fresh_positions_ = 0;
    fresh_slots_ = 16;
    // A table kept at its length spares the next run of the same size every growth.
    // (A table whose pages release_slots gave back holds no entries and its
    // length: it is filled here like any other.)
    if (slots_.size() < 16 || (slots_.size() > 16 && 4 * (10 * rows + 10) < 7 * slots_.size())) {
        SlotTable(16).swap(slots_);
    } else {
        std::fill(slots_.begin(), slots_.end(), IndexSlot{});
    }
    slot_mask_ = slots_.size() - 1;
}

template <int W>
OperatorIndex<W> OperatorIndex<W>::rebuilt(std::uint64_t requested) const {
    OperatorIndex out(requested);
    out.reserve_rows(row_count_);
    // Rows are pushed in their old order, so the new numbers equal the old ones; the hash comes
    // from packed_hash of the key.
    for (std::uint64_t r = 0; r < row_count_; ++r) {
        const Key s = row_string(static_cast<TermIndex>(r));
        const auto row = out.push_row(s);
        check_invariant(row && *row == r, "rebuilt operator index renumbered a row");
        out.insert_slot(*row, packed_hash(s));
    }
    return out;
}

template <int W>
std::uint64_t OperatorIndex<W>::key_bytes() const {
    // Counts the fresh-index sizes, not the capacities reset may have kept.
    return static_cast<std::uint64_t>(fresh_positions_) * sizeof(Slot) +
           static_cast<std::uint64_t>(overflow_rows_.size()) * (8 * static_cast<std::uint64_t>(W) + 32) +
           fresh_slots_ * sizeof(IndexSlot);
}

#define VANTOR_INSTANTIATE_OPERATORINDEX(W) template class OperatorIndex<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_INSTANTIATE_OPERATORINDEX)
#undef VANTOR_INSTANTIATE_OPERATORINDEX

}  // namespace vantor
