#pragma once
// A gate as a run receives it, read from the circuit object before the run.
#include <cstdint>
#include <optional>
#include <vector>

namespace vantor {

/// One rotation gate: its generator (a PauliString or MajoranaMonomial value,
/// copied out of the Python object), its angle and the optional index the
/// circuit gave it.
template <class Generator>
struct GateRecord {
    std::optional<std::uint64_t> qiskit_gate_idx;
    Generator generator;
    double angle = 0.0;
};

/// The run's gates: layers in reverse circuit order, each layer's gates in
/// reverse order; empty layers keep their place as empty lists.
template <class Generator>
using GateLayers = std::vector<std::vector<GateRecord<Generator>>>;

/// The number of gates over all layers (the progress bar's total).
template <class Layers>
std::uint64_t gate_count(const Layers& layers) {
    std::uint64_t n = 0;
    for (const auto& layer : layers) n += layer.size();
    return n;
}

}  // namespace vantor
