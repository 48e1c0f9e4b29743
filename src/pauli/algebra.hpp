#pragma once
// Packed Pauli operations of the engine, one template per key width W.
//
// A key is xz-encoded per qubit q: bit 2q = x, bit 2q+1 = z (I = 00, X = x,
// Z = z, Y = both).  A key s denotes i^(Y count) * X^x * Z^z, so a qubit with
// both bits is the Hermitian Y = i X Z.  These functions sit in the engine's
// innermost loops: whole-word masks and popcounts, no allocation.
#include "core/algebra/bitset.hpp"
#include "core/algebra/packed_string.hpp"
#include "core/algebra/phase.hpp"
#include "core/algebra/tableau.hpp"
#include "core/engine/algebra_hooks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantor {

/// Number of qubits of s with both bits set.
template <int W>
constexpr std::uint32_t y_count(const PackedString<W>& s) noexcept {
    std::uint32_t c = 0;
    for (std::uint64_t w : s.words) c += static_cast<std::uint32_t>(std::popcount((w >> 1) & w & kEvenBits));
    return c;
}

/// Number of qubits of s with at least one bit set.
template <int W>
constexpr std::uint32_t pauli_weight(const PackedString<W>& s) noexcept {
    return pair_weight(s);
}

/// s with the two bits of every qubit exchanged (X <-> Z, Y stays Y).
template <int W>
constexpr PackedString<W> swap_xz(const PackedString<W>& s) noexcept {
    PackedString<W> r;
    for (int i = 0; i < W; ++i) r.words[i] = ((s.words[i] << 1) & kOddBits) | ((s.words[i] >> 1) & kEvenBits);
    return r;
}

/// A generator ready for products and anticommutation tests.
template <int W>
struct PreparedGenerator {
    PackedString<W> string;   ///< the packed generator G
    PackedString<W> swapped;  ///< G with x and z exchanged: P anticommutes with G iff |P & swapped| is odd
    double coefficient;       ///< real factor multiplied into every product
    std::uint32_t y_count;    ///< Y count of G
};

template <int W>
constexpr PreparedGenerator<W> prepare_generator(const PackedString<W>& g, double coefficient) noexcept {
    return {g, swap_xz(g), coefficient, y_count(g)};
}

/// Whether key p anticommutes with the generator.
template <int W>
constexpr bool anticommutes(const PreparedGenerator<W>& g, const PackedString<W>& p) noexcept {
    return (overlap_count(p, g.swapped) & 1U) != 0;
}

/// Exponent k of P(L) P(R) = i^k P(L XOR R), from L's Y count, for keys L and R.
template <int W>
constexpr std::uint32_t pauli_product_exponent(const PackedString<W>& l, std::uint32_t l_y_count,
                                               const PackedString<W>& r) noexcept {
    std::uint32_t y_r = 0, y_p = 0, zx = 0;
    for (int i = 0; i < W; ++i) {
        const std::uint64_t a = l.words[i], b = r.words[i], p = a ^ b;
        y_r += static_cast<std::uint32_t>(std::popcount((b >> 1) & b & kEvenBits));
        y_p += static_cast<std::uint32_t>(std::popcount((p >> 1) & p & kEvenBits));
        zx += static_cast<std::uint32_t>(std::popcount((a >> 1) & b & kEvenBits));
    }
    // Unsigned wrap-around is compatible with reduction modulo 4.
    return (l_y_count + y_r - y_p + 2 * zx) & 3U;
}

/// G * R with its factor i^k * coefficient (G on the left).
template <int W>
constexpr PhasedProduct<W> pauli_product(const PreparedGenerator<W>& l, const PackedString<W>& r) noexcept {
    return phased(l.string ^ r, pauli_product_exponent(l.string, l.y_count, r), l.coefficient);
}

/// <b|P(s)|b> for the computational basis state b (bit q of the words = qubit q;
/// words past the slice read as zero): 0.0 with any x bit, else +1.0 or -1.0.
template <int W>
constexpr double basis_state_value(const PackedString<W>& s, std::span<const std::uint64_t> state) noexcept {
    std::uint64_t x_any = 0;
    std::uint32_t parity = 0;
    for (int i = 0; i < W; ++i) {
        const std::uint64_t w = s.words[i];
        x_any |= w & kEvenBits;
        // Key word i holds qubits 32i ... 32i+31: half (i mod 2) of state word i/2.
        const std::size_t sw = static_cast<std::size_t>(i) / 2;
        const std::uint64_t st = sw < state.size() ? state[sw] : 0;
        const std::uint32_t half = static_cast<std::uint32_t>((i & 1) != 0 ? st >> 32 : st);
        parity ^= static_cast<std::uint32_t>(std::popcount(compact_even_bits(w >> 1) & half));
    }
    if (x_any != 0) return 0.0;
    return (parity & 1U) != 0 ? -1.0 : 1.0;
}

