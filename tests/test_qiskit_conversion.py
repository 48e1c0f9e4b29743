"""vantor.qiskit against Qiskit itself: every supported gate's rotations against its
Operator, random circuits against Statevector and U^dagger O U (with and without
the Clifford frame), parameterised circuits as surrogate models, the layers
against Qiskit's DAG, the instruction index in the event log, every refused
instruction, SparsePauliOp round trips and the quickstart circuit built in Qiskit."""
import gc
import importlib.util
import math
import pathlib
import random
import tracemalloc

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="vantor.qiskit needs Qiskit (make deps installs it)")

from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit import Gate as QiskitGate  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit import library as lib  # noqa: E402
from qiskit.converters import circuit_to_dag  # noqa: E402
from qiskit.quantum_info import Operator, SparsePauliOp, Statevector, random_unitary  # noqa: E402
from qiskit.synthesis import MatrixExponential  # noqa: E402

import vantor  # noqa: E402
from event_log import events  # noqa: E402
from vantor.qiskit import (circuit_from_qiskit, expectation_value, term_sum_from_sparse_pauli_op,  # noqa: E402
                           to_sparse_pauli_op)

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOL = 1e-12


class KeyedUnitNoise:
    """A noise model that reads every term (factor 1): the run may not fold into the Clifford frame."""

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        return 1.0


def propagator(frame, **options):
    return vantor.PauliPropagator(n_threads=2, noise=None if frame else KeyedUnitNoise(), **options)


def commuting_evolution():
    return lib.PauliEvolutionGate(SparsePauliOp(["XZ", "ZX", "YY", "II"], [0.3, -0.2, 0.5, 0.7]), time=0.45)


def composite():
    """A user-defined gate whose definition mixes table gates and a definition-only one."""
    sub = QuantumCircuit(2, name="composite")
    sub.h(0)
    sub.crx(0.37, 0, 1)
    sub.rzx(-0.8, 1, 0)
    return sub.to_gate()


# Every gate with a table of its own, and a few that go through Qiskit's definitions.
GATES = {
    "x": lib.XGate, "y": lib.YGate, "z": lib.ZGate, "h": lib.HGate, "s": lib.SGate, "sdg": lib.SdgGate,
    "sx": lib.SXGate, "sxdg": lib.SXdgGate, "t": lib.TGate, "tdg": lib.TdgGate, "id": lib.IGate,
    "cx": lib.CXGate, "cy": lib.CYGate, "cz": lib.CZGate, "swap": lib.SwapGate, "iswap": lib.iSwapGate,
    "ecr": lib.ECRGate,
    "rx": lambda: lib.RXGate(0.3), "ry": lambda: lib.RYGate(-0.4), "rz": lambda: lib.RZGate(1.9),
    "p": lambda: lib.PhaseGate(0.6), "u": lambda: lib.UGate(0.3, 0.7, -1.1), "rxx": lambda: lib.RXXGate(0.3),
    "ryy": lambda: lib.RYYGate(2.4), "rzz": lambda: lib.RZZGate(-0.5), "rzx": lambda: lib.RZXGate(0.6),
    "PauliEvolution": commuting_evolution,
    "PauliEvolution list": lambda: lib.PauliEvolutionGate([SparsePauliOp("ZZI"), SparsePauliOp(["XXI", "IIY"])],
                                                          time=-0.3),
    "global_phase": lambda: lib.GlobalPhaseGate(0.4),
    "ccx": lib.CCXGate, "cp": lambda: lib.CPhaseGate(0.3), "crx": lambda: lib.CRXGate(0.2),
    "u3": lambda: lib.U3Gate(0.1, 0.2, 0.3), "r": lambda: lib.RGate(0.3, 0.4), "dcx": lib.DCXGate,
    "cswap": lib.CSwapGate, "xx_plus_yy": lambda: lib.XXPlusYYGate(0.3, 0.2), "cx_o0": lambda: lib.CXGate(ctrl_state=0),
    "mcx": lambda: lib.MCXGate(3), "unitary": lambda: lib.UnitaryGate(random_unitary(4, seed=3)),
    "composite": composite,
}


CLIFFORD = {"h", "s", "sdg", "sx", "sxdg", "x", "y", "z", "cx", "cy", "cz", "swap", "ecr", "iswap"}


def pauli_label(p, n):
    return "".join("IXZY"[((p.x >> q) & 1) | (((p.z >> q) & 1) << 1)] for q in reversed(range(n)))


def rotations_unitary(circuit, n):
    """The product of the circuit's rotations, each exp(-i theta P / 2) with P's matrix from Qiskit."""
    u = np.eye(2**n, dtype=complex)
    for layer in circuit.layers:
        for g in layer:
            p = SparsePauliOp(pauli_label(g.generator, n)).to_matrix()
            u = (math.cos(g.angle / 2) * np.eye(2**n) - 1j * math.sin(g.angle / 2) * p) @ u
    return u


