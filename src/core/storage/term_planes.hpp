#pragma once
// A term store as whole arrays and back: byte planes, one byte per unit and
// term (0 or 1), and coefficients (f64 in, complex pairs out).  Term r's unit
// q is byte r * n + q of the x plane and of the z plane (the layout of a
// C-ordered (terms, n) array of bools); its coefficient is element r.  The
// arrays are what other libraries hold a sum of Pauli strings as, so a sum
// crosses as a few arrays rather than term by term.
#include "core/errors.hpp"
#include "core/storage/large_buffer.hpp"
#include "core/storage/store.hpp"
#include "core/storage/term_lookup.hpp"
#include "core/storage/term_sum_ops.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace vantor {

/// Writes the rows of s into the byte planes x and z (each s.size() * n_units
/// bytes), every byte of a row whatever the planes held: the row is cleared,
/// then its ones are set while its bytes are in cache.  Coefficient r, widened
/// to f64, goes to coeffs[2r] with 0 at coeffs[2r + 1] (s.size() complex
/// values, as NumPy's complex128 holds them).  The rows are spread over
/// `run`'s ranges.
template <class C>
void export_byte_planes(const TermStore<C>& s, std::span<std::uint8_t> x, std::span<std::uint8_t> z,
                        std::span<double> coeffs, const RangeRunner& run = run_ranges_inline) {
    const std::size_t rows = s.size(), n = static_cast<std::size_t>(s.n_units);
    check_invariant(x.size() == rows * n && z.size() == rows * n && coeffs.size() == 2 * rows,
                    "plane arrays do not match the store");
    check_invariant(s.coefficients.size() >= rows, "term store is missing a coefficient");
    const std::uint64_t bits = s.keys.bits_per_plane;
    run(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::uint8_t* const xr = x.data() + r * n;
            std::uint8_t* const zr = z.data() + r * n;
            // The positions ascend: the x plane's bits, then the z plane's, so
            // each part's last one bounds it.
            const std::span<const std::uint32_t> row = s.keys.row(r);
            const auto split = static_cast<std::size_t>(std::lower_bound(row.begin(), row.end(), bits) - row.begin());
            check_invariant((split == 0 || row[split - 1] < n) && (split == row.size() || row.back() - bits < n),
                            "a stored bit beyond the store's unit count");
            std::memset(xr, 0, n);
            std::memset(zr, 0, n);
            for (std::size_t i = 0; i < split; ++i) xr[row[i]] = 1;
            for (std::size_t i = split; i < row.size(); ++i) zr[row[i] - bits] = 1;
            coeffs[2 * r] = static_cast<double>(s.coefficients[r]);
            coeffs[2 * r + 1] = 0.0;
        }
    });
}

namespace term_planes_detail {

/// Packs n bytes of 0 or 1 into words (byte q to bit q); false, with `words`
/// partly written, when a byte is neither.
inline bool pack_byte_plane(const std::uint8_t* bytes, std::size_t n, std::span<std::uint64_t> words) {
    std::fill(words.begin(), words.end(), 0);
    std::size_t q = 0;
#if defined(__SSE4_1__)
    // Sixteen bytes at a time: each byte's bit 0, shifted to its top bit,
    // gathers into a 16-bit mask.  q steps by 16 from 0, so a mask never
    // straddles two words.  Every byte is ORed into `seen`, which may hold no
    // bit but bit 0 after.
    __m128i seen = _mm_setzero_si128();
    for (; q + 16 <= n; q += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q));
        seen = _mm_or_si128(seen, v);
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi64(v, 7)));
        words[q / 64] |= static_cast<std::uint64_t>(mask) << (q % 64);
    }
    if (!_mm_testz_si128(seen, _mm_set1_epi8(static_cast<char>(0xfe)))) return false;
#endif
    constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
    // Eight bytes of 0 or 1 gather into the top byte of their product with
    // this constant, byte i to bit 56 + i, without carries.
    constexpr std::uint64_t kGather = 0x0102040810204080ULL;
    for (; q + 8 <= n; q += 8) {
        std::uint64_t v;
        std::memcpy(&v, bytes + q, 8);
        if (v & ~kLowBits) return false;
        words[q / 64] |= ((v * kGather) >> 56) << (q % 64);
    }
    for (; q < n; ++q) {
        if (bytes[q] > 1) return false;
        words[q / 64] |= static_cast<std::uint64_t>(bytes[q]) << (q % 64);
    }
    return true;
}

}  // namespace term_planes_detail