/// Packs the masks of a Pauli string on n_qubits qubits.  Mask bits at or above
/// n_qubits are ignored; nullopt when a qubit below n_qubits at 32 W or more is
/// not the identity (the key cannot hold it).
template <int W>
std::optional<PackedString<W>> pack_pauli_masks(const Bitset& x, const Bitset& z, std::uint64_t n_qubits) noexcept {
    PackedString<W> key;
    const std::size_t words = std::max(x.size(), z.size());
    for (std::size_t j = 0; j < words; ++j) {
        // Mask word j holds qubits 64j ... 64j+63; keep those below n_qubits.
        const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
        if (first >= n_qubits) break;
        const std::uint64_t keep = n_qubits - first >= 64 ? ~std::uint64_t{0}
                                                            : (std::uint64_t{1} << (n_qubits - first)) - 1;
        const std::uint64_t xw = x.word(j) & keep, zw = z.word(j) & keep;
        if ((xw | zw) == 0) continue;
        for (int h = 0; h < 2; ++h) {
            const std::uint32_t xh = static_cast<std::uint32_t>(xw >> (32 * h));
            const std::uint32_t zh = static_cast<std::uint32_t>(zw >> (32 * h));
            if ((xh | zh) == 0) continue;
            const std::size_t k = 2 * j + static_cast<std::size_t>(h);
            if (k >= static_cast<std::size_t>(W)) return std::nullopt;
            key.words[k] = spread_to_even_bits(xh) | (spread_to_even_bits(zh) << 1);
        }
    }
    return key;
}

/// The x and z masks of a key on n_qubits qubits (normalised).
struct PauliMasks {
    Bitset x;
    Bitset z;
};

/// Words of each mask that a key of width W fills.
template <int W>
inline constexpr std::size_t kPauliMaskWords = (static_cast<std::size_t>(W) + 1) / 2;

/// The x and z mask words of a key (kPauliMaskWords<W> words each); bits of
/// qubits at or above n_qubits are dropped.
template <int W>
void pauli_mask_words(const PackedString<W>& key, std::uint64_t n_qubits, std::uint64_t* xs, std::uint64_t* zs) {
    constexpr std::size_t kMaskWords = kPauliMaskWords<W>;
    std::fill(xs, xs + kMaskWords, 0);
    std::fill(zs, zs + kMaskWords, 0);
    for (int i = 0; i < W; ++i) {
        const std::uint64_t w = key.words[i];
        const int shift = 32 * (i & 1);
        xs[i / 2] |= static_cast<std::uint64_t>(compact_even_bits(w)) << shift;
        zs[i / 2] |= static_cast<std::uint64_t>(compact_even_bits(w >> 1)) << shift;
    }
    for (std::size_t j = 0; j < kMaskWords; ++j) {
        const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
        const std::uint64_t keep = first >= n_qubits         ? 0
                                   : n_qubits - first >= 64 ? ~std::uint64_t{0}
                                                            : (std::uint64_t{1} << (n_qubits - first)) - 1;
        xs[j] &= keep;
        zs[j] &= keep;
    }
}

/// Unpacks a key; bits of qubits at or above n_qubits are dropped.
template <int W>
PauliMasks unpack_pauli_masks(const PackedString<W>& key, std::uint64_t n_qubits) {
    // Only the words the key can fill are built: the result is normalised anyway.
    constexpr std::size_t kMaskWords = kPauliMaskWords<W>;
    std::uint64_t xs[kMaskWords];
    std::uint64_t zs[kMaskWords];
    pauli_mask_words<W>(key, n_qubits, xs, zs);
    return {Bitset::from_words({xs, kMaskWords}), Bitset::from_words({zs, kMaskWords})};
}

/// The Pauli algebra as the engine templates see it.
struct PauliAlgebra {
    template <int W>
    using Prepared = PreparedGenerator<W>;
    /// Basis kind handed to plug-ins and noise models.
    static constexpr std::uint32_t kBasisKind = 0;

    template <int W>
    static constexpr Prepared<W> prepare(const PackedString<W>& g, double coefficient) noexcept {
        return prepare_generator(g, coefficient);
    }
    template <int W>
    static constexpr bool anticommutes(const Prepared<W>& g, const PackedString<W>& p) noexcept {
        return vantor::anticommutes(g, p);
    }
    template <int W>
    static constexpr PhasedProduct<W> product(const Prepared<W>& l, const PackedString<W>& r) noexcept {
        return pauli_product(l, r);
    }
    /// Qubits touched (the unit count plays no part for Pauli keys).
    template <int W>
    static constexpr std::uint32_t weight(const PackedString<W>& s, std::uint64_t /*n_units*/) noexcept {
        return pauli_weight(s);
    }
    /// Value on the computational basis state (every bit of the key is looked at).
    template <int W>
    static constexpr double reference_value(const PackedString<W>& s, std::uint64_t /*n_units*/,
                                            std::span<const std::uint64_t> state) noexcept {
        return basis_state_value(s, state);
    }
    /// Whether folding the Clifford rotation about g on n_units qubits keeps
    /// the weight of every key: each unit key's image touches exactly one
    /// qubit.  A unit e_b anticommuting with g (bit b of swap_xz(g) set) maps
    /// to a phase times g ^ e_b; the others stay.
    template <int W>
    static bool fold_keeps_weights(const PackedString<W>& g, std::uint64_t n_units) noexcept {
        const std::uint64_t bits = std::min<std::uint64_t>(2 * n_units, PackedString<W>::kBits);
        bool keeps = true;
        swap_xz(g).for_each_set_bit([&](std::uint64_t b) {
            if (b < bits && pair_weight(g ^ PackedString<W>::unit_or_zero(b)) != 1U) keeps = false;
        });
        return keeps;
    }
};

/// Pauli scan query: R anticommutes with G iff |R & swap_xz(G)| is odd.
template <>
struct CandidateQuery<PauliAlgebra> {
    template <int W>
    static const PackedString<W>& query_key(const PreparedGenerator<W>& g) noexcept { return g.swapped; }
    template <int W>
    static bool xor_odd_rows(const PreparedGenerator<W>&) noexcept { return false; }
};

/// Many keys mapped through one frame straight into the x and z planes of a
/// term store (pauli_mask_words' layout), a piece of the key at a time: a
/// table holds, for every value of each `chunk_bits`-bit piece of a key, the
/// planes of the product of its rows and the exponent of that product (the
/// rows' own exponents and the cross terms inside the piece).  Pieces then
/// chain as single rows do, since the cross term of two products is the XOR
/// of their rows' cross terms.  A key costs one table step per non-zero piece
/// instead of one row step per set bit; images and signs are exactly those of
/// map_through_entries.  Planes hold every qubit of the key width while
/// mapping (the signs read all of them) and drop those at or beyond n_qubits
/// on the way out.  Reads only itself once built; one map serves any number
/// of threads at once.
template <int W>
class PauliPlaneMap {
public:
    static constexpr std::size_t kPlaneWords = kPauliMaskWords<W>;

    /// The map of the rows that `entries` prepare (frame_entries), with pieces
    /// of chunk_bits bits (1, 2, 4 or 8); bits at or beyond entries.size()
    /// are passed over.  An identity frame is given no entries and maps keys
    /// as they are.
    PauliPlaneMap(std::span<const FrameEntry<W>> entries, std::uint64_t n_qubits, unsigned chunk_bits, bool identity)
        : identity_(identity), chunk_bits_(chunk_bits), n_qubits_(n_qubits), rows_(entries.size()) {
        if (identity) return;
        if constexpr (kBatches) prepare_batches(entries);
        const std::size_t values = std::size_t{1} << chunk_bits;
        const std::size_t chunks = PackedString<W>::kBits / chunk_bits;
        table_.assign(chunks * (values - 1), Image{});
        for (std::size_t c = 0; c < chunks; ++c) {
            // Values in ascending order: v is u (its lower bits, done) times its top row.
            for (std::size_t v = 1; v < values; ++v) {
                const unsigned top = static_cast<unsigned>(std::bit_width(v) - 1);
                const std::uint64_t b = c * chunk_bits + top;
                const std::size_t lower = v & ~(std::size_t{1} << top);
                const Image u = lower == 0 ? Image{} : table_[slot(c, lower)];
                Image& out = table_[slot(c, v)];
                out = u;
                if (b >= entries.size()) continue;
                const Image row = planes_of(entries[b]);
                std::uint64_t cross = 0;
                for (std::size_t j = 0; j < kPlaneWords; ++j) {
                    cross ^= row.z[j] & u.x[j];
                    out.x[j] ^= row.x[j];
                    out.z[j] ^= row.z[j];
                }
                out.exponent = u.exponent + row.exponent + 2U * static_cast<std::uint32_t>(std::popcount(cross));
            }
        }
    }