def assert_equal_up_to_phase(a, b, tol=1e-12):
    k = np.unravel_index(np.argmax(abs(b)), b.shape)
    phase = a[k] / b[k]
    assert abs(abs(phase) - 1) <= tol
    assert np.max(abs(a - phase * b)) <= tol


@pytest.mark.parametrize("name", GATES)
def test_each_gate_is_its_rotations(name):
    gate = GATES[name]()
    qc = QuantumCircuit(max(gate.num_qubits, 1))
    qc.append(gate, range(gate.num_qubits))
    circuit = circuit_from_qiskit(qc)
    assert all(g.qiskit_gate_idx == 0 and g.param_index is None for layer in circuit.layers for g in layer)
    if name in CLIFFORD:
        assert all(abs(math.cos(g.angle)) < 1e-9 or abs(math.sin(g.angle)) < 1e-9
                   for layer in circuit.layers for g in layer)  # Clifford gates cost no branching
    assert_equal_up_to_phase(rotations_unitary(circuit, qc.num_qubits), Operator(qc).data)


def random_gate(rng, n):
    """A random gate of GATES that fits on n qubits, and the qubits it acts on."""
    while True:
        gate = GATES[rng.choice(list(GATES))]()
        if gate.num_qubits <= n:
            return gate, rng.sample(range(n), gate.num_qubits)


def random_circuit(rng, n, n_instructions):
    qc = QuantumCircuit(n)
    for k in range(n_instructions):
        if k % 7 == 6:
            qc.barrier(rng.sample(range(n), rng.randint(1, n)))
        gate, qubits = random_gate(rng, n)
        qc.append(gate, qubits)
    return qc


def random_observable(rng, n, n_terms):
    labels = {"".join(rng.choice("IXYZ") for _ in range(n)) for _ in range(n_terms)}
    return SparsePauliOp(sorted(labels), [rng.uniform(-1, 1) for _ in labels])


def assert_same_operator(ours, want, tol=TOL):
    difference = (ours - want).simplify(atol=0, rtol=0)
    assert np.max(abs(difference.coeffs)) <= tol


# (qubits, instructions): deep on few qubits, shallow on many, so that U^dagger O U stays small enough.
SIZES = [(1, 12), (2, 14), (3, 16), (5, 14), (7, 10), (10, 6)]


@pytest.mark.parametrize("frame", [True, False], ids=["frame", "no-frame"])
@pytest.mark.parametrize("n, n_instructions", SIZES)
def test_random_circuits_match_statevector_and_evolution(n, n_instructions, frame):
    rng = random.Random(100 * n + frame)
    qc = random_circuit(rng, n, n_instructions)
    obs = random_observable(rng, n, 4)
    circuit = circuit_from_qiskit(qc)
    terms = term_sum_from_sparse_pauli_op(obs)
    prop = propagator(frame)
    want = Statevector(qc).expectation_value(obs)
    assert abs(prop.expectation_value(terms, circuit).expectation_value - want.real) <= TOL
    u = Operator(qc).data
    evolved = SparsePauliOp.from_operator(u.conj().T @ obs.to_matrix() @ u, atol=1e-14, rtol=0)
    assert_same_operator(to_sparse_pauli_op(prop.propagate(terms, circuit)), evolved)
    # Measurements at the end are skipped, and the one-call road gives the same value.
    qc.measure_all()
    value = expectation_value(obs, qc, n_threads=2, noise=None if frame else KeyedUnitNoise())
    assert isinstance(value, float) and abs(value - want.real) <= TOL


def test_qubit_order_is_qiskits():
    """An asymmetric circuit and Z on each qubit: the value of qubit i is bit i."""
    qc = QuantumCircuit(3)
    qc.x(0)
    qc.cx(0, 2)
    qc.ry(0.4, 1)
    want = Statevector(qc)
    for label, mapping in [("IIZ", {0: "Z"}), ("IZI", {1: "Z"}), ("ZII", {2: "Z"}), ("XYI", {2: "X", 1: "Y"})]:
        op = SparsePauliOp(label)
        assert [p for p, _ in term_sum_from_sparse_pauli_op(op).items()] == [vantor.pauli(mapping, 3)]
        assert abs(expectation_value(op, qc, n_threads=1) - want.expectation_value(op).real) <= TOL
    assert [expectation_value(SparsePauliOp(lbl), qc, n_threads=1) for lbl in ("IIZ", "IZI", "ZII")] == \
        pytest.approx([-1.0, math.cos(0.4), -1.0], abs=TOL)
    ours = to_sparse_pauli_op(vantor.PauliPropagator(n_threads=1).propagate(
        term_sum_from_sparse_pauli_op(SparsePauliOp("IZI")), circuit_from_qiskit(qc)))
    assert_same_operator(ours, SparsePauliOp(["IZI", "IXI"], [math.cos(0.4), -math.sin(0.4)]))