/// Rows from byte planes, as export_byte_planes writes them: x and z hold
/// coeffs.size() rows of n_units bytes each, every byte 0 or 1 (ValueError
/// otherwise).  The store is laid out for n_units; row r is term r of the
/// arrays, repeated keys included (index_rows merges them), and `tags`
/// receives the lookup tag of each row for index_rows.  The rows are written
/// in blocks of consecutive rows, the blocks spread over `run_blocks`'s
/// ranges; the key arrays get the capacities of rows appended one by one.
template <class Key>
TermStore<double> store_from_byte_planes(std::span<const std::uint8_t> x, std::span<const std::uint8_t> z,
                                         std::span<const double> coeffs, std::uint64_t n_units,
                                         OverwritableVector<std::uint32_t>& tags,
                                         const RangeRunner& run_blocks = run_ranges_inline) {
    using Writer = TermStoreWriter<Key, double>;
    using Block = typename Writer::Block;
    const std::size_t rows = coeffs.size(), n = static_cast<std::size_t>(n_units);
    check_invariant(x.size() == rows * n && z.size() == rows * n, "plane arrays do not match the coefficients");
    Writer writer(n_units, rows, /*keep_hashes=*/true);
    constexpr std::size_t kBlockRows = std::size_t{1} << 14;
    const std::size_t n_blocks = std::max<std::size_t>(1, (rows + kBlockRows - 1) / kBlockRows);
    std::vector<std::uint64_t> first(n_blocks + 1);
    for (std::size_t b = 0; b <= n_blocks; ++b) first[b] = static_cast<std::uint64_t>(rows * b / n_blocks);
    // Each range of blocks appends its rows' positions to one buffer, kept at
    // the range's first block, and notes one past its last block in
    // range_end.  A buffer that may outgrow a large block starts as one: on
    // huge pages, grown without copies (small pages cost a fault each).
    std::vector<Block> buffers(n_blocks);
    std::vector<std::size_t> range_end(n_blocks, 0);
    const std::size_t words = (n + 63) / 64;
    std::atomic<bool> refused{false};
    run_blocks(n_blocks, [&](std::size_t begin, std::size_t end) {
        range_end[begin] = end;
        Block& buffer = buffers[begin];
        const std::size_t most = static_cast<std::size_t>(first[end] - first[begin]) * 2 * n;  // a position a bit
        buffer.reserve(std::min(most, kLargeBlockBytes / sizeof(std::uint32_t)));
        std::vector<std::uint64_t> planes(2 * words);
        const std::span<std::uint64_t> xw(planes.data(), words), zw(planes.data() + words, words);
        for (std::uint64_t r = first[begin]; r < first[end] && !refused.load(std::memory_order_relaxed); ++r) {
            const std::size_t at = static_cast<std::size_t>(r) * n;
            if (!term_planes_detail::pack_byte_plane(x.data() + at, n, xw) ||
                !term_planes_detail::pack_byte_plane(z.data() + at, n, zw)) {
                refused.store(true, std::memory_order_relaxed);
                return;
            }
            writer.append_planes(static_cast<std::size_t>(r), xw, zw, coeffs[static_cast<std::size_t>(r)], buffer);
        }
    });
    if (refused.load()) throw ValueError("a plane byte is neither 0 nor 1");
    // The ranges' buffers in row order are the blocks to place.
    std::vector<Block> blocks;
    std::vector<std::uint64_t> bounds{0};
    for (std::size_t b = 0; b < n_blocks; b = range_end[b]) {
        check_invariant(range_end[b] > b, "a range of blocks was not written");
        blocks.push_back(std::move(buffers[b]));
        bounds.push_back(first[range_end[b]]);
    }
    writer.place_blocks(blocks, bounds, run_blocks);
    tags = writer.take_hash32s();
    return std::move(writer).finish();
}

/// The term sum of byte planes: store_from_byte_planes indexed, repeated keys
/// summed in f64 in array order into the row of their first occurrence, then
/// the coefficients rounded once to the dtype.  Without rows, the empty sum
/// of a term-sum constructor (laid out for no units).
template <class Key>
TermSumValue<Key> term_sum_from_byte_planes(std::span<const std::uint8_t> x, std::span<const std::uint8_t> z,
                                            std::span<const double> coeffs, std::uint64_t n_units, Dtype dtype,
                                            const RangeRunner& run_rows, const RangeRunner& run_blocks) {
    if (coeffs.empty()) n_units = 0;
    OverwritableVector<std::uint32_t> tags;
    TermSumValue<Key> v = index_rows<Key, double>(
        store_from_byte_planes<Key>(x, z, coeffs, n_units, tags, run_blocks), OnRepeat::add, run_rows, tags);
    if (dtype == Dtype::float64) return v;
    TermStore<double>& wide = std::get<TermStore<double>>(v.term_store.store);
    TermStore<float> narrow;
    narrow.keys = std::move(wide.keys);
    narrow.words_per_plane = wide.words_per_plane;
    narrow.n_units = wide.n_units;
    const std::size_t rows = narrow.keys.row_count();
    narrow.coefficients.resize_for_overwrite(rows);
    for (std::size_t r = 0; r < rows; ++r) narrow.coefficients[r] = static_cast<float>(wide.coefficients[r]);
    return TermSumValue<Key>{DtypedStore{std::move(narrow)}, std::move(v.lookup)};
}

}  // namespace vantor
