"""Qiskit circuits and observables for the propagators.

Qiskit's qubit order throughout: qubit i of a circuit is bit i of the
PauliString masks, and a label's rightmost character acts on qubit 0.

- `circuit_from_qiskit(qc)`: a `QuantumCircuit` as a `vantor.Circuit` of
  rotations exp(-i theta P / 2), each `Gate` with `qiskit_gate_idx` the index
  of its instruction in `qc.data`.
- `term_sum_from_sparse_pauli_op(op)` and `to_sparse_pauli_op(term_sum)`:
  observables both ways, exact for real coefficients.
- `expectation_value(observable, qc, **propagator_options)`: <0...0| U^dagger O U |0...0>.

Needs Qiskit (pip install 'vantor[qiskit]').
"""
import math

try:
    import numpy as np
    from qiskit.circuit import Barrier, ControlFlowOp, Measure, Parameter, ParameterExpression
    from qiskit.circuit import Gate as _QiskitGate
    from qiskit.circuit import library as _lib
    from qiskit.quantum_info import Pauli, PauliList, SparsePauliOp
except ImportError as error:
    raise ImportError("vantor.qiskit needs Qiskit, an optional dependency of vantor: "
                      "pip install 'vantor[qiskit]' (or pip install qiskit)") from error

from vantor import _kiln_core as _core
from vantor._circuit import Circuit, Gate

__all__ = ["circuit_from_qiskit", "term_sum_from_sparse_pauli_op", "to_sparse_pauli_op", "expectation_value"]

_PI, _HALF, _QUARTER = math.pi, math.pi / 2, math.pi / 4


def _support(label):
    """A label over a gate's qubits (Qiskit order) as ((qarg, x bit, z bit), ...) of its non-identity letters."""
    return tuple((q, int(c in "XY"), int(c in "YZ")) for q, c in enumerate(reversed(label)) if c != "I")


def _rotations(*pairs):
    return tuple((_support(label), angle) for label, angle in pairs)


# Gates of fixed unitary: their rotations in time order, equal to the gate up
# to a global phase.  A Clifford gate uses angles that are multiples of pi/2,
# which the propagator folds into its frame (pi/2) or applies as a sign (pi).
# cx = exp(i pi/4 (1 - Z_c)(1 - X_t)): three commuting rotations; cy and cz alike.
_FIXED = {
    "id": (_lib.IGate, ()),
    "x": (_lib.XGate, _rotations(("X", _PI))),
    "y": (_lib.YGate, _rotations(("Y", _PI))),
    "z": (_lib.ZGate, _rotations(("Z", _PI))),
    "h": (_lib.HGate, _rotations(("Z", _PI), ("Y", _HALF))),
    "s": (_lib.SGate, _rotations(("Z", _HALF))),
    "sdg": (_lib.SdgGate, _rotations(("Z", -_HALF))),
    "sx": (_lib.SXGate, _rotations(("X", _HALF))),
    "sxdg": (_lib.SXdgGate, _rotations(("X", -_HALF))),
    "t": (_lib.TGate, _rotations(("Z", _QUARTER))),
    "tdg": (_lib.TdgGate, _rotations(("Z", -_QUARTER))),
    "cx": (_lib.CXGate, _rotations(("IZ", _HALF), ("XI", _HALF), ("XZ", -_HALF))),
    "cy": (_lib.CYGate, _rotations(("IZ", _HALF), ("YI", _HALF), ("YZ", -_HALF))),
    "cz": (_lib.CZGate, _rotations(("IZ", _HALF), ("ZI", _HALF), ("ZZ", -_HALF))),
    "swap": (_lib.SwapGate, _rotations(("XX", _HALF), ("YY", _HALF), ("ZZ", _HALF))),
    "iswap": (_lib.iSwapGate, _rotations(("XX", -_HALF), ("YY", -_HALF))),
    "ecr": (_lib.ECRGate, _rotations(("XZ", _HALF), ("IX", _PI))),
}

# Gates exp(-i theta P / 2) of their one angle (p(theta) is rz(theta) up to a phase).
_ROTATION = {
    "rx": (_lib.RXGate, _support("X")), "ry": (_lib.RYGate, _support("Y")), "rz": (_lib.RZGate, _support("Z")),
    "p": (_lib.PhaseGate, _support("Z")), "rxx": (_lib.RXXGate, _support("XX")),
    "ryy": (_lib.RYYGate, _support("YY")), "rzz": (_lib.RZZGate, _support("ZZ")),
    "rzx": (_lib.RZXGate, _support("XZ")),
}
_Y, _Z = _support("Y"), _support("Z")