    /// The widest pieces (8, 4, 2 or 1 bits) whose table stays within 1 MiB and
    /// has no more entries than `keys`, the keys it is to map (a table costs
    /// about what mapping one key does per entry).
    static unsigned chunk_bits_for(std::uint64_t keys) noexcept {
        for (unsigned bits = 8; bits > 1; bits /= 2) {
            const std::uint64_t entries = PackedString<W>::kBits / bits * ((std::uint64_t{1} << bits) - 1);
            if (entries * sizeof(Image) <= (std::uint64_t{1} << 20) && entries <= keys) return bits;
        }
        return 1;
    }

    /// The planes of key's image (x, z: kPlaneWords words each) and its sign.
    double map(const PackedString<W>& key, std::uint64_t* x, std::uint64_t* z) const noexcept {
        return map_bits([&](auto&& f) { key.for_each_set_bit(f); }, x, z);
    }
    /// map of the key whose set bits bits(f) visits, in ascending order.
    template <class ForEachBit>
    [[gnu::always_inline]] double map_bits(ForEachBit&& bits, std::uint64_t* x, std::uint64_t* z) const noexcept {
        std::uint64_t ix[kPlaneWords] = {}, iz[kPlaneWords] = {};
        if (identity_) {
            bits([&](std::uint64_t b) {
                // Bit b is qubit b / 2's x (even b) or z (odd b) bit.
                const std::size_t word = static_cast<std::size_t>(b / 128);
                const std::uint64_t bit = std::uint64_t{1} << ((b / 2) % 64);
                if ((b & 1U) != 0) iz[word] |= bit;
                else ix[word] |= bit;
            });
            drop_beyond(ix, iz, x, z);
            return 1.0;
        }
        std::uint64_t cross = 0;
        std::uint32_t k = 0, source_y = 0;
        switch (chunk_bits_) {
            case 8: walk<8>(bits, ix, iz, cross, k, source_y); break;
            case 4: walk<4>(bits, ix, iz, cross, k, source_y); break;
            case 2: walk<2>(bits, ix, iz, cross, k, source_y); break;
            default: walk<1>(bits, ix, iz, cross, k, source_y); break;
        }
        drop_beyond(ix, iz, x, z);
        std::uint32_t image_y = 0;
        for (std::size_t j = 0; j < kPlaneWords; ++j)
            image_y += static_cast<std::uint32_t>(std::popcount(ix[j] & iz[j]));
        k += 2U * static_cast<std::uint32_t>(std::popcount(cross)) - image_y - source_y;
        // The ratio is i^k; an odd k gives a zero real part, counted as >= 0.
        return (k & 3U) == 2U ? -1.0 : 1.0;
    }

    /// Keys that map_batch maps at once.
    static constexpr std::size_t kBatchRows = 64;
    /// Whether this width has map_batch (its bit-sliced state stays small).
    static constexpr bool kBatches = W <= 8;

    /// Whether map_batch costs less per key than map_bits for keys of about
    /// `mean_bits` set bits: false for the identity map and wherever the
    /// frame's images are too dense for the bit-sliced walk to pay.
    bool batch_pays(double mean_bits) const noexcept {
        if (!kBatches || identity_) return false;
        // Word operations per key: the bit-sliced walk shares its steps over
        // a batch; the table walk pays a step per non-zero piece of each key.
        const double batch = (static_cast<double>(batch_steps_) + 2.0 * kPlaneWords * 1200.0) / kBatchRows +
                             2.0 * mean_bits;
        const double pieces = static_cast<double>(PackedString<W>::kBits) / chunk_bits_;
        const double hit = 1.0 - std::pow(1.0 - 1.0 / pieces, mean_bits);
        const double table = pieces * hit * (6.0 * kPlaneWords + 8.0) + 3.0 * mean_bits;
        return batch < table;
    }

