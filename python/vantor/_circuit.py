"""Gates, circuits and Pauli strings as the propagators read them."""
import operator
from collections.abc import Mapping

from vantor._kiln_core import PauliString

_LETTERS = frozenset("IXYZ")
_X_BITS = str.maketrans("IXYZ", "0110")
_Z_BITS = str.maketrans("IXYZ", "0011")


class Gate:
    """The rotation exp(-i angle G / 2) about an operator string G (a PauliString or a MajoranaMonomial).

    A gate has either a fixed `angle` or, in a parameterised circuit for the
    surrogate propagators, a `param_index`: its angle is then parameter
    `param_index` of the model.  The unused one of the two is None.
    `qiskit_gate_idx` (an int or None) is reported in the event log and names
    the instruction the gate came from.
    """

    __slots__ = ("generator", "angle", "param_index", "qiskit_gate_idx")

    def __init__(self, generator, angle=None, *, param_index=None, qiskit_gate_idx=None):
        if (angle is None) == (param_index is None):
            raise ValueError("vantor.Gate: give either a fixed angle or a param_index")
        self.generator = generator
        self.angle = None if angle is None else float(angle)
        self.param_index = None if param_index is None else operator.index(param_index)
        self.qiskit_gate_idx = qiskit_gate_idx

    def __repr__(self):
        what = f"angle={self.angle!r}" if self.param_index is None else f"param_index={self.param_index}"
        return f"Gate({self.generator!r}, {what}, qiskit_gate_idx={self.qiskit_gate_idx!r})"


class Circuit:
    """Layers of gates in circuit order (the propagators apply them last gate first).

    `n_params` is the number of model parameters of a parameterised circuit;
    by default one more than the largest `param_index` of its gates (0 when
    every gate has a fixed angle).  Layers matter only where noise or
    per-layer truncation act between them.
    """

    __slots__ = ("layers", "n_params")

    def __init__(self, layers=(), n_params=None):
        self.layers = [list(layer) for layer in layers]
        if n_params is None:
            n_params = 1 + max((g.param_index for layer in self.layers for g in layer if g.param_index is not None),
                               default=-1)
        self.n_params = operator.index(n_params)

    @property
    def n_gates(self):
        return sum(len(layer) for layer in self.layers)

    def __repr__(self):
        return f"Circuit({len(self.layers)} layers, {self.n_gates} gates, n_params={self.n_params})"


def pauli(label, n_qubits=None):
    """A PauliString in Qiskit's qubit order.

    `label` is a string such as "XIZ", whose rightmost character acts on qubit 0
    (so "XIZ" is Z on qubit 0 and X on qubit 2; `n_qubits`, when given, must be
    its length), or a mapping {qubit: "X", ...} on `n_qubits` qubits, identity
    elsewhere.  Qubit q is bit q of the string's x and z masks.
    """
    if isinstance(label, str):
        n = len(label) if n_qubits is None else operator.index(n_qubits)
        if len(label) != n:
            raise ValueError(f"vantor.pauli: the label has {len(label)} characters for {n} qubits")
        if not _LETTERS.issuperset(label):
            raise ValueError(f"vantor.pauli: a label holds only I, X, Y and Z, not {label!r}")
        if n == 0:
            return PauliString(0, 0, 0)
        return PauliString(int(label.translate(_X_BITS), 2), int(label.translate(_Z_BITS), 2), n)
    if isinstance(label, Mapping):
        if n_qubits is None:
            raise ValueError("vantor.pauli: a mapping needs n_qubits")
        n = operator.index(n_qubits)
        x = z = 0
        for qubit, letter in label.items():
            q = operator.index(qubit)
            if not 0 <= q < n:
                raise ValueError(f"vantor.pauli: qubit {q} is outside 0..{n - 1}")
            if letter not in _LETTERS:
                raise ValueError(f"vantor.pauli: qubit {q} has {letter!r}, not one of I, X, Y, Z")
            x |= (letter in "XY") << q
            z |= (letter in "YZ") << q
        return PauliString(x, z, n)
    raise TypeError(f"vantor.pauli: a label (str) or a mapping {{qubit: letter}}, not {type(label).__name__}")
