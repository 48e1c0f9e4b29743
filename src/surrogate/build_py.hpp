#pragma once
// Reading a parameterised circuit for a symbolic build: the circuit's
// `n_params` and `layers`, each gate's `generator`, `param_index` (or fixed
// `angle`) and optional `qiskit_gate_idx`.  Included by Python-layer files only.
#include "core/run/gate_reading_py.hpp"
#include "surrogate/build.hpp"

#include <utility>

namespace vantor::py {

/// The circuit's `n_params` through the index protocol (AttributeError,
/// TypeError, OverflowError as the interpreter raises them).
std::uint64_t circuit_param_count(PyObject* circuit);

/// A gate's parameter: Param(k) for a `param_index` k (an unsigned 32-bit
/// integer, OverflowError "out of range integral type conversion attempted"
/// above), else, for a `param_index` of None, Angle of its `angle`.  Every
/// gate must have `param_index` (AttributeError otherwise).
GateParam extract_gate_parameter(PyObject* gate);

/// ValueError naming the gate at `at` when its parameter is Param(k) with k
/// at or beyond the circuit's n_params: evaluation reads parameters 0 to
/// n_params - 1 only.
void check_param_index(const GateParam& param, std::uint64_t n_params, GatePosition at);

/// Reads a circuit into a build's gate layers (back-propagation order).  Per
/// gate: extract(generator_object) converts its `generator` (throwing on
/// failure), then its parameter is read and checked against n_params, then
/// its `qiskit_gate_idx` (leniently).  The first failure ends the reading.
template <class Generator, class Extract>
SurrogateLayers<Generator> read_surrogate_gates(PyObject* circuit, std::uint64_t n_params, Extract&& extract) {
    return read_gate_layers<SurrogateGate<Generator>>(circuit, [&](PyObject* gate, GatePosition at) {
        Generator g = extract(gate_generator(gate).get());
        const GateParam param = extract_gate_parameter(gate);
        check_param_index(param, n_params, at);
        return SurrogateGate<Generator>{
            .qiskit_gate_idx = gate_qiskit_index(gate), .param = param, .generator = std::move(g)};
    });
}

}  // namespace vantor::py
