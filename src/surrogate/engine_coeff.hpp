#pragma once
// The symbolic coefficient as a coefficient type of the engine's shared
// steps: what ingest, the non-branching scale, the scan and the absorb do
// with a CoeffRef slot.
#include "core/engine/coeff_ops.hpp"
#include "surrogate/symcoeff.hpp"

#include <cmath>
#include <utility>

namespace vantor {

template <>
struct CoeffOps<CoeffRef> {
    static constexpr bool kSymbolic = true;
    /// A gate's parameter reference or fixed angle.
    using Angle = GateParam;
    using Factor = double;

    /// A parameter gate always branches; a fixed angle when |sin θ| >= kNoBranchSine (or NaN).
    static bool branches(const GateParam& g) noexcept {
        return g.kind == GateParam::Kind::Param || CoeffOps<double>::branches(g.angle);
    }
    /// cos θ of a fixed angle that does not branch.
    static double cosine(const GateParam& g) noexcept { return std::cos(g.angle); }
    static double factor(double f) noexcept { return f; }
    /// slot <- Scale(f, slot), a new node even for f = 1.0; an empty slot stays empty.
    static void scale(CoeffRef& slot, double f) {
        if (slot) slot = sym_scale(f, slot.take());
    }
    /// slot <- Add(slot, c); an empty side takes the other as it is.
    static void join(CoeffRef& slot, CoeffRef c) {
        if (!c) return;
        slot = slot ? sym_add(slot.take(), std::move(c)) : std::move(c);
    }
    /// branch_coefficient: the staying coefficient in the slot, the branch returned.
    static CoeffRef branch(CoeffRef& slot, const GateParam& g, double re, double im) {
        return branch_coefficient(slot, g, re, im);
    }
};

}  // namespace vantor
