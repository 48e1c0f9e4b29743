"""The QAOA scan example: its circuit and parameters against the textbook
QAOA state built from dense matrices, and a short run of the script."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vantor._kiln_core as core
from oracle import X, Z, kron_qubits

ROOT = pathlib.Path(__file__).resolve().parent.parent
found = importlib.util.spec_from_file_location("qaoa_scan", ROOT / "examples" / "qaoa_scan.py")
example = importlib.util.module_from_spec(found)
found.loader.exec_module(example)


def expm_hermitian(h, tau):
    """exp(-i tau h) for a Hermitian h."""
    w, v = np.linalg.eigh(h)
    return (v * np.exp(-1j * tau * w)) @ v.conj().T


def textbook_value(n, edges, gammas, betas):
    """Mean <Z_u Z_v> on prod_l exp(-i beta_l B) exp(-i gamma_l C) |+...+>,
    C = sum_edges (1 - Z_u Z_v) / 2, B = sum_q X_q."""
    def on(op, qubits):
        return kron_qubits([op if q in qubits else np.eye(2) for q in range(n)])

    zz = [on(Z, {u, v}) for u, v in edges]
    cost = sum((np.eye(2**n) - m) / 2 for m in zz)
    mixer = sum(on(X, {q}) for q in range(n))
    psi = np.full(2**n, 2 ** (-n / 2), dtype=complex)
    for g, b in zip(gammas, betas):
        psi = expm_hermitian(mixer, b) @ (expm_hermitian(cost, g) @ psi)
    return float(np.real(sum(psi.conj() @ m @ psi for m in zz))) / len(edges)


GRAPHS = {"ring": (6, [(q, (q + 1) % 6) for q in range(6)]),
          "triangles": (5, [(0, 1), (1, 2), (0, 2), (2, 3), (3, 4), (2, 4), (1, 4)])}


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("p", [1, 2])
def test_model_is_the_textbook_qaoa_value(graph, p):
    n, edges = GRAPHS[graph]
    circuit = example.qaoa_circuit(n, edges, p)
    model = core.PauliSurrogatePropagator(n_threads=2).build(example.mean_correlator(n, edges), circuit)
    for gammas, betas in [([0.7, -0.2][:p], [0.39, 1.1][:p]), ([2.5, 0.4][:p], [-0.3, 0.8][:p])]:
        params = [v for g, b in zip(gammas, betas) for v in (-g, 2 * b)]  # the example's parameter map
        assert abs(model.evaluate(params) - textbook_value(n, edges, gammas, betas)) <= 1e-12


def test_script_runs():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "qaoa_scan.py"), "--grid", "4", "--checks", "1"],
                         capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": str(pathlib.Path(core.__file__).resolve().parent.parent)})
    assert out.returncode == 0, out.stderr
    checks = [line for line in out.stdout.splitlines() if line.startswith("check")]
    assert len(checks) == 2
    assert all(float(line.rsplit("difference ", 1)[1]) <= 1e-12 for line in checks)
