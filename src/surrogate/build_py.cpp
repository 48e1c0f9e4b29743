/*
 * Reads a circuit's parameter count and each gate's parameter through Python attribute access, and
 * rejects a parameter index at or beyond that count.
 */
#include "surrogate/build_py.hpp"

#include <string>

namespace vantor::py {

std::uint64_t circuit_param_count(PyObject* circuit) {
    Ref n = checked(PyObject_GetAttrString(circuit, "n_params"));
    return to_u64(n.get());
}

GateParam extract_gate_parameter(PyObject* gate) {
    Ref index = checked(PyObject_GetAttrString(gate, "param_index"));
    // A non-None param_index makes the gate parametric. Otherwise its fixed angle is read.
    if (index.get() != Py_None) return GateParam::param(to_u32(index.get()));
    return GateParam::fixed(gate_angle(gate));
}

void check_param_index(const GateParam& param, std::uint64_t n_params, GatePosition at) {
    // Fixed angles always pass. A Param passes only when its index is below n_params, so with
    // n_params 0 every Param throws.
    if (param.kind != GateParam::Kind::Param || param.index < n_params) return;
    throw ValueError("vantor: gate " + std::to_string(at.gate) + " of layer " + std::to_string(at.layer) +
                     " has param_index " + std::to_string(param.index) + ", not below the circuit's n_params " +
                     std::to_string(n_params));
}

}  // namespace vantor::py