# Expansions through Qiskit's definitions of standard gates at fixed angles.
_DEFINED = {}


def _where(at):
    """The message prefix naming the instruction at = (index, operation), formed only for an error."""
    return f"vantor.qiskit: instruction {at[0]} ({at[1].name})"


def _angle(value, where):
    """A Parameter as it is, anything else as a float; an expression of parameters is refused."""
    if isinstance(value, Parameter):
        return value
    if isinstance(value, ParameterExpression):
        if value.parameters:
            raise ValueError(f"{_where(where)}: the angle {value} is an expression of parameters; a parameter "
                             "may stand only as the whole angle of a rotation gate")
    return float(value)


def _as_sparse_pauli_op(operator, where):
    if isinstance(operator, SparsePauliOp):
        return operator
    if isinstance(operator, Pauli):
        return SparsePauliOp(operator)
    if hasattr(SparsePauliOp, "from_sparse_observable") and type(operator).__name__ == "SparseObservable":
        return SparsePauliOp.from_sparse_observable(operator)
    raise ValueError(f"{_where(where)}: an evolution of a {type(operator).__name__} is not supported")


def _evolution(op, where):
    """exp(-i t H) for H a sum of commuting Pauli strings: a rotation by 2 t c about each string P of weight c."""
    time = op.params[0]
    if isinstance(time, ParameterExpression) and time.parameters:
        raise ValueError(f"{_where(where)}: its time {time} is a parameter; the parameters of a model are the "
                         "angles of rotation gates")
    t = float(time)
    parts = op.operator if isinstance(op.operator, list) else [op.operator]
    sums = [_as_sparse_pauli_op(p, where) for p in parts]
    h = sums[0] if len(sums) == 1 else SparsePauliOp.sum(sums)
    if h.coeffs.dtype == object:
        raise ValueError(f"{_where(where)}: its operator has parameters in its coefficients")
    coeffs = _label_coefficients(h)
    if np.any(coeffs.imag != 0):
        raise ValueError(f"{_where(where)}: its operator is not Hermitian (a coefficient has a nonzero "
                         "imaginary part)")
    x, z = h.paulis.x.astype(np.int64), h.paulis.z.astype(np.int64)
    if np.any((x @ z.T + z @ x.T) % 2):
        raise ValueError(f"{_where(where)}: its operator is a sum of Pauli strings that do not all commute, whose "
                         "exponential is no product of rotations; synthesise the evolution first (for example "
                         "with a product formula)")
    out = []
    for row, c in enumerate(coeffs.real):
        support = tuple((q, int(x[row, q]), int(z[row, q])) for q in range(h.num_qubits) if x[row, q] or z[row, q])
        if support and c != 0:
            out.append((support, 2.0 * t * float(c)))
    return tuple(out)


def _not_a_gate(op):
    """Whether op is an instruction vantor refuses outright: a conditional, control flow, a measurement,
    reset or delay."""
    return getattr(op, "condition", None) is not None or (not isinstance(op, _QiskitGate) and (
        isinstance(op, (Measure, ControlFlowOp)) or op.name in ("reset", "delay")))


def _refuse(op, where, inner=None):
    what = f"{_where(where)}: " + (f"its definition holds {inner}, which" if inner else "it")
    if isinstance(op, ControlFlowOp) or getattr(op, "condition", None) is not None:
        raise ValueError(f"{what} is a conditional or control-flow instruction, which vantor cannot propagate")
    if isinstance(op, _QiskitGate):
        raise ValueError(f"{what} is a gate without a definition, which vantor cannot read")
    raise ValueError(f"{what} is not a unitary gate (only barriers and measurements at the end are skipped)")


