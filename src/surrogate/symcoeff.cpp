/*
 * Makes, counts and frees the nodes of the coefficient graph. make takes storage from the
 * CoeffArena of the current task context when there is one, else from the heap, and destroy sends
 * a node back to the same place, as recorded in pooled_. Reference counts rise by compare-and-swap
 * in acquire and fall in release_last. When the last holder goes, drop_coefficient_dag frees the
 * graph without recursion, using take_operand. The sym_ constructors derive each node's figures
 * from its operands before taking over their references, and branch_coefficient builds one
 * rotation's staying and branch coefficients over one shared operand.
 */
#include "surrogate/symcoeff.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace vantor {

static_assert(sizeof(SymCoeff) == CoeffArena::kNodeBytes, "a node fills one cache line");

// The arena gives storage for one node in the current slot. Placement new runs the default member
// initialisers, so the count starts at 1 and pooled_ at false before it is set here.
SymCoeff* SymCoeff::make() {
    const TaskContext::Here here = TaskContext::current();
    CoeffArena* a = static_cast<CoeffArena*>(here.context);
    if (!a) return new SymCoeff;
    SymCoeff* n = new (a->allocate(here.slot)) SymCoeff;
    n->pooled_ = true;
    return n;
}

void SymCoeff::destroy(SymCoeff* n) noexcept {
    // A heap node is freed directly, whatever the current context is.
    if (!n->pooled_) {
        delete n;
        return;
    }
    // A pooled node is only let go of inside its build's scope; without one
    // its storage waits for the arena.
    const TaskContext::Here here = TaskContext::current();
    // The storage is recycled into the slot that the current context names.
    if (CoeffArena* a = static_cast<CoeffArena*>(here.context)) {
        n->~SymCoeff();
        a->recycle(n, here.slot);
    }
}

void SymCoeff::acquire() const {
    std::uint32_t n = refs_.load(std::memory_order_relaxed);
    do {
        // The check sits inside the loop because a failed compare_exchange_weak reloads n. A count
        // already at 2^32 - 1 would otherwise wrap to 0 while the node is still held.
        check_invariant(n != std::numeric_limits<std::uint32_t>::max(), "coefficient node reference count overflowed");
    } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
}

