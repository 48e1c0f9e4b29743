#pragma once
// Growable bit set: the masks of the Python-facing operator values.
//
// Bit b is bit (b mod 64), least significant first, of word b / 64.  Up to four
// words (256 bits) live inline; longer sets move to the heap.  Every operation
// that produces a set leaves it normalised: the last word is never zero and the
// empty set has no words, so two sets are equal exactly when their word
// sequences are equal.  Normalising only shortens the length; heap storage,
// once taken, is kept.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

/// Calls f(bit) for every set bit of `words` (bit b: bit b mod 64 of word
/// b / 64), in ascending order.  A fixed extent keeps the word count known
/// at compile time.
template <std::size_t Extent, class F>
constexpr void for_each_set_bit(std::span<const std::uint64_t, Extent> words, F&& f) {
    for (std::size_t i = 0; i < words.size(); ++i)
        for (std::uint64_t v = words[i]; v != 0; v &= v - 1)
            f(64 * static_cast<std::uint64_t>(i) + static_cast<std::uint64_t>(std::countr_zero(v)));
}

class Bitset {
public:
    /// Words held without a heap allocation.
    static constexpr std::size_t kInlineWords = 4;

    Bitset() noexcept = default;
    Bitset(const Bitset& o);
    Bitset(Bitset&& o) noexcept;
    Bitset& operator=(const Bitset& o);
    Bitset& operator=(Bitset&& o) noexcept;
    ~Bitset() { release(); }

    /// Bits 0 ... n-1 set (empty for n = 0).
    static Bitset ones(std::uint64_t n);
    /// Bytes taken 8 at a time as little-endian words; a short last chunk is
    /// zero-filled in its high bytes.  Normalised.
    static Bitset from_le_bytes(std::span<const std::uint8_t> bytes);
    /// A normalised copy of a word sequence (word 0 first).
    static Bitset from_words(std::span<const std::uint64_t> words);
    /// A set of n words, word i = f(i), normalised.
    template <class F>
    static Bitset generate(std::size_t n, F&& f) {
        Bitset r;
        r.reserve(n);
        std::uint64_t* out = r.mut_data();
        for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
        r.len_ = n;
        r.normalise();
        return r;
    }
    /// Word-wise XOR; the longer operand's extra words are copied.
    static Bitset xor_(const Bitset& a, const Bitset& b);
    /// Word-wise OR; the longer operand's extra words are copied.
    static Bitset or_(const Bitset& a, const Bitset& b);
    /// Word-wise AND over the shorter length.
    static Bitset and_(const Bitset& a, const Bitset& b);
    /// Inclusive prefix parity of x over its first n bits: y = x, then for
    /// s = 1, 2, 4, ... < n: y ^= (y << s) & mask.  With mask = ones(n), bit k
    /// (k < n) of the result is the XOR of bits 0 ... k of x.
    static Bitset prefix_parity(const Bitset& x, std::uint64_t n, const Bitset& mask);

    /// The set shifted towards higher bit positions by s bits.
    Bitset shifted_left(std::uint64_t s) const;

    /// Number of words (0 for the empty set).
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    /// True while the words live in the inline buffer.
    bool is_inline() const noexcept { return cap_ == kInlineWords; }
    const std::uint64_t* data() const noexcept { return cap_ == kInlineWords ? inline_ : heap_; }
    std::span<const std::uint64_t> words() const noexcept { return {data(), len_}; }
    /// Word i, or 0 past the end.
    std::uint64_t word(std::size_t i) const noexcept { return i < len_ ? data()[i] : 0; }

    /// Whether bit b is set.
    bool test(std::uint64_t b) const noexcept {
        return ((word(static_cast<std::size_t>(b / 64)) >> (b % 64)) & 1U) != 0;
    }
    /// Sets bit b, growing the set as needed.
    void set(std::uint64_t b);
    /// Number of set bits.
    std::uint64_t count() const noexcept;
    /// One past the highest set bit (0 for the empty set).
    std::uint64_t bit_length() const noexcept {
        return len_ == 0 ? 0
                         : 64 * static_cast<std::uint64_t>(len_ - 1) +
                               (64 - static_cast<std::uint64_t>(std::countl_zero(data()[len_ - 1])));
    }
    /// Calls f(bit) for every set bit, in ascending order.
    template <class F>
    void for_each_bit(F&& f) const {
        for_each_set_bit(words(), f);
    }
    /// The words as little-endian bytes, word 0 first, trailing zero bytes dropped.
    std::vector<std::uint8_t> to_le_bytes() const;
    /// A deterministic hash of the words (the same in every process).
    std::uint64_t hash() const noexcept;

    friend bool operator==(const Bitset& a, const Bitset& b) noexcept;
    friend Bitset operator^(const Bitset& a, const Bitset& b) { return xor_(a, b); }
    friend Bitset operator|(const Bitset& a, const Bitset& b) { return or_(a, b); }
    friend Bitset operator&(const Bitset& a, const Bitset& b) { return and_(a, b); }

private:
    std::uint64_t* mut_data() noexcept { return cap_ == kInlineWords ? inline_ : heap_; }
    /// Ensures room for n words, keeping the current ones.
    void reserve(std::size_t n);
    /// Sets the length to n words; new words are zero.
    void resize_zeroed(std::size_t n);
    /// Drops trailing zero words.
    void normalise() noexcept {
        const std::uint64_t* w = data();
        while (len_ > 0 && w[len_ - 1] == 0) --len_;
    }
    void release() noexcept;
    /// Takes o's words (this holds nothing); o is left empty and inline.
    void take(Bitset& o) noexcept;
    template <class Op>
    static Bitset combine_long(const Bitset& a, const Bitset& b, Op op);

    union {
        std::uint64_t inline_[kInlineWords] = {0, 0, 0, 0};
        std::uint64_t* heap_;
    };
    std::size_t len_ = 0;
    std::size_t cap_ = kInlineWords;
};

/// Hash functor for unordered containers keyed by Bitset (deterministic).
struct BitsetHash {
    std::size_t operator()(const Bitset& b) const noexcept { return static_cast<std::size_t>(b.hash()); }
};

}  // namespace vantor
