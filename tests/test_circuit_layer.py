"""vantor.Gate, vantor.Circuit and vantor.pauli: Qiskit's qubit order in labels and
mappings, the gate and circuit objects in the propagators, and `import vantor`
without Qiskit."""
import math
import os
import pathlib
import subprocess
import sys

import pytest

import vantor
from oracle import basis_expectation, heisenberg, pauli_matrix, rotation

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("label, n, x, z", [
    ("XYZI", None, 0b1100, 0b0110),          # the rightmost character is qubit 0
    ("Z", 1, 0, 1),
    ("IIIIX", 5, 0b1, 0),
    ({0: "X", 2: "Y", 1: "Z"}, 4, 0b101, 0b110),
    ({3: "Y", 1: "I"}, 4, 0b1000, 0b1000),
    ({}, 3, 0, 0),
    ("", None, 0, 0),
])
def test_pauli_reads_qiskit_order(label, n, x, z):
    p = vantor.pauli(label, n)
    assert (p.x, p.z, p.n_qubits) == (x, z, n if n is not None else len(label))


def test_pauli_label_on_a_wide_register_matches_the_mapping():
    label = "".join("IXYZ"[(7 * q + q // 5) % 4] for q in reversed(range(300)))
    mapping = {q: c for q, c in enumerate(reversed(label)) if c != "I"}
    assert vantor.pauli(label) == vantor.pauli(mapping, 300) == vantor.pauli(label, 300)


@pytest.mark.parametrize("label, n, error, match", [
    ("XZ", 3, ValueError, "2 characters for 3 qubits"),
    ("XA", None, ValueError, "only I, X, Y and Z"),
    ("xz", None, ValueError, "only I, X, Y and Z"),
    ("-XZ", None, ValueError, "only I, X, Y and Z"),
    ({0: "X"}, None, ValueError, "needs n_qubits"),
    ({3: "X"}, 3, ValueError, "qubit 3 is outside 0..2"),
    ({-1: "X"}, 3, ValueError, "qubit -1 is outside"),
    ({0: "XX"}, 3, ValueError, "not one of I, X, Y, Z"),
    ({0: 1}, 3, ValueError, "not one of I, X, Y, Z"),
    ({"0": "X"}, 3, TypeError, None),
    (["X"], 1, TypeError, "a label"),
])
def test_pauli_refuses(label, n, error, match):
    with pytest.raises(error, match=match):
        vantor.pauli(label, n)


def test_gate_takes_an_angle_or_a_parameter():
    g = vantor.pauli("XX")
    assert (vantor.Gate(g, 1).angle, vantor.Gate(g, 1).param_index) == (1.0, None)
    assert (vantor.Gate(g, param_index=2).angle, vantor.Gate(g, param_index=2).param_index) == (None, 2)
    assert vantor.Gate(g, 0.5, qiskit_gate_idx=7).qiskit_gate_idx == 7
    for kwargs in ({}, dict(angle=0.5, param_index=0)):
        with pytest.raises(ValueError, match="either a fixed angle or a param_index"):
            vantor.Gate(g, **kwargs)
    with pytest.raises(TypeError):
        vantor.Gate(g, param_index=1.5)
    assert vantor.Circuit([[vantor.Gate(g, param_index=4)], [vantor.Gate(g, 0.1)]]).n_params == 5
    assert vantor.Circuit([[vantor.Gate(g, 0.1)]]).n_params == 0
    assert vantor.Circuit((), n_params=3).n_params == 3


def test_circuits_run_in_the_numerical_and_surrogate_propagators():
    """Z0 through exp(-i a X0 X1 / 2), then exp(-i b Y1 / 2), against the dense oracle; the same circuit
    with b as model parameter 0."""
    n, a, b = 2, 0.3, -1.1
    xx, y1 = vantor.pauli("XX"), vantor.pauli({1: "Y"}, 2)
    obs = vantor.PauliTermSum({vantor.pauli("IZ"): 1.0, vantor.pauli("ZI"): 0.5})
    dense = pauli_matrix(0, 1, n) + 0.5 * pauli_matrix(0, 2, n)
    h = heisenberg(dense, [rotation(pauli_matrix(xx.x, xx.z, n), a), rotation(pauli_matrix(y1.x, y1.z, n), b)])
    circuit = vantor.Circuit([[vantor.Gate(xx, a)], [vantor.Gate(y1, b)]])
    for state in range(4):
        r = vantor.PauliPropagator(n_threads=2).expectation_value(obs, circuit, state)
        assert abs(r.expectation_value - basis_expectation(h, state).real) <= 1e-12
    model = vantor.PauliSurrogatePropagator(n_threads=2).build(
        obs, vantor.Circuit([[vantor.Gate(xx, a)], [vantor.Gate(y1, param_index=0)]]))
    assert model.n_params == 1
    assert abs(model.evaluate([b]) - basis_expectation(h, 0).real) <= 1e-12
    # A parameterised gate has no angle for a numerical run.
    with pytest.raises(TypeError):
        vantor.PauliPropagator(n_threads=1).expectation_value(obs, vantor.Circuit([[vantor.Gate(xx, param_index=0)]]))


def test_the_quick_look_value():
    z0, xx = vantor.pauli("IZ"), vantor.pauli("XX")
    r = vantor.PauliPropagator(n_threads=1).expectation_value(
        vantor.PauliTermSum({z0: 1.0}), vantor.Circuit([[vantor.Gate(xx, 0.3)]]))
    assert abs(r.expectation_value - math.cos(0.3)) <= 1e-15


def test_vantor_imports_without_qiskit_and_names_the_extra():
    code = ("import sys; sys.modules['qiskit'] = None\n"
            "import vantor\n"
            "assert vantor.pauli('XZ').x == 2\n"
            "try:\n"
            "    import vantor.qiskit\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert "pip install 'vantor[qiskit]'" in out.stdout
