#pragma once
// PauliString: one n-qubit Pauli operator without a coefficient, and its algebra.
//
// Encoding per qubit q, (x bit, z bit): (0,0) I, (1,0) X, (0,1) Z, (1,1) Y.
// A value stands for i^popcount(x & z) * X^x * Z^z, so a qubit with both bits
// set is the Hermitian Y = i X Z.  Bits at or above n_qubits are kept as given
// and take part in equality, hashing and the algebra.
#include "core/algebra/bitset.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantor {

/// An n-qubit Pauli operator: x and z masks (normalised Bitsets), the declared
/// qubit count and the cached weight popcount(x | z).
struct PauliString {
    Bitset x;
    Bitset z;
    std::uint64_t n_qubits = 0;
    std::uint64_t weight = 0;
};

/// The value of masks x and z on n qubits, with its weight computed.
PauliString make_pauli_string(Bitset x, Bitset z, std::uint64_t n_qubits);
/// Copies two word planes (normalising each) into a value on n qubits.
PauliString pauli_string_from_planes(std::span<const std::uint64_t> x,
                                     std::span<const std::uint64_t> z, std::uint64_t n_qubits);
/// Decodes a term-file key: ceil(n/8) bytes of x, then ceil(n/8) bytes of z.
/// Bytes past the two masks are ignored; a shorter key is a ValueError.
PauliString pauli_string_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n_qubits);

/// Equality of the masks only (n_qubits and weight are not compared).
inline bool operator==(const PauliString& a, const PauliString& b) noexcept {
    return a.x == b.x && a.z == b.z;
}

/// The multiplicative hash of a word sequence laid out as little-endian bytes.
std::uint64_t mask_byte_hash(std::span<const std::uint64_t> words) noexcept;
/// The 64-bit hash of the masks (Python's hash() before the -1 rule).
std::uint64_t pauli_string_hash(const PauliString& p) noexcept;

/// Hash functor keying maps by PauliString (masks only, deterministic).
struct PauliStringHash {
    std::size_t operator()(const PauliString& p) const noexcept {
        return static_cast<std::size_t>(pauli_string_hash(p));
    }
};

/// Number of set bits of (a AND b) over the words both have.
std::uint64_t popcount_and(const Bitset& a, const Bitset& b) noexcept;

/// A product L * R = i^phase * product.
struct PauliProduct {
    unsigned phase = 0;  ///< k in 0..3
    PauliString product;
};
/// L * R; the product carries L's n_qubits.
PauliProduct multiply(const PauliString& l, const PauliString& r);
/// True when a and b commute.
bool commutes(const PauliString& a, const PauliString& b) noexcept;
/// <b|P|b> for the computational basis state b: 0 for any X/Y, else +-1.
double trace_with_diag_state(const PauliString& p, const Bitset& state) noexcept;

/// Real and imaginary parts of i^k, k in 0..3.
inline constexpr double kPhaseRe[4] = {1.0, 0.0, -1.0, 0.0};
inline constexpr double kPhaseIm[4] = {0.0, 1.0, 0.0, -1.0};

/// Number of bytes of one mask in to_bytes / the term-file key: ceil(n/8).
inline std::uint64_t mask_byte_count(std::uint64_t n) noexcept { return n / 8 + (n % 8 != 0); }
/// Writes the mask as little-endian bytes, cut or zero-padded to len bytes.
void write_mask_bytes(const Bitset& mask, std::uint8_t* out, std::uint64_t len) noexcept;

/// Throws ValueError unless both masks fit planes of `width` words (every set
/// bit below 64 * width); n_qubits plays no part.
void check_pauli_fits(const PauliString& p, std::uint64_t width);

}  // namespace vantor
