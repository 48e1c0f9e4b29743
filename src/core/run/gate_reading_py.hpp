#pragma once
// Reading a duck-typed circuit (`layers` of gates with `generator`, `angle`
// and an optional `qiskit_gate_idx`) into gate records before a run.
// Included by Python-layer files only.
#include "core/run/gate_record.hpp"
#include "py/convert.hpp"

#include <vector>

namespace vantor::py {

/// The circuit's `layers` as lists of gate references, in circuit order.
/// Each level must be a sequence and not a str (TypeError otherwise: "'int'
/// object cannot be cast as 'Sequence'" for a non-sequence).  A gate made by
/// the circuit for the reading may end with these references, and its
/// finalizer is Python code (which may end the thread): they are released
/// with release_refs, in a plain frame, on every path (py/ref.hpp).
std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's `angle` as f64 (an exact float as it is, else float()).
double gate_angle(PyObject* gate);

/// A gate's `qiskit_gate_idx`: absent when the attribute is missing, None, or
/// not an unsigned 64-bit integer.  Only AttributeError, TypeError,
/// ValueError and OverflowError mean "no index"; other exceptions (for
/// example KeyboardInterrupt or MemoryError) propagate.
std::optional<std::uint64_t> gate_qiskit_index(PyObject* gate);

/// Where a gate stands in its circuit, counted from 0 in circuit order.
struct GatePosition {
    std::uint64_t layer = 0;
    std::uint64_t gate = 0;  ///< within its layer
};

/// A gate's `generator` (a new reference; AttributeError when it has none).
Ref gate_generator(PyObject* gate);

/// Reads a circuit's gates in back-propagation order: last layer first, and
/// within a layer last gate first; empty layers keep their place.
/// read(gate, position) makes one gate's record.  The first failure ends the
/// reading with its exception, the gates read or not released first.
template <class Record, class Read>
std::vector<std::vector<Record>> read_gate_layers(PyObject* circuit, Read&& read) {
    std::vector<std::vector<Ref>> layers = read_circuit_layers(circuit);
    std::vector<std::vector<Record>> out = releasing_on_error(
        [&] {
            std::vector<std::vector<Record>> records_of_layers;
            records_of_layers.reserve(layers.size());
            for (std::size_t l = layers.size(); l-- > 0;) {
                const std::vector<Ref>& gates = layers[l];
                std::vector<Record> records;
                records.reserve(gates.size());
                for (std::size_t g = gates.size(); g-- > 0;)
                    records.push_back(read(gates[g].get(), GatePosition{l, g}));
                records_of_layers.push_back(std::move(records));
            }
            return records_of_layers;
        },
        layers);
    release_refs(layers);
    return out;
}

/// Reads a circuit into the run's gate layers (generator, angle, index).
/// extract(generator_object) converts a gate's `generator` to the run's
/// operator value (throwing ErrorAlreadySet on failure).
template <class Generator, class Extract>
GateLayers<Generator> read_gates(PyObject* circuit, Extract&& extract) {
    return read_gate_layers<GateRecord<Generator>>(circuit, [&](PyObject* gate, GatePosition) {
        Generator g = extract(gate_generator(gate).get());
        const double angle = gate_angle(gate);
        return GateRecord<Generator>{
            .qiskit_gate_idx = gate_qiskit_index(gate), .generator = std::move(g), .angle = angle};
    });
}

}  // namespace vantor::py
