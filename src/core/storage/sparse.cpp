#include "core/storage/sparse.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "core/errors.hpp"

namespace vantor {

namespace {

// Growth of the key arrays is fixed (not left to the library) so that the
// reported key memory is reproducible.  Entries appended one at a time grow a
// full array to max(4, 2 * room); a block appended at once grows it to
// max(4, 2 * room, needed).  Room is reserved before anything is appended, so
// a failed allocation leaves the keys unchanged.
template <class Vector>
void reserve_single_appends(Vector& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    std::size_t cap = v.capacity();
    if (need <= cap) return;
    while (cap < need) cap = std::max<std::size_t>(4, 2 * cap);
    v.reserve(cap);
}

template <class Vector>
void reserve_block(Vector& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    v.reserve(std::max({std::size_t{4}, 2 * v.capacity(), need}));
}

}  // namespace

std::uint64_t layout_words_per_plane(std::uint64_t n_units) {
    if (n_units <= 64) return 1;
    if (n_units > (std::uint64_t{1} << 63)) return std::uint64_t{1} << 58;  // P = 2^64
    return std::bit_ceil(n_units) / 64;
}

void check_sparse_width(std::uint64_t w) {
    // 64 * w must stay below 2^63 (and so must fit a machine word).
    if (w >= (std::uint64_t{1} << 57)) throw ValueError("term stride overflows a usize");
    if (w > kMaxWordsPerPlane) {
        throw ValueError("term width (" + std::to_string(128 * w) +
                         " positions) exceeds the sparse position representation");
    }
}

SparseKeys::SparseKeys() : offsets{0} {}

SparseKeys::SparseKeys(std::uint64_t w) {
    check_sparse_width(w);
    words_per_plane = w;
    bits_per_plane = 64 * w;
    offsets.reserve(1);
    offsets.push_back(0);
}

void SparseKeys::push(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z) {
    check_invariant(x.size() <= words_per_plane && z.size() <= words_per_plane,
                    "key plane wider than the store");
    reserve_single_appends(positions, static_cast<std::size_t>(row_position_count(x, z)));
    reserve_single_appends(offsets, 1);
    // Planes no wider than the store hold no bit beyond it: every position is pushed.
    const bool fits = for_each_row_position(x, z, bits_per_plane, [this](std::uint32_t p) { positions.push_back(p); });
    check_invariant(fits, "key plane wider than the store");
    offsets.push_back(static_cast<std::uint64_t>(positions.size()));
}

void SparseKeys::push_positions(std::span<const std::uint32_t> r) {
    reserve_block(positions, r.size());
    reserve_single_appends(offsets, 1);
    positions.insert(positions.end(), r.begin(), r.end());
    offsets.push_back(static_cast<std::uint64_t>(positions.size()));
}

std::span<const std::uint32_t> SparseKeys::row(std::size_t i) const {
    check_invariant(i + 1 < offsets.size(), "sparse row index out of range");
    const std::uint64_t b = offsets[i], e = offsets[i + 1];
    check_invariant(b <= e && e <= positions.size(), "sparse row range out of bounds");
    return {positions.data() + b, static_cast<std::size_t>(e - b)};
}

void SparseKeys::decode_row(std::size_t i, std::span<std::uint64_t> x,
                            std::span<std::uint64_t> z) const {
    const auto r = row(i);
    std::fill(x.begin(), x.end(), 0);
    std::fill(z.begin(), z.end(), 0);
    for (const std::uint32_t p : r) {
        const bool in_x = p < bits_per_plane;
        const std::uint64_t q = in_x ? p : p - bits_per_plane;
        auto& plane = in_x ? x : z;
        check_invariant(q / 64 < plane.size(), "sparse position beyond the decode buffer");
        plane[q / 64] |= std::uint64_t{1} << (q % 64);
    }
}

std::pair<std::uint64_t, std::uint64_t> SparseKeys::row_plane_words(std::size_t i) const {
    const auto r = row(i);
    // Positions ascend, x plane first: the last x position precedes the first z one.
    const auto z_begin = std::lower_bound(r.begin(), r.end(), bits_per_plane);
    const std::uint64_t x_words = z_begin == r.begin() ? 0 : std::uint64_t{*(z_begin - 1)} / 64 + 1;
    const std::uint64_t z_words = z_begin == r.end() ? 0 : (std::uint64_t{r.back()} - bits_per_plane) / 64 + 1;
    return {x_words, z_words};
}

SparseKeys SparseKeys::clone() const {
    SparseKeys c;
    c.words_per_plane = words_per_plane;
    c.bits_per_plane = bits_per_plane;
    c.offsets = decltype(offsets)(offsets.begin(), offsets.end());
    c.positions = decltype(positions)(positions.begin(), positions.end());
    return c;
}

std::uint64_t SparseKeys::key_bytes() const {
    return 8 * static_cast<std::uint64_t>(offsets.capacity()) +
           4 * static_cast<std::uint64_t>(positions.capacity());
}

}  // namespace vantor
