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
//
// A run folds Clifford rotations in place (fold_rotation), touching only the
// rows that change, and maps keys through the rows with exponent arithmetic
// (map, map_through_entries); FrameProduct is the algebra's hook for that
// arithmetic.  An algebra whose forward rows follow from the inverse ones
// (Pauli: the symplectic transpose) lets the folds keep the inverse alone.
#include "core/algebra/packed_string.hpp"
#include "core/algebra/phase.hpp"

#include <cmath>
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

/// A frame row as ordered products read it: the image and the exponent k of
/// a factor i^k, made of the row's sign (2 when its phase is negative) and the
/// algebra's self term of the image (FrameProduct::self_exponent).
template <int W>
struct FrameEntry {
    PackedString<W> image;
    std::uint32_t exponent;
};

/// The exponent k of a product's factor i^k, for a product whose coefficient is 1.0.
template <int W>
constexpr std::uint32_t unit_factor_exponent(const PhasedProduct<W>& p) noexcept {
    return p.re > 0.0 ? 0U : p.im > 0.0 ? 1U : p.re < 0.0 ? 2U : 3U;
}

/// Ordered products of frame rows for one algebra: a key s maps to the product
/// of the rows of its set bits, each multiplied on the left of the running
/// product in ascending bit order, over the same product of the unit keys.
/// Both products are i^k times a key (the XOR of the factors), so only k mod 4
/// is kept.  The primary template works through Algebra::product (two products
/// a bit); an algebra may specialise it with plain word arithmetic:
///   self_exponent(image): the part of a row's exponent read off its image alone;
///   anticommuting_units(g, bits): the units below `bits` anticommuting with g;
///   forward_images(inverse) (with kForwardFromInverse): the images of F(e_b) from F^-1's rows;
///   Accumulator<W>::step(image, b): the row image and the unit e_b join their products;
///   Accumulator<W>::exponent(): k of the row product minus k of the unit product,
///   without the entries' exponents, mod 4 (any value congruent to it).
template <class Algebra>
struct FrameProduct {
    /// Whether forward_images exists: the folds then keep only the inverse
    /// rows, and the forward rows are rebuilt from them when read.
    static constexpr bool kForwardFromInverse = false;
    /// Whether VanishPart<W>, vanish_part and vanishes exist: a part of a key,
    /// linear in the key (the part of a XOR is the XOR of the parts), whose
    /// being non-zero makes the value on every reference state 0.0.
    static constexpr bool kVanishTest = false;
    /// Whether PlaneMap<W> exists: keys mapped straight into the planes of a
    /// term store, many keys to one map (the Pauli algebra's).
    static constexpr bool kPlaneMap = false;

    template <int W>
    static constexpr std::uint32_t self_exponent(const PackedString<W>&) noexcept { return 0; }

    /// The unit keys e_b (b below `bits`) that anticommute with the prepared generator, as a key.
    template <int W>
    static PackedString<W> anticommuting_units(const typename Algebra::template Prepared<W>& g,
                                               std::uint64_t bits) noexcept {
        PackedString<W> out;
        for (std::uint64_t b = 0; b < bits; ++b)
            if (Algebra::anticommutes(g, PackedString<W>::unit_or_zero(b))) out.flip_bit_unchecked(b);
        return out;
    }

    template <int W>
    struct Accumulator {
        PackedString<W> image;
        PackedString<W> source;
        std::uint32_t k = 0;

        void step(const PackedString<W>& row, std::uint64_t b) noexcept {
            const PhasedProduct<W> pi = Algebra::product(Algebra::template prepare<W>(row, 1.0), image);
            image = pi.string;
            const PhasedProduct<W> ps =
                Algebra::product(Algebra::template prepare<W>(PackedString<W>::unit_or_zero(b), 1.0), source);
            source = ps.string;
            k += unit_factor_exponent(pi) - unit_factor_exponent(ps);
        }
        std::uint32_t exponent() const noexcept { return k; }
    };
};

/// |cos theta| below this folds a rotation into the Clifford frame (strict; NaN never folds).
inline constexpr double kFoldCosine = 1e-9;

template <int W>
struct Tableau {
    std::vector<TableauRow<W>> forward;  ///< row b: F(e_b)
    std::vector<TableauRow<W>> inverse;  ///< row b: F^-1(e_b)
    bool is_identity = true;             ///< every forward row is (e_b, exactly +1.0)
    /// Forward and inverse rows other than (e_b, exactly +1.0); kept by
    /// fold_rotation and refresh_identity (F is the identity iff F^-1 is).
    std::uint64_t moved_rows = 0;
    std::uint64_t moved_inverse_rows = 0;
    /// The forward rows agree with the inverse ones.  Folds over an algebra
    /// with FrameProduct::kForwardFromInverse keep only the inverse rows;
    /// forward_rows() and sync_forward() rebuild the forward ones.
    bool forward_current = true;
    /// Every row image lies inside the 2n units (compose can break it only with a
    /// generator past them, which no run folds); fold_rotation's shortcut needs it.
    bool within_units = true;
    /// fold_rotation's scratch (the anticommuting units and their new inverse rows), kept for its capacity.
    std::vector<std::uint64_t> scratch_units;
    std::vector<TableauRow<W>> scratch_rows;