bool SymCoeff::release_last() const noexcept {
    // The sole holder takes the node without a decrement; otherwise the
    // decrement may still turn out to be the last one (another holder let go
    // in between).
    std::uint32_t one = 1;
    // Example: a count of 1 passes the exchange to 0 and returns true. A count of 3 fails the
    // exchange, and fetch_sub then returns 3 and leaves 2, so the result is false. The acquire
    // ordering makes other holders' earlier writes visible before the caller frees the node.
    if (refs_.compare_exchange_strong(one, 0, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

SymCoeff* SymCoeff::take_operand() noexcept {
    SymCoeff* op = nullptr;
    switch (tag_) {
        case SymCoeffOp::Const:
            break;
        case SymCoeffOp::Add:
            // An Add gives up b before a. Each pointer is cleared as it is handed out, so a
            // repeated call never returns the same operand, and null means both are gone.
            if (second_) {
                op = second_;
                second_ = nullptr;
            } else {
                op = first_;
                first_ = nullptr;
            }
            break;
        // Scale keeps x in second_ because first_ shares its union with number_, which holds the
        // factor.
        case SymCoeffOp::Scale:
            op = second_;
            second_ = nullptr;
            break;
        case SymCoeffOp::Cos:
        case SymCoeffOp::Sin:
            op = first_;
            first_ = nullptr;
            break;
    }
    return op;
}

void drop_coefficient_dag(SymCoeff* node) noexcept {
    // Nodes whose operands are still being released, linked through their
    // (no longer needed) monomial field; a node is freed once it has none
    // left, a Const at once.
    SymCoeff* top = nullptr;
    // A Const has no operands, so it is freed at once. Any other node is linked through next_,
    // which overlays monomials_; that field is no longer read once the node is being released.
    const auto own = [&top](SymCoeff* n) {
        if (n->tag_ == SymCoeffOp::Const) {
            SymCoeff::destroy(n);
        } else {
            n->next_ = top;
            top = n;
        }
    };
    own(node);
    // Example: Add(Cos(p, C), D) with D held elsewhere. D only loses a reference. Cos is pushed,
    // its C is freed at once, and then Cos and Add are destroyed as each one runs out of operands.
    while (top) {
        if (SymCoeff* op = top->take_operand()) {
            if (op->release_last()) own(op);
        } else {
            SymCoeff* done = top;
            top = top->next_;
            SymCoeff::destroy(done);
        }
    }
}

CoeffRef sym_const(double c) {
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Const;
    n->monomials_ = 1;
    // min_factors_ and max_factors_ keep their default 0. fabs turns -0.0 into 0.0 and leaves NaN
    // as NaN.
    n->bound_ = std::fabs(c);
    n->number_ = c;
    return CoeffRef(n);
}

CoeffRef sym_add(CoeffRef a, CoeffRef b) {
    check_invariant(a && b, "operand of a new coefficient node is empty");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Add;
    n->monomials_ = sat_add_u128(a->monomials(), b->monomials());
    // fmax ignores a single NaN, so Add(3, NaN) has bound 3; only two NaN bounds give NaN.
    n->bound_ = std::fmax(a->bound(), b->bound());
    n->min_factors_ = std::min(a->min_factors(), b->min_factors());
    n->max_factors_ = std::max(a->max_factors(), b->max_factors());
    // The figures are read before the operand references are handed over, which leaves a and b
    // empty.
    n->first_ = a.release_to_parent();
    n->second_ = b.release_to_parent();
    return CoeffRef(n);
}

CoeffRef sym_scale(double c, CoeffRef x) {
    check_invariant(bool(x), "operand of a new coefficient node is empty");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Scale;
    n->monomials_ = x->monomials();
    // A factor of 0 on an infinite bound gives a NaN bound.
    n->bound_ = std::fabs(c) * x->bound();
    n->min_factors_ = x->min_factors();
    n->max_factors_ = x->max_factors();
    n->number_ = c;
    n->second_ = x.release_to_parent();
    return CoeffRef(n);
}

CoeffRef sym_trig(SymCoeffOp tag, std::uint32_t p, CoeffRef x) {
    check_invariant(bool(x), "operand of a new coefficient node is empty");
    check_invariant(tag == SymCoeffOp::Cos || tag == SymCoeffOp::Sin, "trigonometric node must be Cos or Sin");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = tag;
    n->param_ = p;
    n->monomials_ = x->monomials();
    n->bound_ = x->bound();
    // Each monomial gains one trigonometric factor. The count saturates so that it never wraps to
    // 0.
    n->min_factors_ = sat_add_u32(x->min_factors(), 1);
    n->max_factors_ = sat_add_u32(x->max_factors(), 1);
    n->first_ = x.release_to_parent();
    return CoeffRef(n);
}

CoeffRef branch_coefficient(CoeffRef& slot, const GateParam& param, double re, double im) {
    if (!slot) return {};
    CoeffRef x = slot.take();
    // X is taken out of the slot and copied once, so the staying node and the branch node each end
    // up with their own reference.
    CoeffRef shared = x;  // X becomes the operand of both new nodes
    if (param.kind == GateParam::Kind::Angle) {
        const double c = std::cos(param.angle);
        const double s = std::sin(param.angle);
        slot = sym_scale(c, std::move(x));
        // re = inf or NaN gives NaN here. re = -1 with im = 0 gives -0.0 - 0.0 = -0.0.
        const double f = re * 0.0 - im * s;
        return sym_scale(f, std::move(shared));
    }
    slot = sym_cos(param.index, std::move(x));
    CoeffRef branch = sym_sin(param.index, std::move(shared));
    const double f = re * 0.0 - im;
    // Only an f of exactly 1.0 (for example re = 0, im = -1) skips the Scale node. The Angle path
    // always adds one, even when s is 1.0.
    if (f == 1.0) return branch;
    return sym_scale(f, std::move(branch));
}

}  // namespace vantor
