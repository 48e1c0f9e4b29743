#include "core/run/gate_reading_py.hpp"

namespace vantor::py {

namespace {

/// The items of one level of a circuit (its layers, a layer's gates): a
/// sequence that is not a str; anything else is refused with the cast error.
std::vector<Ref> circuit_level(PyObject* o) {
    if (!PyUnicode_Check(o) && !PySequence_Check(o)) raise_cast_error(o, "Sequence");
    return to_sequence(o);
}

// An attribute of a circuit's object (a new reference; ErrorAlreadySet when
// it fails).  A property's Python code may end the thread (noted).
Ref circuit_attribute(PyObject* o, const char* name) {
    return checked(noting_thread_end([o, name] { return PyObject_GetAttrString(o, name); }));
}

}  // namespace

std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit) {
    Ref layers = circuit_attribute(circuit, "layers");
    std::vector<Ref> levels;
    std::vector<std::vector<Ref>> out;
    releasing_on_error(
        [&] {
            levels = circuit_level(layers.get());
            out.reserve(levels.size());
            for (const Ref& layer : levels) {
                out.emplace_back();
                out.back() = circuit_level(layer.get());
            }
        },
        out, levels, layers);
    release_refs(levels);
    layers.reset();
    return out;
}

Ref gate_generator(PyObject* gate) { return circuit_attribute(gate, "generator"); }

double gate_angle(PyObject* gate) {
    return callback_result([gate] { return PyObject_GetAttrString(gate, "angle"); }, to_f64);
}

std::optional<std::uint64_t> gate_qiskit_index(PyObject* gate) {
    try {
        return callback_result([gate] { return PyObject_GetAttrString(gate, "qiskit_gate_idx"); },
                               [](PyObject* value) -> std::optional<std::uint64_t> {
                                   if (value == Py_None) return std::nullopt;
                                   return to_u64(value);
                               });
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