def test_parameterised_circuit_builds_a_surrogate_model():
    # Parameters named so that qc.parameters (sorted by name) differs from the order of first use.
    b, a, c, d = Parameter("b"), Parameter("a"), Parameter("c"), Parameter("d")
    qc = QuantumCircuit(4)
    qc.h(range(4))
    qc.rx(b, 0)
    qc.rzz(a, 0, 1)
    qc.cx(1, 2)
    qc.u(c, d, a, 2)
    qc.append(commuting_evolution(), [3, 1])
    qc.ry(d, 3)
    qc.p(b, 1)
    qc.rzx(c, 3, 2)
    qc.t(0)
    qc.ryy(0.7, 0, 3)
    circuit = circuit_from_qiskit(qc)
    assert circuit.n_params == 4 and list(qc.parameters) == [a, b, c, d]
    obs = SparsePauliOp(["ZZII", "IXIY", "XIIZ", "IIZI"], [0.5, -1.0, 0.25, 0.75])
    model = vantor.PauliSurrogatePropagator(n_threads=2).build(term_sum_from_sparse_pauli_op(obs), circuit)
    rng = np.random.default_rng(4)
    sets = rng.uniform(-math.pi, math.pi, size=(5, 4))
    want = [Statevector(qc.assign_parameters(dict(zip(qc.parameters, s)))).expectation_value(obs).real for s in sets]
    assert np.max(abs(np.array(model.evaluate_batch(sets.tolist())) - want)) <= TOL
    assert abs(model.evaluate(sets[0].tolist()) - want[0]) <= TOL


def test_dag_layers_are_qiskits_and_gate_layers_one_per_instruction():
    rng = random.Random(9)
    n, qc = 6, QuantumCircuit(6)
    for k in range(40):  # unique angles name the instructions in Qiskit's DAG
        kind = rng.choice([lib.RXGate, lib.RZZGate, lib.RXXGate])
        gate = kind(0.01 * (k + 1))
        qc.append(gate, rng.sample(range(n), gate.num_qubits))
    index = {float(ci.operation.params[0]): k for k, ci in enumerate(qc.data)}
    want = [{index[float(node.op.params[0])] for node in layer["graph"].op_nodes()}
            for layer in circuit_to_dag(qc).layers()]
    assert [{g.qiskit_gate_idx for g in layer} for layer in circuit_from_qiskit(qc).layers] == want
    assert [[g.qiskit_gate_idx for g in layer] for layer in circuit_from_qiskit(qc, layers="gate").layers] == \
        [[k] for k in range(40)]
    with pytest.raises(ValueError, match="layers is 'dag' or 'gate'"):
        circuit_from_qiskit(qc, layers="moment")


def test_a_barrier_starts_new_layers_on_its_qubits():
    qc = QuantumCircuit(3)
    qc.rx(0.1, 0)
    qc.barrier(0, 1)
    qc.rx(0.2, 1)
    qc.rx(0.3, 2)
    assert [[g.qiskit_gate_idx for g in layer] for layer in circuit_from_qiskit(qc).layers] == [[0, 3], [2]]


def test_event_log_names_the_instruction_of_each_gate(tmp_path):
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.barrier()
    qc.cx(0, 1)
    qc.rx(0.4, 2)
    qc.append(composite(), [2, 0])
    qc.ecr(1, 2)
    qc.measure(range(3), range(3))
    circuit = circuit_from_qiskit(qc)
    for layer in circuit.layers:
        for g in layer:  # each rotation acts within its instruction's qubits
            qubits = {qc.find_bit(q).index for q in qc.data[g.qiskit_gate_idx].qubits}
            assert {q for q in range(3) if ((g.generator.x | g.generator.z) >> q) & 1} <= qubits
    log = tmp_path / "log.jsonl"
    vantor.PauliPropagator(n_threads=2, logger=vantor.Logger(str(log))).expectation_value(
        term_sum_from_sparse_pauli_op(SparsePauliOp(["ZZZ", "XIY"], [1.0, 0.5])), circuit)
    logged = [e["qiskit_gate_idx"] for e in events(log, "gate")]
    assert logged == sorted(logged, reverse=True)  # back-propagation order
    assert set(logged) == {0, 2, 3, 4, 5}  # every instruction but the barrier and the measurements
    assert len(logged) == circuit.n_gates