    /// map_bits of `count` (at most kBatchRows) keys at once, key i's set
    /// bits visited by row_bits(i, f) in ascending order: its planes into
    /// x[i] and z[i], and bit i of the returned word set where its sign is
    /// negative.  The keys are walked bit-sliced, a word holding one bit of
    /// every key: each row of the frame is applied once to all keys that hold
    /// its bit, and the exponents are counted mod 4 in two words.  Images and
    /// signs are those of map_bits.  Not for the identity map.
    template <class RowBits>
    std::uint64_t map_batch(std::size_t count, RowBits&& row_bits, std::uint64_t (*x)[kPlaneWords],
                            std::uint64_t (*z)[kPlaneWords]) const noexcept
        requires kBatches
    {
        constexpr std::size_t kQubits = 64 * kPlaneWords;
        const std::size_t rows = static_cast<std::size_t>(rows_);
        // held[b]: the keys holding bit b.
        std::uint64_t held[PackedString<W>::kBits], lanes[4 * PackedString<W>::kBits];
        gather_key_bits(count, row_bits, rows, held, lanes);
        // ax[q], az[q]: the keys whose running image has x (z) at qubit q;
        // k0, k1: the exponent mod 4; cross: the parity of the cross terms.
        std::uint64_t ax[kQubits] = {}, az[kQubits] = {};
        std::uint64_t k0 = 0, k1 = 0, cross = 0;
        const auto add = [&](std::uint64_t m, std::uint32_t e) {
            if ((e & 1U) != 0) {
                const std::uint64_t carry = k0 & m;
                k0 ^= m;
                k1 ^= carry;
            }
            if ((e & 2U) != 0) k1 ^= m;
        };
        const auto subtract_one = [&](std::uint64_t m) {
            const std::uint64_t borrow = ~k0 & m;
            k0 ^= m;
            k1 ^= borrow;
        };
        for (std::size_t b = 0; b < rows; ++b) {
            const std::uint64_t m = held[b];
            if (m == 0) continue;
            const std::uint16_t* const xs = image_qubits_.data() + image_start_[b];
            const std::uint16_t* const zs = xs + image_x_count_[b];
            const std::uint16_t* const end = image_qubits_.data() + image_start_[b + 1];
            // The cross term |z(row) & x(running image)| before the row joins it.
            std::uint64_t t = 0;
            for (const std::uint16_t* q = zs; q != end; ++q) t ^= ax[*q];
            cross ^= t & m;
            for (const std::uint16_t* q = xs; q != zs; ++q) ax[*q] ^= m;
            for (const std::uint16_t* q = zs; q != end; ++q) az[*q] ^= m;
            add(m, exponents_[b]);
        }
        // + 2 cross - (Y count of each key) - (Y count of each image).
        k1 ^= cross;
        for (std::size_t b = 1; b < rows; b += 2) subtract_one(held[b - 1] & held[b]);
        for (std::size_t q = 0; q < kQubits; ++q) subtract_one(ax[q] & az[q]);
        // Back to one key a word, the qubits at or beyond n_qubits dropped.
        for (std::size_t j = 0; j < kPlaneWords; ++j) {
            const std::uint64_t keep = word_mask_below(n_qubits_, static_cast<int>(j));
            transpose_bits_64(ax + 64 * j);
            transpose_bits_64(az + 64 * j);
            for (std::size_t i = 0; i < count; ++i) {
                x[i][j] = ax[64 * j + i] & keep;
                z[i][j] = az[64 * j + i] & keep;
            }
        }
        // The ratio is i^k: negative where k = 2 mod 4.
        const std::uint64_t live = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        return k1 & ~k0 & live;
    }

private:
    /// The image rows in the form map_batch walks them: for each frame row
    /// b, the qubits where its image has x, then those where it has z, and
    /// its exponent; batch_steps_ counts the word operations of one batch.
    void prepare_batches(std::span<const FrameEntry<W>> entries) {
        image_start_.reserve(entries.size() + 1);
        image_start_.push_back(0);
        batch_steps_ = 4 * 64 * kPlaneWords + 2 * entries.size();
        for (const FrameEntry<W>& e : entries) {
            const Image row = planes_of(e);
            std::uint32_t xs = 0, zs = 0;
            for (std::size_t j = 0; j < kPlaneWords; ++j)
                for (std::uint64_t w = row.x[j]; w != 0; w &= w - 1, ++xs)
                    image_qubits_.push_back(static_cast<std::uint16_t>(64 * j + std::countr_zero(w)));
            for (std::size_t j = 0; j < kPlaneWords; ++j)
                for (std::uint64_t w = row.z[j]; w != 0; w &= w - 1, ++zs)
                    image_qubits_.push_back(static_cast<std::uint16_t>(64 * j + std::countr_zero(w)));
            image_start_.push_back(static_cast<std::uint32_t>(image_qubits_.size()));
            image_x_count_.push_back(static_cast<std::uint16_t>(xs));
            exponents_.push_back(static_cast<std::uint8_t>(e.exponent & 3U));
            batch_steps_ += 8 + xs + 2 * zs;
        }
    }
    /// x, z: the planes ix, iz without the qubits at or beyond n_qubits.
    void drop_beyond(const std::uint64_t* ix, const std::uint64_t* iz, std::uint64_t* x,
                     std::uint64_t* z) const noexcept {
        for (std::size_t j = 0; j < kPlaneWords; ++j) {
            const std::uint64_t keep = word_mask_below(n_qubits_, static_cast<int>(j));
            x[j] = ix[j] & keep;
            z[j] = iz[j] & keep;
        }
    }
    /// Chains the table entries of the non-zero kBits-bit pieces of the key
    /// (its set bits below the rows, gathered piece by piece as bits visits
    /// them) into the image planes, the cross terms, the exponent and the
    /// key's Y count.
    template <unsigned kBits, class ForEachBit>
    [[gnu::always_inline]] void walk(ForEachBit& bits, std::uint64_t* ix, std::uint64_t* iz, std::uint64_t& cross,
                                     std::uint32_t& k, std::uint32_t& source_y) const noexcept {
        constexpr std::uint64_t kValues = (std::uint64_t{1} << kBits) - 1;
        const auto step = [&](std::uint64_t piece, std::uint64_t v) {
            // Entry v of piece c is at c * kValues + v - 1.
            const Image& e = table_[static_cast<std::size_t>(piece * kValues + v - 1)];
            for (std::size_t j = 0; j < kPlaneWords; ++j) {
                cross ^= e.z[j] & ix[j];
                ix[j] ^= e.x[j];
                iz[j] ^= e.z[j];
            }
            k += e.exponent;
        };
        std::uint64_t piece = ~std::uint64_t{0}, value = 0, last = ~std::uint64_t{0};
        const std::uint64_t rows = rows_;
        bits([&](std::uint64_t b) {
            if (b >= rows) return;
            if (b / kBits != piece) {
                if (value != 0) step(piece, value);
                piece = b / kBits;
                value = 0;
            }
            value |= std::uint64_t{1} << (b % kBits);
            // A z bit right after its qubit's x bit: the qubit is a Y of the key.
            source_y += ((b & 1U) != 0 && last + 1 == b) ? 1U : 0U;
            last = b;
        });
        if (value != 0) step(piece, value);
    }
    /// A product of rows in plane form and its exponent (mod 4).
    struct Image {
        std::uint64_t x[kPlaneWords] = {};
        std::uint64_t z[kPlaneWords] = {};
        std::uint32_t exponent = 0;
    };
    /// A row's image in plane form, every qubit of the key width kept.
    static Image planes_of(const FrameEntry<W>& e) noexcept {
        Image out;
        for (int i = 0; i < W; ++i) {
            const int shift = 32 * (i & 1);
            out.x[i / 2] |= static_cast<std::uint64_t>(compact_even_bits(e.image.words[i])) << shift;
            out.z[i / 2] |= static_cast<std::uint64_t>(compact_even_bits(e.image.words[i] >> 1)) << shift;
        }
        out.exponent = e.exponent;
        return out;
    }
    /// Where value v (non-zero) of piece c sits in the table.
    std::size_t slot(std::size_t c, std::uint64_t v) const noexcept {
        return c * ((std::size_t{1} << chunk_bits_) - 1) + static_cast<std::size_t>(v) - 1;
    }