def _expand(op, where):
    """The rotations of one operation in time order, ((support over its qubits, angle), ...); an angle is a
    float or a Parameter.  Global phases are dropped."""
    name = op.name
    entry = _FIXED.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return entry[1]
    entry = _ROTATION.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return ((entry[1], _angle(op.params[0], where)),)
    if name == "u" and isinstance(op, _lib.UGate):
        theta, phi, lam = (_angle(p, where) for p in op.params)
        return ((_Z, lam), (_Y, theta), (_Z, phi))  # u = rz(phi) ry(theta) rz(lam) up to a phase
    if isinstance(op, _lib.PauliEvolutionGate):
        return _evolution(op, where)
    if isinstance(op, _lib.GlobalPhaseGate):
        return ()
    if _not_a_gate(op):
        _refuse(op, where)
    key = None
    if getattr(op, "_standard_gate", None) is not None:
        try:
            key = (name, op.num_qubits, tuple(float(p) for p in op.params))
        except (TypeError, ValueError):  # unbound parameters
            key = None
        if key in _DEFINED:
            return _DEFINED[key]
    definition = getattr(op, "definition", None)
    if definition is None:
        _refuse(op, where)
    index = {q: i for i, q in enumerate(definition.qubits)}
    out = []
    for inner in definition.data:
        iop = inner.operation
        if isinstance(iop, Barrier):
            continue
        if _not_a_gate(iop):
            _refuse(iop, where, iop.name)
        qargs = [index[q] for q in inner.qubits]
        for support, angle in _expand(iop, where):
            out.append((tuple((qargs[q], xb, zb) for q, xb, zb in support), angle))
    out = tuple(out)
    if key is not None:
        _DEFINED[key] = out
    return out


def circuit_from_qiskit(qc, layers="dag"):
    """The QuantumCircuit `qc` as a `vantor.Circuit` of Pauli rotations.

    Every instruction of `qc.data` becomes its rotations in time order, each
    with `qiskit_gate_idx` the instruction's index; gates without a rotation
    table of their own go through their Qiskit definition.  Global phase is
    dropped; barriers, and measurements after which nothing acts on their
    qubit, are skipped.  An unbound Parameter standing as the whole angle of a
    rotation gate becomes that gate's `param_index` (in the order of
    `qc.parameters`), for the surrogate propagators; `n_params` is the
    circuit's parameter count.

    `layers`: "dag" (default) puts each instruction's rotations into the
    layer of the instruction in the circuit's DAG (a barrier starts new
    layers on its qubits); "gate" gives every instruction a layer of its own,
    in the order of `qc.data`.  Noise and per-layer truncation act between
    layers.  DAG layers can list instructions on disjoint qubits in another
    order than `qc.data`; they commute, so the exact result is the same, but
    a coefficient cutoff (which judges each branch term as it is made) can
    then keep other terms.

    Raises ValueError naming the instruction and its index for what cannot be
    propagated: resets, conditionals, measurements followed by a gate on
    their qubit, other non-unitary instructions, a parameter expression or a
    parameterised evolution time, and an evolution of non-commuting strings.
    """
    if layers not in ("dag", "gate"):
        raise ValueError(f"vantor.qiskit: layers is 'dag' or 'gate', not {layers!r}")
    by_layer = layers == "dag"
    n = qc.num_qubits
    qubit_index = {q: i for i, q in enumerate(qc.qubits)}
    param_index = {p: k for k, p in enumerate(qc.parameters)}
    level = [0] * n  # per qubit: the layers its instructions so far take
    out_layers, measured, strings = [], {}, {}
    for index, instruction in enumerate(qc.data):
        op = instruction.operation
        qargs = [qubit_index[q] for q in instruction.qubits]
        if isinstance(op, Barrier):
            if by_layer and qargs:
                top = max(level[q] for q in qargs)
                for q in qargs:
                    level[q] = top
            continue
        if measured:
            for q in qargs:
                if q in measured and not isinstance(op, Measure):
                    m = measured[q]
                    raise ValueError(f"vantor.qiskit: instruction {m} (measure) on qubit {q} is followed by "
                                     f"instruction {index} ({op.name}) on that qubit; only measurements after "
                                     "which nothing acts on their qubit are skipped")
        if isinstance(op, Measure) and getattr(op, "condition", None) is None:
            for q in qargs:
                measured.setdefault(q, index)
            continue
        rotations = _expand(op, (index, op))
        if not qargs:
            continue
        if by_layer:
            layer = max(level[q] for q in qargs)
            for q in qargs:
                level[q] = layer + 1
        else:
            layer = len(out_layers)
        while len(out_layers) <= layer:
            out_layers.append([])
        gates = out_layers[layer]
        for support, angle in rotations:
            x = z = 0
            for q, xb, zb in support:
                x |= xb << qargs[q]
                z |= zb << qargs[q]
            generator = strings.get((x, z))
            if generator is None:
                generator = strings[(x, z)] = _core.PauliString(x, z, n)
            if isinstance(angle, float):
                gates.append(Gate(generator, angle, qiskit_gate_idx=index))
            elif angle in param_index:
                gates.append(Gate(generator, param_index=param_index[angle], qiskit_gate_idx=index))
            else:
                raise ValueError(f"{_where((index, op))}: its parameter {angle} is not a parameter of the circuit")
    return Circuit(out_layers, len(param_index))


