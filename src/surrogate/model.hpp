#pragma once
// The surrogate model record: E(theta) = sum_k weight_k * c_k(theta), each
// coefficient c_k one slot of a compiled tape.  The build and the model file
// make models; the Python model classes hold one by value.  Nothing changes a
// model once made, so any number of evaluations may read it at once.
#include "surrogate/tape.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor {

/// One term of a model.
struct ModelTerm {
    double weight = 0.0;     // the operator's value on the initial state, with the frame's sign
    std::int64_t slot = -1;  // the tape operation holding the coefficient; -1: contributes 0
};

/// Fields in this order: terms (as the build emitted them), tape, n_params
/// (the parameter count evaluation requires: the circuit's at build time).
struct SurrogateModel {
    std::vector<ModelTerm> terms;
    CompiledCoeff tape;
    std::uint64_t n_params = 0;
};

/// The first broken invariant of a model, described, or nothing: every op
/// tag known, every operand slot below its operation's index (ops in order),
/// every Cos and Sin parameter below n_params, every term slot -1 or inside
/// the tape (terms in order).  A model without defect evaluates with any
/// n_params or more parameters without reading out of range.  Models the
/// build makes have none; a decoded file must be checked.
std::optional<std::string> find_model_defect(const SurrogateModel& model);

/// Monomials the model stands for, each coefficient multiplied out without
/// merging and a shared operation counted once per use; saturates at
/// 2^128 - 1.  The model must pass find_model_defect.
u128 count_model_monomials(const SurrogateModel& model);

}  // namespace vantor
