/*
 * Checks a surrogate model's structural invariants and counts the monomials its coefficients
 * multiply out to. find_model_defect makes three passes and reports the first failure: operand
 * order first, then Cos and Sin parameters, then term slots. count_model_monomials indexes its
 * table by operands and term slots without checking them, so it relies on that check having
 * passed.
 */
#include "surrogate/model.hpp"

namespace vantor {

std::optional<std::string> find_model_defect(const SurrogateModel& model) {
    const CompiledCoeff& tape = model.tape;
    for (std::size_t i = 0; i < tape.size(); ++i) {
        const TapeOp& op = tape[i];
        // An operand must be strictly earlier; at i = 0 none is, so a first operation reading any
        // slot is a defect.
        const auto earlier = [i](std::uint64_t s) { return s < i; };
        std::optional<std::uint64_t> bad;
        switch (op.tag) {
            case SymCoeffOp::Const: break;
            case SymCoeffOp::Add:
                if (!earlier(op.a)) bad = op.a;
                else if (!earlier(op.b)) bad = op.b;
                break;
            case SymCoeffOp::Scale:
                if (!earlier(op.b)) bad = op.b;
                break;
            case SymCoeffOp::Cos:
            case SymCoeffOp::Sin:
                if (!earlier(op.a)) bad = op.a;
                break;
            default:
                return "corrupt CompiledCoeff tape: unknown op tag " + std::to_string(static_cast<std::uint32_t>(op.tag));
        }
        if (bad)
            return "corrupt CompiledCoeff tape: operation " + std::to_string(i) + " reads slot " + std::to_string(*bad) +
                   ", which is not an earlier operation";
    }
    // A separate pass, so an operand defect anywhere is reported before any parameter defect.
    for (std::size_t i = 0; i < tape.size(); ++i) {
        const TapeOp& op = tape[i];
        if ((op.tag == SymCoeffOp::Cos || op.tag == SymCoeffOp::Sin) && op.param >= model.n_params)
            return "corrupt CompiledCoeff tape: operation " + std::to_string(i) + " uses parameter " +
                   std::to_string(op.param) + " but the model has n_params " + std::to_string(model.n_params);
    }
    for (std::size_t t = 0; t < model.terms.size(); ++t) {
        const std::int64_t s = model.terms[t].slot;
        // The unsigned cast happens only for s >= 0, so -2 fails the first test instead of
        // wrapping.
        if (s < -1 || (s >= 0 && static_cast<std::uint64_t>(s) >= tape.size()))
            return "corrupt surrogate model: term " + std::to_string(t) + " has slot " + std::to_string(s) +
                   " outside the tape of " + std::to_string(tape.size()) + " operations";
    }
    return std::nullopt;
}

u128 count_model_monomials(const SurrogateModel& model) {
    std::vector<u128> count(model.tape.size());
    for (std::size_t i = 0; i < model.tape.size(); ++i) {
        const TapeOp& op = model.tape[i];
        switch (op.tag) {
            case SymCoeffOp::Const: count[i] = 1; break;
            // A shared operand counts once per use: Add(0, 0) over a Const gives 2; saturation
            // keeps doubling chains at 2^128 - 1.
            case SymCoeffOp::Add: count[i] = sat_add_u128(count[op.a], count[op.b]); break;
            case SymCoeffOp::Scale: count[i] = count[op.b]; break;
            default: count[i] = count[op.a]; break;
        }
    }
    u128 total = 0;
    for (const ModelTerm& t : model.terms)
        if (t.slot != -1) total = sat_add_u128(total, count[static_cast<std::size_t>(t.slot)]);
    return total;
}

}  // namespace vantor
