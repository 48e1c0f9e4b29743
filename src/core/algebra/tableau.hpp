#pragma once
// Clifford frame of an engine run.
//
// The frame F is given by its action on the 2n unit keys e_b (bit b alone set):
// forward row b says F(e_b) = phase * P(image), inverse row b the same for F^-1.
// A stored term (key s, coefficient c) stands for c * F(P(s)).  Basis bits are
// the x/z bits of qubits for Pauli keys and the modes for Majorana keys; the
// algebra enters only through its product rule and anticommutation test, so
// apply, compose and rotation_layer are templates over the algebra policy,
// declared by each algebra's header and instantiated once per width by its TU.
#include "core/algebra/packed_string.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantor {

/// One row of a frame: the image of a unit key and its real phase.
template <int W>
struct TableauRow {
    PackedString<W> image;
    double phase;
};

/// A key mapped through a row list: its image and the sign (+1.0 or -1.0).
template <int W>
struct FrameImage {
    PackedString<W> image;
    double sign;
};

template <int W>
struct Tableau {
    std::vector<TableauRow<W>> forward;  ///< row b: F(e_b)
    std::vector<TableauRow<W>> inverse;  ///< row b: F^-1(e_b)
    bool is_identity = true;             ///< every forward row is (e_b, exactly +1.0)

    /// The identity frame on n units (2n rows in each list); n <= 32 W.
    static Tableau identity(std::uint64_t n);

    /// Maps key s through a row list: the ordered product of the rows of its set
    /// bits below rows.size(), reduced against the product of the unit keys to a
    /// sign (+1.0 when the real ratio is >= 0, -1.0 when negative or NaN).
    template <class Algebra>
    static FrameImage<W> apply(std::span<const TableauRow<W>> rows, const PackedString<W>& s) noexcept;

    /// Folds a layer into the frame: F becomes layer o F.
    template <class Algebra>
    void compose(const Tableau& layer);

    /// The layer of the rotation exp(-i theta G / 2) on n units when |cos theta|
    /// < 1e-9 (no layer otherwise, NaN included).
    template <class Algebra>
    static std::optional<Tableau> rotation_layer(std::uint64_t n, const PackedString<W>& g, double theta);

    /// Recomputes is_identity from the forward rows.
    void refresh_identity() noexcept;
};

/// Whether some row's image touches a number of bit pairs (qubits or sites)
/// other than its unit key e_i does (1 below 64 W, 0 past the key).
template <int W>
bool layer_changes_weight(std::span<const TableauRow<W>> rows) noexcept {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t unit = i < PackedString<W>::kBits ? 1U : 0U;
        if (pair_weight(rows[i].image) != unit) return true;
    }
    return false;
}

#define VANTOR_DECLARE_TABLEAU(W) extern template struct Tableau<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_DECLARE_TABLEAU)
#undef VANTOR_DECLARE_TABLEAU

/// Expands M(ALGEBRA, W) for every key width W.
#define VANTOR_TABLEAU_WIDTHS(M, ALGEBRA) \
    M(ALGEBRA, 1) M(ALGEBRA, 2) M(ALGEBRA, 4) M(ALGEBRA, 8) M(ALGEBRA, 16) M(ALGEBRA, 32) M(ALGEBRA, 64)

/// Declares the frame operations over one algebra at width W; each algebra's
/// header expands it for its own policy, and its TU instantiates them with
/// VANTOR_INSTANTIATE_TABLEAU_OPS (tableau.inl).
#define VANTOR_DECLARE_TABLEAU_OPS(ALGEBRA, W)                                                              \
    extern template FrameImage<W> Tableau<W>::apply<ALGEBRA>(std::span<const TableauRow<W>>,                 \
                                                             const PackedString<W>&) noexcept;               \
    extern template void Tableau<W>::compose<ALGEBRA>(const Tableau<W>&);                                    \
    extern template std::optional<Tableau<W>> Tableau<W>::rotation_layer<ALGEBRA>(std::uint64_t,             \
                                                                                  const PackedString<W>&, double);

}  // namespace vantor
