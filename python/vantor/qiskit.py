"""Qiskit circuits and observables for the propagators.

Qiskit's qubit order throughout: qubit i of a circuit is bit i of the
PauliString masks, and a label's rightmost character acts on qubit 0.

- `circuit_from_qiskit(qc)`: a `QuantumCircuit` as a `vantor.Circuit` of
  rotations exp(-i theta P / 2), each `Gate` with `qiskit_gate_idx` the index
  of its instruction in `qc.data`.
- `term_sum_from_sparse_pauli_op(op)` and `to_sparse_pauli_op(term_sum)`:
  observables both ways, exact for real coefficients, as whole arrays.
- `expectation_value(observable, qc, **propagator_options)`: <b| U^dagger O U |b>
  on a basis state |b> (all zeros by default), for one observable or an
  array of them.
- `build_surrogate(observable, qc, **options)`: a surrogate model of a
  parameterised circuit, evaluated at values of `qc.parameters`.
- `Estimator(**propagator_options)`: Qiskit's `BaseEstimatorV2` over the
  propagators (module vantor.estimator).

Needs Qiskit (pip install 'vantor[qiskit]').
"""
import math
import operator
from collections.abc import Mapping

try:
    import numpy as np
    from qiskit.circuit import Barrier, ControlFlowOp, Measure, Parameter, ParameterExpression, QuantumCircuit
    from qiskit.circuit import Gate as _QiskitGate
    from qiskit.circuit import library as _lib
    from qiskit.quantum_info import Pauli, PauliList, SparsePauliOp
    from qiskit.synthesis import ProductFormula
except ImportError as error:
    raise ImportError("vantor.qiskit needs Qiskit, an optional dependency of vantor: "
                      "pip install 'vantor[qiskit]' (or pip install qiskit)") from error
try:
    from qiskit.quantum_info import SparseObservable
except ImportError:  # Qiskit before 1.3
    SparseObservable = None

from vantor import _kiln_core as _core
from vantor._circuit import Circuit, Gate

__all__ = ["circuit_from_qiskit", "term_sum_from_sparse_pauli_op", "to_sparse_pauli_op", "expectation_value",
           "build_surrogate", "SurrogateModel", "Estimator"]


def __getattr__(name):
    # The Estimator lives in a module of its own, which imports this one.
    if name == "Estimator":
        from vantor.estimator import Estimator
        return Estimator
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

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

# Imaginary parts of coefficients up to this share of the largest magnitude
# are rounding (what SparsePauliOp.simplify and products leave) and dropped;
# Qiskit chops at the same default atol.
IMAGINARY_TOLERANCE = 1e-8


def _where(at):
    """The message prefix naming the instruction at = (index, operation), formed only for an error."""
    return f"vantor.qiskit: instruction {at[0]} ({at[1].name})"


def _check_circuit(qc):
    if not isinstance(qc, QuantumCircuit):
        raise TypeError(f"vantor.qiskit: the circuit must be a qiskit QuantumCircuit, not {type(qc).__name__}")


class _Affine:
    """An angle scale * parameter + offset of one Qiskit Parameter; `expression` is what the circuit wrote."""

    __slots__ = ("parameter", "scale", "offset", "expression")

    def __init__(self, parameter, scale, offset, expression):
        self.parameter, self.scale, self.offset, self.expression = parameter, scale, offset, expression

    def key(self):
        return self.parameter, self.scale, self.offset

    def times(self, factor):
        return _Affine(self.parameter, self.scale * factor, self.offset * factor, self.expression)


