#pragma once
// The term lookup of a term sum: an open-addressing table from a key to its
// row that holds no key of its own.  Each slot is one 64-bit word, the key's
// tag (hash32 of its 64-bit hash) in the high half and row + 1 in the low half
// (0: an empty slot); probes compare tags first and then the store's own row
// through a caller's test.  A tag's home slot is the tag read as a fraction of
// the table (tag / 2^32) times the capacity, computed in 128 bits so that it
// never wraps (any capacity, no power of two needed), with linear probing;
// growth re-places every entry from its stored tag without reading a key.
//
// Keys are hashed from their sparse positions (the row layout of SparseKeys):
// the store's rows and a key to look up go through the one function
// position_hash, so the two always agree.
//
// Memory: 8 bytes per slot, at most 3/4 of the slots used; a table sized for
// its rows takes about 11 bytes per row, and never more than 22 after growth.
#include "core/algebra/packed_string.hpp"
#include "core/storage/large_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace vantor {

/// Runs body(begin, end) over sub-ranges that together cover [0, count) once,
/// possibly in parallel, and returns after all of them.
using RangeRunner = std::function<void(std::size_t, const std::function<void(std::size_t, std::size_t)>&)>;

/// body(0, count) on the calling thread.
inline void run_ranges_inline(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count != 0) body(0, count);
}

/// The 64-bit hash of a key from its ascending positions: pairs of positions
/// folded into a multiply chain seeded with the count, then mixed.
inline std::uint64_t position_hash(std::span<const std::uint32_t> p) noexcept {
    using hash_detail::folded_multiply;
    constexpr std::uint64_t kPair = 0xa4093822299f31d0ULL, kLast = 0xf1357aea2e62a9c5ULL;
    std::uint64_t h = 0x243f6a8885a308d3ULL ^ static_cast<std::uint64_t>(p.size());
    std::size_t i = 0;
    for (; i + 2 <= p.size(); i += 2)
        h = folded_multiply(h ^ (p[i] | static_cast<std::uint64_t>(p[i + 1]) << 32), kPair);
    if (i < p.size()) h = folded_multiply(h ^ p[i], kLast);
    return hash_detail::splitmix64_finalise(h + 0x9e3779b97f4a7c15ULL);
}

/// The positions of a stored row that make its key: the whole row, or only
/// those of the first plane (where the second follows from the first).
inline std::span<const std::uint32_t> key_part(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane,
                                               bool both_planes) {
    if (both_planes) return row;
    const auto end = std::lower_bound(row.begin(), row.end(), bits_per_plane,
                                      [](std::uint32_t p, std::uint64_t b) { return p < b; });
    return row.first(static_cast<std::size_t>(end - row.begin()));
}

/// Map from a key to its row number over a store that keeps the keys.
class TermRowTable {
public:
    /// The slot array; a large one is a mapped block, which goes back to the
    /// system when freed rather than staying with the heap.
    using Slots = OverwritableVector<std::uint64_t>;
    /// Most rows a table indexes: row + 1 must fit the slot's low half.
    static constexpr std::uint64_t kMaxRows = 0xfffffffeULL;

    /// The 32 bits of a key's 64-bit hash that its slot keeps.
    static constexpr std::uint32_t tag_of(std::uint64_t h) noexcept { return hash32(h); }
    /// Home slot of `tag` in a table of cap slots: floor(tag * cap / 2^32),
    /// the high half of the 128-bit product of tag * 2^32 and cap, so every
    /// capacity spreads the tags over all of its slots.
    static constexpr std::size_t home(std::uint32_t tag, std::uint64_t cap) noexcept {
        const unsigned __int128 p = static_cast<unsigned __int128>(static_cast<std::uint64_t>(tag) << 32) * cap;
        return static_cast<std::size_t>(p >> 64);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    /// Slots allocated (0 for a table that never held a row).
    std::size_t capacity() const noexcept { return slots_.size(); }
    /// Resident bytes of the slots.
    std::uint64_t bytes() const noexcept { return 8 * static_cast<std::uint64_t>(slots_.capacity()); }

    /// Room for `rows` rows without growing; throws std::bad_alloc (the
    /// table unchanged) when it cannot get it.
    void reserve(std::uint64_t rows);
    /// The row whose hash is h and for which same_row(row) holds, or none.
    template <class SameRow>
    std::optional<std::uint64_t> find(std::uint64_t h, SameRow&& same_row) const {
        const std::optional<std::size_t> i = locate(tag_of(h), same_row);
        if (!i) return std::nullopt;
        return row_of(slots_[*i]);
    }
    /// Enters `row` (not yet present) under hash h, growing first when needed.
    void insert(std::uint64_t h, std::uint64_t row);

    /// Fills an empty table with rows 0 ... rows-1 of distinct keys, row_tag(r)
    /// giving the tag (tag_of of the hash) of row r and same_rows(a, b)
    /// whether two rows hold the same key.  Ranges of rows go
    /// through `run` (in parallel where it runs them so).  Returns false, the
    /// table emptied, when two rows hold the same key.
    template <class TagOf, class SameRows>
    bool fill(std::uint64_t rows, TagOf&& row_tag, SameRows&& same_rows, const RangeRunner& run) {
        slots_ = Slots();
        size_ = 0;
        if (rows == 0) return true;
        empty_slots(slots_for(rows), run);
        std::atomic<bool> repeated{false};
        run(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
            // A range that is every row runs alone: its slots need no atomic claims.
            const bool alone = begin == 0 && end == rows;
            for (std::size_t b = begin; b < end && !repeated.load(std::memory_order_relaxed); b += kFillBlock)
                if (!(alone ? fill_block<true>(b, std::min(end, b + kFillBlock), row_tag, same_rows)
                            : fill_block<false>(b, std::min(end, b + kFillBlock), row_tag, same_rows)))
                    repeated.store(true, std::memory_order_relaxed);
        });
        if (repeated.load()) {
            slots_ = Slots();
            return false;
        }
        size_ = static_cast<std::size_t>(rows);
        return true;
    }

private:
    /// Makes the table cap empty slots, zeroed over `run`'s ranges: a large
    /// table's fresh pages are faulted in and cleared by every thread, not one.
    void empty_slots(std::size_t cap, const RangeRunner& run);

