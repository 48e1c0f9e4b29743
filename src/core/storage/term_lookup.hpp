#pragma once
// The term lookup of a term sum: an open-addressing table from a key to its
// row that holds no key of its own.  Each slot is one 64-bit word, the key's
// hash32 in the high half and row + 1 in the low half (0: an empty slot);
// probes compare hash32 first and then the store's own row through a caller's
// test.  Home slots are hash32 scaled to the capacity (any capacity, no power
// of two needed) with linear probing, so growth re-places every entry from its
// stored hash32 without reading a key.
//
// Keys are hashed from their sparse positions (the row layout of SparseKeys):
// the store's rows and a key to look up go through the one function
// position_hash, so the two always agree.
//
// Memory: 8 bytes per slot, at most 3/4 of the slots used; a table sized for
// its rows takes about 11 bytes per row, and never more than 22 after growth.
#include "core/algebra/packed_string.hpp"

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
    /// Most rows a table indexes: row + 1 must fit the slot's low half.
    static constexpr std::uint64_t kMaxRows = 0xfffffffeULL;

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
        if (size_ == 0) return std::nullopt;
        const std::uint32_t x = hash32(h);
        const std::size_t cap = slots_.size();
        for (std::size_t i = home(x, cap);; i = i + 1 == cap ? 0 : i + 1) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return std::nullopt;
            if (static_cast<std::uint32_t>(s >> 32) == x && same_row((s & 0xffffffffULL) - 1))
                return (s & 0xffffffffULL) - 1;
        }
    }
    /// Points the entry found as find(h, same_row) finds it at `row` instead;
    /// false (nothing changed) when there is none.
    template <class SameRow>
    bool replace(std::uint64_t h, std::uint64_t row, SameRow&& same_row) {
        if (size_ == 0) return false;
        const std::uint32_t x = hash32(h);
        const std::size_t cap = slots_.size();
        for (std::size_t i = home(x, cap);; i = i + 1 == cap ? 0 : i + 1) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return false;
            if (static_cast<std::uint32_t>(s >> 32) == x && same_row((s & 0xffffffffULL) - 1)) {
                slots_[i] = static_cast<std::uint64_t>(x) << 32 | (row + 1);
                return true;
            }
        }
    }
    /// Enters `row` (not yet present) under hash h, growing first when needed.
    void insert(std::uint64_t h, std::uint64_t row);

    /// Fills an empty table with rows 0 ... rows-1 of distinct keys, hash_of(r)
    /// giving the hash of row r and same_rows(a, b) whether two rows hold the
    /// same key.  Ranges of rows go through `run` (in parallel where it runs
    /// them so).  Returns false, the table emptied, when two rows hold the same
    /// key.
    template <class HashOf, class SameRows>
    bool fill(std::uint64_t rows, HashOf&& hash_of, SameRows&& same_rows, const RangeRunner& run) {
        slots_.clear();
        size_ = 0;
        if (rows == 0) return true;
        reserve(rows);
        const std::size_t cap = slots_.size();
        std::atomic<bool> repeated{false};
        run(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
            // Rows go in blocks whose home slots are fetched ahead of the probes.
            constexpr std::size_t kBlock = 16;
            std::uint32_t xs[kBlock];
            for (std::size_t b = begin; b < end && !repeated.load(std::memory_order_relaxed); b += kBlock) {
                const std::size_t m = std::min(kBlock, end - b);
                for (std::size_t j = 0; j < m; ++j) {
                    xs[j] = hash32(hash_of(b + j));
                    __builtin_prefetch(&slots_[home(xs[j], cap)], 1);
                }
                for (std::size_t j = 0; j < m; ++j) {
                    const std::size_t r = b + j;
                    const std::uint32_t x = xs[j];
                    const std::uint64_t entry = static_cast<std::uint64_t>(x) << 32 | (r + 1);
                    for (std::size_t i = home(x, cap);; i = i + 1 == cap ? 0 : i + 1) {
                        std::atomic_ref<std::uint64_t> slot(slots_[i]);
                        std::uint64_t s = slot.load(std::memory_order_relaxed);
                        if (s == 0 && slot.compare_exchange_strong(s, entry, std::memory_order_relaxed)) break;
                        // s now holds the slot's entry (another row took it first).
                        if (static_cast<std::uint32_t>(s >> 32) == x && same_rows((s & 0xffffffffULL) - 1, r)) {
                            repeated.store(true, std::memory_order_relaxed);
                            break;
                        }
                    }
                }
            }
        });
        if (repeated.load()) {
            std::vector<std::uint64_t>().swap(slots_);
            return false;
        }
        size_ = static_cast<std::size_t>(rows);
        return true;
    }

private:
    /// Home slot of hash32 x in a table of cap slots: x scaled to [0, cap).
    static std::size_t home(std::uint32_t x, std::size_t cap) noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(x) * cap) >> 32);
    }
    /// Slots for `rows` rows at a load of at most 3/4.
    static std::size_t slots_for(std::uint64_t rows);
    /// Moves every entry into a fresh table of cap slots.
    void rehash(std::size_t cap);

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

}  // namespace vantor
