/*
 * Builds per-weight factor tables for noise models. A native plug-in's table asks the plug-in once
 * for each weight 0 to n_units, with the other term fields held fixed. The uniform table evaluates
 * exp(-w·gamma) directly. Both tables hold n_units + 1 entries.
 */
#include "core/policy/noise.hpp"

namespace vantor {

void fill_native_weight_table(const NativeNoiseOps& ops, std::uint32_t basis_kind,
                              std::uint64_t n_units, std::uint32_t layer_index,
                              std::uint32_t n_layers, std::vector<double>& factors) {
    // clear() keeps the vector's capacity, so refilling the same table at each layer reuses its
    // storage.
    factors.clear();
    factors.reserve(n_units + 1);
    PluginTerm term;
    term.n_units = n_units;
    term.layer_index = layer_index;
    term.n_layers = n_layers;
    term.basis_kind = basis_kind;
    // The bound is inclusive: n_units = 3 asks for weights 0, 1, 2 and 3, giving four entries.
    // Each weight is narrowed to 32 bits for the plug-in term.
    for (std::uint64_t w = 0; w <= n_units; ++w) {
        term.weight = static_cast<std::uint32_t>(w);
        factors.push_back(ops.factor(term));
    }
}

WeightTable native_weight_table(const NativeNoiseOps& ops, std::uint32_t basis_kind,
                                std::uint64_t n_units, std::uint32_t layer_index,
                                std::uint32_t n_layers) {
    WeightTable table;
    fill_native_weight_table(ops, basis_kind, n_units, layer_index, n_layers, table.factors);
    return table;
}

WeightTable uniform_weight_table(double damping, std::uint64_t n_units) {
    WeightTable table;
    table.factors.reserve(n_units + 1);
    // damping 0.5 with n_units 2 gives {1, exp(-0.5), exp(-1)}.
    for (std::uint64_t w = 0; w <= n_units; ++w)
        table.factors.push_back(std::exp(static_cast<double>(w) * -damping));
    return table;
}

}  // namespace vantor
