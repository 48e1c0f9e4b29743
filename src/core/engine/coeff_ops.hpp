#pragma once
// What the engine's shared steps (ingest, scale, scan, absorb) do with a
// coefficient.  The numerical types (double, float) take the primary
// template; a symbolic coefficient specialises it beside its own graph, so
// that the same partition, routing and merge code serves both without naming
// the symbolic type here.
#include "core/engine/engine_common.hpp"

#include <cmath>
#include <utility>

namespace vantor {

/// |sin θ| below this rotates without branching (strict; NaN branches).
inline constexpr double kNoBranchSine = 1e-9;

/// Coefficient operations of an engine instance.  A specialisation provides
/// the same members; with kSymbolic true it also provides
///   static Coeff branch(Coeff& slot, const Angle& angle, double re, double im);
/// (the staying coefficient left in the slot, the branch's returned, for a
/// branch product of phase re + i im), and the scan routes every branch:
/// no cutoff, decline or revival applies to it.
template <class Coeff>
struct CoeffOps {
    static constexpr bool kSymbolic = false;
    /// A rotation angle as the steps receive it.
    using Angle = double;
    /// A float64 factor as it multiplies a coefficient.
    using Factor = Coeff;

    /// Whether the rotation spawns branches (|sin θ| >= kNoBranchSine, or NaN).
    static bool branches(double theta) noexcept { return !(std::fabs(std::sin(theta)) < kNoBranchSine); }
    /// cos θ of a rotation that does not branch.
    static double cosine(double theta) noexcept { return std::cos(theta); }
    /// The factor rounded once to the coefficient type.
    static Factor factor(double f) noexcept { return CoeffRules<Coeff>::factor(f); }
    /// slot <- slot * f.
    static void scale(Coeff& slot, Factor f) noexcept { slot = slot * f; }
    /// slot <- slot + c (the stored coefficient first).
    static void join(Coeff& slot, Coeff c) noexcept { slot = slot + c; }
};

}  // namespace vantor