def refused_cases():
    theta = Parameter("theta")

    def circuit(build, n_clbits=1):
        qc = QuantumCircuit(2, n_clbits)
        qc.h(0)
        build(qc)
        return qc

    def conditional(qc):
        qc.measure(1, 0)
        with qc.if_test((qc.clbits[0], 1)):
            qc.x(0)

    evolution = lib.PauliEvolutionGate(SparsePauliOp(["XI", "ZI"], [1.0, 0.5]), time=0.2,
                                       synthesis=MatrixExponential())  # no product formula to follow
    return [
        ("reset after a gate", circuit(lambda qc: qc.reset(0)),
         r"instruction 1 \(reset\): it resets a qubit that an instruction has acted on already"),
        ("initialize after a gate", circuit(lambda qc: qc.initialize([0, 1], 0)),
         r"instruction 1 \(initialize\): its definition resets a qubit that an instruction has acted on"),
        ("reset after a delay and a gate", circuit(lambda qc: (qc.delay(5, 1), qc.x(1), qc.reset(1))),
         r"instruction 3 \(reset\): it resets a qubit"),
        ("measure then gate", circuit(lambda qc: (qc.measure(0, 0), qc.x(0))),
         r"instruction 1 \(measure\) on qubit 0 is followed by instruction 2 \(x\) on that qubit"),
        ("conditional", circuit(conditional), r"instruction 2 \(if_else\): it is a conditional"),
        ("no definition", circuit(lambda qc: qc.append(QiskitGate("mystery", 1, []), [1])),
         r"instruction 1 \(mystery\): it is a gate without a definition"),
        ("non-commuting evolution", circuit(lambda qc: qc.append(evolution, [0, 1])),
         r"instruction 1 \(PauliEvolution\): its operator is a sum of Pauli strings that do not all commute.*"
         r"product formula.*transpile or decompose"),
        ("expression 2 theta", circuit(lambda qc: qc.rx(2 * theta, 1)),
         r"instruction 1 \(rx\): the angle 2\*theta is an expression of parameters"),
        ("expression theta + 1", circuit(lambda qc: qc.rzz(theta + 1, 0, 1)),
         r"instruction 1 \(rzz\): the angle (theta \+ 1|1 \+ theta) is an expression of parameters"),
        ("parameter through a definition", circuit(lambda qc: qc.crx(theta, 0, 1)),
         r"instruction 1 \(crx\): the angle .*theta.* is an expression of parameters"),
        ("parameterised time", circuit(lambda qc: qc.append(lib.PauliEvolutionGate(SparsePauliOp("XX"), theta),
                                                            [0, 1])),
         r"instruction 1 \(PauliEvolution\): its time theta is a parameter"),
    ]


@pytest.mark.parametrize("name, qc, match", refused_cases(), ids=[c[0] for c in refused_cases()])
def test_refused_instructions(name, qc, match):
    with pytest.raises(ValueError, match=match):
        circuit_from_qiskit(qc)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_sparse_pauli_op_round_trips_are_exact(dtype):
    rng = np.random.default_rng(11 if dtype == "float64" else 12)
    n = 70  # masks over two 64-bit words
    labels = sorted({"".join(rng.choice(list("IXYZ"), size=n)) for _ in range(60)})
    coeffs = rng.standard_normal(len(labels))
    if dtype == "float32":
        coeffs = coeffs.astype(np.float32).astype(float)  # values a float32 sum holds exactly
    op = SparsePauliOp(labels, coeffs)
    terms = term_sum_from_sparse_pauli_op(op, dtype)
    assert terms.dtype == dtype
    assert dict(terms.items()) == {vantor.pauli(lbl): c for lbl, c in zip(labels, coeffs)}
    back = to_sparse_pauli_op(terms)
    assert dict(zip(back.paulis.to_labels(), back.coeffs)) == dict(zip(labels, coeffs.astype(complex)))
    assert to_sparse_pauli_op(vantor.PauliTermSum({}, dtype), n_qubits=3) == SparsePauliOp("III", [0.0])


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("n, rows", [(127, 33000), (2000, 4200)], ids=["many terms", "wide"])
def test_large_operators_convert_as_qiskit_builds_them_from_labels(n, rows, dtype):
    """Sums long enough for the arrays to be filled and read in ranges over the pool, and wide planes (many
    words a row, 8 MiB a plane: faulted in ahead of the fill): both ways the very arrays and coefficients
    of Qiskit's own operator of the same labels.  An identity row and an all-Y row are the empty and the
    full row."""
    rng = np.random.default_rng(n)
    x, z = rng.random((rows, n)) < 0.25, rng.random((rows, n)) < 0.25
    x[1], z[1], x[2], z[2] = False, False, True, True
    text = np.frombuffer(b"IXZY", dtype=np.uint8)[x + 2 * z.astype(np.intp)][:, ::-1].tobytes().decode()
    labels = [text[r * n:(r + 1) * n] for r in range(rows)]
    assert len(set(labels)) == rows
    coeffs = rng.standard_normal(rows).astype(np.float32).astype(float)  # values both dtypes hold
    coeffs[0] = -0.0
    as_int = lambda row: int.from_bytes(np.packbits(row, bitorder="little").tobytes(), "little")  # noqa: E731
    terms = vantor.PauliTermSum({vantor.PauliString(as_int(xr), as_int(zr), n): c
                                 for xr, zr, c in zip(x, z, coeffs.tolist())}, dtype)
    want = SparsePauliOp(labels, coeffs)
    got = to_sparse_pauli_op(terms)
    assert np.array_equal(got.paulis.x, want.paulis.x) and np.array_equal(got.paulis.z, want.paulis.z)
    assert np.array_equal(got.paulis.phase, want.paulis.phase)
    assert got.coeffs.dtype == want.coeffs.dtype and got.coeffs.tobytes() == want.coeffs.tobytes()
    back = term_sum_from_sparse_pauli_op(want, dtype)
    assert back.dtype == dtype and back.items() == terms.items()
    assert back.sparse_key_bytes == terms.sparse_key_bytes


