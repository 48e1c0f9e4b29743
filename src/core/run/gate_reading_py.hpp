#pragma once
// Reading a duck-typed circuit (`layers` of gates with `generator`, `angle`
// and an optional `qiskit_gate_idx`) into gate records before a run.
// Included by Python-layer files only.
#include "core/run/gate_record.hpp"
#include "ext/py/convert.hpp"

#include <vector>

namespace vantor::py {

/// The circuit's `layers` as lists of gate references, in circuit order.
/// Each level must be a sequence and not a str (TypeError otherwise: "'int'
/// object cannot be cast as 'Sequence'" for a non-sequence).
std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's `angle` as f64 (an exact float as it is, else float()).
double gate_angle(PyObject* gate);

/// A gate's `qiskit_gate_idx`: absent when the attribute is missing, None, or
/// not an unsigned 64-bit integer.  Only AttributeError, TypeError,
/// ValueError and OverflowError mean "no index"; other exceptions (for
/// example KeyboardInterrupt or MemoryError) propagate.
std::optional<std::uint64_t> gate_qiskit_index(PyObject* gate);

/// Reads a circuit into the run's gate layers: last layer first, and within a
/// layer last gate first.  extract(generator_object) converts a gate's
/// `generator` to the run's operator value (throwing ErrorAlreadySet on
/// failure).  The first failure ends the reading with its exception.
template <class Generator, class Extract>
GateLayers<Generator> read_gates(PyObject* circuit, Extract&& extract) {
    std::vector<std::vector<Ref>> layers = read_circuit_layers(circuit);
    GateLayers<Generator> out;
    out.reserve(layers.size());
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        std::vector<GateRecord<Generator>> records;
        records.reserve(layer->size());
        for (auto gate = layer->rbegin(); gate != layer->rend(); ++gate) {
            Ref generator = checked(PyObject_GetAttrString(gate->get(), "generator"));
            Generator g = extract(generator.get());
            const double angle = gate_angle(gate->get());
            records.push_back(GateRecord<Generator>{
                .qiskit_gate_idx = gate_qiskit_index(gate->get()), .generator = std::move(g), .angle = angle});
        }
        out.push_back(std::move(records));
    }
    return out;
}

}  // namespace vantor::py
