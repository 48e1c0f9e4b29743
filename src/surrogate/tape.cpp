#include "surrogate/tape.hpp"

#include "core/errors.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vantor {

CompiledRoots compile_coefficients(std::vector<CoeffRef> roots) {
    struct Frame {
        const SymCoeff* node;
        bool expanded;
    };
    std::vector<Frame> stack;
    {
        std::unordered_set<const SymCoeff*> pushed;
        for (const CoeffRef& r : roots)
            if (r && pushed.insert(r.get()).second) stack.push_back({r.get(), false});
    }
    std::unordered_map<const SymCoeff*, std::uint64_t> slot_of;
    const auto slot = [&slot_of](const SymCoeff& n) {
        auto it = slot_of.find(&n);
        check_invariant(it != slot_of.end(), "no entry found for key");
        return it->second;
    };
    CompiledRoots out;
    while (!stack.empty()) {
        const Frame top = stack.back();
        const SymCoeff& n = *top.node;
        if (slot_of.contains(&n)) {
            stack.pop_back();
            continue;
        }
        if (!top.expanded) {
            stack.back().expanded = true;
            const auto push = [&](const SymCoeff& operand) {
                if (!slot_of.contains(&operand)) stack.push_back({&operand, false});
            };
            if (n.tag() == SymCoeffOp::Add) {
                push(n.second());
                push(n.first());
            } else if (n.tag() != SymCoeffOp::Const) {
                push(n.child());
            }
            continue;
        }
        stack.pop_back();
        TapeOp op;
        switch (n.tag()) {
            case SymCoeffOp::Const: op = TapeOp::constant(n.value()); break;
            case SymCoeffOp::Add: op = TapeOp::add(slot(n.first()), slot(n.second())); break;
            case SymCoeffOp::Scale: op = TapeOp::scale(n.factor(), slot(n.child())); break;
            default: op = TapeOp::trig(n.tag(), n.param(), slot(n.child())); break;
        }
        slot_of.emplace(&n, out.tape.size());
        out.tape.push_back(op);
    }
    out.slots.reserve(roots.size());
    for (const CoeffRef& r : roots) out.slots.push_back(r ? static_cast<std::int64_t>(slot(*r)) : -1);
    return out;
}

MergedTape merge_shard_tapes(std::vector<CompiledCoeff> shards) {
    std::size_t total = 0;
    for (const CompiledCoeff& s : shards) total += s.size();
    MergedTape out;
    out.tape.reserve(total);
    out.bases.reserve(shards.size());
    for (CompiledCoeff& shard : shards) {
        const std::uint64_t base = out.tape.size();
        out.bases.push_back(base);
        const auto rebase = [base](std::uint64_t operand) {
            if (operand > std::numeric_limits<std::uint64_t>::max() - base)
                throw FatalError("compiled tape operand index overflowed usize while merging shards (index " +
                                 std::to_string(operand) + " + shard offset " + std::to_string(base) + ")");
            return operand + base;
        };
        for (TapeOp op : shard) {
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
        shard = CompiledCoeff{};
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
