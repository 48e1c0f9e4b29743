"""Qiskit circuits as vantor Circuits of Pauli rotations exp(-i theta P / 2): every instruction to its
rotations in time order, through rotation tables, Qiskit's definitions or its high-level synthesis,
in DAG layers or one layer per instruction; parameterised angles as model parameters."""
import collections
import math
import threading

import numpy as np

from vantor._qiskit_support import check_circuit, where_named

from qiskit.circuit import (Barrier, ControlFlowOp, Delay, Measure, Parameter, ParameterExpression, QuantumCircuit,
                            Reset)
from qiskit.circuit import Gate as _QiskitGate
from qiskit.circuit import library as _lib
from qiskit.quantum_info import SparsePauliOp
from qiskit.synthesis import ProductFormula

from vantor import _kiln_core as _core
from vantor._circuit import Circuit, Gate
from vantor._qiskit_observables import anticommuting_pair, evolved_operator, real_coefficients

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

# Expansions through Qiskit's definitions of standard gates at fixed angles, at most _DEFINED_MOST of
# them, the least recently used dropped first: circuits of ever new angles (cp, crx, cu at each) keep
# no more than that.
_DEFINED = collections.OrderedDict()
_DEFINED_MOST = 256
_DEFINED_LOCK = threading.Lock()


def _defined(key):
    with _DEFINED_LOCK:
        found = _DEFINED.get(key)
        if found is not None:
            _DEFINED.move_to_end(key)
        return found


def _keep_defined(key, rotations):
    with _DEFINED_LOCK:
        _DEFINED[key] = rotations
        if len(_DEFINED) > _DEFINED_MOST:
            _DEFINED.popitem(last=False)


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


class _Expression:
    """An angle factor * expression for any expression of the circuit's parameters, bound per value set."""

    __slots__ = ("expression", "factor")

    def __init__(self, expression, factor=1.0):
        self.expression, self.factor = expression, factor

    def key(self):
        return self.expression, self.factor

    def times(self, factor):
        return _Expression(self.expression, self.factor * factor)


# What a conversion takes as angles: a whole parameter ("parameter"), also a * theta + b ("affine"), or
# any expression of parameters ("any", bound per parameter set).
_ANGLE_KINDS = ("parameter", "affine", "any")


def _angle(value, where, angles="parameter"):
    """A Parameter as it is, a bound value as a float, and an expression of parameters by `angles`: an
    _Affine for a * theta + b of one parameter ("affine" or "any"), an _Expression for any other ("any")."""
    if isinstance(value, Parameter):
        return value
    if isinstance(value, ParameterExpression) and value.parameters:
        found = _affine(value)
        if found is not None and angles != "parameter":
            return found
        if angles == "any":
            return _Expression(value)
        _refuse_expression(value, where, angles, found is not None)
    return float(value)


def _refuse_expression(value, where, angles, affine):
    what = f"{where_named(where)}: the angle {value} is an expression of parameters"
    if angles == "affine":
        raise ValueError(f"{what} that is not affine in one parameter, which a surrogate model cannot hold (its "
                         "angles are c * theta + d of one parameter theta); the Estimator takes it on direct runs "
                         "(surrogate=False or 'auto'), which bind it at each parameter set")
    road = ("build_surrogate and the Estimator take angles affine in one parameter" if affine else
            "bind the parameters first (assign_parameters), or run the circuit on the Estimator, whose direct "
            "runs bind any expression at each parameter set")
    raise ValueError(f"{what}, which circuit_from_qiskit keeps only as the whole angle of a rotation; {road}")


