#include "core/run/gate_reading_py.hpp"

namespace vantor::py {

namespace {

/// The items of one level of a circuit (its layers, a layer's gates): a
/// sequence that is not a str; anything else is refused with the cast error.
std::vector<Ref> circuit_level(PyObject* o) {
    if (!PyUnicode_Check(o) && !PySequence_Check(o)) raise_cast_error(o, "Sequence");
    return to_sequence(o);
}

}  // namespace

std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit) {
    Ref layers = checked(PyObject_GetAttrString(circuit, "layers"));
    std::vector<std::vector<Ref>> out;
    for (const Ref& layer : circuit_level(layers.get())) out.push_back(circuit_level(layer.get()));
    return out;
}

Ref gate_generator(PyObject* gate) { return checked(PyObject_GetAttrString(gate, "generator")); }

double gate_angle(PyObject* gate) {
    Ref angle = checked(PyObject_GetAttrString(gate, "angle"));
    return to_f64(angle.get());
}

std::optional<std::uint64_t> gate_qiskit_index(PyObject* gate) {
    try {
        Ref value = checked(PyObject_GetAttrString(gate, "qiskit_gate_idx"));
        if (value.get() == Py_None) return std::nullopt;
        return to_u64(value.get());
    } catch (const ErrorAlreadySet&) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw;
    }
}

}  // namespace vantor::py
