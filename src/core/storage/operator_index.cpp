#include "core/storage/operator_index.hpp"

#include <bit>
#include <limits>

namespace vantor {

template <int W>
void OperatorIndex<W>::resize_slots(std::uint64_t request) {
    constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 60;  // 8-byte slots must be addressable
    check_invariant(request <= kMaxSlots && kMaxSlots <= std::numeric_limits<std::size_t>::max() / sizeof(IndexSlot),
                    "operator index slot table size overflows");
    const std::uint64_t len = std::bit_ceil(std::max<std::uint64_t>(request, 16));
    if (len <= slots_.size() && occupied_ > 0) return;
    std::vector<IndexSlot, LargeBufferAllocator<IndexSlot>> table(static_cast<std::size_t>(len));
    const std::uint64_t mask = len - 1;
    for (const IndexSlot& s : slots_) {
        if (s.row == kEmptyRow) continue;
        std::uint64_t i = home_slot(s.hash32, mask);
        while (table[static_cast<std::size_t>(i)].row != kEmptyRow) i = (i + 1) & mask;
        table[static_cast<std::size_t>(i)] = s;
    }
    slots_ = std::move(table);
    slot_mask_ = mask;
}

template <int W>
void OperatorIndex<W>::reserve_rows(std::uint64_t rows) {
    check_invariant(rows <= kTermIndexCeiling, "operator index row reservation beyond the ceiling");
    positions_.reserve(static_cast<std::size_t>(rows * stride_));
    const std::uint64_t q = (10 * rows + 10) / 7;
    resize_slots(std::bit_ceil(std::max<std::uint64_t>(q, 15) + 1));
}

template <int W>
OperatorIndex<W> OperatorIndex<W>::rebuilt(std::uint64_t requested) const {
    OperatorIndex out(requested);
    out.reserve_rows(row_count_);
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
    return static_cast<std::uint64_t>(positions_.capacity()) * sizeof(Slot) +
           static_cast<std::uint64_t>(overflow_rows_.size()) * (8 * static_cast<std::uint64_t>(W) + 32) +
           static_cast<std::uint64_t>(slots_.capacity()) * sizeof(IndexSlot);
}

#define VANTOR_INSTANTIATE_OPERATORINDEX(W) template class OperatorIndex<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_INSTANTIATE_OPERATORINDEX)
#undef VANTOR_INSTANTIATE_OPERATORINDEX

}  // namespace vantor