def _affine(expression):
    """expression as an _Affine when it is a * theta + b of one parameter theta (real a and b), else None.
    The derivative must be a number, and the expression must take a * t + b at two more points (which
    catches piecewise functions whose derivative reads as constant)."""
    params = expression.parameters
    if len(params) != 1:
        return None
    (theta,) = params
    try:
        slope = expression.gradient(theta)
        if isinstance(slope, ParameterExpression):
            if slope.parameters:
                return None
            slope = complex(slope)
        scale, offset = complex(slope), complex(expression.bind({theta: 0.0}))
        if scale.imag or offset.imag:
            return None
        scale, offset = scale.real, offset.real
        for t in (1.0, -2.375):
            got = complex(expression.bind({theta: t}))
            want = scale * t + offset
            if got.imag or not abs(got.real - want) <= 1e-12 * (1.0 + abs(scale * t) + abs(offset)):
                return None
    except (RuntimeError, TypeError, ValueError, ZeroDivisionError):
        return None
    return _Affine(theta, scale, offset, expression)


def _angle(value, where, affine=False):
    """A Parameter as it is, anything else as a float; with `affine`, an expression a * theta + b of one
    parameter as an _Affine.  Other expressions of parameters are refused."""
    if isinstance(value, Parameter):
        return value
    if isinstance(value, ParameterExpression) and value.parameters:
        found = _affine(value)
        if affine and found is not None:
            return found
        hint = ("; build_surrogate and the Estimator take angles affine in one parameter"
                if found is not None else "")
        raise ValueError(f"{_where(where)}: the angle {value} is an expression of parameters; a parameter may "
                         f"stand only as the whole angle of a rotation gate{hint}")
    return float(value)


def _as_sparse_pauli_op(operator, where):
    if isinstance(operator, SparsePauliOp):
        return operator
    if isinstance(operator, Pauli):
        return SparsePauliOp(operator)
    if SparseObservable is not None and isinstance(operator, SparseObservable):
        return SparsePauliOp.from_sparse_observable(operator)
    raise ValueError(f"{_where(where)}: an evolution of a {type(operator).__name__} is not supported")


_LABEL_PHASE = np.array([1, -1j, -1, 1j])  # (-i)^k, exactly


def _label_coefficients(op):
    """The coefficients of op with the phases of its Pauli labels folded in (SparsePauliOp keeps them 0)."""
    phase = op.paulis.phase
    return op.coeffs * _LABEL_PHASE[phase % 4] if np.any(phase) else op.coeffs


def _beyond_tolerance(coeffs):
    """Indices of the coefficients whose imaginary part is not rounding: nonzero and above
    IMAGINARY_TOLERANCE times the largest magnitude (or not finite)."""
    imag = np.abs(coeffs.imag)
    nonzero = np.flatnonzero(imag != 0)
    if not nonzero.size:
        return nonzero
    bound = IMAGINARY_TOLERANCE * np.max(np.abs(coeffs))
    small = np.isfinite(imag[nonzero]) & (imag[nonzero] <= bound)
    return nonzero[~small]


def _real_coefficients(op, where=None):
    """The coefficients of op (label phases folded in) as contiguous float64, imaginary rounding dropped;
    ValueError for a larger imaginary part."""
    coeffs = _label_coefficients(op)
    if coeffs.dtype.kind != "c":
        return np.ascontiguousarray(coeffs, dtype=np.float64)
    bad = _beyond_tolerance(coeffs)
    if bad.size:
        k = bad[0]
        if where is not None:
            raise ValueError(f"{_where(where)}: its operator is not Hermitian (a coefficient has a nonzero "
                             f"imaginary part beyond {IMAGINARY_TOLERANCE:g} of the largest)")
        raise ValueError(f"vantor.qiskit: the coefficient {coeffs[k]} of {op.paulis[k].to_label()} has a nonzero "
                         f"imaginary part (beyond {IMAGINARY_TOLERANCE:g} times the largest coefficient); a term "
                         "sum holds real coefficients")
    return np.ascontiguousarray(coeffs.real)