def test_infinite_and_nan_coefficients_convert_as_qiskit_multiplies_them():
    labels, coeffs = ["XY", "ZI", "IY", "XX"], [math.inf, math.nan, -math.inf, 2.5]
    terms = vantor.PauliTermSum({vantor.pauli(lbl): c for lbl, c in zip(labels, coeffs)})
    with np.errstate(invalid="ignore"):
        want, got = SparsePauliOp(labels, coeffs), to_sparse_pauli_op(terms)
    assert got.coeffs.tobytes() == want.coeffs.tobytes()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_repeated_strings_sum_in_order_of_first_appearance(dtype):
    """Repeats summed in float64 in array order, rounded once to the dtype; rows in order of first
    appearance, laid out as the constructor lays out the same terms (the same key bytes)."""
    rng = np.random.default_rng(21)
    n = 130
    distinct = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(50)]
    labels = [distinct[int(k)] for k in rng.integers(0, 50, size=400)]
    coeffs = rng.standard_normal(400) * 10.0 ** rng.integers(-8, 8, size=400)
    want = {}
    for label, c in zip(labels, coeffs.tolist()):
        want[label] = want[label] + c if label in want else c
    terms = term_sum_from_sparse_pauli_op(SparsePauliOp(labels, coeffs), dtype)
    round_to = (lambda v: float(np.float32(v))) if dtype == "float32" else float
    assert [(p, c) for p, c in terms.items()] == [(vantor.pauli(lbl), round_to(c)) for lbl, c in want.items()]
    by_dict = vantor.PauliTermSum({vantor.pauli(lbl): c for lbl, c in want.items()}, dtype)
    assert terms.sparse_key_bytes == by_dict.sparse_key_bytes


@pytest.mark.parametrize("op, match", [
    (SparsePauliOp(["XZ", "ZZ"], [1.0, 0.5 + 2e-8j]), r"coefficient .* of ZZ has a nonzero imaginary part"),
    (SparsePauliOp(["XY"], [1j]), "of XY has a nonzero imaginary part"),
    (SparsePauliOp(["X"], [Parameter("c")]), "parameters in its coefficients"),
])
def test_refused_observables(op, match):
    with pytest.raises(ValueError, match=match):
        term_sum_from_sparse_pauli_op(op)


def test_the_quickstart_circuit_built_in_qiskit_gives_the_hand_built_value():
    found = importlib.util.spec_from_file_location("quickstart", ROOT / "examples" / "quickstart.py")
    quickstart = importlib.util.module_from_spec(found)
    found.loader.exec_module(quickstart)
    n, theta = quickstart.N_QUBITS, 0.7
    obs = SparsePauliOp.from_sparse_list([("Z", [62], 1.0)], n)
    hand_obs = vantor.PauliTermSum({vantor.pauli({62: "Z"}, n): 1.0})
    # With a cutoff and in qc.data's order (one layer per instruction): the very same run.
    qc = quickstart.kicked_ising_qiskit(5, theta)
    assert len(qc.data) == 5 * (127 + 144) and {ci.operation.name for ci in qc.data} == {"rx", "rzz"}
    prop = vantor.PauliPropagator(n_threads=2, truncation=vantor.CoefficientTruncator(2e-4))
    want = prop.expectation_value(hand_obs, quickstart.kicked_ising(5, theta)).expectation_value
    got = prop.expectation_value(term_sum_from_sparse_pauli_op(obs), circuit_from_qiskit(qc, layers="gate"))
    assert got.expectation_value == want
    # Exact, in DAG layers (which list commuting gates in another order than qc.data).
    want = vantor.PauliPropagator(n_threads=2).expectation_value(
        hand_obs, quickstart.kicked_ising(4, theta)).expectation_value
    assert abs(expectation_value(obs, quickstart.kicked_ising_qiskit(4, theta), n_threads=2) - want) <= TOL


# ---- what a Qiskit user passes ----

def small_circuit():
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.ry(0.4, 1)
    qc.cx(0, 2)
    qc.rzx(0.7, 1, 2)
    return qc


