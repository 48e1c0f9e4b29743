#include "core/storage/term_lookup.hpp"

#include "core/storage/large_buffer.hpp"

#include <algorithm>

namespace vantor {

std::size_t TermRowTable::slots_for(std::uint64_t rows) {
    if (rows > kMaxRows) throw std::bad_alloc();
    // rows <= 3/4 of the slots, and at least one slot stays empty.
    return static_cast<std::size_t>(rows + rows / 3 + 2);
}

void TermRowTable::reserve(std::uint64_t rows) {
    if (rows <= size_) return;
    const std::size_t want = slots_for(rows);
    if (want <= slots_.size()) return;
    // A table that already holds slots doubles, so that reserving one more
    // row before each insert costs amortised constant time.
    rehash(slots_.empty() ? want : std::max(want, 2 * slots_.size()));
}

void TermRowTable::insert(std::uint64_t h, std::uint64_t row) {
    if (row >= kMaxRows) throw std::bad_alloc();
    // Growth doubles, so a table filled one row at a time stays above 3/8 load.
    reserve(size_ + 1);
    const std::uint32_t tag = tag_of(h);
    slots_[free_slot(slots_, tag)] = slot_of(tag, row);
    ++size_;
}

void TermRowTable::rehash(std::size_t cap) {
    Slots fresh;
    reserve_huge(fresh, cap);
    fresh.resize(cap, 0);
    for (const std::uint64_t s : slots_)
        if (s != 0) fresh[free_slot(fresh, tag_in(s))] = s;
    slots_ = std::move(fresh);
}

void TermRowTable::empty_slots(std::size_t cap, const RangeRunner& run) {
    Slots fresh;
    reserve_huge(fresh, cap);
    fresh.resize_for_overwrite(cap);
    std::uint64_t* const slots = fresh.data();
    run(cap, [slots](std::size_t begin, std::size_t end) { std::fill(slots + begin, slots + end, std::uint64_t{0}); });
    slots_ = std::move(fresh);
}

}  // namespace vantor