    /// Rows that fill enters together, their home slots fetched ahead of the probes.
    static constexpr std::size_t kFillBlock = 16;

    /// The slot word of `row` under `tag`.
    static constexpr std::uint64_t slot_of(std::uint32_t tag, std::uint64_t row) noexcept {
        return static_cast<std::uint64_t>(tag) << 32 | (row + 1);
    }
    /// The tag of an occupied slot word.
    static constexpr std::uint32_t tag_in(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot >> 32); }
    /// The row of an occupied slot word.
    static constexpr std::uint64_t row_of(std::uint64_t slot) noexcept { return (slot & 0xffffffffULL) - 1; }
    /// The slot probed after slot i in a table of cap slots.
    static constexpr std::size_t next(std::size_t i, std::size_t cap) noexcept { return i + 1 == cap ? 0 : i + 1; }
    /// The first empty slot of `slots` from tag's home on.
    static std::size_t free_slot(const Slots& slots, std::uint32_t tag) noexcept {
        const std::size_t cap = slots.size();
        std::size_t i = home(tag, cap);
        while (slots[i] != 0) i = next(i, cap);
        return i;
    }

    /// The slot holding tag's entry whose row passes same_row, or none.
    template <class SameRow>
    std::optional<std::size_t> locate(std::uint32_t tag, SameRow& same_row) const {
        if (size_ == 0) return std::nullopt;
        const std::size_t cap = slots_.size();
        for (std::size_t i = home(tag, cap);; i = next(i, cap)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return std::nullopt;
            if (tag_in(s) == tag && same_row(row_of(s))) return i;
        }
    }
    /// Enters rows [begin, end) of a fill, possibly alongside other threads;
    /// false at a row whose key an entered row holds.
    template <bool kAlone, class TagOf, class SameRows>
    bool fill_block(std::size_t begin, std::size_t end, TagOf& row_tag, SameRows& same_rows) {
        std::uint32_t tags[kFillBlock];
        const std::size_t cap = slots_.size();
        for (std::size_t r = begin; r < end; ++r) {
            tags[r - begin] = row_tag(r);
            __builtin_prefetch(&slots_[home(tags[r - begin], cap)], 1);
        }
        for (std::size_t r = begin; r < end; ++r)
            if (!claim<kAlone>(tags[r - begin], r, same_rows)) return false;
        return true;
    }
    /// Takes the first empty slot from tag's home on for `row`, with other
    /// threads claiming slots at the same time unless kAlone; false when an
    /// entered row holds row's key.
    template <bool kAlone, class SameRows>
    bool claim(std::uint32_t tag, std::uint64_t row, SameRows& same_rows) {
        const std::uint64_t entry = slot_of(tag, row);
        const std::size_t cap = slots_.size();
        if constexpr (kAlone) {
            for (std::size_t i = home(tag, cap);; i = next(i, cap)) {
                const std::uint64_t s = slots_[i];
                if (s == 0) {
                    slots_[i] = entry;
                    return true;
                }
                if (tag_in(s) == tag && same_rows(row_of(s), row)) return false;
            }
        }
        for (std::size_t i = home(tag, cap);; i = next(i, cap)) {
            std::atomic_ref<std::uint64_t> slot(slots_[i]);
            std::uint64_t s = slot.load(std::memory_order_relaxed);
            if (s == 0 && slot.compare_exchange_strong(s, entry, std::memory_order_relaxed)) return true;
            // s now holds the slot's entry (another row took it first).
            if (tag_in(s) == tag && same_rows(row_of(s), row)) return false;
        }
    }
    /// Slots for `rows` rows at a load of at most 3/4.
    static std::size_t slots_for(std::uint64_t rows);
    /// Moves every entry into a fresh table of cap slots.
    void rehash(std::size_t cap);

    Slots slots_;
    std::size_t size_ = 0;
};

}  // namespace vantor
