#pragma once
// Fixed-width packed operator keys of the engine and their hashes.
//
// PackedString<W> holds W 64-bit words; bit b is bit (b mod 64) of word b / 64.
// Pauli reading (xz-encoded per qubit q): bit 2q = x part, bit 2q+1 = z part,
// so I = 00, X = x only, Z = z only, Y = both.  Majorana reading: bit m = mode
// gamma_m, site k holds modes 2k and 2k+1.  A run over n qubits or sites uses
// the smallest W in {1, 2, 4, 8, 16, 32, 64} with n <= 32 W.
//
// In a run, the hashes decide a key's partition (high half of packed_hash)
// and its slot in the partition's operator index (home_slot of hash32); every
// producer of a run's keys must use exactly these functions.  A term sum's
// lookup hashes a key's sparse positions instead (position_hash, in
// core/storage/term_lookup.hpp) and places it by its own home slot.
#include "core/algebra/bitset.hpp"
#include "core/errors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

/// Expands M(W) for every packed key width, for explicit instantiations.
#define VANTOR_FOR_EACH_WIDTH(M) M(1) M(2) M(4) M(8) M(16) M(32) M(64)

namespace vantor {

/// Whether W is one of the supported key widths.
constexpr bool is_packed_width(int w) {
    return w == 1 || w == 2 || w == 4 || w == 8 || w == 16 || w == 32 || w == 64;
}

/// The largest number of qubits (or sites) a key can hold: 32 units per word at W = 64.
inline constexpr std::uint64_t kMaxPackedUnits = 2048;

/// The smallest width W with n <= 32 W, or 0 when n exceeds kMaxPackedUnits.
constexpr int packed_width_for(std::uint64_t n) {
    for (int w = 1; w <= 64; w *= 2)
        if (n <= 32 * static_cast<std::uint64_t>(w)) return w;
    return 0;
}

/// Fixed-width key of W words; a plain value, compared word for word.
template <int W>
struct PackedString {
    static_assert(is_packed_width(W), "unsupported key width");
    static constexpr int kWords = W;
    static constexpr std::uint64_t kBits = 64 * static_cast<std::uint64_t>(W);

    std::array<std::uint64_t, W> words{};

    /// The key with bit b alone set; the zero key when b is outside the key.
    static constexpr PackedString unit_or_zero(std::uint64_t b) noexcept {
        PackedString s;
        if (b < kBits) s.words[b / 64] = std::uint64_t{1} << (b % 64);
        return s;
    }
    /// A key from a word slice; nullopt when a word past the first W is non-zero.
    /// Missing words read as zero.
    static std::optional<PackedString> from_words(std::span<const std::uint64_t> in) noexcept {
        PackedString s;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i < static_cast<std::size_t>(W)) s.words[i] = in[i];
            else if (in[i] != 0) return std::nullopt;
        }
        return s;
    }

    /// Bit b; b must lie inside the key (invariant failure otherwise).
    bool get_bit(std::uint64_t b) const {
        check_invariant(b < kBits, "PackedString bit index out of range");
        return ((words[b / 64] >> (b % 64)) & 1U) != 0;
    }
    /// Sets bit b; b must lie inside the key (invariant failure otherwise).
    void set_bit(std::uint64_t b) {
        check_invariant(b < kBits, "PackedString bit index out of range");
        words[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    /// Flips bit b without a range check (b < kBits is the caller's promise).
    constexpr void flip_bit_unchecked(std::uint64_t b) noexcept {
        words[b / 64] ^= std::uint64_t{1} << (b % 64);
    }

    /// Number of set bits (Pauli: X and Z count 1, Y counts 2; Majorana: degree).
    constexpr std::uint32_t bit_count() const noexcept {
        std::uint32_t c = 0;
        for (std::uint64_t w : words) c += static_cast<std::uint32_t>(std::popcount(w));
        return c;
    }
    constexpr bool is_zero() const noexcept {
        std::uint64_t acc = 0;
        for (std::uint64_t w : words) acc |= w;
        return acc == 0;
    }
    /// Calls f(bit) for every set bit in ascending order (word 0 first, lowest bit first).
    template <class F>
    constexpr void for_each_set_bit(F&& f) const {
        vantor::for_each_set_bit(std::span<const std::uint64_t, W>(words), f);
    }

    constexpr PackedString& operator^=(const PackedString& o) noexcept {
        for (int i = 0; i < W; ++i) words[i] ^= o.words[i];
        return *this;
    }
    constexpr PackedString& operator&=(const PackedString& o) noexcept {
        for (int i = 0; i < W; ++i) words[i] &= o.words[i];
        return *this;
    }
    constexpr PackedString& operator|=(const PackedString& o) noexcept {
        for (int i = 0; i < W; ++i) words[i] |= o.words[i];
        return *this;
    }
    friend constexpr PackedString operator^(PackedString a, const PackedString& b) noexcept { return a ^= b; }
    friend constexpr PackedString operator&(PackedString a, const PackedString& b) noexcept { return a &= b; }
    friend constexpr PackedString operator|(PackedString a, const PackedString& b) noexcept { return a |= b; }
    /// Word-for-word equality (a XOR-OR over the words, never a library memcmp call).
    friend constexpr bool operator==(const PackedString& a, const PackedString& b) noexcept {
        std::uint64_t diff = 0;
        for (int i = 0; i < W; ++i) diff |= a.words[i] ^ b.words[i];
        return diff == 0;
    }
};

/// The bits of key word i that lie below bit `bits` of the key, as a mask.
constexpr std::uint64_t word_mask_below(std::uint64_t bits, int i) noexcept {
    const std::uint64_t first = 64 * static_cast<std::uint64_t>(i);
    return first >= bits ? 0 : bits - first >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bits - first)) - 1;
}