_LABEL_PHASE = np.array([1, -1j, -1, 1j])  # (-i)^k, exactly


def _label_coefficients(op):
    """The coefficients of op with the phases of its Pauli labels folded in (SparsePauliOp keeps them 0)."""
    phase = op.paulis.phase
    return op.coeffs * _LABEL_PHASE[phase % 4] if np.any(phase) else op.coeffs


def _masks(bits):
    """Rows of a boolean (terms, qubits) array as integers, column q as bit q."""
    packed = np.packbits(bits, axis=1, bitorder="little")
    return [int.from_bytes(row.tobytes(), "little") for row in packed]


def term_sum_from_sparse_pauli_op(op, dtype="float64"):
    """A SparsePauliOp (Hermitian: real coefficients) as a PauliTermSum of the given dtype; repeated strings
    are summed.  A coefficient with a nonzero imaginary part raises ValueError."""
    if not isinstance(op, SparsePauliOp):
        op = SparsePauliOp(op)
    if op.coeffs.dtype == object:
        raise ValueError("vantor.qiskit: the operator has parameters in its coefficients")
    coeffs = _label_coefficients(op)
    imaginary = np.flatnonzero(coeffs.imag)
    if imaginary.size:
        k = imaginary[0]
        raise ValueError(f"vantor.qiskit: the coefficient {coeffs[k]} of {op.paulis[k].to_label()} has a nonzero "
                         "imaginary part; a term sum holds real coefficients")
    n = op.num_qubits
    terms = {}
    for x, z, c in zip(_masks(op.paulis.x), _masks(op.paulis.z), coeffs.real.tolist()):
        key = _core.PauliString(x, z, n)
        terms[key] = terms[key] + c if key in terms else c
    return _core.PauliTermSum(terms, dtype)


def to_sparse_pauli_op(term_sum, n_qubits=None):
    """A PauliTermSum as a SparsePauliOp (complex coefficients with zero imaginary parts), in the order of
    `term_sum.items()`.  An empty sum gives the zero operator on `n_qubits`, which it then needs."""
    items = term_sum.items()
    if not items:
        if n_qubits is None:
            raise ValueError("vantor.qiskit: an empty term sum needs n_qubits")
        return SparsePauliOp("I" * n_qubits, coeffs=[0.0])
    n = items[0][0].n_qubits
    if n_qubits is not None and n_qubits != n:
        raise ValueError(f"vantor.qiskit: the term sum acts on {n} qubits, not {n_qubits}")
    width = (n + 7) // 8

    def bits(masks):
        raw = np.frombuffer(b"".join(m.to_bytes(width, "little") for m in masks), dtype=np.uint8)
        return np.unpackbits(raw.reshape(len(items), width), axis=1, count=n, bitorder="little").astype(bool)

    x, z = bits(p.x for p, _ in items), bits(p.z for p, _ in items)
    coeffs = np.array([c for _, c in items], dtype=complex)
    return SparsePauliOp(PauliList.from_symplectic(z, x), coeffs=coeffs, copy=False)


def expectation_value(observable, qc, *, layers="dag", dtype="float64", **propagator_options):
    """<0...0| U^dagger O U |0...0> for the observable O (a SparsePauliOp, or what SparsePauliOp accepts) and
    the unitary U of the bound QuantumCircuit `qc`, by a PauliPropagator(**propagator_options); a float."""
    if qc.parameters:
        raise ValueError("vantor.qiskit: the circuit has unbound parameters; bind them (assign_parameters) or "
                         "build a surrogate model of the converted circuit")
    if not isinstance(observable, SparsePauliOp):
        observable = SparsePauliOp(observable)
    if observable.num_qubits != qc.num_qubits:
        raise ValueError(f"vantor.qiskit: the observable acts on {observable.num_qubits} qubits, the circuit on "
                         f"{qc.num_qubits}")
    terms = term_sum_from_sparse_pauli_op(observable, dtype)
    circuit = circuit_from_qiskit(qc, layers=layers)
    return _core.PauliPropagator(**propagator_options).expectation_value(terms, circuit).expectation_value
