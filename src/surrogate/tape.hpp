#pragma once
// The compiled form of symbolic coefficients: a straight-line program whose
// operation i computes slot i from earlier slots and from a table of cos and
// sin of the parameters.  Compilation deduplicates graph nodes by identity,
// so a tape holds one operation per distinct node.
#include "surrogate/symcoeff.hpp"

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantor {

/// One tape operation.  Value of slot i: Const: the value; Add: slot[a] +
/// slot[b]; Scale: c * slot[b]; Cos: cos(theta_p) * slot[a]; Sin:
/// sin(theta_p) * slot[a].  `a` holds the f64 bits of a Const's value or a
/// Scale's factor; fields a kind does not use are zero.
struct TapeOp {
    SymCoeffOp tag = SymCoeffOp::Const;
    std::uint32_t param = 0;  // Cos, Sin: parameter index p
    std::uint64_t a = 0;      // Const: value bits; Add: first slot; Scale: factor bits; Cos, Sin: operand slot
    std::uint64_t b = 0;      // Add: second slot; Scale: operand slot

    static TapeOp constant(double value) { return {SymCoeffOp::Const, 0, std::bit_cast<std::uint64_t>(value), 0}; }
    static TapeOp add(std::uint64_t first, std::uint64_t second) { return {SymCoeffOp::Add, 0, first, second}; }
    static TapeOp scale(double c, std::uint64_t operand) {
        return {SymCoeffOp::Scale, 0, std::bit_cast<std::uint64_t>(c), operand};
    }
    /// Cos(p) for tag Cos, Sin(p) for tag Sin.
    static TapeOp trig(SymCoeffOp tag, std::uint32_t p, std::uint64_t operand) { return {tag, p, operand, 0}; }

    /// Const: the value; Scale: the factor.
    double number() const { return std::bit_cast<double>(a); }
    friend bool operator==(const TapeOp&, const TapeOp&) = default;
};

/// A tape: operations in evaluation order.  In a tape made by compilation
/// and merging every operand slot of operation i is below i.
using CompiledCoeff = std::vector<TapeOp>;

/// A compiled list of coefficients.  Root slot: the operation holding a
/// coefficient's value, or -1 for an empty coefficient (value 0).
struct CompiledRoots {
    CompiledCoeff tape;
    std::vector<std::int64_t> slots;  // one per root, in root order
};

/// Compiles coefficients (taken over and released at the end) into one tape,
/// in bounded steps so that a caller can stop between them: a depth-first
/// post-order over all roots, the distinct non-empty roots pushed at their
/// first occurrence (so the last root's graph comes first) and an Add's
/// first operand compiled before its second.  A node reached along several
/// paths compiles once.  The tape and slots do not depend on the budgets.
class CoefficientCompiler {
public:
    explicit CoefficientCompiler(std::vector<CoeffRef> roots);
    ~CoefficientCompiler();
    CoefficientCompiler(CoefficientCompiler&&) noexcept;
    CoefficientCompiler& operator=(CoefficientCompiler&&) noexcept;
    /// Works on for at most `budget` steps (a root pushed, a node visited, a
    /// root's slot listed, a map entry freed or a root let go of each), taking
    /// them off budget; true once done.
    bool run(std::size_t& budget);
    /// The compiled roots, once run has returned true.
    CompiledRoots take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Per-partition tapes joined in partition order.
struct MergedTape {
    CompiledCoeff tape;
    std::vector<std::uint64_t> bases;  // index of each shard's first operation in `tape`
};

/// Operations a long copy works through between checks for pending signals.
inline constexpr std::size_t kMergeChunkOps = std::size_t{1} << 16;

/// Appends the shards in order, adding each shard's base to its operand
/// slots (Const values and Scale factors untouched).  The caller adds base i
/// to shard i's root slots other than -1.  An operand that overflows 64 bits
/// is a fatal error.  Checks for pending signals every kMergeChunkOps
/// operations (core/interrupt.hpp: call it on the thread that made the call).
MergedTape merge_shard_tapes(std::vector<CompiledCoeff> shards);

/// Evaluates a tape into slots (resized to the tape's length, capacity kept).
/// table = [cos t0, sin t0, cos t1, sin t1, ...].  The tape's operand slots
/// must precede their operations and its parameters have table entries.
void run_tape(const CompiledCoeff& tape, std::span<const double> table, std::vector<double>& slots);

}  // namespace vantor
