#pragma once
// Sparse key rows: each term key (two bit planes of equal width) stored as the
// ascending list of its set bit positions, x plane first, then the z plane
// shifted by bits_per_plane.  Memory follows the weight of the keys, not the
// number of qubits or modes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/bitset.hpp"
#include "core/storage/large_buffer.hpp"

namespace vantor {

/// Largest plane width (in 64-bit words) whose positions fit in 32 bits:
/// 128 * words_per_plane <= 2^32.
inline constexpr std::uint64_t kMaxWordsPerPlane = std::uint64_t{1} << 25;

/// Largest unit count (qubits or modes) that a store can be laid out for.
inline constexpr std::uint64_t kMaxLayoutUnits = std::uint64_t{1} << 31;

/// Plane width of a store for n units: ceil(P / 64) words, P the smallest power
/// of two >= max(n, 1).  Never overflows; widths beyond kMaxWordsPerPlane are
/// refused later by SparseKeys.
std::uint64_t layout_words_per_plane(std::uint64_t n_units);

/// Throws ValueError unless a plane of `words_per_plane` words can be stored
/// (its stride fits the address space and its positions fit in 32 bits).
void check_sparse_width(std::uint64_t words_per_plane);

/// The positions of a key as a row with planes of bits_per_plane bits holds
/// them, in ascending order through emit(position): bit b of x at b, then bit
/// b of z at bits_per_plane + b (pass an empty z for a key of the first plane
/// alone).  Returns false, having emitted nothing, when a set bit lies at or
/// beyond bits_per_plane (no row of such a store can hold the key).
template <class Emit>
[[nodiscard, gnu::always_inline]] inline bool for_each_row_position(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                         std::uint64_t bits_per_plane, Emit&& emit) {
    // Planes are whole words: a bit beyond them is a set word beyond them.
    const std::size_t words = static_cast<std::size_t>(bits_per_plane / 64);
    const auto beyond = [words](std::span<const std::uint64_t> plane) {
        for (std::size_t j = words; j < plane.size(); ++j)
            if (plane[j] != 0) return true;
        return false;
    };
    if (beyond(x) || beyond(z)) return false;
    for_each_set_bit(x, [&](std::uint64_t b) { emit(static_cast<std::uint32_t>(b)); });
    for_each_set_bit(z, [&](std::uint64_t b) { emit(static_cast<std::uint32_t>(bits_per_plane + b)); });
    return true;
}

/// How many positions the row of planes x and z takes: their set bits.
inline std::uint64_t row_position_count(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z) {
    std::uint64_t bits = 0;
    for (const std::uint64_t w : x) bits += static_cast<std::uint64_t>(std::popcount(w));
    for (const std::uint64_t w : z) bits += static_cast<std::uint64_t>(std::popcount(w));
    return bits;
}

/// The keys of a term store, one row per term.
struct SparseKeys {
    /// Row i owns positions[offsets[i] .. offsets[i+1]); starts as [0].
    OverwritableVector<std::uint64_t> offsets;
    /// x-plane bits p as p, then z-plane bits p as bits_per_plane + p; rows ascend.
    OverwritableVector<std::uint32_t> positions;
    std::uint64_t words_per_plane = 1;
    std::uint64_t bits_per_plane = 64;

    /// Empty keys of width 1.
    SparseKeys();
    /// Empty keys of the given width; throws ValueError for widths beyond the
    /// position limit, before allocating anything.
    explicit SparseKeys(std::uint64_t words_per_plane);

    std::size_t row_count() const { return offsets.size() - 1; }
    /// Appends one row from its two planes (each words_per_plane words).
    void push(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z);
    /// Appends one row given as its ascending positions, grown as one block.
    void push_positions(std::span<const std::uint32_t> row);
    /// The positions of row i.
    std::span<const std::uint32_t> row(std::size_t i) const;
    /// Clears both buffers, then sets the planes of row i.
    void decode_row(std::size_t i, std::span<std::uint64_t> x, std::span<std::uint64_t> z) const;
    /// Words that the x and the z plane of row i take up to their highest set
    /// bit (0 for a plane without bits).
    std::pair<std::uint64_t, std::uint64_t> row_plane_words(std::size_t i) const;
    /// An independent copy whose arrays reserve exactly their lengths.
    SparseKeys clone() const;
    /// Resident key memory: 8 * capacity(offsets) + 4 * capacity(positions).
    std::uint64_t key_bytes() const;
};

}  // namespace vantor