def test_arrays_of_observables_give_arrays_of_values(monkeypatch):
    qc = QuantumCircuit(2)
    qc.h(0)
    state = Statevector(qc)
    conversions = []
    convert = vantor._qiskit_expectation.convert
    monkeypatch.setattr(vantor._qiskit_expectation, "convert",
                        lambda *a, **k: conversions.append(1) or convert(*a, **k))
    # The list is two observables, not their sum (whose value would be 2).
    values = expectation_value(["ZI", "IX"], qc, n_threads=1)
    assert isinstance(values, np.ndarray) and values.shape == (2,)
    assert values == pytest.approx([1.0, 1.0], abs=TOL) and len(conversions) == 1
    grid = [[SparsePauliOp(["ZI", "XX"], [0.5, -1.0]), vantor.pauli("IX")], (SparsePauliOp("ZZ"), "XZ")]
    want = [[state.expectation_value(SparsePauliOp(["ZI", "XX"], [0.5, -1.0])).real, 1.0],
            [state.expectation_value(SparsePauliOp("ZZ")).real, state.expectation_value(SparsePauliOp("XZ")).real]]
    got = expectation_value([[grid[0][0], vantor.PauliTermSum({grid[0][1]: 1.0})], list(grid[1])], qc, n_threads=1)
    assert got.shape == (2, 2) and np.max(abs(got - want)) <= TOL
    labels = np.array([["ZI", "IX"], ["XX", "YY"]])
    got = expectation_value(labels, qc, n_threads=1)
    assert got.shape == (2, 2)
    assert np.max(abs(got - [[state.expectation_value(SparsePauliOp(lbl)).real for lbl in row] for row in labels])) <= TOL
    assert expectation_value([], qc, n_threads=1).shape == (0,)
    with pytest.raises(ValueError, match="ragged"):
        expectation_value([["ZI"], ["IX", "XX"]], qc, n_threads=1)


def observable_kinds():
    kinds = [("label", "XZI"), ("Pauli", qiskit.quantum_info.Pauli("-YIZ")),
             ("PauliTermSum", vantor.PauliTermSum({vantor.pauli("ZIX"): 0.5, vantor.pauli("IYZ"): -1.0}))]
    if hasattr(qiskit.quantum_info, "SparseObservable"):
        obs = qiskit.quantum_info.SparseObservable
        kinds.append(("SparseObservable", obs.from_list([("XZI", 0.5), ("IYY", -0.25)])))
        kinds.append(("SparseObservable projector", obs("0+X")))  # |0><0| (x) |+><+| (x) X
    return kinds


@pytest.mark.parametrize("name, observable", observable_kinds(), ids=[k[0] for k in observable_kinds()])
def test_observable_kinds(name, observable):
    qc = small_circuit()
    if isinstance(observable, vantor.PauliTermSum):
        want = SparsePauliOp([pauli_label(p, 3) for p, _ in observable.items()], [c for _, c in observable.items()])
    elif name.startswith("SparseObservable"):
        want = SparsePauliOp.from_sparse_observable(observable)
    else:
        want = SparsePauliOp(observable)
    assert abs(expectation_value(observable, qc, n_threads=1) - Statevector(qc).expectation_value(want).real) <= TOL


@pytest.mark.parametrize("observable, n, dtype", [
    (vantor.PauliTermSum({vantor.pauli("ZIXY"): 1.0}), 4, None), (vantor.PauliTermSum({vantor.pauli("ZI"): 1.0}), 2, None),
    (vantor.PauliTermSum({vantor.pauli("ZI"): 1.0}), 2, "float32"), (SparsePauliOp(["ZIXY"]), 4, None)])
def test_observables_on_other_qubits_are_refused(observable, n, dtype):
    with pytest.raises(ValueError, match=f"the observable acts on {n} qubits, the circuit on 3"):
        expectation_value(observable, small_circuit(), dtype=dtype, n_threads=1)


@pytest.mark.parametrize("dtype, name", [(np.float32, "float32"), (np.float64, "float64"),
                                         (np.dtype("float32"), "float32"), ("float32", "float32"), (None, "float64")])
def test_numpy_dtypes_are_dtypes(dtype, name):
    op = SparsePauliOp(["XZ", "ZZ"], [0.25, -0.5])
    if dtype is not None:
        assert term_sum_from_sparse_pauli_op(op, dtype).dtype == name
    qc = QuantumCircuit(2)
    qc.rx(0.3, 0)
    want = Statevector(qc).expectation_value(op).real
    assert abs(expectation_value(op, qc, dtype=dtype, n_threads=1) - want) <= (1e-7 if name == "float32" else TOL)


def test_wrong_dtype_and_circuit_kinds_are_named():
    with pytest.raises(ValueError, match="dtype is float64 or float32"):
        term_sum_from_sparse_pauli_op(SparsePauliOp("X"), np.int32)
    for call in (lambda: expectation_value("ZZ", "ZZ"), lambda: circuit_from_qiskit("ZZ"),
                 lambda: vantor.qiskit.build_surrogate("ZZ", "ZZ")):
        with pytest.raises(TypeError, match="must be a qiskit QuantumCircuit, not str"):
            call()
    with pytest.raises(TypeError, match="an observable is a SparsePauliOp, SparseObservable"):
        expectation_value(object(), QuantumCircuit(1))


