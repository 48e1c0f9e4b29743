/*
 * Implements Bitset's storage and set operations. Words sit in the four-word inline buffer until a
 * request needs more, and then on the heap; cap_ == kInlineWords tells which, so a heap capacity
 * is always larger than four words. reserve and resize_zeroed are the growth paths, while release
 * and take hand storage over for destruction and moves. The set-producing functions trim trailing
 * zero words, so equality and hashing can look at the words alone.
 */
#include "core/algebra/bitset.hpp"

#include "core/algebra/packed_string.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vantor {

namespace {

// Heap buffer of n words; n beyond what can be addressed is an allocation failure.
std::uint64_t* allocate_words(std::size_t n) {
    // Refuses a count whose byte size, n * 8, would overflow size_t.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) throw std::bad_alloc();
    return new std::uint64_t[n];
}

// Words needed for n bits, without overflow near 2^64.
std::size_t words_for_bits(std::uint64_t n) {
    // Ceiling division without adding 63 first, which would wrap for n near 2^64; e.g. n = 65
    // gives 1 + 1 = 2 words.
    std::uint64_t w = n / 64 + (n % 64 != 0 ? 1 : 0);
    // This can only trigger where size_t is narrower than 64 bits.
    if (w > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    return static_cast<std::size_t>(w);
}

}  // namespace

Bitset::Bitset(const Bitset& o) {
    // reserve asks for exactly o.len_ words, so a heap set that has shrunk to four words or fewer
    // is copied into inline storage.
    reserve(o.len_);
    std::copy_n(o.data(), o.len_, mut_data());
    len_ = o.len_;
}

Bitset::Bitset(Bitset&& o) noexcept { take(o); }

void Bitset::take(Bitset& o) noexcept {
    len_ = o.len_;
    cap_ = o.cap_;
    // An inline source is copied word by word; a heap source gives up its pointer and is reset to
    // zeroed inline words, so its destructor frees nothing.
    if (o.cap_ == kInlineWords) {
        std::copy_n(o.inline_, kInlineWords, inline_);
    } else {
        heap_ = o.heap_;
        o.cap_ = kInlineWords;
        std::fill_n(o.inline_, kInlineWords, 0);
    }
    o.len_ = 0;
}

Bitset& Bitset::operator=(const Bitset& o) {
    if (this != &o) {
        // A longer source needs new storage, so it is built in a copy and moved in, which frees
        // the old heap buffer; otherwise the words are overwritten in place and the capacity is
        // kept.
        if (o.len_ > cap_) {
            Bitset copy(o);
            *this = std::move(copy);
        } else {
            std::copy_n(o.data(), o.len_, mut_data());
            len_ = o.len_;
        }
    }
    return *this;
}

Bitset& Bitset::operator=(Bitset&& o) noexcept {
    if (this != &o) {
        // take expects this to hold nothing, so the old buffer is freed first.
        release();
        take(o);
    }
    return *this;
}

void Bitset::release() noexcept {
    // heap_ and inline_ share storage, so the inline words are zeroed again after the buffer is
    // freed.
    if (cap_ != kInlineWords) {
        delete[] heap_;
        cap_ = kInlineWords;
        std::fill_n(inline_, kInlineWords, 0);
    }
    len_ = 0;
}

void Bitset::reserve(std::size_t n) {
    if (n <= cap_) return;
    std::uint64_t* fresh = allocate_words(n);
    // Words are copied before heap_ is written: heap_ overlaps inline_ in the union, and data()
    // still reads cap_ to find the old words.
    std::copy_n(data(), len_, fresh);
    if (cap_ != kInlineWords) delete[] heap_;
    heap_ = fresh;
    cap_ = n;
}

void Bitset::resize_zeroed(std::size_t n) {
    // Growth at least doubles: with cap 4, n = 5 reserves 8 words. Shrinking only lowers len_.
    if (n > cap_) reserve(std::max(n, 2 * cap_));
    if (n > len_) std::fill(mut_data() + len_, mut_data() + n, std::uint64_t{0});
    len_ = n;
}

Bitset Bitset::ones(std::uint64_t n) {
    Bitset r;
    std::size_t w = words_for_bits(n);
    r.reserve(w);
    std::fill_n(r.mut_data(), w, ~std::uint64_t{0});
    // A partial last word keeps only its low n mod 64 bits, e.g. n = 65 gives words {all ones, 1};
    // n = 0 writes nothing and gives the empty set.
    if (n % 64 != 0) r.mut_data()[w - 1] = (std::uint64_t{1} << (n % 64)) - 1;
    r.len_ = w;
    return r;
}

Bitset Bitset::from_le_bytes(std::span<const std::uint8_t> bytes) {
    Bitset r;
    std::size_t w = bytes.size() / 8 + (bytes.size() % 8 != 0 ? 1 : 0);
    r.reserve(w);
    std::uint64_t* out = r.mut_data();
    for (std::size_t i = 0; i < w; ++i) {
        std::uint64_t v = 0;
        std::size_t base = 8 * i;
        std::size_t end = std::min(bytes.size(), base + 8);
        // Byte j goes to bits 8 * (j - base) of word i, so 9 bytes fill word 0 and only the lowest
        // byte of word 1.
        for (std::size_t j = base; j < end; ++j) v |= std::uint64_t{bytes[j]} << (8 * (j - base));
        out[i] = v;
    }
    r.len_ = w;
    // Drops words made only of zero bytes, so an all-zero input yields the empty set.
    r.normalise();
    return r;
}

Bitset Bitset::from_words(std::span<const std::uint64_t> words) {
    std::size_t n = words.size();
    while (n > 0 && words[n - 1] == 0) --n;
    Bitset r;
    r.reserve(n);
    std::copy_n(words.data(), n, r.mut_data());
    r.len_ = n;
    return r;
}

// XOR or OR: word i combines both operands below the shorter length; the
// longer operand's extra words are copied unchanged.
template <class Op>
Bitset Bitset::combine_long(const Bitset& a, const Bitset& b, Op op) {
    // Copying the longer operand keeps its extra words; only the shorter length is combined in
    // place. On equal lengths a is copied.
    const Bitset& lo = a.len_ >= b.len_ ? a : b;
    const Bitset& sh = a.len_ >= b.len_ ? b : a;
    Bitset r = lo;
    std::uint64_t* out = r.mut_data();
    const std::uint64_t* in = sh.data();
    for (std::size_t i = 0; i < sh.len_; ++i) out[i] = op(out[i], in[i]);
    // XOR of equal top words cancels them, so trailing zeros are trimmed.
    r.normalise();
    return r;
}

Bitset Bitset::xor_(const Bitset& a, const Bitset& b) {
    return combine_long(a, b, [](std::uint64_t x, std::uint64_t y) { return x ^ y; });
}

Bitset Bitset::or_(const Bitset& a, const Bitset& b) {
    return combine_long(a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; });
}

