#include "surrogate/tape.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include <limits>
#include <string>
#include <unordered_map>

namespace vantor {

namespace {

/// A slot map entry for a root that is on the stack but not compiled yet.
constexpr std::uint64_t kPending = std::numeric_limits<std::uint64_t>::max();

/// Erases a hash map's entries, a step each, then lets its buckets go; true
/// once it is empty.  Freeing a map of millions of nodes at once takes
/// longer than a round.
template <class Map>
bool erase_some(Map& map, std::size_t& budget) {
    for (; !map.empty(); --budget) {
        if (budget == 0) return false;
        map.erase(map.begin());
    }
    Map().swap(map);
    return true;
}

}  // namespace

struct CoefficientCompiler::State {
    struct Frame {
        const SymCoeff* node;
        bool expanded;
    };
    /// The phases of a compilation, in order.
    enum class Phase { push_roots, visit, list_slots, drop_map, release_roots, done };

    bool compiled(const SymCoeff& n) const {
        const auto it = slot_of.find(&n);
        return it != slot_of.end() && it->second != kPending;
    }
    std::uint64_t slot(const SymCoeff& n) const {
        auto it = slot_of.find(&n);
        check_invariant(it != slot_of.end() && it->second != kPending, "no entry found for key");
        return it->second;
    }
    /// Works on in the current phase; true once it has ended.
    bool run_phase(std::size_t& budget);
    bool push_roots(std::size_t& budget);
    bool visit(std::size_t& budget);
    void expand(const SymCoeff& n);
    TapeOp operation(const SymCoeff& n) const;
    bool list_slots(std::size_t& budget);
    bool release_roots(std::size_t& budget);