def _anticommuting_pair(x, z):
    """Whether two rows of the boolean (terms, qubits) planes anticommute.  Rows meet only on shared
    qubits, so for operators of local terms the pairs are found qubit by qubit (work of the order of
    the nonzero letters times the most terms on one qubit); otherwise the rows are packed into words and
    compared all against all."""
    n_terms, n = x.shape
    if n_terms < 2:
        return False
    rows, cols = np.nonzero(x | z)
    on_qubit = np.bincount(cols, minlength=n)
    crowded = int(on_qubit.max()) if on_qubit.size else 0
    words = -(-n // 64)
    if crowded * rows.size <= n_terms * n_terms * words:
        letter = x[rows, cols].astype(np.int8) + 2 * z[rows, cols].astype(np.int8)
        order = np.lexsort((rows, cols))  # by qubit, then by term
        rows, cols, letter = rows[order], cols[order], letter[order]
        keys = []
        for d in range(1, crowded):
            i = np.flatnonzero((cols[d:] == cols[:-d]) & (letter[d:] != letter[:-d]))
            if i.size:
                keys.append(rows[i] * n_terms + rows[i + d])  # a pair of distinct letters on one qubit
        if not keys:
            return False
        _, count = np.unique(np.concatenate(keys), return_counts=True)
        return bool(np.any(count & 1))
    pad = 64 * words - n
    packed = [np.packbits(np.pad(p, ((0, 0), (0, pad))) if pad else p, axis=1, bitorder="little").view(np.uint64)
              for p in (x, z)]
    xw, zw = packed
    block = max(1, (1 << 22) // (n_terms * words))
    for start in range(0, n_terms, block):
        xi, zi = xw[start:start + block, None, :], zw[start:start + block, None, :]
        v = np.bitwise_xor.reduce((xi & zw[None]) ^ (zi & xw[None]), axis=2)
        for shift in (32, 16, 8, 4, 2, 1):
            v ^= v >> np.uint64(shift)
        if np.any(v & np.uint64(1)):
            return True
    return False


def _evolution(op, where, affine):
    """exp(-i t H) for H a sum of commuting Pauli strings: a rotation by 2 t c about each string P of weight c.
    None when the strings do not all commute and the gate carries a product formula (its definition
    follows that formula)."""
    time = op.params[0]
    if isinstance(time, ParameterExpression) and time.parameters:
        if not affine:
            raise ValueError(f"{_where(where)}: its time {time} is a parameter; the parameters of a model are "
                             "the angles of rotation gates")
        t = _angle(time, where, affine=True)
        if isinstance(t, Parameter):
            t = _Affine(t, 1.0, 0.0, t)
    else:
        t = float(time)
    parts = op.operator if isinstance(op.operator, list) else [op.operator]
    sums = [_as_sparse_pauli_op(p, where) for p in parts]
    h = sums[0] if len(sums) == 1 else SparsePauliOp.sum(sums)
    if h.coeffs.dtype == object:
        raise ValueError(f"{_where(where)}: its operator has parameters in its coefficients")
    coeffs = _real_coefficients(h, where)
    x, z = h.paulis.x, h.paulis.z
    if _anticommuting_pair(x, z):
        if isinstance(getattr(op, "synthesis", None), ProductFormula):
            return None
        raise ValueError(f"{_where(where)}: its operator is a sum of Pauli strings that do not all commute, whose "
                         "exponential is no product of rotations; give the gate a product formula (synthesis="
                         "LieTrotter(reps) or SuzukiTrotter(order, reps)) or synthesise the evolution first "
                         "(transpile or decompose)")
    rows, cols = np.nonzero(x | z)
    xb, zb = x[rows, cols].astype(np.int8).tolist(), z[rows, cols].astype(np.int8).tolist()
    starts = np.searchsorted(rows, np.arange(len(coeffs) + 1)).tolist()
    cols = cols.tolist()
    out = []
    for row, c in enumerate(coeffs.tolist()):
        s, e = starts[row], starts[row + 1]
        if s != e and c != 0:
            support = tuple(zip(cols[s:e], xb[s:e], zb[s:e]))
            out.append((support, t.times(2.0 * c) if isinstance(t, _Affine) else 2.0 * t * c))
    return tuple(out)


def _not_a_gate(op):
    """Whether op is an instruction vantor refuses outright: a conditional, control flow, a measurement,
    reset or delay."""
    return getattr(op, "condition", None) is not None or (not isinstance(op, _QiskitGate) and (
        isinstance(op, (Measure, ControlFlowOp)) or op.name in ("reset", "delay")))


_SYNTHESISE_FIRST = "; transpile or decompose the circuit first"


def _refuse(op, where, inner=None, synthesis_failed=False):
    what = f"{_where(where)}: " + (f"its definition holds {inner}, which" if inner else "it")
    hint = _SYNTHESISE_FIRST if synthesis_failed else ""
    if isinstance(op, ControlFlowOp) or getattr(op, "condition", None) is not None:
        raise ValueError(f"{what} is a conditional or control-flow instruction, which vantor cannot propagate")
    if isinstance(op, _QiskitGate):
        raise ValueError(f"{what} is a gate without a definition, which vantor cannot read (nor Qiskit's "
                         f"high-level synthesis expand){hint}")
    if synthesis_failed:
        raise ValueError(f"{what} is an operation without a definition that Qiskit's high-level synthesis "
                         f"could not expand{hint}")
    raise ValueError(f"{what} is not a unitary gate (only barriers and measurements at the end are skipped)")


def _synthesised(op):
    """op (an operation without a definition) as the circuit Qiskit's high-level synthesis makes of it, or
    None when that fails or gives back what it was given."""
    from qiskit.transpiler.passes import HighLevelSynthesis

    try:
        qc = QuantumCircuit(op.num_qubits, getattr(op, "num_clbits", 0))
        qc.append(op, qc.qubits, qc.clbits)
        out = HighLevelSynthesis()(qc)
    except Exception:  # noqa: BLE001 - any failure of the synthesis is a refusal with a hint
        return None
    if out.num_qubits != op.num_qubits or any(ci.operation is op or ci.operation.name == op.name
                                              for ci in out.data):
        return None
    return out


def _expand(op, where, affine=False):
    """The rotations of one operation in time order, ((support over its qubits, angle), ...); an angle is a
    float, a Parameter or (with `affine`) an _Affine.  Global phases are dropped."""
    name = op.name
    entry = _FIXED.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return entry[1]
    entry = _ROTATION.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return ((entry[1], _angle(op.params[0], where, affine)),)
    if name == "u" and isinstance(op, _lib.UGate):
        theta, phi, lam = (_angle(p, where, affine) for p in op.params)
        return ((_Z, lam), (_Y, theta), (_Z, phi))  # u = rz(phi) ry(theta) rz(lam) up to a phase
    if isinstance(op, _lib.PauliEvolutionGate):
        rotations = _evolution(op, where, affine)
        if rotations is not None:
            return rotations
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
        definition = _synthesised(op)
        if definition is None:
            _refuse(op, where, synthesis_failed=True)
    index = {q: i for i, q in enumerate(definition.qubits)}
    out = []
    for inner in definition.data:
        iop = inner.operation
        if isinstance(iop, Barrier):
            continue
        if _not_a_gate(iop):
            _refuse(iop, where, iop.name)
        qargs = [index[q] for q in inner.qubits]
        for support, angle in _expand(iop, where, affine):
            out.append((tuple((qargs[q], xb, zb) for q, xb, zb in support), angle))
    out = tuple(out)
    if key is not None:
        _DEFINED[key] = out
    return out


def circuit_from_qiskit(qc, layers="dag"):
    """The QuantumCircuit `qc` as a `vantor.Circuit` of Pauli rotations.

    Every instruction of `qc.data` becomes its rotations in time order, each
    with `qiskit_gate_idx` the instruction's index; gates without a rotation
    table of their own go through their Qiskit definition, operations without
    one (an AnnotatedOperation, a PermutationGate) through Qiskit's
    high-level synthesis.  A PauliEvolutionGate of commuting strings is their
    rotations; one of strings that do not all commute follows the product
    formula it carries (its `synthesis`, LieTrotter by default), as its
    definition, `decompose` and `transpile` do.  Global phase is dropped;
    barriers, and measurements after which nothing acts on their qubit, are
    skipped.  An unbound Parameter standing as the whole angle of a rotation
    gate becomes that gate's `param_index` (in the order of
    `qc.parameters`), for the surrogate propagators; `n_params` is the
    circuit's parameter count.  (`build_surrogate` also takes angles affine in
    one parameter, such as 2 * theta or theta + pi.)

    `layers`: "dag" (default) puts each instruction's rotations into the
    layer of the instruction in the circuit's DAG (a barrier starts new
    layers on its qubits); "gate" gives every instruction a layer of its own,
    in the order of `qc.data`.  Noise and per-layer truncation act between
    layers.  DAG layers can list instructions on disjoint qubits in another
    order than `qc.data`; they commute, so the exact result is the same, but
    a coefficient cutoff (which judges each branch term as it is made) can
    then keep other terms.

    Raises TypeError for anything but a QuantumCircuit, and ValueError naming
    the instruction and its index for what cannot be propagated: resets,
    conditionals, measurements followed by a gate on their qubit, other
    non-unitary instructions, an angle that is NaN or infinite, a parameter
    expression or a parameterised evolution time, and an evolution of
    non-commuting strings without a product formula.
    """
    return _convert(qc, layers, affine=False)[0]


def _convert(qc, layers, affine):
    """(Circuit, parameter table).  Without `affine`, gate param_index k is parameter k of qc.parameters and
    the table is None.  With it, expressions a * theta + b are accepted: model parameter k < P is parameter
    k of qc.parameters, and each further one an expression, whose table row is (position of theta in
    qc.parameters, a, b)."""
    _check_circuit(qc)
    if layers not in ("dag", "gate"):
        raise ValueError(f"vantor.qiskit: layers is 'dag' or 'gate', not {layers!r}")
    by_layer = layers == "dag"
    n = qc.num_qubits
    qubit_index = {q: i for i, q in enumerate(qc.qubits)}
    param_index = {p: k for k, p in enumerate(qc.parameters)}
    expressions = {}  # (parameter, a, b) -> model parameter
    table = []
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
        rotations = _expand(op, (index, op), affine)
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
                if not math.isfinite(angle):
                    raise ValueError(f"{_where((index, op))}: its angle {angle} is not finite")
                gates.append(Gate(generator, angle, qiskit_gate_idx=index))
                continue
            parameter = angle.parameter if isinstance(angle, _Affine) else angle
            if parameter not in param_index:
                raise ValueError(f"{_where((index, op))}: its parameter {parameter} is not a parameter of the "
                                 "circuit")
            k = param_index[parameter]
            if isinstance(angle, _Affine):
                if not (math.isfinite(angle.scale) and math.isfinite(angle.offset)):
                    raise ValueError(f"{_where((index, op))}: its angle {angle.expression} is not finite")
                k = expressions.get(angle.key())
                if k is None:
                    k = expressions[angle.key()] = len(param_index) + len(table)
                    table.append((param_index[parameter], angle.scale, angle.offset))
            gates.append(Gate(generator, param_index=k, qiskit_gate_idx=index))
    circuit = Circuit(out_layers, len(param_index) + len(table))
    return circuit, (table if affine else None)


def _dtype_name(dtype):
    """A dtype as the term sums name it: a name passes as it is; NumPy's float64 and float32 (types or
    dtypes) by their names."""
    if isinstance(dtype, str):
        return dtype
    try:
        name = np.dtype(dtype).name
    except TypeError:
        name = None
    if name not in ("float64", "float32"):
        raise ValueError(f"vantor.qiskit: dtype is float64 or float32 (a name or NumPy's type), not {dtype!r}")
    return name


def _sparse_pauli_op(observable):
    """A Qiskit observable (SparsePauliOp, SparseObservable, Pauli, label, ...) as a SparsePauliOp."""
    if isinstance(observable, SparsePauliOp):
        return observable
    if SparseObservable is not None and isinstance(observable, SparseObservable):
        return SparsePauliOp.from_sparse_observable(observable)
    try:
        return SparsePauliOp(observable)
    except Exception as error:  # noqa: BLE001 - Qiskit's own message names neither kind
        raise TypeError(f"vantor.qiskit: an observable is a SparsePauliOp, SparseObservable, Pauli, Pauli label "
                        f"or vantor PauliTermSum, not {type(observable).__name__} ({observable!r:.80})") from error


def term_sum_from_sparse_pauli_op(op, dtype="float64"):
    """A SparsePauliOp (Hermitian: real coefficients) as a PauliTermSum of the given dtype ("float64",
    "float32" or NumPy's types); repeated strings are summed, terms in the order of first appearance.
    Imaginary parts up to IMAGINARY_TOLERANCE (1e-8) times the largest coefficient magnitude are rounding
    and dropped; a larger one raises ValueError.  A SparseObservable is taken too."""
    if not isinstance(op, SparsePauliOp):
        op = _sparse_pauli_op(op)
    if op.coeffs.dtype == object:
        raise ValueError("vantor.qiskit: the operator has parameters in its coefficients")
    coeffs = _real_coefficients(op)
    x = np.ascontiguousarray(op.paulis.x, dtype=bool)
    z = np.ascontiguousarray(op.paulis.z, dtype=bool)
    return _core.PauliTermSum._from_planes(x, z, coeffs, op.num_qubits, _dtype_name(dtype))


def _plane_arrays(rows, n):
    """The arrays PauliTermSum._planes fills: zeroed (rows, n) bool planes, as it needs them (it writes
    only the ones), and rows complex coefficients.  NumPy takes a large zeroed array from calloc, as
    fresh pages that are zero already, so the zeros cost no pass of their own."""
    return np.zeros((rows, n), dtype=bool), np.zeros((rows, n), dtype=bool), np.empty(rows, dtype=complex)


def to_sparse_pauli_op(term_sum, n_qubits=None):
    """A PauliTermSum as a SparsePauliOp (complex coefficients with zero imaginary parts), in the order of
    `term_sum.items()`.  An empty sum gives the zero operator on `n_qubits`, which it then needs."""
    if not len(term_sum):
        if n_qubits is None:
            raise ValueError("vantor.qiskit: an empty term sum needs n_qubits")
        return SparsePauliOp("I" * n_qubits, coeffs=[0.0])
    n, x, z, coeffs = term_sum._planes(_plane_arrays)
    if n_qubits is not None and n_qubits != n:
        raise ValueError(f"vantor.qiskit: the term sum acts on {n} qubits, not {n_qubits}")
    # The list's labels carry no phase, so the operator's coefficients are ours times (-i)^0 = 1 + 0j,
    # the product SparsePauliOp would form (it would count the Y letters once more to find the phase).
    # _planes wrote that product, c + 0j, for every finite c; an infinite or NaN c takes NumPy's own
    # product (a NaN imaginary part, and NumPy's warning).
    if not np.isfinite(coeffs.real).all():
        coeffs = coeffs.real.astype(complex) * (1 + 0j)
    return SparsePauliOp(PauliList.from_symplectic(z, x), coeffs=coeffs, ignore_pauli_phase=True, copy=False)


def _term_sum(observable, n_qubits, dtype):
    """One observable as a PauliTermSum on n_qubits: a PauliTermSum as it is (copied into `dtype` when one
    is given and differs), anything else through SparsePauliOp."""
    if isinstance(observable, _core.PauliTermSum):
        # Every key of a sum with terms acts on the qubits its rows are laid out for.
        if len(observable) and observable._n_units() != n_qubits:
            raise ValueError(f"vantor.qiskit: the observable acts on {observable._n_units()} qubits, the circuit "
                             f"on {n_qubits}")
        if dtype is None or _dtype_name(dtype) == observable.dtype:
            return observable
        return _core.PauliTermSum(dict(observable.items()), _dtype_name(dtype))
    op = _sparse_pauli_op(observable)
    if op.num_qubits != n_qubits:
        raise ValueError(f"vantor.qiskit: the observable acts on {op.num_qubits} qubits, the circuit on "
                         f"{n_qubits}")
    return term_sum_from_sparse_pauli_op(op, "float64" if dtype is None else dtype)


def _observable_array(observable):
    """(shape, items): a list, tuple or NumPy array of observables (nested to any depth, as NumPy reads
    them) as its shape and its elements in C order; one observable as (None, [it])."""
    if isinstance(observable, np.ndarray):
        return observable.shape, list(observable.ravel()) if observable.dtype != object else \
            [observable[i] for i in np.ndindex(observable.shape)]
    if not isinstance(observable, (list, tuple)):
        return None, [observable]

    def shape_of(node):
        if isinstance(node, (list, tuple)):
            inner = [shape_of(item) for item in node]
            if any(s != inner[0] for s in inner[1:]):
                raise ValueError("vantor.qiskit: the observables do not form an array (ragged nesting)")
            return (len(node),) + (inner[0] if inner else ())
        if isinstance(node, np.ndarray):
            return node.shape
        return ()

    def flat(node, out):
        if isinstance(node, (list, tuple)):
            for item in node:
                flat(item, out)
        elif isinstance(node, np.ndarray):
            out.extend(node[i] for i in np.ndindex(node.shape))
        else:
            out.append(node)
        return out

    return shape_of(observable), flat(observable, [])


def _initial_state(state, n_qubits):
    """A basis state as the propagators read it (an int, bit q for qubit q): an int, or a bitstring label in
    Qiskit's order (its rightmost character is qubit 0)."""
    if state is None or not isinstance(state, str):
        return state if state is None else operator.index(state)
    if len(state) != n_qubits or not set(state) <= {"0", "1"}:
        raise ValueError(f"vantor.qiskit: the initial state {state!r} is not a bitstring of {n_qubits} characters "
                         "0 and 1")
    return int(state, 2) if state else 0


def expectation_value(observable, qc, *, layers="dag", dtype=None, initial_state=None, **propagator_options):
    """<b| U^dagger O U |b> for the observable O and the unitary U of the bound QuantumCircuit `qc`, by a
    PauliPropagator(**propagator_options), on the basis state |b> of `initial_state` (a bitstring label in
    Qiskit's order such as "0110", or an int whose bit q is qubit q; all zeros by default).

    The observable is a SparsePauliOp, SparseObservable, Pauli, label or PauliTermSum: the value is a
    float.  A list, tuple or NumPy array of observables gives a NumPy array of that shape, one value per
    observable, the circuit converted once.  `dtype` ("float64", "float32" or NumPy's types) is the
    coefficient precision (float64 by default, a PauliTermSum's own).
    """
    _check_circuit(qc)
    if qc.parameters:
        raise ValueError("vantor.qiskit: the circuit has unbound parameters; bind them (assign_parameters) or "
                         "build a surrogate model (build_surrogate)")
    shape, items = _observable_array(observable)
    terms = [_term_sum(item, qc.num_qubits, dtype) for item in items]
    state = _initial_state(initial_state, qc.num_qubits)
    circuit = circuit_from_qiskit(qc, layers=layers)
    prop = _core.PauliPropagator(**propagator_options)
    args = () if state is None else (state,)
    values = [prop.expectation_value(t, circuit, *args).expectation_value for t in terms]
    if shape is None:
        return values[0]
    return np.array(values, dtype=np.float64).reshape(shape)


class SurrogateModel:
    """A surrogate model of a Qiskit circuit (`build_surrogate`): `evaluate` and `evaluate_batch` take values
    of the circuit's parameters, `model` is the PauliSurrogateModel over its angles.

    Angles a * theta + b of the circuit are model parameters of their own,
    computed from the values given; the model's first `len(parameters)`
    parameters are `parameters` themselves.
    """

    __slots__ = ("model", "parameters", "_positions", "_scales", "_offsets")

    def __init__(self, model, parameters, table):
        self.model = model
        self.parameters = tuple(parameters)
        self._positions = np.array([row[0] for row in table], dtype=np.intp)
        self._scales = np.array([row[1] for row in table], dtype=np.float64)
        self._offsets = np.array([row[2] for row in table], dtype=np.float64)

    def model_values(self, value_sets):
        """The model's parameters for value sets of the circuit's: a (sets, len(parameters)) array in; a
        (sets, model.n_params) array out."""
        values = np.asarray(value_sets, dtype=np.float64)
        return np.concatenate([values, values[:, self._positions] * self._scales + self._offsets], axis=1)

    def _values(self, values):
        """One set of values (a sequence in the order of `parameters`, or a {Parameter: value} mapping) as
        an array."""
        if isinstance(values, Mapping):
            missing = [p for p in self.parameters if p not in values]
            if missing:
                raise ValueError(f"vantor.qiskit: no value for the parameter {missing[0]}")
            extra = [p for p in values if p not in set(self.parameters)]
            if extra:
                raise ValueError(f"vantor.qiskit: {extra[0]} is not a parameter of the circuit")
            return np.array([float(values[p]) for p in self.parameters], dtype=np.float64)
        out = np.asarray(values, dtype=np.float64)
        if out.shape != (len(self.parameters),):
            raise ValueError(f"vantor.qiskit: {len(self.parameters)} parameter values are needed, in the order of "
                             f"the circuit's parameters, not an array of shape {out.shape}")
        return out

    def evaluate(self, values):
        """The model's value at one set of values of the circuit's parameters: a float."""
        return self.model.evaluate(self.model_values(self._values(values)[None, :])[0].tolist())

    def evaluate_batch(self, value_sets):
        """The model's values at several sets (each as `evaluate` takes it), in the model's batch (on all
        its threads): a list of floats."""
        rows = [self._values(v) for v in value_sets]
        if not rows:
            return []
        return self.model.evaluate_batch(self.model_values(np.stack(rows)).tolist())

    def __repr__(self):
        return (f"SurrogateModel({len(self.parameters)} parameters, {self.model.n_params} model parameters, "
                f"{self.model.n_terms} terms)")


def build_surrogate(observable, qc, *, layers="dag", dtype=None, initial_state=None, **options):
    """A SurrogateModel of <b| U(theta)^dagger O U(theta) |b> for the parameterised QuantumCircuit `qc`, built
    once by a PauliSurrogatePropagator(**options); evaluate it at values of `qc.parameters` (in that order,
    or as a {Parameter: value} mapping).

    Angles may be a parameter or affine in one parameter (2 * gamma as in qaoa_ansatz, theta + pi as
    transpile writes, +-theta / 2 inside crx and cp); expressions of several parameters, or of other
    forms, are refused.  The observable is one of those `expectation_value` takes; `initial_state` too.
    """
    _check_circuit(qc)
    shape, items = _observable_array(observable)
    if shape is not None:
        raise TypeError("vantor.qiskit: build_surrogate takes one observable; build a model per observable")
    terms = _term_sum(items[0], qc.num_qubits, dtype)
    state = _initial_state(initial_state, qc.num_qubits)
    circuit, table = _convert(qc, layers, affine=True)
    args = () if state is None else (state,)
    model = _core.PauliSurrogatePropagator(**options).build(terms, circuit, *args)
    return SurrogateModel(model, qc.parameters, table)