    /// The identity frame on n units (2n rows in each list); n <= 32 W.
    static Tableau identity(std::uint64_t n);

    /// Maps key s through a row list: the ordered product of the rows of its set
    /// bits below rows.size(), reduced against the product of the unit keys to a
    /// sign (+1.0 when the real ratio is >= 0, -1.0 when negative or NaN).
    template <class Algebra>
    static FrameImage<W> apply(std::span<const TableauRow<W>> rows, const PackedString<W>& s) noexcept;

    /// apply for rows whose phases are finite and non-zero (every frame a run
    /// builds): the same image and sign from the rows' signs alone, in a few
    /// word operations a set bit.
    template <class Algebra>
    static FrameImage<W> map(std::span<const TableauRow<W>> rows, const PackedString<W>& s) noexcept;

    /// Folds a layer into the frame: F becomes layer o F.
    template <class Algebra>
    void compose(const Tableau& layer);

    /// The forward rows: `forward` when current, else rebuilt from the inverse.
    template <class Algebra>
    std::vector<TableauRow<W>> forward_rows() const;
    /// Makes `forward` current.
    template <class Algebra>
    void sync_forward();

    /// The layer of the rotation exp(-i theta G / 2) on n units when |cos theta|
    /// < 1e-9 (no layer otherwise, NaN included).
    template <class Algebra>
    static std::optional<Tableau> rotation_layer(std::uint64_t n, const PackedString<W>& g, double theta);

    /// compose(*rotation_layer(n, g, theta)) in place, touching only the rows
    /// that change: the inverse rows of the units anticommuting with G (each
    /// the inverse mapped over G's bits and one more) and, unless the algebra
    /// rebuilds them later, the forward rows whose image anticommutes with G
    /// (one product each).  False, with the frame unchanged, when there is no
    /// layer.
    template <class Algebra>
    bool fold_rotation(std::uint64_t n, const PackedString<W>& g, double theta);

    /// Recomputes is_identity and the moved-row counts from the rows (the
    /// forward rows must be current).
    void refresh_identity() noexcept;
};

/// A row list ready for mapping many keys: entry b holds row b's image and
/// exponent.  None when some phase is zero, infinite or NaN: only apply reads
/// such rows (a run's frames never hold them).
template <class Algebra, int W>
std::optional<std::vector<FrameEntry<W>>> frame_entries(std::span<const TableauRow<W>> rows) {
    std::vector<FrameEntry<W>> out;
    out.reserve(rows.size());
    for (const TableauRow<W>& r : rows) {
        if (!std::isfinite(r.phase) || r.phase == 0.0) return std::nullopt;
        out.push_back({r.image, (r.phase < 0.0 ? 2U : 0U) + FrameProduct<Algebra>::template self_exponent<W>(r.image)});
    }
    return out;
}

/// The image and sign of the key whose set bits for_each_bit(f) visits (in
/// ascending order), through entries made by frame_entries: the same as
/// Tableau::map on the rows; bits at or beyond entries.size() are passed over.
template <class Algebra, int W, class ForEachBit>
FrameImage<W> map_through_entries(std::span<const FrameEntry<W>> entries, ForEachBit&& for_each_bit) noexcept {
    typename FrameProduct<Algebra>::template Accumulator<W> acc;
    std::uint32_t k = 0;
    const std::uint64_t r = entries.size();
    for_each_bit([&](std::uint64_t b) {
        if (b >= r) return;
        k += entries[b].exponent;
        acc.step(entries[b].image, b);
    });
    // The ratio is i^k; an odd k gives a zero real part, counted as >= 0.
    return {acc.image, ((k + acc.exponent()) & 3U) == 2U ? -1.0 : 1.0};
}

/// The image alone of the key whose set bits for_each_bit(f) visits: the XOR
/// of the entries' images (product keys are the XOR of their factors).
template <int W, class ForEachBit>
PackedString<W> image_through_entries(std::span<const FrameEntry<W>> entries, ForEachBit&& for_each_bit) noexcept {
    PackedString<W> image;
    const std::uint64_t r = entries.size();
    for_each_bit([&](std::uint64_t b) {
        if (b < r) image ^= entries[b].image;
    });
    return image;
}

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
    extern template FrameImage<W> Tableau<W>::map<ALGEBRA>(std::span<const TableauRow<W>>,                   \
                                                           const PackedString<W>&) noexcept;                 \
    extern template void Tableau<W>::compose<ALGEBRA>(const Tableau<W>&);                                    \
    extern template std::vector<TableauRow<W>> Tableau<W>::forward_rows<ALGEBRA>() const;                      \
    extern template void Tableau<W>::sync_forward<ALGEBRA>();                                                  \
    extern template bool Tableau<W>::fold_rotation<ALGEBRA>(std::uint64_t, const PackedString<W>&, double);       \
    extern template std::optional<Tableau<W>> Tableau<W>::rotation_layer<ALGEBRA>(std::uint64_t,             \
                                                                                  const PackedString<W>&, double);

}  // namespace vantor
