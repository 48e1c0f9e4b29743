#pragma once
// The symbolic coefficient graph.  A coefficient of a symbolic build is a real
// function of the circuit parameters, held as a DAG of immutable nodes that
// coefficients share.  Every node carries derived figures (monomial count,
// monomial bound, fewest and most trigonometric factors) computed from its
// operands when it is made, so that the graph walks can decide at any node in
// constant time.  Nodes are shared between threads: only the reference count
// is ever written after construction, and it is atomic.
#include "surrogate/coeff_arena.hpp"
#include "surrogate/saturating.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantor {

/// The kind of a graph node or tape operation; the numbering is the tag
/// stored in model files.
enum class SymCoeffOp : std::uint32_t { Const = 0, Add = 1, Scale = 2, Cos = 3, Sin = 4 };

class CoeffRef;

/// One node.  Values: Const(c) = c; Add(a, b) = a + b; Scale(c, x) = c * x;
/// Cos(p, x) = cos(theta_p) * x; Sin(p, x) = sin(theta_p) * x.  Multiplied
/// out, a node is a sum of monomials c * prod_p cos^m_p(theta_p) sin^n_p(theta_p);
/// sum_p (m_p + n_p) is a monomial's number of trigonometric factors.
class SymCoeff {
public:
    SymCoeff(const SymCoeff&) = delete;
    SymCoeff& operator=(const SymCoeff&) = delete;

    SymCoeffOp tag() const { return tag_; }
    /// Cos, Sin: the parameter index p.
    std::uint32_t param() const { return param_; }
    /// Const: the value c.
    double value() const { return number_; }
    /// Scale: the factor c.
    double factor() const { return number_; }
    /// Add: the first operand a (the coefficient that was already there).
    const SymCoeff& first() const { return *first_; }
    /// Add: the second operand b.
    const SymCoeff& second() const { return *second_; }
    /// Scale, Cos, Sin: the operand x.
    const SymCoeff& child() const { return tag_ == SymCoeffOp::Scale ? *second_ : *first_; }

    /// Monomials of the multiplied-out sum, equal ones not merged; saturates at 2^128 - 1.
    u128 monomials() const { return monomials_; }
    /// An upper bound on |constant| of every single monomial (not on the value).
    double bound() const { return bound_; }
    /// Fewest trigonometric factors of any monomial; saturates at 2^32 - 1.
    std::uint32_t min_factors() const { return min_factors_; }
    /// Most trigonometric factors of any monomial; saturates at 2^32 - 1.
    std::uint32_t max_factors() const { return max_factors_; }
    /// The number of holders right now (a snapshot when other threads hold it too).
    std::uint32_t use_count() const { return refs_.load(std::memory_order_relaxed); }

private:
    friend class CoeffRef;
    friend CoeffRef sym_const(double c);
    friend CoeffRef sym_add(CoeffRef a, CoeffRef b);
    friend CoeffRef sym_scale(double c, CoeffRef x);
    friend CoeffRef sym_trig(SymCoeffOp tag, std::uint32_t p, CoeffRef x);
    friend void drop_coefficient_dag(SymCoeff* node) noexcept;

    SymCoeff() = default;
    /// A new node (one holder): from the current CoeffArena when there is
    /// one, else from the heap.
    static SymCoeff* make();
    /// Frees a node whose last holder has gone, back where make took it from.
    static void destroy(SymCoeff* n) noexcept;
    /// Adds a holder; an overflowing count is a fatal error.
    void acquire() const;
    /// Drops a holder; true when it was the last one (the caller then owns the node).
    bool release_last() const noexcept;
    /// Release only: moves the next operand reference out (Add: b, then a;
    /// Scale: x; Cos, Sin: x); null when none is left.
    SymCoeff* take_operand() noexcept;

    union {
        u128 monomials_;
        SymCoeff* next_;  // release only: the next node whose operands are being released
    };
    double bound_ = 0.0;
    union {
        double number_;      // Const: value; Scale: factor
        SymCoeff* first_;    // Add: a; Cos, Sin: x
    };
    SymCoeff* second_ = nullptr;  // Add: b; Scale: x
    SymCoeffOp tag_ = SymCoeffOp::Const;
    std::uint32_t param_ = 0;
    std::uint32_t min_factors_ = 0;
    std::uint32_t max_factors_ = 0;
    mutable std::atomic<std::uint32_t> refs_{1};
    bool pooled_ = false;  // taken from a CoeffArena
};

/// Frees a node whose last reference has gone, and with it every node that
/// only it held.  Iterative (the freed nodes themselves form the work list),
/// so graphs of any depth release in constant native stack and without
/// allocating; nodes still held elsewhere only lose one reference.
void drop_coefficient_dag(SymCoeff* node) noexcept;

