/*
 * Builds PauliString values from x and z bit planes or from a byte key, with the Pauli weight
 * cached at construction. Packed mask words are hashed in pairs, and a string's hash folds in both
 * planes and their word counts. Products come with their phase exponent, and commutation is
 * checked by counting overlaps. Expectation in a computational basis state, little-endian byte
 * output of a mask and a check that a string fits a key width complete the set.
 */
#include "pauli/pauli_string.hpp"

#include "core/algebra/packed_string.hpp"
#include "core/errors.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace vantor {
namespace {

// Fixed multipliers and seeds for the hashes below; changing any of them changes the hash values.
constexpr std::uint64_t kHashK = 0xf1357aea2e62a9c5ULL;
constexpr std::uint64_t kSeed1 = 0x243f6a8885a308d3ULL;
constexpr std::uint64_t kSeed2 = 0x13198a2e03707344ULL;
constexpr std::uint64_t kMix = 0xa4093822299f31d0ULL;

using hash_detail::folded_multiply;

// popcount(a | b) over the longer of the two word sequences.
std::uint64_t popcount_or(const Bitset& a, const Bitset& b) noexcept {
    const std::size_t n = std::max(a.size(), b.size());
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += std::popcount(a.word(i) | b.word(i));
    return c;
}

}  // namespace

// The weight is computed before x and z are moved into p. It counts the qubits with an x or z bit
// set, so a qubit carrying Y counts once.
PauliString make_pauli_string(Bitset x, Bitset z, std::uint64_t n_qubits) {
    PauliString p;
    p.weight = popcount_or(x, z);
    p.x = std::move(x);
    p.z = std::move(z);
    p.n_qubits = n_qubits;
    return p;
}

PauliString pauli_string_from_planes(std::span<const std::uint64_t> x,
                                     std::span<const std::uint64_t> z, std::uint64_t n_qubits) {
    return make_pauli_string(Bitset::from_words(x), Bitset::from_words(z), n_qubits);
}

// Bytes beyond 2*len are ignored. With len = 5, a 9-byte key gives 9/2 = 4 < 5 and throws, while
// 10 or 11 bytes pass.
PauliString pauli_string_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n_qubits) {
    const std::uint64_t len = mask_byte_count(n_qubits);
    if (key.size() / 2 < len) {
        throw ValueError("term key of " + std::to_string(key.size()) +
                         " bytes is shorter than the " + std::to_string(2 * len) +
                         " bytes of a Pauli key on " + std::to_string(n_qubits) + " qubits");
    }
    const std::size_t l = static_cast<std::size_t>(len);
    return make_pauli_string(Bitset::from_le_bytes(key.subspan(0, l)),
                             Bitset::from_le_bytes(key.subspan(l, l)), n_qubits);
}

// Mixes word pairs into the two states while more than two words remain. The last two words are
// then XORed in, so for n = 3, w[1] enters twice. For n = 1, w[0] goes into both states. The byte
// count 8*n is XORed into the result.
std::uint64_t mask_byte_hash(std::span<const std::uint64_t> w) noexcept {
    const std::size_t n = w.size();
    std::uint64_t s0 = kSeed1, s1 = kSeed2;
    if (n > 0) {
        std::size_t i = 0;
        for (; i + 2 < n; i += 2) {
            const std::uint64_t t = folded_multiply(s0 ^ w[i], w[i + 1] ^ kMix);
            s0 = s1;
            s1 = t;
        }
        s0 ^= w[n >= 2 ? n - 2 : 0];
        s1 ^= w[n - 1];
    }
    return folded_multiply(s0, s1) ^ (8 * static_cast<std::uint64_t>(n));
}

// Folds in each plane's word count as well as its words, so the hash depends on how many words
// each Bitset holds.
std::uint64_t pauli_string_hash(const PauliString& p) noexcept {
    std::uint64_t h = 0;
    h = (h + p.x.size()) * kHashK;
    h = (h + mask_byte_hash(p.x.words())) * kHashK;
    h = (h + p.z.size()) * kHashK;
    h = (h + mask_byte_hash(p.z.words())) * kHashK;
    return std::rotl(h, 26);
}

// Only the words common to both are read, since absent words would add nothing to an AND.
std::uint64_t popcount_and(const Bitset& a, const Bitset& b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const std::uint64_t* aw = a.data();
    const std::uint64_t* bw = b.data();
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += std::popcount(aw[i] & bw[i]);
    return c;
}

// The product is i^k times the XOR of the planes, and it keeps l's qubit count. Example: for X
// times Z, the only nonzero count is popcount_and(x, z) = 1, so k = -1, giving 3, and X Z = -i Y.
PauliProduct multiply(const PauliString& l, const PauliString& r) {
    Bitset x = Bitset::xor_(l.x, r.x);
    Bitset z = Bitset::xor_(l.z, r.z);
    // Counts taken modulo 2^64 and reduced modulo 4 (4 divides 2^64).
    const std::uint64_t k = popcount_and(l.x, l.z) + popcount_and(r.x, r.z) +
                            2 * popcount_and(l.z, r.x) - popcount_and(x, z);
    PauliProduct out;
    out.phase = static_cast<unsigned>(k & 3U);
    out.product = make_pauli_string(std::move(x), std::move(z), l.n_qubits);
    return out;
}

// Counts qubits where one string's x meets the other's z. An even total means the strings commute.
bool commutes(const PauliString& a, const PauliString& b) noexcept {
    return ((popcount_and(a.x, b.z) + popcount_and(a.z, b.x)) & 1U) == 0;
}

// Any x bit makes the operator off-diagonal, so the value is 0. Otherwise it is -1 to the number
// of z bits on set state bits. For Z on qubits 0 and 1 with only state bit 0 set, the value is -1.
double trace_with_diag_state(const PauliString& p, const Bitset& state) noexcept {
    if (!p.x.empty()) return 0.0;
    return (popcount_and(p.z, state) & 1U) ? -1.0 : 1.0;
}

// Writes len bytes little-endian. Bytes past the mask's words are zeroed: for a 1-word mask with
// len = 10, 8 bytes are copied and 2 are zeroed.
void write_mask_bytes(const Bitset& mask, std::uint8_t* out, std::uint64_t len) noexcept {
    const std::uint64_t have = std::min<std::uint64_t>(len, 8 * static_cast<std::uint64_t>(mask.size()));
    const std::uint64_t* w = mask.data();
    for (std::uint64_t j = 0; j < have; ++j)
        out[j] = static_cast<std::uint8_t>(w[j / 8] >> (8 * (j % 8)));
    if (len > have) std::memset(out + have, 0, static_cast<std::size_t>(len - have));
}

// width is in 64-qubit words. The message names the highest set qubit across both planes.
void check_pauli_fits(const PauliString& p, std::uint64_t width) {
    if (p.x.size() <= width && p.z.size() <= width) return;
    const std::uint64_t top = std::max(p.x.bit_length(), p.z.bit_length()) - 1;
    throw ValueError("term with a set bit at qubit " + std::to_string(top) +
                     " does not fit this term sum, which holds qubits below " +
                     std::to_string(64 * width));
}

}  // namespace vantor
