#include "surrogate/tape.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vantor {

CompiledRoots compile_coefficients(std::vector<CoeffRef> roots) {
    CoefficientCompiler compiler(std::move(roots));
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    compiler.run(unbounded);
    return compiler.take();
}

struct CoefficientCompiler::State {
    struct Frame {
        const SymCoeff* node;
        bool expanded;
    };
    std::uint64_t slot(const SymCoeff& n) const {
        auto it = slot_of.find(&n);
        check_invariant(it != slot_of.end(), "no entry found for key");
        return it->second;
    }

    std::vector<CoeffRef> roots;
    std::vector<Frame> stack;
    std::unordered_map<const SymCoeff*, std::uint64_t> slot_of;
    CompiledRoots out;
    bool slotted = false;
};

CoefficientCompiler::CoefficientCompiler(std::vector<CoeffRef> roots) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.roots = std::move(roots);
    std::unordered_set<const SymCoeff*> pushed;
    for (const CoeffRef& r : s.roots)
        if (r && pushed.insert(r.get()).second) s.stack.push_back({r.get(), false});
}

CoefficientCompiler::~CoefficientCompiler() = default;
CoefficientCompiler::CoefficientCompiler(CoefficientCompiler&&) noexcept = default;
CoefficientCompiler& CoefficientCompiler::operator=(CoefficientCompiler&&) noexcept = default;

CompiledRoots CoefficientCompiler::take() { return std::move(state_->out); }

bool CoefficientCompiler::run(std::size_t& budget) {
    State& s = *state_;
    // A depth-first post-order over the roots, a step per stack entry.
    for (; !s.stack.empty(); --budget) {
        if (budget == 0) return false;
        const State::Frame top = s.stack.back();
        const SymCoeff& n = *top.node;
        if (s.slot_of.contains(&n)) {
            s.stack.pop_back();
            continue;
        }
        if (!top.expanded) {
            s.stack.back().expanded = true;
            const auto push = [&](const SymCoeff& operand) {
                if (!s.slot_of.contains(&operand)) s.stack.push_back({&operand, false});
            };
            if (n.tag() == SymCoeffOp::Add) {
                push(n.second());
                push(n.first());
            } else if (n.tag() != SymCoeffOp::Const) {
                push(n.child());
            }
            continue;
        }
        s.stack.pop_back();
        TapeOp op;
        switch (n.tag()) {
            case SymCoeffOp::Const: op = TapeOp::constant(n.value()); break;
            case SymCoeffOp::Add: op = TapeOp::add(s.slot(n.first()), s.slot(n.second())); break;
            case SymCoeffOp::Scale: op = TapeOp::scale(n.factor(), s.slot(n.child())); break;
            default: op = TapeOp::trig(n.tag(), n.param(), s.slot(n.child())); break;
        }
        s.slot_of.emplace(&n, s.out.tape.size());
        s.out.tape.push_back(op);
    }
    if (!s.slotted) {
        s.out.slots.reserve(s.roots.size());
        for (const CoeffRef& r : s.roots) s.out.slots.push_back(r ? static_cast<std::int64_t>(s.slot(*r)) : -1);
        budget -= std::min(budget, s.roots.size());
        decltype(s.slot_of)().swap(s.slot_of);
        s.slotted = true;
    }
    std::vector<CoeffRef>().swap(s.roots);
    return true;
}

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
        const auto rebase = [base](std::uint64_t operand) {
            if (operand > std::numeric_limits<std::uint64_t>::max() - base)
                throw FatalError("compiled tape operand index overflowed usize while merging shards (index " +
                                 std::to_string(operand) + " + shard offset " + std::to_string(base) + ")");
            return operand + base;
        };
        const CompiledCoeff& shard = shards[k];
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
            out.tape.push_back(op);
        }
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