/// A counted reference to a node, or empty.  A coefficient slot is one of
/// these: empty is the empty coefficient (its term is removed by the next
/// compaction).
class CoeffRef {
public:
    CoeffRef() noexcept = default;
    /// A new reference to a node that is held elsewhere.
    static CoeffRef share(const SymCoeff& node) {
        node.acquire();
        return CoeffRef(const_cast<SymCoeff*>(&node));
    }
    CoeffRef(const CoeffRef& o) : node_(o.node_) {
        if (node_) node_->acquire();
    }
    CoeffRef(CoeffRef&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
    CoeffRef& operator=(const CoeffRef& o) {
        if (this != &o) *this = CoeffRef(o);
        return *this;
    }
    CoeffRef& operator=(CoeffRef&& o) noexcept {
        if (this != &o) {
            reset();
            node_ = o.node_;
            o.node_ = nullptr;
        }
        return *this;
    }
    ~CoeffRef() { reset(); }

    /// Lets go of the node (freeing what no one else holds, unless the
    /// current CoeffArena is closed); leaves this empty.
    void reset() noexcept {
        SymCoeff* n = node_;
        node_ = nullptr;
        if (n && !CoeffArena::leaves_nodes() && n->release_last()) drop_coefficient_dag(n);
    }
    /// Moves the reference out, leaving this empty.
    CoeffRef take() noexcept { return std::move(*this); }

    explicit operator bool() const noexcept { return node_ != nullptr; }
    const SymCoeff* get() const noexcept { return node_; }
    const SymCoeff& operator*() const noexcept { return *node_; }
    const SymCoeff* operator->() const noexcept { return node_; }
    /// Identity, never contents.
    friend bool operator==(const CoeffRef& a, const CoeffRef& b) noexcept { return a.node_ == b.node_; }

private:
    friend CoeffRef sym_const(double c);
    friend CoeffRef sym_add(CoeffRef a, CoeffRef b);
    friend CoeffRef sym_scale(double c, CoeffRef x);
    friend CoeffRef sym_trig(SymCoeffOp tag, std::uint32_t p, CoeffRef x);
    explicit CoeffRef(SymCoeff* adopted) noexcept : node_(adopted) {}
    /// Hands the reference over to a new parent node.
    SymCoeff* release_to_parent() noexcept {
        SymCoeff* n = node_;
        node_ = nullptr;
        return n;
    }
    SymCoeff* node_ = nullptr;
};

// Node constructors: each makes one node holding one reference, takes over
// the operand references (operands must not be empty) and derives the node's
// figures from its operands only.

/// Const(c): 1 monomial, bound |c|, no factors.
CoeffRef sym_const(double c);
/// Add(a, b): monomials a + b (saturating), bound fmax(a, b), factors min/max of both.
CoeffRef sym_add(CoeffRef a, CoeffRef b);
/// Scale(c, x): x's figures, bound |c| * x.bound.
CoeffRef sym_scale(double c, CoeffRef x);
/// Cos(p, x) for tag Cos, Sin(p, x) for tag Sin: x's figures, factors + 1 (saturating).
CoeffRef sym_trig(SymCoeffOp tag, std::uint32_t p, CoeffRef x);
inline CoeffRef sym_cos(std::uint32_t p, CoeffRef x) { return sym_trig(SymCoeffOp::Cos, p, std::move(x)); }
inline CoeffRef sym_sin(std::uint32_t p, CoeffRef x) { return sym_trig(SymCoeffOp::Sin, p, std::move(x)); }

/// The parameter of one gate of a symbolic build.
struct GateParam {
    enum class Kind : std::uint32_t { Param = 0, Angle = 1 };
    Kind kind = Kind::Angle;
    std::uint32_t index = 0;  // Param: the circuit parameter k (angle theta_k at evaluation)
    double angle = 0.0;       // Angle: the fixed angle in radians

    static GateParam param(std::uint32_t k) { return {Kind::Param, k, 0.0}; }
    static GateParam fixed(double theta) { return {Kind::Angle, 0, theta}; }
};

/// One branching rotation of one coefficient.  Afterwards the slot holds the
/// staying term's coefficient and the result is the branch term's; re + i*im
/// is the phase of the branch product.  Angle(t): slot <- Scale(cos t, X),
/// result Scale(re*0.0 - im*sin t, X).  Param(k): slot <- Cos(k, X), result
/// Sin(k, X) when re*0.0 - im == 1.0, else Scale(that factor, Sin(k, X)).  An
/// empty slot stays empty and gives an empty result.
CoeffRef branch_coefficient(CoeffRef& slot, const GateParam& param, double re, double im);

}  // namespace vantor
