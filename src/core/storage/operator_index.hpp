#pragma once
// The rows of one engine partition: each term key stored as a short list of its
// set-bit positions (or, for keys heavier than the inline capacity, whole in an
// overflow list ordered by row), found again through an open-addressing table of
// (row, hash32) slots.  Rows are numbered by TermIndex in append order and are
// never removed or changed; the engine replaces the whole index instead.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/algebra/packed_string.hpp"
#include "core/errors.hpp"
#include "core/storage/large_buffer.hpp"

namespace vantor {

/// Number of a row inside one partition.
using TermIndex = std::uint32_t;

/// Row value of an empty slot; never a row number.
inline constexpr TermIndex kEmptyRow = 0xffffffffU;
/// Most rows one index holds (rows 0 ... 0xfffffffd).
inline constexpr std::uint64_t kTermIndexCeiling = 0xfffffffeULL;
/// Text of the RuntimeError raised when a partition reaches the ceiling.
inline constexpr const char* kTermIndexCeilingMessage =
    "operator index reached the TermIndex ceiling (~2^32 terms in one partition)";

/// Whether an index holding row_count rows can take one more.
constexpr bool can_append_row(std::uint64_t row_count) noexcept { return row_count < kTermIndexCeiling; }

/// One entry of the slot table (8 bytes).
struct IndexSlot {
    TermIndex row = kEmptyRow;
    /// hash32 of the row key's packed_hash; 0 in an empty slot.
    std::uint32_t hash32 = 0;
};
static_assert(sizeof(IndexSlot) == 8);

/// Position slot of a row: a byte while every position of the key fits one
/// (W <= 2), 16 bits above.
template <int W>
using PositionSlot = std::conditional_t<(W <= 2), std::uint8_t, std::uint16_t>;

/// The inline capacity requested for the partitions of a numerical run: with
/// a weight cutoff c, 1 for c = 0 and min(2c, 32) otherwise; without one,
/// min(2n, 24) for n qubits or sites.
constexpr std::uint64_t initial_inline_positions(std::optional<std::uint64_t> weight_cutoff,
                                                 std::uint64_t n_units) noexcept {
    if (weight_cutoff) return *weight_cutoff == 0 ? 1 : 2 * std::min<std::uint64_t>(*weight_cutoff, 16);
    return 2 * std::min<std::uint64_t>(n_units, 12);
}

template <int W>
class OperatorIndex {
public:
    using Key = PackedString<W>;
    using Slot = PositionSlot<W>;
    /// Slot 0 of an overflow row.
    static constexpr Slot kOverflowMarker = static_cast<Slot>(~Slot{0});
    /// Most positions a row can hold inline.
    static constexpr std::uint64_t kMaxInlinePositions = 32;

    /// An empty index holding up to `requested` positions inline (0 means 1,
    /// more than 32 means 32) with 16 empty slots.
    explicit OperatorIndex(std::uint64_t requested = 0)
        : inline_positions_(requested == 0 ? 1 : std::min(requested, kMaxInlinePositions)),
          stride_(inline_positions_ + 1) {}

    /// The row holding `key` (whose packed_hash is h), or none.
    std::optional<TermIndex> find(const Key& key, std::uint64_t h) const {
        if (occupied_ == 0) return std::nullopt;
        const std::uint32_t x = hash32(h);
        for (std::uint64_t i = home_slot(x, slot_mask_);; i = (i + 1) & slot_mask_) {
            const IndexSlot s = slots_[static_cast<std::size_t>(i)];
            if (s.row == kEmptyRow) return std::nullopt;
            if (s.hash32 == x && row_equals(s.row, key)) return s.row;
        }
    }