    std::vector<CoeffRef> roots;
    std::size_t next = 0;  // the next root to push or to list
    std::vector<Frame> stack;
    /// Compiled nodes' slots, and kPending for the roots pushed but not yet compiled.
    std::unordered_map<const SymCoeff*, std::uint64_t> slot_of;
    CompiledRoots out;
    Phase phase = Phase::push_roots;
    std::size_t released = 0;  // roots let go so far, in root order
};

bool CoefficientCompiler::State::run_phase(std::size_t& budget) {
    switch (phase) {
        case Phase::push_roots: return push_roots(budget);
        case Phase::visit: return visit(budget);
        case Phase::list_slots: return list_slots(budget);
        case Phase::drop_map: return erase_some(slot_of, budget);
        case Phase::release_roots: return release_roots(budget);
        case Phase::done: break;
    }
    return true;
}

/// Each distinct non-empty root onto the stack at its first occurrence, a
/// step per root.
bool CoefficientCompiler::State::push_roots(std::size_t& budget) {
    for (; next < roots.size(); ++next, --budget) {
        if (budget == 0) return false;
        if (const CoeffRef& r = roots[next]; r && slot_of.emplace(r.get(), kPending).second)
            stack.push_back({r.get(), false});
    }
    next = 0;
    return true;
}

/// A depth-first post-order over the stack, a step per stack entry: a
/// node's operands are pushed above it (an Add's first operand on top), and
/// a node whose operands are compiled gets the next slot.
bool CoefficientCompiler::State::visit(std::size_t& budget) {
    for (; !stack.empty(); --budget) {
        if (budget == 0) return false;
        const Frame top = stack.back();
        const SymCoeff& n = *top.node;
        if (compiled(n)) {
            stack.pop_back();
        } else if (!top.expanded) {
            stack.back().expanded = true;
            expand(n);
        } else {
            stack.pop_back();
            slot_of.insert_or_assign(&n, out.tape.size());
            out.tape.push_back(operation(n));
        }
    }
    return true;
}

void CoefficientCompiler::State::expand(const SymCoeff& n) {
    const auto push = [&](const SymCoeff& operand) {
        if (!compiled(operand)) stack.push_back({&operand, false});
    };
    if (n.tag() == SymCoeffOp::Add) {
        push(n.second());
        push(n.first());
    } else if (n.tag() != SymCoeffOp::Const) {
        push(n.child());
    }
}

TapeOp CoefficientCompiler::State::operation(const SymCoeff& n) const {
    switch (n.tag()) {
        case SymCoeffOp::Const: return TapeOp::constant(n.value());
        case SymCoeffOp::Add: return TapeOp::add(slot(n.first()), slot(n.second()));
        case SymCoeffOp::Scale: return TapeOp::scale(n.factor(), slot(n.child()));
        default: return TapeOp::trig(n.tag(), n.param(), slot(n.child()));
    }
}

/// Each root's slot (-1 for an empty root), a step per root.
bool CoefficientCompiler::State::list_slots(std::size_t& budget) {
    out.slots.reserve(roots.size());
    for (; out.slots.size() < roots.size(); --budget) {
        if (budget == 0) return false;
        const CoeffRef& r = roots[out.slots.size()];
        out.slots.push_back(r ? static_cast<std::int64_t>(slot(*r)) : -1);
    }
    return true;
}

/// The roots let go of in root order, a step per root (a build compiles on
/// its closed store, where letting go touches no node).
bool CoefficientCompiler::State::release_roots(std::size_t& budget) {
    for (; released < roots.size(); ++released, --budget) {
        if (budget == 0) return false;
        roots[released] = CoeffRef();
    }
    std::vector<CoeffRef>().swap(roots);
    released = 0;
    return true;
}

CoefficientCompiler::CoefficientCompiler(std::vector<CoeffRef> roots) : state_(std::make_unique<State>()) {
    state_->roots = std::move(roots);
}

CoefficientCompiler::~CoefficientCompiler() = default;
CoefficientCompiler::CoefficientCompiler(CoefficientCompiler&&) noexcept = default;
CoefficientCompiler& CoefficientCompiler::operator=(CoefficientCompiler&&) noexcept = default;

CompiledRoots CoefficientCompiler::take() { return std::move(state_->out); }

bool CoefficientCompiler::run(std::size_t& budget) {
    using Phase = State::Phase;
    State& s = *state_;
    while (s.phase != Phase::done) {
        if (!s.run_phase(budget)) return false;
        s.phase = static_cast<Phase>(static_cast<int>(s.phase) + 1);
    }
    return true;
}

namespace {

/// Appends a shard's operations with `base` added to their operand slots,
/// checking for pending signals every kMergeChunkOps operations.
void append_rebased(CompiledCoeff& out, const CompiledCoeff& shard, std::uint64_t base) {
    const auto rebase = [base](std::uint64_t operand) {
        if (operand > std::numeric_limits<std::uint64_t>::max() - base)
            throw FatalError("compiled tape operand index overflowed usize while merging shards (index " +
                             std::to_string(operand) + " + shard offset " + std::to_string(base) + ")");
        return operand + base;
    };
    for (std::size_t i = 0; i < shard.size(); ++i) {
        if (i % kMergeChunkOps == 0) check_interrupt();
        TapeOp op = shard[i];
        switch (op.tag) {
            case SymCoeffOp::Const: break;
            case SymCoeffOp::Add:
                op.a = rebase(op.a);
                op.b = rebase(op.b);
                break;
            case SymCoeffOp::Scale: op.b = rebase(op.b); break;
            default: op.a = rebase(op.a); break;
        }
        out.push_back(op);
    }
}

}  // namespace

MergedTape merge_shard_tapes(std::vector<CompiledCoeff> shards) {
    std::size_t total = 0;
    for (const CompiledCoeff& s : shards) total += s.size();
    MergedTape out;
    out.bases.reserve(shards.size());
    // The first shard keeps its slots (its base is 0): its tape is taken over.
    if (!shards.empty()) out.tape = std::move(shards.front());
    out.tape.reserve(total);
    for (std::size_t k = 0; k < shards.size(); ++k) {
        const std::uint64_t base = k == 0 ? 0 : out.tape.size();
        out.bases.push_back(base);
        if (k == 0) continue;
        append_rebased(out.tape, shards[k], base);
        shards[k] = CompiledCoeff{};
    }
    return out;
}

void run_tape(const CompiledCoeff& tape, std::span<const double> table, std::vector<double>& slots) {
    slots.resize(tape.size());
    double* s = slots.data();
    const double* t = table.data();
    for (std::size_t i = 0; i < tape.size(); ++i) {
        const TapeOp& op = tape[i];
        double v;
        switch (op.tag) {
            case SymCoeffOp::Const: v = op.number(); break;
            case SymCoeffOp::Add: v = s[op.a] + s[op.b]; break;
            case SymCoeffOp::Scale: v = op.number() * s[op.b]; break;
            case SymCoeffOp::Cos: v = t[2 * std::size_t{op.param}] * s[op.a]; break;
            case SymCoeffOp::Sin: v = t[2 * std::size_t{op.param} + 1] * s[op.a]; break;
            default: v = std::numeric_limits<double>::quiet_NaN(); break;  // no such tag in a valid tape
        }
        s[i] = v;
    }
}

}  // namespace vantor