    bool identity_;
    unsigned chunk_bits_;
    std::uint64_t n_qubits_;
    /// The key bits that have rows (those below).
    std::uint64_t rows_;
    /// Entry slot(c, v): the product of the rows of value v of piece c.
    std::vector<Image> table_;
    /// map_batch's form of the rows (prepare_batches).
    std::vector<std::uint16_t> image_qubits_;
    std::vector<std::uint32_t> image_start_;
    std::vector<std::uint16_t> image_x_count_;
    std::vector<std::uint8_t> exponents_;
    std::size_t batch_steps_ = 0;
};

/// Ordered frame products of Pauli keys in word arithmetic.  With
/// P(L) P(R) = i^k P(L ^ R), k = y(L) + y(R) - y(L ^ R) + 2 |z(L) & x(R)|, the
/// Y counts of a chain of left products telescope to the rows' own Y counts
/// (their self terms) minus the Y count of the result, and the cross terms
/// need only the parity of |z(row) & x(running product)|, kept as one XOR
/// word.  The units of the key multiply to i^y(s) P(s): one i per qubit whose
/// x and z bits are both set.
template <>
struct FrameProduct<PauliAlgebra> {
    static constexpr bool kForwardFromInverse = true;
    static constexpr bool kVanishTest = true;
    static constexpr bool kPlaneMap = true;
    /// Keys mapped straight into a term store's planes (PauliPlaneMap).
    template <int W>
    using PlaneMap = PauliPlaneMap<W>;