    /// Appends `key` (not yet present) as a new row and returns its number, or
    /// none at the TermIndex ceiling, leaving the index unchanged.  The caller
    /// then enters the row with insert_slot.
    std::optional<TermIndex> push_row(const Key& key) {
        if (!can_append_row(row_count_)) return std::nullopt;
        const std::size_t base = positions_.size();
        const std::size_t need = base + static_cast<std::size_t>(stride_);
        if (need > fresh_positions_) {
            // The growth of a fresh index; kept memory may already hold it.
            constexpr std::size_t kMinSlots = sizeof(Slot) == 1 ? 8 : 4;
            fresh_positions_ = std::max({2 * fresh_positions_, need, kMinSlots});
            positions_.reserve(fresh_positions_);
        }
        const std::uint64_t r = row_count_;
        const std::uint32_t m = key.bit_count();
        if (m > inline_positions_) {
            const std::uint64_t ordinal = overflow_keys_.size();
            overflow_rows_.push_back(static_cast<TermIndex>(r));
            overflow_keys_.push_back(key);
            positions_.resize(need, 0);
            positions_[base] = kOverflowMarker;
            // The row's free slots hold its place in the overflow list, low part first, where they can.
            if (stride_ > kOrdinalSlots)
                for (std::size_t j = 0; j < kOrdinalSlots; ++j)
                    positions_[base + 1 + j] = static_cast<Slot>(ordinal >> (8 * sizeof(Slot) * j));
        } else {
            positions_.resize(need, 0);
            Slot* row = positions_.data() + base;
            row[0] = static_cast<Slot>(m);
            std::size_t j = 1;
            key.for_each_set_bit([&](std::uint64_t b) { row[j++] = static_cast<Slot>(b); });
        }
        row_count_ = r + 1;
        return static_cast<TermIndex>(r);
    }

    /// Whether the next insert_slot grows the table (the entry would bring the
    /// load to 0.7).
    bool grows_on_insert() const noexcept { return occupied_ * 10 + 10 >= 7 * slots_.size(); }

    /// Enters row r under the key's packed_hash h, growing the table to twice
    /// its length first when grows_on_insert.
    void insert_slot(TermIndex r, std::uint64_t h) {
        if (grows_on_insert()) resize_slots(2 * slots_.size());
        // A fresh index's table doubles at the same load; a kept one may be longer.
        if (occupied_ * 10 + 10 >= 7 * fresh_slots_) fresh_slots_ *= 2;
        const std::uint32_t x = hash32(h);
        std::uint64_t i = home_slot(x, slot_mask_);
        while (slots_[static_cast<std::size_t>(i)].row != kEmptyRow) i = (i + 1) & slot_mask_;
        slots_[static_cast<std::size_t>(i)] = IndexSlot{r, x};
        ++occupied_;
    }

    /// Reallocates the table to the smallest power of two >= max(request, 16)
    /// unless it is already at least that long and holds entries; entries are
    /// re-placed from their stored hash32.
    void resize_slots(std::uint64_t request);
    /// One step of the growth insert_slot makes when grows_on_insert, for a
    /// caller that stops between steps: the first steps ready a table of twice
    /// the length (16 budget empty slots each), the next ones each enter up to
    /// `budget` (at least 1) slots of the old table, in order.  True once the
    /// new table is in place, which is then the table resize_slots would have
    /// made.  Between steps find still answers from the old table, and no row
    /// may be entered.
    bool grow_slots_step(std::uint64_t budget);
    /// Presizes a fresh index for `rows` rows so that filling it never grows.
    void reserve_rows(std::uint64_t rows);
    /// Empties the index for a new run with `requested` inline positions (as
    /// the constructor takes them), keeping its memory: the position rows'
    /// capacity and the slot table, emptied at its length, unless the rows
    /// it last held would fill less than a quarter of it (then 16 slots).
    /// Rows are found as in a fresh index; only the table's length differs.
    void reset(std::uint64_t requested);

    /// The key of row r.
    [[gnu::always_inline]] Key row_string(TermIndex r) const {
        const Slot* row = row_slots(r);
        if (row[0] == kOverflowMarker) return overflow_key(r);
        // Positions ascend: the last is the largest.
        check_invariant(row[0] == 0 || row[row[0]] < Key::kBits, "stored position beyond the key width");
        Key s;
        for (std::size_t j = 1; j <= row[0]; ++j) s.words[row[j] / 64] |= std::uint64_t{1} << (row[j] % 64);
        return s;
    }

