"""Duck-typed circuit objects as the propagators read them."""


class Gate:
    def __init__(self, generator, angle, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers
