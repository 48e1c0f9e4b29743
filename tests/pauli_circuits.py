"""Duck-typed circuit objects as the propagators read them."""


class Gate:
    def __init__(self, generator, angle, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers


class ParamGate:
    """A gate of a parameterised circuit: circuit parameter param_index, or the fixed angle when it is None."""

    def __init__(self, generator, param_index=None, angle=0.0, qiskit_gate_idx=None):
        self.generator, self.param_index, self.angle = generator, param_index, angle
        self.qiskit_gate_idx = qiskit_gate_idx


class ParamCircuit:
    def __init__(self, layers, n_params=0):
        self.layers, self.n_params = layers, n_params


def at_params(circuit, params):
    """The numerical circuit of a parameterised one at the given parameters."""
    return Circuit([[Gate(g.generator, g.angle if g.param_index is None else params[g.param_index],
                          g.qiskit_gate_idx) for g in layer] for layer in circuit.layers])