    /// The x bits of a key, packed 64 to a word: any of them set gives 0.0 on
    /// every computational basis state.
    template <int W>
    struct VanishPart {
        std::array<std::uint64_t, (W + 1) / 2> words{};
    };
    template <int W>
    static constexpr VanishPart<W> vanish_part(const PackedString<W>& s) noexcept {
        VanishPart<W> v;
        for (int i = 0; i < W; ++i)
            v.words[static_cast<std::size_t>(i / 2)] |= static_cast<std::uint64_t>(compact_even_bits(s.words[i]))
                                                        << (32 * (i & 1));
        return v;
    }
    template <int W>
    static constexpr bool vanishes(const VanishPart<W>& v) noexcept {
        std::uint64_t any = 0;
        for (const std::uint64_t w : v.words) any |= w;
        return any != 0;
    }

    /// F(e_b)'s image from F^-1's rows: F^-1 keeps anticommutation, so its key
    /// map A is symplectic and A^-1 = S A^T S, S exchanging the two bits of each
    /// qubit (b <-> b ^ 1): bit c of image b is bit b ^ 1 of inverse row c ^ 1.
    template <int W>
    static std::vector<PackedString<W>> forward_images(std::span<const TableauRow<W>> inverse) {
        std::vector<PackedString<W>> images(inverse.size());
        for (std::uint64_t c = 0; c < inverse.size(); ++c)
            inverse[c ^ 1U].image.for_each_set_bit([&](std::uint64_t j) {
                if ((j ^ 1U) < images.size()) images[j ^ 1U].flip_bit_unchecked(c);
            });
        return images;
    }

    template <int W>
    static constexpr std::uint32_t self_exponent(const PackedString<W>& image) noexcept {
        return y_count(image);
    }
    /// e_b anticommutes with G iff bit b of swap_xz(G) is set.
    template <int W>
    static PackedString<W> anticommuting_units(const PreparedGenerator<W>& g, std::uint64_t bits) noexcept {
        PackedString<W> out = g.swapped;
        for (int i = 0; i < W; ++i) out.words[i] &= word_mask_below(bits, i);
        return out;
    }

    template <int W>
    struct Accumulator {
        PackedString<W> image;
        std::uint64_t cross = 0;
        std::uint32_t source_y = 0;
        std::uint64_t last = ~std::uint64_t{0};

        void step(const PackedString<W>& row, std::uint64_t b) noexcept {
            for (int i = 0; i < W; ++i) {
                cross ^= (row.words[i] >> 1) & image.words[i] & kEvenBits;
                image.words[i] ^= row.words[i];
            }
            // A z bit right after its qubit's x bit: the qubit is a Y of the key.
            source_y += ((b & 1U) != 0 && last + 1 == b) ? 1U : 0U;
            last = b;
        }
        std::uint32_t exponent() const noexcept {
            return 2U * static_cast<std::uint32_t>(std::popcount(cross)) - y_count(image) - source_y;
        }
    };
};

// The Clifford frame over Pauli keys, instantiated in algebra.cpp.
VANTOR_TABLEAU_WIDTHS(VANTOR_DECLARE_TABLEAU_OPS, PauliAlgebra)

}  // namespace vantor
