#pragma once
// Bodies of the algebra-dependent frame operations.  Included only by the
// translation unit of each algebra, which instantiates them for every width
// with VANTOR_INSTANTIATE_TABLEAU_OPS.
#include "core/algebra/phase.hpp"
#include "core/algebra/tableau.hpp"

#include <cmath>
#include <utility>

namespace vantor {

/// Whether key g has a set bit at or beyond bit `bits`.
template <int W>
bool reaches_past(const PackedString<W>& g, std::uint64_t bits) noexcept {
    for (int i = 0; i < W; ++i)
        if ((g.words[i] & ~word_mask_below(bits, i)) != 0) return true;
    return false;
}

template <int W>
template <class Algebra>
FrameImage<W> Tableau<W>::apply(std::span<const TableauRow<W>> rows, const PackedString<W>& s) noexcept {
    PackedString<W> src, img;
    Complex zs{1.0, 0.0}, zi{1.0, 0.0};
    const std::uint64_t r = rows.size();
    s.for_each_set_bit([&](std::uint64_t b) {
        if (b >= r) return;
        // Source side: the unit e_b multiplied on the left of the running product.
        const auto unit = Algebra::template prepare<W>(PackedString<W>::unit_or_zero(b), 1.0);
        const PhasedProduct<W> ps = Algebra::product(unit, src);
        src = ps.string;
        zs = Complex{ps.re, ps.im} * zs;
        // Image side: the row image multiplied on the left, weighted by its phase.
        const TableauRow<W>& row = rows[b];
        const PhasedProduct<W> pi = Algebra::product(Algebra::template prepare<W>(row.image, 1.0), img);
        img = pi.string;
        zi = Complex{row.phase * pi.re, row.phase * pi.im} * zi;
    });
    const double t = (zi.re * zs.re + zi.im * zs.im) / (zs.re * zs.re + zs.im * zs.im);
    return {img, t >= 0.0 ? 1.0 : -1.0};
}

template <int W>
template <class Algebra>
FrameImage<W> Tableau<W>::map(std::span<const TableauRow<W>> rows, const PackedString<W>& s) noexcept {
    typename FrameProduct<Algebra>::template Accumulator<W> acc;
    std::uint32_t k = 0;
    const std::uint64_t r = rows.size();
    s.for_each_set_bit([&](std::uint64_t b) {
        if (b >= r) return;
        const TableauRow<W>& row = rows[b];
        k += (row.phase < 0.0 ? 2U : 0U) + FrameProduct<Algebra>::template self_exponent<W>(row.image);
        acc.step(row.image, b);
    });
    return {acc.image, ((k + acc.exponent()) & 3U) == 2U ? -1.0 : 1.0};
}

template <int W>
template <class Algebra>
std::vector<TableauRow<W>> Tableau<W>::forward_rows() const {
    if constexpr (FrameProduct<Algebra>::kForwardFromInverse) {
        if (!forward_current) {
            // F(e_b) = sign P(image) where F^-1(P(image)) = sign P(e_b).
            const std::vector<PackedString<W>> images = FrameProduct<Algebra>::template forward_images<W>(inverse);
            std::vector<TableauRow<W>> rows;
            rows.reserve(images.size());
            for (const PackedString<W>& image : images) rows.push_back({image, map<Algebra>(inverse, image).sign});
            return rows;
        }
    }
    return forward;
}

template <int W>
template <class Algebra>
void Tableau<W>::sync_forward() {
    if (forward_current) return;
    forward = forward_rows<Algebra>();
    forward_current = true;
}

template <int W>
template <class Algebra>
void Tableau<W>::compose(const Tableau& layer) {
    if (layer.is_identity) return;
    sync_forward<Algebra>();
    std::vector<TableauRow<W>> fwd;
    fwd.reserve(forward.size());
    for (const TableauRow<W>& row : forward) {
        const FrameImage<W> m = apply<Algebra>(layer.forward, row.image);
        fwd.push_back({m.image, m.sign * row.phase});
    }
    std::vector<TableauRow<W>> inv;
    inv.reserve(layer.inverse.size());
    for (const TableauRow<W>& row : layer.inverse) {
        const FrameImage<W> m = apply<Algebra>(inverse, row.image);
        inv.push_back({m.image, m.sign * row.phase});
    }
    forward = std::move(fwd);
    inverse = std::move(inv);
    refresh_identity();
    within_units = true;
    for (const auto* rows : {&forward, &inverse})
        for (const TableauRow<W>& r : *rows) within_units = within_units && !reaches_past(r.image, rows->size());
}

template <int W>
template <class Algebra>
std::optional<Tableau<W>> Tableau<W>::rotation_layer(std::uint64_t n, const PackedString<W>& g, double theta) {
    const double c = std::cos(theta);
    if (!(std::fabs(c) < kFoldCosine)) return std::nullopt;
    Tableau layer = identity(n);
    const double s = std::sin(theta);
    const auto gen = Algebra::template prepare<W>(g, 1.0);
    const std::uint64_t bits = std::min<std::uint64_t>(2 * n, PackedString<W>::kBits);
    for (std::uint64_t b = 0; b < bits; ++b) {
        const PackedString<W> unit = PackedString<W>::unit_or_zero(b);
        if (!Algebra::anticommutes(gen, unit)) continue;
        // G e_b = i^k P(G XOR e_b) with k odd: Im i^k is +1 or -1.
        const PhasedProduct<W> p = Algebra::product(gen, unit);
        layer.forward[b] = {p.string, -p.im * s};
        check_invariant(b < layer.inverse.size(), "tableau inverse row out of range");
        layer.inverse[b] = {p.string, p.im * s};
    }
    layer.refresh_identity();
    return layer;
}

template <int W>
template <class Algebra>
bool Tableau<W>::fold_rotation(std::uint64_t n, const PackedString<W>& g, double theta) {
    const double c = std::cos(theta);
    if (!(std::fabs(c) < kFoldCosine)) return false;
    const double s = std::sin(theta);
    // The rows below hold phases of magnitude one exactly; any other sine (which
    // a correctly rounded sin never gives here), and a generator with bits past
    // the frame's units, take the general composition.
    const std::uint64_t bits = std::min<std::uint64_t>(2 * n, PackedString<W>::kBits);
    if (std::fabs(s) != 1.0 || forward.size() != 2 * n || inverse.size() != 2 * n || !within_units ||
        reaches_past(g, bits)) {
        sync_forward<Algebra>();
        const std::optional<Tableau> layer = rotation_layer<Algebra>(n, g, theta);
        if (!layer) return false;
        compose<Algebra>(*layer);
        return true;
    }
    const auto gen = Algebra::template prepare<W>(g, 1.0);

    // The units anticommuting with G: their layer rows are (G e_b, phase), the others e_b.
    const PackedString<W> moved_units = FrameProduct<Algebra>::template anticommuting_units<W>(gen, bits);
    if (moved_units.is_zero()) return true;  // the identity layer: nothing changes
    std::vector<std::uint64_t>& units = scratch_units;
    units.clear();
    moved_units.for_each_set_bit([&](std::uint64_t b) { units.push_back(b); });

    // The forward rows that change are those whose image anticommutes with G,
    // i.e. the units anticommuting with F^-1(G); found before the inverse changes.
    constexpr bool kEager = !FrameProduct<Algebra>::kForwardFromInverse;
    PackedString<W> changed;
    if constexpr (kEager) {
        const FrameImage<W> pulled = map<Algebra>(inverse, g);
        changed = FrameProduct<Algebra>::template anticommuting_units<W>(
            Algebra::template prepare<W>(pulled.image, 1.0), bits);
    }

    // Inverse rows of the anticommuting units: F^-1(phase P(G ^ e_b)), all
    // read from the inverse before any of them is replaced.
    std::vector<TableauRow<W>>& fresh = scratch_rows;
    fresh.clear();
    for (const std::uint64_t b : units) {
        const PhasedProduct<W> p = Algebra::product(gen, PackedString<W>::unit_or_zero(b));
        const FrameImage<W> m = map<Algebra>(inverse, p.string);
        fresh.push_back({m.image, m.sign * (p.im * s)});
    }
    for (std::size_t j = 0; j < units.size(); ++j) {
        const std::uint64_t b = units[j];
        const auto unit = PackedString<W>::unit_or_zero(b);
        const bool was_unit = inverse[b].image == unit && inverse[b].phase == 1.0;
        inverse[b] = fresh[j];
        const bool is_unit = inverse[b].image == unit && inverse[b].phase == 1.0;
        moved_inverse_rows = moved_inverse_rows + (was_unit ? 1 : 0) - (is_unit ? 1 : 0);
    }
    if constexpr (!kEager) {
        forward_current = false;
        is_identity = moved_inverse_rows == 0;
        return true;
    }

    // Forward rows: the layer maps an image anticommuting with G to
    // i s G P(image) = (-Im(i^k) s) P(G ^ image), G P(image) = i^k P(G ^ image).
    changed.for_each_set_bit([&](std::uint64_t b) {
        TableauRow<W>& row = forward[b];
        const bool was_unit = row.image == PackedString<W>::unit_or_zero(b) && row.phase == 1.0;
        const PhasedProduct<W> p = Algebra::product(gen, row.image);
        row = {p.string, (-p.im * s) * row.phase};
        const bool is_unit = row.image == PackedString<W>::unit_or_zero(b) && row.phase == 1.0;
        moved_rows = moved_rows + (was_unit ? 1 : 0) - (is_unit ? 1 : 0);
    });
    is_identity = moved_rows == 0;
    return true;
}

#define VANTOR_INSTANTIATE_TABLEAU_OPS(ALGEBRA, W)                                                          \
    template FrameImage<W> Tableau<W>::apply<ALGEBRA>(std::span<const TableauRow<W>>,                        \
                                                      const PackedString<W>&) noexcept;                      \
    template FrameImage<W> Tableau<W>::map<ALGEBRA>(std::span<const TableauRow<W>>,                          \
                                                    const PackedString<W>&) noexcept;                        \
    template void Tableau<W>::compose<ALGEBRA>(const Tableau<W>&);                                           \
    template std::vector<TableauRow<W>> Tableau<W>::forward_rows<ALGEBRA>() const;                             \
    template void Tableau<W>::sync_forward<ALGEBRA>();                                                         \
    template bool Tableau<W>::fold_rotation<ALGEBRA>(std::uint64_t, const PackedString<W>&, double);   \
    template std::optional<Tableau<W>> Tableau<W>::rotation_layer<ALGEBRA>(std::uint64_t, const PackedString<W>&, \
                                                                           double);

}  // namespace vantor
