#pragma once
// The value of a PauliTermSum: a DtypedStore of Pauli keys (x plane, then z
// plane) and the TermRowTable from PauliString to row number, with the
// operations the Python class, the file methods and the propagators share.
#include "core/storage/term_sum_ops.hpp"
#include "pauli/pauli_string.hpp"

#include <span>

namespace vantor {

/// Qubits with an x or a z bit in a row of ascending positions (x bits p as p,
/// z bits p as bits_per_plane + p): a Y counts once.
std::uint32_t pauli_row_weight(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane);

/// Refuses (ValueError) a store holding a row with a qubit that its term file
/// cannot hold: each mask is kept in ceil(n / 8) bytes.
void check_pauli_rows_savable(const DtypedStore& store);

/// How Pauli keys sit in a term store: x words in the first plane, z words in
/// the second.
template <>
struct TermKeyOps<PauliString> {
    using Hash = PauliStringHash;
    /// A term is its x and its z mask.
    static constexpr bool kBothPlanesKey = true;
    static std::uint64_t n_units(const PauliString& k) { return k.n_qubits; }
    static std::span<const std::uint64_t> x_words(const PauliString& k) { return k.x.words(); }
    static std::span<const std::uint64_t> z_words(const PauliString& k) { return k.z.words(); }
    static void check_fits(const PauliString& k, std::uint64_t w) { check_pauli_fits(k, w); }
    static PauliString from_planes(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                   std::uint64_t n) {
        return pauli_string_from_planes(x, z, n);
    }
    static std::uint32_t row_weight(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane,
                                    std::uint64_t) {
        return pauli_row_weight(row, bits_per_plane);
    }
};

/// The value of a PauliTermSum.
using PauliTermSumValue = TermSumValue<PauliString>;
/// A Pauli term in transit to or from a run (C: double or float).
template <class C>
using PauliTerm = KeyedTerm<PauliString, C>;

}  // namespace vantor

VANTOR_TERM_SUM_INSTANCES(extern template, PauliString)