    /// Calls f(position) for each set bit of row r, ascending.
    template <class F>
    void row_positions(TermIndex r, F&& f) const {
        const Slot* row = row_slots(r);
        if (row[0] == kOverflowMarker) {
            overflow_key(r).for_each_set_bit([&](std::uint64_t b) { f(static_cast<std::uint32_t>(b)); });
            return;
        }
        for (std::size_t j = 1; j <= row[0]; ++j) {
            check_invariant(row[j] < Key::kBits, "stored position beyond the key width");
            f(static_cast<std::uint32_t>(row[j]));
        }
    }

    /// row_positions for the positions below `end` alone (ascending, so the
    /// first one at or past it ends the row), the key width checked once a row.
    template <class F>
    [[gnu::always_inline]] void row_positions_below(TermIndex r, std::uint64_t end, F&& f) const {
        const Slot* row = row_slots(r);
        if (row[0] == kOverflowMarker) {
            overflow_key(r).for_each_set_bit([&](std::uint64_t b) {
                if (b < end) f(static_cast<std::uint32_t>(b));
            });
            return;
        }
        const std::size_t m = row[0];
        check_invariant(m == 0 || row[m] < Key::kBits, "stored position beyond the key width");
        for (std::size_t j = 1; j <= m && row[j] < end; ++j) f(static_cast<std::uint32_t>(row[j]));
    }

    /// Whether row r is kept in the overflow map.
    bool is_overflow_row(TermIndex r) const { return row_slots(r)[0] == kOverflowMarker; }

    /// For a last read of the rows in order (the export): a slot table of
    /// kHeapDiscardBytes or more gives its pages back and keeps its length
    /// for reset (which refills it, empty_kept_heap_block), a smaller one goes; find then sees no
    /// row and no row may be appended until reset.
    void release_slots() noexcept {
        const std::size_t bytes = slots_.size() * sizeof(IndexSlot);
        if (is_mapped_block(bytes)) {
            discard_leading_elements(slots_.data(), slots_.size(), slots_.size());
        } else if (bytes >= kHeapDiscardBytes) {
            empty_kept_heap_block(slots_.data(), slots_.capacity() * sizeof(IndexSlot));
        } else {
            SlotTable().swap(slots_);
        }
        occupied_ = 0;
        slot_mask_ = 0;
        fresh_slots_ = 0;
    }
    /// After the last read of the rows (the export): mapped arrays, and heap
    /// ones of kHeapDiscardBytes or more, give their pages back and keep
    /// their capacities (and the row count by which reset judges the table),
    /// so that a run after reset grows none of them; the rest goes.  No row
    /// may be read until reset.
    void release_rows() noexcept {
        release_slots();
        positions_.release();
        release_storage(overflow_rows_);
        release_storage(overflow_keys_);
    }
    /// For a last read of the rows in order: rows below r are read no more,
    /// and the pages holding only them go back to the system.
    void discard_rows_before(TermIndex r) noexcept {
        positions_.discard_prefix(static_cast<std::size_t>(r) * static_cast<std::size_t>(stride_));
    }

    /// A copy holding the same rows under the same numbers with `requested`
    /// inline positions, presized with reserve_rows.
    OperatorIndex rebuilt(std::uint64_t requested) const;

    /// Resident size estimate in bytes: position capacity times slot width, plus
    /// (8 W + 32) per overflow row, plus 8 per slot, with the capacity and
    /// slot count of a fresh index holding the same rows (reset keeps more).
    std::uint64_t key_bytes() const;

    std::uint64_t row_count() const noexcept { return row_count_; }
    std::uint64_t inline_positions() const noexcept { return inline_positions_; }
    std::uint64_t stride() const noexcept { return stride_; }
    std::uint64_t overflow_rows() const noexcept { return overflow_rows_.size(); }
    std::uint64_t slot_count() const noexcept { return slots_.size(); }
    std::uint64_t slot_mask() const noexcept { return slot_mask_; }
    std::uint64_t occupied() const noexcept { return occupied_; }
    /// stride() slots per row, rows in TermIndex order.
    std::span<const Slot> positions() const noexcept { return positions_; }
    std::span<const IndexSlot> slots() const noexcept { return slots_; }

private:
    const Slot* row_slots(TermIndex r) const {
        check_invariant(r < row_count_, "operator index row out of range");
        return positions_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride_);
    }
    /// Slots that hold a 32-bit overflow ordinal.
    static constexpr std::size_t kOrdinalSlots = 4 / sizeof(Slot);