def test_imaginary_rounding_is_dropped_and_larger_parts_refused():
    rounded = SparsePauliOp(["XZ", "ZZ", "YY"], [1.0 + 1e-17j, 0.5 - 3e-9j, 2.0])
    terms = dict(term_sum_from_sparse_pauli_op(rounded).items())
    assert terms == {vantor.pauli("XZ"): 1.0, vantor.pauli("ZZ"): 0.5, vantor.pauli("YY"): 2.0}
    # The tolerance is relative to the largest magnitude.
    assert len(term_sum_from_sparse_pauli_op(SparsePauliOp(["X", "Z"], [1e6, 1.0 + 5e-3j]))) == 2
    with pytest.raises(ValueError, match="of Z has a nonzero imaginary part"):
        term_sum_from_sparse_pauli_op(SparsePauliOp(["X", "Z"], [1.0, 1.0 + 5e-3j]))
    with pytest.raises(ValueError, match="of Z has a nonzero imaginary part"):
        term_sum_from_sparse_pauli_op(SparsePauliOp(["X", "Z"], [1.0, complex(1.0, math.nan)]))
    # What products leave: (X + Y)(X - Y) i / 2 = Z, with rounding in its imaginary part.
    product = ((SparsePauliOp(["X", "Y"], [1.0, 1.0]) @ SparsePauliOp(["X", "Y"], [1.0, -1.0])) * 0.5j).simplify()
    product = SparsePauliOp(product.paulis, product.coeffs + 1e-17j)
    assert abs(expectation_value(product, QuantumCircuit(1), n_threads=1) - 1.0) <= TOL


@pytest.mark.parametrize("state", ["0110", 0b0110, "1111", 0])
def test_initial_basis_state_in_qiskits_order(state):
    qc = QuantumCircuit(4)
    qc.ry(0.5, 0)
    qc.cx(1, 0)
    qc.rzz(0.8, 2, 3)
    qc.h(3)
    obs = SparsePauliOp(["ZZII", "IIXZ", "ZIIZ"], [0.5, 1.0, -0.75])
    label = state if isinstance(state, str) else format(state, "04b")
    want = Statevector.from_label(label).evolve(qc).expectation_value(obs).real
    assert abs(expectation_value(obs, qc, initial_state=state, n_threads=1) - want) <= TOL


@pytest.mark.parametrize("state", ["011", "01x0", "0 10"])
def test_initial_state_label_must_be_a_bitstring_of_the_qubits(state):
    with pytest.raises(ValueError, match="is not a bitstring of 4 characters"):
        expectation_value("ZZZZ", QuantumCircuit(4), initial_state=state)


@pytest.mark.parametrize("build", [
    lambda qc: qc.rx(math.nan, 1),
    lambda qc: qc.rzz(math.inf, 0, 1),
    lambda qc: qc.u(0.1, -math.inf, 0.2, 1),
    lambda qc: qc.append(lib.PauliEvolutionGate(SparsePauliOp("XX"), time=math.inf), [0, 1]),
], ids=["nan rx", "inf rzz", "-inf u", "inf evolution time"])
def test_non_finite_angles_are_refused(build):
    qc = QuantumCircuit(2)
    qc.h(0)
    build(qc)
    with pytest.raises(ValueError, match=r"instruction 1 \(\w+\): its angle -?(nan|inf) is not finite"):
        circuit_from_qiskit(qc)


def anticommute_brute(x, z):
    p = qiskit.quantum_info.PauliList.from_symplectic(z, x)
    return any(not p[i].commutes(p[j]) for i in range(len(p)) for j in range(i))


def commuting_terms(rng, n, n_terms, block):
    """Terms that commute though many pairs meet on an even number of anticommuting letters: each a
    product of stabilizers of random Cliffords on one or two disjoint blocks of `block` qubits scattered
    over the register (the Clifford of a block shared by all terms)."""
    x, z = np.zeros((n_terms, n), bool), np.zeros((n_terms, n), bool)
    order = rng.permutation(n)
    blocks = [order[s:s + block] for s in range(0, n - block + 1, block)]
    stabilizers = [qiskit.quantum_info.PauliList(qiskit.quantum_info.random_clifford(
        block, seed=int(rng.integers(1 << 30))).to_labels(mode="S")) for _ in blocks]
    for t in range(n_terms):
        for b in rng.choice(len(blocks), size=min(len(blocks), int(rng.integers(1, 3))), replace=False):
            product = qiskit.quantum_info.Pauli("I" * block)
            for k in np.flatnonzero(rng.random(block) < 0.5):
                product = product.compose(stabilizers[b][k])
            x[t, blocks[b]], z[t, blocks[b]] = product.x, product.z
    return x, z


@pytest.mark.parametrize("n, n_terms, block", [(4, 6, 4), (12, 20, 3), (70, 40, 5), (130, 12, 65)],
                         ids=["dense few", "local", "local two words", "dense three words"])
