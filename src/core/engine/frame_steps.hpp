#pragma once
// The frame side of a gate, shared by the numerical run and the symbolic
// build: folding a Clifford rotation into the frame, and mapping a generator
// into frame coordinates.
#include "core/algebra/tableau.hpp"

#include <cmath>
#include <cstdint>

namespace vantor {

/// Composes the rotation exp(-i theta G / 2) on n_units units into the frame
/// when |cos theta| < kFoldCosine, the rotation is a Clifford layer and, when
/// the caller reads term weights, it keeps every weight
/// (Algebra::fold_keeps_weights).  True when folded.
template <class Algebra, int W>
bool fold_rotation(Tableau<W>& frame, std::uint64_t n_units, const PackedString<W>& generator, double theta,
                   bool weights_read) {
    if (!(std::fabs(std::cos(theta)) < kFoldCosine)) return false;
    if (weights_read && !Algebra::template fold_keeps_weights<W>(generator, n_units)) return false;
    // In place: only the rows the rotation changes are touched.
    return frame.template fold_rotation<Algebra>(n_units, generator, theta);
}

/// The generator in frame coordinates, prepared: its image through the
/// frame's inverse rows (in word arithmetic), with the sign riding on the
/// prepared coefficient (never on the angle).  An identity frame maps it to
/// itself with +1.0.
template <class Algebra, int W>
typename Algebra::template Prepared<W> map_generator(const Tableau<W>& frame, const PackedString<W>& generator) {
    FrameImage<W> mapped{generator, 1.0};
    if (!frame.is_identity) mapped = Tableau<W>::template map<Algebra>(frame.inverse, generator);
    return Algebra::template prepare<W>(mapped.image, mapped.sign);
}

}  // namespace vantor