    const Key& overflow_key(TermIndex r) const {
        std::size_t ordinal;
        if (stride_ > kOrdinalSlots) {
            const Slot* row = row_slots(r);
            std::uint64_t v = 0;
            for (std::size_t j = 0; j < kOrdinalSlots; ++j) v |= static_cast<std::uint64_t>(row[1 + j]) << (8 * sizeof(Slot) * j);
            ordinal = static_cast<std::size_t>(v);
        } else {
            const auto it = std::lower_bound(overflow_rows_.begin(), overflow_rows_.end(), r);
            ordinal = static_cast<std::size_t>(it - overflow_rows_.begin());
        }
        check_invariant(ordinal < overflow_rows_.size() && overflow_rows_[ordinal] == r, "no entry found for key");
        return overflow_keys_[ordinal];
    }
    bool row_equals(TermIndex r, const Key& key) const {
        const Slot* row = row_slots(r);
        if (row[0] == kOverflowMarker) return overflow_key(r) == key;
        if (row[0] != key.bit_count()) return false;
        for (std::size_t j = 1; j <= row[0]; ++j)
            if (!key.get_bit(row[j])) return false;
        return true;
    }

    using SlotTable = std::vector<IndexSlot, LargeBufferAllocator<IndexSlot>>;
    /// Enters slots [begin, end) of the table into `table`, re-placed from
    /// their stored hash32.
    void place_slots(SlotTable& table, std::size_t begin, std::size_t end) const;

    GrowableArray<Slot> positions_;
    SlotTable slots_ = SlotTable(16);
    /// The table a stepped growth is filling (no capacity otherwise) and the
    /// old slots entered into it so far.
    SlotTable next_slots_;
    std::size_t next_placed_ = 0;
    /// The overflow rows in ascending order (rows are appended in order) and their keys.
    LargeVector<TermIndex> overflow_rows_;
    LargeVector<Key> overflow_keys_;
    std::uint64_t row_count_ = 0;
    std::uint64_t inline_positions_;
    std::uint64_t stride_;
    std::uint64_t slot_mask_ = 15;
    std::uint64_t occupied_ = 0;
    /// The position capacity and table length a fresh index holding the same
    /// rows would have: what key_bytes reports, whatever memory was kept.
    std::size_t fresh_positions_ = 0;
    std::uint64_t fresh_slots_ = 16;
};

/// Between layers: when no weight cutoff is set and at least a fifth of all
/// rows overflow, rebuilds every partition's index with twice partition 0's
/// inline capacity (at most 32), keeping row numbers, and resets what refers
/// to the old index (inverted index, claim lists).  Returns whether it widened.
/// PartitionT provides index, inverted (with clear()), claim_slot,
/// declined_rows, declined_coeffs and claimed_rows.
template <class PartitionT>
bool widen_inline_positions(std::span<PartitionT> partitions, bool weight_cutoff_set) {
    if (weight_cutoff_set || partitions.empty()) return false;
    std::uint64_t total = 0, over = 0;
    for (const auto& p : partitions) {
        total += p.index.row_count();
        over += p.index.overflow_rows();
    }
    if (total == 0) return false;
    if (static_cast<double>(over) / static_cast<double>(total) < 0.2) return false;
    const std::uint64_t k = partitions[0].index.inline_positions();
    const std::uint64_t wider = std::min<std::uint64_t>(2 * k, 32);
    if (wider <= k) return false;
    for (auto& p : partitions) {
        p.index = p.index.rebuilt(wider);
        p.inverted.clear();
        p.claim_slot.clear();
        p.declined_rows.clear();
        p.declined_coeffs.clear();
        p.claimed_rows.clear();
    }
    return true;
}

#define VANTOR_DECLARE_OPERATORINDEX(W) extern template class OperatorIndex<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_DECLARE_OPERATORINDEX)
#undef VANTOR_DECLARE_OPERATORINDEX

}  // namespace vantor