/// Popcount of (a AND b) over the words.
template <int W>
constexpr std::uint32_t overlap_count(const PackedString<W>& a, const PackedString<W>& b) noexcept {
    std::uint32_t c = 0;
    for (int i = 0; i < W; ++i) c += static_cast<std::uint32_t>(std::popcount(a.words[i] & b.words[i]));
    return c;
}

/// Every even bit of a word: the x bits of Pauli keys, the even modes of Majorana keys.
inline constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
/// Every odd bit of a word: the z bits of Pauli keys, the odd modes of Majorana keys.
inline constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

/// Number of bit pairs (2u, 2u+1) with at least one set bit: the qubits a Pauli
/// key touches, or the sites a Majorana key touches.
template <int W>
constexpr std::uint32_t pair_weight(const PackedString<W>& s) noexcept {
    std::uint32_t c = 0;
    for (std::uint64_t w : s.words) c += static_cast<std::uint32_t>(std::popcount((w | (w >> 1)) & kEvenBits));
    return c;
}

/// The even bits of w packed into 32 bits: bit 2j of w becomes bit j.
constexpr std::uint32_t compact_even_bits(std::uint64_t w) noexcept {
    w &= kEvenBits;
    w = (w | (w >> 1)) & 0x3333333333333333ULL;
    w = (w | (w >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    w = (w | (w >> 4)) & 0x00FF00FF00FF00FFULL;
    w = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
    w = (w | (w >> 16)) & 0x00000000FFFFFFFFULL;
    return static_cast<std::uint32_t>(w);
}

/// Transposes the 64 x 64 bit matrix a[0..63] in place: bit c of a[r]
/// becomes bit r of a[c].  Blocks of 32, 16, ..., 1 bits swap across the
/// diagonal, a word pair at a time.
constexpr void transpose_bits_64(std::uint64_t* a) noexcept {
    constexpr std::uint64_t kMasks[] = {0x00000000FFFFFFFFULL, 0x0000FFFF0000FFFFULL, 0x00FF00FF00FF00FFULL,
                                        0x0F0F0F0F0F0F0F0FULL, 0x3333333333333333ULL, 0x5555555555555555ULL};
    unsigned level = 0;
    for (unsigned j = 32; j != 0; j >>= 1, ++level) {
        const std::uint64_t m = kMasks[level];
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

/// held[b] = the keys (bit i for key i of count <= 64) among those whose set
/// bits row_bits(i, f) visits that have bit b, for b below `bits`; `lanes`
/// is scratch of 4 * bits words.  Consecutive keys fill four separate
/// arrays, merged at the end, so that keys sharing a bit do not wait on
/// each other's writes.
template <class RowBits>
void gather_key_bits(std::size_t count, RowBits&& row_bits, std::size_t bits, std::uint64_t* held,
                     std::uint64_t* lanes) noexcept {
    std::fill(lanes, lanes + 4 * bits, std::uint64_t{0});
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t* const lane = lanes + (i % 4) * bits;
        const std::uint64_t key = std::uint64_t{1} << i;
        row_bits(i, [&](std::uint64_t b) {
            if (b < bits) lane[b] |= key;
        });
    }
    for (std::size_t b = 0; b < bits; ++b) held[b] = lanes[b] | lanes[bits + b] | lanes[2 * bits + b] | lanes[3 * bits + b];
}

/// The inverse of compact_even_bits: bit j of x becomes bit 2j.
constexpr std::uint64_t spread_to_even_bits(std::uint32_t x) noexcept {
    std::uint64_t w = x;
    w = (w | (w << 16)) & 0x0000FFFF0000FFFFULL;
    w = (w | (w << 8)) & 0x00FF00FF00FF00FFULL;
    w = (w | (w << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    w = (w | (w << 2)) & 0x3333333333333333ULL;
    w = (w | (w << 1)) & kEvenBits;
    return w;
}

namespace hash_detail {

constexpr std::uint64_t splitmix64_finalise(std::uint64_t z) noexcept {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

/// Low 64 bits XOR high 64 bits of the full product a*b.
constexpr std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace hash_detail

/// 64-bit hash of a key: splitmix64 at W = 1; at W >= 2 a two-chain folded
/// multiply over word pairs, prefixed by the width and closed by the byte length.
template <int W>
constexpr std::uint64_t packed_hash(const PackedString<W>& s) noexcept {
    using namespace hash_detail;
    if constexpr (W == 1) {
        return splitmix64_finalise(s.words[0] + 0x9e3779b97f4a7c15ULL);
    } else {
        constexpr std::uint64_t K = 0xf1357aea2e62a9c5ULL;
        constexpr std::uint64_t MIX = 0xa4093822299f31d0ULL;
        std::uint64_t s0 = 0x243f6a8885a308d3ULL;
        std::uint64_t s1 = 0x13198a2e03707344ULL;
        for (int i = 0; i + 1 < W / 2; ++i) {
            std::uint64_t t = folded_multiply(s0 ^ s.words[2 * i], MIX ^ s.words[2 * i + 1]);
            s0 = s1;
            s1 = t;
        }
        s0 ^= s.words[W - 2];
        s1 ^= s.words[W - 1];
        std::uint64_t b = folded_multiply(s0, s1) ^ (8 * static_cast<std::uint64_t>(W));
        std::uint64_t h = static_cast<std::uint64_t>(W) * K;
        h = (h + b) * K;
        return std::rotl(h, 26);
    }
}

/// 32-bit fold of a packed_hash: low half XOR high half.
constexpr std::uint32_t hash32(std::uint64_t h) noexcept {
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

/// Slot of a hash32 value x in a table of (slot_mask + 1) slots.
constexpr std::uint64_t home_slot(std::uint32_t x, std::uint64_t slot_mask) noexcept {
    return hash_detail::splitmix64_finalise(static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ULL) & slot_mask;
}

/// The partition (0 ... P-1) that owns a key with packed_hash h.
constexpr std::uint32_t home_partition(std::uint64_t h, std::uint32_t partitions) noexcept {
    return partitions < 2 ? 0U : static_cast<std::uint32_t>(h >> 32) % partitions;
}

/// Calls f(std::integral_constant<int, W>{}) for a supported width W; any
/// other value is an invariant failure.
template <class F>
decltype(auto) with_packed_width(int w, F&& f) {
    switch (w) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 8: return f(std::integral_constant<int, 8>{});
        case 16: return f(std::integral_constant<int, 16>{});
        case 32: return f(std::integral_constant<int, 32>{});
        case 64: return f(std::integral_constant<int, 64>{});
        default: break;
    }
    throw FatalError("unsupported packed key width");
}

#define VANTOR_DECLARE_PACKEDSTRING(W) extern template struct PackedString<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_DECLARE_PACKEDSTRING)
#undef VANTOR_DECLARE_PACKEDSTRING

}  // namespace vantor