def _evolution(op, where, angles):
    """exp(-i t H) for H a sum of commuting Pauli strings: a rotation by 2 t c about each string P of weight c.
    None when the strings do not all commute and the gate carries a product formula (its definition
    follows that formula)."""
    time = op.params[0]
    if isinstance(time, ParameterExpression) and time.parameters:
        if angles == "parameter":
            raise ValueError(f"{where_named(where)}: its time {time} is a parameter; the parameters of a model "
                             "are the angles of rotation gates (build_surrogate takes a time affine in one "
                             "parameter, the Estimator any that Qiskit binds)")
        t = _angle(time, where, angles)
        if isinstance(t, Parameter):
            t = _Affine(t, 1.0, 0.0, t)
    else:
        t = float(time)
    parts = op.operator if isinstance(op.operator, list) else [op.operator]
    sums = [evolved_operator(p, where) for p in parts]
    h = sums[0] if len(sums) == 1 else SparsePauliOp.sum(sums)
    if h.coeffs.dtype == object:
        raise ValueError(f"{where_named(where)}: its operator has parameters in its coefficients")
    coeffs = real_coefficients(h, where)
    x, z = h.paulis.x, h.paulis.z
    if anticommuting_pair(x, z):
        if isinstance(getattr(op, "synthesis", None), ProductFormula):
            return None
        raise ValueError(f"{where_named(where)}: its operator is a sum of Pauli strings that do not all commute, whose "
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
            out.append((support, t.times(2.0 * c) if isinstance(t, (_Affine, _Expression)) else 2.0 * t * c))
    return tuple(out)


def _not_a_gate(op):
    """Whether op is an instruction vantor refuses outright: a conditional, control flow, a measurement or
    reset (a reset of a qubit nothing has acted on is read before this)."""
    return getattr(op, "condition", None) is not None or (not isinstance(op, _QiskitGate) and (
        isinstance(op, (Measure, ControlFlowOp)) or op.name == "reset"))


def _is_reset(op):
    return isinstance(op, Reset) and getattr(op, "condition", None) is None


def _refuse_reset(where, inner=False):
    what = f"{where_named(where)}: " + ("its definition resets" if inner else "it resets")
    raise ValueError(f"{what} a qubit that an instruction has acted on already, which vantor cannot propagate; "
                     "a reset is taken only before anything acts on its qubit, which then starts in |0>")


_SYNTHESISE_FIRST = "; transpile or decompose the circuit first"


def _refuse(op, where, inner=None, synthesis_failed=False):
    what = f"{where_named(where)}: " + (f"its definition holds {inner}, which" if inner else "it")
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


def _expand(op, where, angles="parameter", fresh=None, resets=None):
    """The rotations of one operation in time order, ((support over its qubits, angle), ...); an angle is a
    float, a Parameter, or as `angles` allows an _Affine or an _Expression.  Global phases are dropped,
    delays are the identity.
    `fresh` maps those of op's qubits that nothing has acted on yet to the circuit's qubits: a reset
    inside op's definition on such qubits is the identity on their |0>, and adds them to `resets`."""
    name = op.name
    entry = _FIXED.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return entry[1]
    entry = _ROTATION.get(name)
    if entry is not None and isinstance(op, entry[0]):
        return ((entry[1], _angle(op.params[0], where, angles)),)
    if name == "u" and isinstance(op, _lib.UGate):
        theta, phi, lam = (_angle(p, where, angles) for p in op.params)
        return ((_Z, lam), (_Y, theta), (_Z, phi))  # u = rz(phi) ry(theta) rz(lam) up to a phase
    if isinstance(op, _lib.PauliEvolutionGate):
        rotations = _evolution(op, where, angles)
        if rotations is not None:
            return rotations
    if isinstance(op, (_lib.GlobalPhaseGate, Delay)):
        return ()
    if _not_a_gate(op):
        _refuse(op, where)
    key = None
    if getattr(op, "_standard_gate", None) is not None:
        try:
            key = (name, op.num_qubits, tuple(float(p) for p in op.params))
        except (TypeError, ValueError):  # unbound parameters
            key = None
        found = None if key is None else _defined(key)
        if found is not None:
            return found
    definition = getattr(op, "definition", None)
    if definition is None:
        definition = _synthesised(op)
        if definition is None:
            _refuse(op, where, synthesis_failed=True)
    index = {q: i for i, q in enumerate(definition.qubits)}
    fresh = dict(fresh) if fresh else None
    out = []
    for inner in definition.data:
        iop = inner.operation
        if isinstance(iop, Barrier):
            continue
        qargs = [index[q] for q in inner.qubits]
        if _is_reset(iop):
            if not fresh or any(q not in fresh for q in qargs):
                _refuse_reset(where, inner=True)
            resets.update(fresh[q] for q in qargs)
            continue
        if _not_a_gate(iop):
            _refuse(iop, where, iop.name)
        inner_fresh = None
        if fresh:
            inner_fresh = {j: fresh[q] for j, q in enumerate(qargs) if q in fresh}
            if not isinstance(iop, Delay):
                for q in qargs:
                    fresh.pop(q, None)
        for support, angle in _expand(iop, where, angles, inner_fresh, resets):
            out.append((tuple((qargs[q], xb, zb) for q, xb, zb in support), angle))
    out = tuple(out)
    if key is not None:
        _keep_defined(key, out)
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
    skipped; a delay is the identity (it takes its layer, as in Qiskit's
    DAG).  A reset of a qubit that nothing has acted on yet (as `initialize`
    holds at the start of a circuit) is dropped: the qubit starts in |0>,
    the propagators' default state (`expectation_value` and
    `build_surrogate` clear its bit of an `initial_state`).  An unbound
    Parameter standing as the whole angle of a rotation gate becomes that
    gate's `param_index` (in the order of `qc.parameters`), for the
    surrogate propagators; `n_params` is the circuit's parameter count.
    (`build_surrogate` also takes angles affine in one parameter, such as
    2 * theta or theta + pi; the Estimator binds any expression at each
    parameter set.)

    `layers`: "dag" (default) puts each instruction's rotations into the
    layer of the instruction in the circuit's DAG (a barrier starts new
    layers on its qubits); "gate" gives every instruction a layer of its own,
    in the order of `qc.data`.  Noise and per-layer truncation act between
    layers.  DAG layers can list instructions on disjoint qubits in another
    order than `qc.data`; they commute, so the exact result is the same, but
    a coefficient cutoff (which judges each branch term as it is made) can
    then keep other terms.

    Raises TypeError for anything but a QuantumCircuit, and ValueError naming
    the instruction and its index for what cannot be propagated: a reset of
    a qubit something has acted on, conditionals, measurements followed by a
    gate on their qubit, other non-unitary instructions, an angle that is
    NaN or infinite, a parameter expression or a parameterised evolution
    time, and an evolution of non-commuting strings without a product
    formula.
    """
    return convert(qc, layers)[0]


def convert(qc, layers, angles="parameter"):
    """(Circuit, AngleTable, reset mask).  With angles="parameter", gate param_index k is parameter k of
    qc.parameters and the table is None.  With "affine", expressions a * theta + b are accepted too: model
    parameter k < P is parameter k of qc.parameters, and each further one such an expression, whose table
    row is (position of theta in qc.parameters, a, b); with "any", every other expression is a model
    parameter of its own as well, bound at each parameter set (no surrogate model takes those).  Bit q of
    the mask is set when qubit q is reset before anything acts on it: it starts in |0> whatever the basis
    state the run begins with."""
    check_circuit(qc)
    if layers not in ("dag", "gate"):
        raise ValueError(f"vantor.qiskit: layers is 'dag' or 'gate', not {layers!r}")
    assert angles in _ANGLE_KINDS
    placed = _Layers(qc.num_qubits, layers == "dag")
    gates = _Gates(qc)
    resets = set()
    for index, op, qargs, rotations in _instructions(qc, angles, resets):
        if rotations is None:
            placed.barrier(qargs)
            continue
        if not qargs:
            continue
        layer = placed.layer_of(qargs)
        for support, angle in rotations:
            layer.append(gates.gate(support, angle, qargs, (index, op)))
    circuit = Circuit(placed.layers, gates.n_params())
    return circuit, gates.table(angles), sum(1 << q for q in resets)


def _instructions(qc, angles, resets):
    """(index, operation, its qubits' indices, its rotations) of each instruction of qc.data in order, the
    rotations None for a barrier.  Measurements are skipped (ValueError when something acts on their
    qubit after them); a reset of qubits nothing has acted on yet adds them to `resets` and is skipped, as
    are such resets inside definitions (_expand); any other reset is refused."""
    qubit_index = {q: i for i, q in enumerate(qc.qubits)}
    touched = [False] * qc.num_qubits  # per qubit: whether an instruction other than a delay has acted on it
    untouched = qc.num_qubits
    measured = {}
    for index, instruction in enumerate(qc.data):
        op = instruction.operation
        qargs = [qubit_index[q] for q in instruction.qubits]
        if isinstance(op, Barrier):
            yield index, op, qargs, None
            continue
        if measured and not isinstance(op, Delay):  # a delay is the identity, after a measurement too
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
        if untouched:
            if _is_reset(op):
                if any(touched[q] for q in qargs):
                    _refuse_reset((index, op))
                resets.update(qargs)
                continue
            fresh = {j: q for j, q in enumerate(qargs) if not touched[q]}
            rotations = _expand(op, (index, op), angles, fresh, resets)
            if not isinstance(op, Delay):
                for q in fresh.values():
                    touched[q] = True
                untouched -= len(fresh)
        else:
            if _is_reset(op):
                _refuse_reset((index, op))
            rotations = _expand(op, (index, op), angles)
        yield index, op, qargs, rotations


class _Layers:
    """The layers of a converted circuit as its instructions take them: in DAG layers (`by_layer`), each
    instruction in the layer after the last one on any of its qubits and a barrier lining its qubits up,
    or one layer per instruction."""

    __slots__ = ("by_layer", "level", "layers")

    def __init__(self, n, by_layer):
        self.by_layer = by_layer
        self.level = [0] * n  # per qubit: the layers its instructions so far take
        self.layers = []

    def barrier(self, qargs):
        if self.by_layer and qargs:
            top = max(self.level[q] for q in qargs)
            for q in qargs:
                self.level[q] = top

    def layer_of(self, qargs):
        """The gate list of the layer of an instruction on the qubits qargs (at least one)."""
        if self.by_layer:
            layer = max(self.level[q] for q in qargs)
            for q in qargs:
                self.level[q] = layer + 1
        else:
            layer = len(self.layers)
        while len(self.layers) <= layer:
            self.layers.append([])
        return self.layers[layer]


class _Gates:
    """The gates of a converted circuit: one PauliString per distinct generator, and each angle that is not
    a number as a model parameter: parameter k of qc.parameters as k, and each distinct affine angle or
    other expression as one of its own, numbered on from there."""

    __slots__ = ("qc", "param_index", "expressions", "rows", "bound", "strings")

    def __init__(self, qc):
        self.qc = qc
        self.param_index = {p: k for k, p in enumerate(qc.parameters)}
        self.expressions = {}  # (parameter, a, b) or (expression, factor) -> model parameter
        self.rows, self.bound = [], []  # (column, position, a, b) of affine angles; (column, expression, factor, where)
        self.strings = {}

    def n_params(self):
        return len(self.param_index) + len(self.rows) + len(self.bound)

    def gate(self, support, angle, qargs, where):
        """The Gate of one rotation (support over the instruction's qubits qargs, angle) of the instruction
        where = (index, operation)."""
        index = where[0]
        x = z = 0
        for q, xb, zb in support:
            x |= xb << qargs[q]
            z |= zb << qargs[q]
        generator = self.strings.get((x, z))
        if generator is None:
            generator = self.strings[(x, z)] = _core.PauliString(x, z, self.qc.num_qubits)
        if isinstance(angle, float):
            if not math.isfinite(angle):
                raise ValueError(f"{where_named(where)}: its angle {angle} is not finite")
            return Gate(generator, angle, qiskit_gate_idx=index)
        return Gate(generator, param_index=self._model_parameter(angle, where), qiskit_gate_idx=index)

    def _model_parameter(self, angle, where):
        """The model parameter of an angle that is a Parameter, an _Affine or an _Expression."""
        if isinstance(angle, _Expression):
            k = self.expressions.get(angle.key())
            if k is None:
                missing = [p for p in angle.expression.parameters if p not in self.param_index]
                if missing:
                    raise ValueError(f"{where_named(where)}: its parameter {missing[0]} is not a parameter of the "
                                     "circuit")
                k = self.expressions[angle.key()] = self.n_params()
                self.bound.append((k, angle.expression, angle.factor, where[0]))
            return k
        parameter = angle.parameter if isinstance(angle, _Affine) else angle
        if parameter not in self.param_index:
            raise ValueError(f"{where_named(where)}: its parameter {parameter} is not a parameter of the circuit")
        k = self.param_index[parameter]
        if isinstance(angle, _Affine):
            if not (math.isfinite(angle.scale) and math.isfinite(angle.offset)):
                raise ValueError(f"{where_named(where)}: its angle {angle.expression} is not finite")
            k = self.expressions.get(angle.key())
            if k is None:
                k = self.expressions[angle.key()] = self.n_params()
                self.rows.append((k, self.param_index[parameter], angle.scale, angle.offset))
        return k

    def table(self, angles):
        """The AngleTable of the model parameters (None for angles="parameter")."""
        if angles == "parameter":
            return None
        return AngleTable(self.qc.parameters, [row[1:] for row in self.rows], [row[0] for row in self.rows],
                          self.bound, self.qc)


class AngleTable:
    """How the model parameters of a converted circuit follow from values of the circuit's parameters:
    model parameter k < len(parameters) is parameter k itself, and each further one an angle of the
    circuit, either scale * parameter + offset (`rows`: (position of the parameter, scale, offset)) or
    another expression of parameters, bound at each value set (`expressions`: only direct runs, which
    bind the circuit per set, take those)."""

    __slots__ = ("parameters", "rows", "expressions", "_columns", "_positions", "_scales", "_offsets",
                 "_bound", "_qc")

    def __init__(self, parameters, rows, columns=None, bound=(), qc=None):
        """`columns`: the model parameter of each row (by default the rows follow the parameters);
        `bound`: (model parameter, expression, factor, instruction index) of each other angle, whose
        value is factor times the expression bound, and `qc` the circuit, which names the instruction
        when a value is not real."""
        self.parameters = tuple(parameters)
        self.rows = [tuple(row) for row in rows]
        if columns is None:
            columns = range(len(self.parameters), len(self.parameters) + len(self.rows))
        self._columns = np.array(list(columns), dtype=np.intp)
        self._positions = np.array([row[0] for row in self.rows], dtype=np.intp)
        self._scales = np.array([row[1] for row in self.rows], dtype=np.float64)
        self._offsets = np.array([row[2] for row in self.rows], dtype=np.float64)
        self._bound = list(bound)
        self.expressions = tuple(row[1] for row in self._bound)
        self._qc = qc

    @property
    def n_model_params(self):
        return len(self.parameters) + len(self.rows) + len(self._bound)

    def model_values(self, value_sets):
        """The model's parameters for value sets of the circuit's: a (sets, len(parameters)) array in; a
        (sets, n_model_params) array out."""
        values = np.asarray(value_sets, dtype=np.float64)
        out = np.empty((values.shape[0], self.n_model_params), dtype=np.float64)
        out[:, :len(self.parameters)] = values
        out[:, self._columns] = values[:, self._positions] * self._scales + self._offsets
        where = {p: k for k, p in enumerate(self.parameters)}
        for column, expression, factor, index in self._bound:
            positions = [(p, where[p]) for p in expression.parameters]
            for i, row in enumerate(values.tolist()):
                out[i, column] = factor * self._bound_value(expression, positions, row, index)
        return out

    def _bound_value(self, expression, positions, row, index):
        value = complex(expression.bind({p: row[k] for p, k in positions}))
        if value.imag:
            name = self._qc.data[index].operation.name if self._qc is not None else "?"
            raise ValueError(f"vantor.qiskit: instruction {index} ({name}): its angle {expression} at these "
                             f"parameter values is {value}, not real")
        return value.real


def bind_circuit(circuit, values, qc):
    """The converted circuit with model parameter k at values[k]: fixed angles only."""
    layers = []
    for layer in circuit.layers:
        out = []
        for g in layer:
            if g.param_index is None:
                out.append(g)
                continue
            angle = float(values[g.param_index])
            if not math.isfinite(angle):
                at = g.qiskit_gate_idx
                raise ValueError(f"vantor.qiskit: instruction {at} ({qc.data[at].operation.name}): its angle "
                                 f"{angle} at these parameter values is not finite")
            out.append(Gate(g.generator, angle, qiskit_gate_idx=g.qiskit_gate_idx))
        layers.append(out)
    return Circuit(layers, 0)
