#pragma once
// The value of a MajoranaTermSum: a DtypedStore of Majorana keys (mode words
// in the first plane, parity-prefix words in the second, n_units = n_modes)
// and the TermRowTable from MajoranaMonomial to row number, with the operations
// the Python class, the file methods and the propagators share.
#include "core/storage/term_sum_ops.hpp"
#include "majorana/majorana_monomial.hpp"

#include <span>
#include <utility>
#include <vector>

namespace vantor {

/// Jordan-Wigner weight of a stored row from its ascending positions (mode
/// bits p as p, prefix bits k as bits_per_plane + k), the stored prefix taken
/// as it is; over the n_modes / 2 sites.  Allocates nothing.
std::uint32_t jordan_wigner_weight_of_row(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane,
                                          std::uint64_t n_modes) noexcept;

/// Throws ValueError unless both the modes and the prefix of m fit planes of
/// `width` words (every set bit below 64 * width).
void check_majorana_fits(const MajoranaMonomial& m, std::uint64_t width);

/// Two zeroed planes of `width` words each: m's mode words, then its prefix
/// words.  Throws ValueError (check_majorana_fits) when either is wider.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> term_planes(const MajoranaMonomial& m,
                                                                              std::uint64_t width);

/// Throws ValueError when a row of the store holds a mode at or beyond the
/// store's mode count: a term file keeps only the modes below it.
void check_majorana_rows_savable(const DtypedStore& store);

/// How Majorana keys sit in a term store: mode words in the first plane,
/// parity-prefix words in the second.
template <>
struct TermKeyOps<MajoranaMonomial> {
    using Hash = MajoranaMonomialHash;
    /// A term is its modes; the stored prefix follows from them.
    static constexpr bool kBothPlanesKey = false;
    static std::uint64_t n_units(const MajoranaMonomial& k) { return k.n_modes; }
    static std::span<const std::uint64_t> x_words(const MajoranaMonomial& k) { return k.modes.words(); }
    static std::span<const std::uint64_t> z_words(const MajoranaMonomial& k) { return k.parity_prefix.words(); }
    static void check_fits(const MajoranaMonomial& k, std::uint64_t w) { check_majorana_fits(k, w); }
    /// A key entering a store on another mode count gets the prefix of that count.
    static void relabel(MajoranaMonomial& k, std::uint64_t n) { relabel_mode_count(k, n); }
    static MajoranaMonomial from_planes(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                        std::uint64_t n) {
        return majorana_monomial_from_planes(x, z, n);
    }
    static std::uint32_t row_weight(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane,
                                    std::uint64_t n) {
        return jordan_wigner_weight_of_row(row, bits_per_plane, n);
    }
};

/// The value of a MajoranaTermSum.
using MajoranaTermSumValue = TermSumValue<MajoranaMonomial>;
/// A Majorana term in transit to or from a run (C: double or float).
template <class C>
using MajoranaTerm = KeyedTerm<MajoranaMonomial, C>;

}  // namespace vantor

VANTOR_TERM_SUM_INSTANCES(extern template, MajoranaMonomial)
