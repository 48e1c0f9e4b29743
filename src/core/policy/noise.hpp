#pragma once
// Noise models as a run applies them: the uniform model's value, and the
// per-run resolved form (a weight table, a native handle per layer or per
// term, or a per-term callback into a Python object).
#include "core/policy/native_plugin.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace vantor {

/// Value of a `UniformNoiseModel`: the damping rate gamma (not validated).
struct UniformNoiseModel {
    double damping = 0.0;
};

/// Value of a `NativeNoiseModel`: its loaded plug-in (the object's own; run
/// handles made from it share it).
struct NativeNoiseModel {
    std::shared_ptr<const NativePlugin> plugin;
};

/// exp(w * (-gamma)): the factor of a term of weight w under uniform damping.
inline double uniform_damping_factor(double damping, std::uint32_t weight) {
    return std::exp(static_cast<double>(weight) * -damping);
}

/// Factors by term weight: entry w for weight w; a larger weight takes the last entry.
struct WeightTable {
    std::vector<double> factors;
    double factor(std::uint32_t weight) const {
        return weight < factors.size() ? factors[weight] : factors.back();
    }
};

/// A native plug-in whose factor depends on weight and layer only: the run
/// refills a table of n_units + 1 factors at the start of every layer.
struct NativePerLayer {
    std::shared_ptr<const NativeNoiseOps> ops;
};

/// A native plug-in that reads the term's key: asked for every term.
struct NativePerTerm {
    std::shared_ptr<const NativeNoiseOps> ops;
};

/// A per-term noise callback implemented outside the core (a Python object's
/// damping_factor_term).  The implementation owns its object for as long as
/// the callback lives, so a run holds everything it calls.
class TermNoiseCallback {
public:
    virtual ~TermNoiseCallback() = default;
    /// Runs `pass` with the interpreter lock held: one acquisition for a whole
    /// sequential pass over the terms of a layer.  Exceptions of `pass` propagate.
    virtual void run_locked(const std::function<void()>& pass) = 0;
    /// The factor for one term; only inside run_locked.  words is the term's
    /// whole key (all W words).  Throws the callee's error (carried as a C++
    /// exception) when the call or the float conversion of its result fails.
    virtual double factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                          std::uint64_t n_units, std::uint32_t weight) = 0;
};

/// Asked per term through a callback, one term at a time, under the interpreter lock.
struct PythonPerTerm {
    std::shared_ptr<TermNoiseCallback> callback;
};

/// The run's noise; the variant index is its tag.  No noise is an empty optional.
using ResolvedNoise = std::variant<WeightTable, NativePerLayer, NativePerTerm, PythonPerTerm>;

/// True when the noise needs the terms' own keys (the run gives up the Clifford frame).
inline bool noise_reads_keys(const ResolvedNoise& n) {
    return std::holds_alternative<NativePerTerm>(n) || std::holds_alternative<PythonPerTerm>(n);
}

/// The weight table of a native plug-in at one layer: factor(w) for
/// w = 0 ... n_units with null words (per-run tables use layer fields 0, 0).
WeightTable native_weight_table(const NativeNoiseOps& ops, std::uint32_t basis_kind,
                                std::uint64_t n_units, std::uint32_t layer_index,
                                std::uint32_t n_layers);
/// The same, refilling factors in place (emptied by length, storage reused).
void fill_native_weight_table(const NativeNoiseOps& ops, std::uint32_t basis_kind,
                              std::uint64_t n_units, std::uint32_t layer_index,
                              std::uint32_t n_layers, std::vector<double>& factors);

/// The uniform model's table: exp(w * (-gamma)) for w = 0 ... n_units.
WeightTable uniform_weight_table(double damping, std::uint64_t n_units);

}  // namespace vantor