def test_the_commutation_test_agrees_with_qiskit(n, n_terms, block):
    """Commuting operators whose pairs overlap on two anticommuting letters, and the same with one letter
    changed, on the qubit-by-qubit road and the packed-word road."""
    rng = np.random.default_rng(n)
    found = set()
    for trial in range(10):
        x, z = commuting_terms(rng, n, n_terms, block)
        if trial % 2:
            t, q = rng.integers(n_terms), rng.integers(n)
            x[t, q] ^= bool(rng.integers(2))
            z[t, q] ^= True
        want = anticommute_brute(x, z)
        found.add(want)
        assert vantor._qiskit_observables.anticommuting_pair(x, z) == want
    assert found == {True, False}


def tfim(n, j=1.0, h=0.7):
    return SparsePauliOp.from_sparse_list([("ZZ", [q, q + 1], j) for q in range(n - 1)] +
                                          [("X", [q], h) for q in range(n)], n)


@pytest.mark.parametrize("synthesis", [
    lambda: qiskit.synthesis.LieTrotter(reps=4), lambda: qiskit.synthesis.SuzukiTrotter(order=2, reps=2),
    lambda: qiskit.synthesis.SuzukiTrotter(order=4, reps=1), lambda: None,
], ids=["LieTrotter(4)", "SuzukiTrotter(2, 2)", "SuzukiTrotter(4, 1)", "default"])
def test_evolutions_follow_the_product_formula_they_carry(synthesis):
    """A Trotterised transverse-field Ising chain: the rotations are the gate's product formula, as
    decompose() gives it (not the exact exponential Statevector takes of the gate itself)."""
    n = 5
    gate = lib.PauliEvolutionGate(tfim(n), time=0.6, synthesis=synthesis())
    qc = QuantumCircuit(n)
    qc.h(range(n))
    qc.append(gate, range(n))
    circuit = circuit_from_qiskit(qc)
    assert_equal_up_to_phase(rotations_unitary(circuit, n), Operator(qc.decompose()).data)
    obs = SparsePauliOp.from_sparse_list([("Z", [2], 1.0), ("XX", [0, 1], 0.5)], n)
    want = Statevector(qc.decompose()).expectation_value(obs).real
    assert abs(expectation_value(obs, qc, n_threads=2) - want) <= TOL


def test_operations_without_a_definition_go_through_high_level_synthesis():
    annotated = qiskit.circuit.AnnotatedOperation(
        lib.SGate(), [qiskit.circuit.InverseModifier(), qiskit.circuit.ControlModifier(1)])
    qc = QuantumCircuit(3)
    qc.h(range(3))
    qc.append(annotated, [0, 2])
    qc.append(lib.PermutationGate([2, 0, 1]), [0, 1, 2])
    qc.ry(0.3, 1)
    assert_equal_up_to_phase(rotations_unitary(circuit_from_qiskit(qc), 3), Operator(qc).data)
    mystery = QuantumCircuit(1)
    mystery.append(QiskitGate("mystery", 1, []), [0])
    with pytest.raises(ValueError, match=r"gate without a definition.*transpile or decompose"):
        circuit_from_qiskit(mystery)


def test_gates_through_definitions_keep_no_memory_per_distinct_angle():
    """Expansions of definitions at fixed angles are kept for reuse; circuits of ever new angles (cp, crx, cu
    each at its own) must not grow what is kept with them."""
    def convert(start, count=120):
        qc = QuantumCircuit(2)
        for k in range(start, start + count):
            angle = 1e-4 * (k + 1)
            qc.cp(angle, 0, 1)
            qc.crx(-angle, 1, 0)
            qc.cu(angle, 0.1, 0.2, angle, 0, 1)
        circuit_from_qiskit(qc)

    convert(0)  # what Qiskit and the layer set up once
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for start in range(120, 480, 120):
            convert(start)
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert kept < 1_000_000


PREPARATIONS = {
    "initialize": lambda qc: qc.initialize([0.6, 0.8j], 1),
    "initialize on two qubits": lambda qc: qc.initialize([0.5, 0.5j, -0.5, 0.5], [0, 2]),
    "prepare_state": lambda qc: qc.prepare_state([0.8, -0.6], 1),
    "reset": lambda qc: qc.reset([0, 1]),
}


@pytest.mark.parametrize("state", ["000", "010", "101"])
@pytest.mark.parametrize("name", PREPARATIONS)
def test_preparations_and_delays_before_any_gate(name, state):
    """A reset of a qubit nothing has acted on yet (a delay is the identity) leaves it in |0>, whatever
    basis state the run starts from; initialize holds such resets in its definition."""
    qc = QuantumCircuit(3)
    qc.delay(40, 1)
    PREPARATIONS[name](qc)
    qc.h(0)
    qc.delay(16, 0)
    qc.cx(0, 2)
    qc.ry(0.3, 1)
    qc.cx(1, 2)
    obs = SparsePauliOp(["IYI", "ZIZ", "XXX", "IZY", "ZZI"], [1.0, 0.5, -0.3, 0.2, 0.7])
    want = Statevector.from_label(state).evolve(qc).expectation_value(obs).real
    assert abs(expectation_value(obs, qc, initial_state=state, n_threads=1) - want) <= TOL