Bitset Bitset::and_(const Bitset& a, const Bitset& b) {
    std::size_t n = std::min(a.len_, b.len_);
    Bitset r;
    r.reserve(n);
    std::uint64_t* out = r.mut_data();
    const std::uint64_t* x = a.data();
    const std::uint64_t* y = b.data();
    // Words past the shorter length would AND with zero, so they are never produced; normalise
    // drops top words the AND cleared.
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] & y[i];
    r.len_ = n;
    r.normalise();
    return r;
}

Bitset Bitset::shifted_left(std::uint64_t s) const {
    Bitset r;
    if (len_ == 0) return r;
    std::uint64_t word_shift = s / 64;
    unsigned bit_shift = static_cast<unsigned>(s % 64);
    // Keeps len_ + word_shift + 1 from overflowing size_t.
    if (word_shift > std::numeric_limits<std::size_t>::max() - len_ - 1) throw std::bad_alloc();
    // One extra word catches bits carried out of the top word; e.g. bit 63 shifted by 1 gives n =
    // 2, and out[1] receives in[0] >> 63 = 1. normalise drops the extra word when nothing carried.
    std::size_t n = len_ + static_cast<std::size_t>(word_shift) + (bit_shift != 0 ? 1 : 0);
    r.resize_zeroed(n);
    std::uint64_t* out = r.mut_data();
    const std::uint64_t* in = data();
    for (std::size_t j = 0; j < len_; ++j) {
        std::size_t k = j + static_cast<std::size_t>(word_shift);
        out[k] |= in[j] << bit_shift;
        // The guard avoids a shift by 64 when bit_shift is 0, which C++ leaves undefined.
        if (bit_shift != 0) out[k + 1] |= in[j] >> (64 - bit_shift);
    }
    r.normalise();
    return r;
}

Bitset Bitset::prefix_parity(const Bitset& x, std::uint64_t n, const Bitset& mask) {
    Bitset y = x;
    // After the step with shift s, bit k holds the XOR of x's bits k - 2s + 1 to k, so ceil(log2
    // n) steps cover every prefix. With x = {1, 3}, n = 5: s = 1 gives {1, 2, 3, 4}, s = 2 gives
    // {1, 2}, s = 4 adds nothing. With mask = ones(n) only bits below n change.
    for (std::uint64_t s = 1; s < n; s *= 2) {
        Bitset t = and_(y.shifted_left(s), mask);
        y = xor_(y, t);
        if (s > n / 2) break;  // the next doubling reaches n (and could wrap)
    }
    return y;
}

void Bitset::set(std::uint64_t b) {
    std::uint64_t wi = b / 64;
    // Bounds the word index so i + 1 and the buffer's byte size cannot overflow.
    if (wi >= std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) throw std::bad_alloc();
    std::size_t i = static_cast<std::size_t>(wi);
    if (i >= len_) resize_zeroed(i + 1);
    mut_data()[i] |= std::uint64_t{1} << (b % 64);
}

std::uint64_t Bitset::count() const noexcept {
    std::uint64_t c = 0;
    for (std::uint64_t w : words()) c += static_cast<std::uint64_t>(std::popcount(w));
    return c;
}

std::vector<std::uint8_t> Bitset::to_le_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(8 * len_);
    for (std::uint64_t w : words())
        for (int j = 0; j < 8; ++j) out.push_back(static_cast<std::uint8_t>(w >> (8 * j)));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

std::uint64_t Bitset::hash() const noexcept {
    // splitmix64 mixing of the length and then of each word in turn.
    using hash_detail::splitmix64_finalise;
    // Only the length and the words enter the hash, not capacity or inline/heap state, so equal
    // sets hash alike.
    std::uint64_t h = splitmix64_finalise(static_cast<std::uint64_t>(len_) + 0x9e3779b97f4a7c15ULL);
    for (std::uint64_t w : words()) h = splitmix64_finalise(h ^ w) + 0x9e3779b97f4a7c15ULL;
    return h;
}

bool operator==(const Bitset& a, const Bitset& b) noexcept {
    // Storage kind and capacity are ignored; comparing the length and then the words is exact only
    // because sets are kept normalised.
    return a.len_ == b.len_ && std::equal(a.data(), a.data() + a.len_, b.data());
}

}  // namespace vantor
