"""The t-V chain example: its Majorana circuit against fermion operators built
from Jordan-Wigner matrices, and a short run of the script against free
fermions."""
import importlib.util
import pathlib

import numpy as np
import pytest

import vantor._kiln_core as core
from oracle import gamma, majorana_decompose

found = importlib.util.spec_from_file_location(
    "fermion_chain", pathlib.Path(__file__).resolve().parent.parent / "examples" / "fermion_chain.py")
example = importlib.util.module_from_spec(found)
found.loader.exec_module(example)


def expm_hermitian(h, tau):
    """exp(-i tau h)."""
    w, v = np.linalg.eigh(h)
    return (v * np.exp(-1j * tau * w)) @ v.conj().T


def trotter_unitary(n_sites, steps, dt, t, v):
    """The second-order steps e(dt/2) o(dt/2) V(dt) o(dt/2) e(dt/2), unmerged, from c_k and n_k."""
    c = [(gamma(2 * k, n_sites) + 1j * gamma(2 * k + 1, n_sites)) / 2 for k in range(n_sites)]
    n = [ck.conj().T @ ck for ck in c]
    hop = [-t * (c[i].conj().T @ c[i + 1] + c[i + 1].conj().T @ c[i]) for i in range(n_sites - 1)]
    parts = {"e": sum(hop[0::2]), "o": sum(hop[1::2]),
             "V": v * sum(n[i] @ n[i + 1] for i in range(n_sites - 1))}
    u = np.eye(2**n_sites, dtype=complex)
    for _ in range(steps):
        for kind, fraction in [("e", 0.5), ("o", 0.5), ("V", 1.0), ("o", 0.5), ("e", 0.5)]:
            u = expm_hermitian(parts[kind], fraction * dt) @ u
    return u, n


@pytest.mark.parametrize("n_sites, v", [(3, 1.3), (4, 0.0), (4, -2.1)])
def test_circuit_matches_fermion_operators(n_sites, v):
    steps, dt, t = 3, 0.35, 0.7
    circuit = example.tv_circuit(n_sites, steps, dt, t, v)
    u, n = trotter_unitary(n_sites, steps, dt, t, v)
    observables = [(example.density(n_sites, k), n[k]) for k in range(n_sites)]
    observables += [(example.density_pair(n_sites, i, i + 1), n[i] @ n[i + 1]) for i in range(n_sites - 1)]
    prop = core.MajoranaPropagator(n_threads=2)
    for obs, matrix in observables:
        h = u.conj().T @ matrix @ u
        want = majorana_decompose(h, 2 * n_sites)
        got = {m.modes: c for m, c in prop.propagate(obs, circuit).items() if abs(c) > 1e-12}
        assert got.keys() == want.keys()
        assert all(abs(got[m] - want[m]) <= 1e-12 for m in got)
        for state in range(2**n_sites):
            r = prop.expectation_value(obs, circuit, state)
            assert abs(r.expectation_value - h[state, state].real) <= 1e-12


@pytest.mark.parametrize("dtype, tol", [("float64", 2e-6), ("float32", 1e-5)])
def test_short_run_matches_free_fermions(capsys, dtype, tol):
    """At V = 0 the densities from a Fock state are sum_y occupied |u_xy|^2
    with u the product of the single-particle layer matrices."""
    n_sites, steps, dt = 60, 3, 0.3
    example.main(["--sites", str(n_sites), "--steps", str(steps), "--dt", str(dt), "--V", "0", "--cutoff", "0",
                  "--window", "3", "--dtype", dtype, "--threads", "2"])
    lines = capsys.readouterr().out.splitlines()
    rows = [line.split() for line in lines if line.split()[0].isdigit()]
    got = {int(row[0]): float(row[1]) for row in rows}
    h = {kind: np.diag([-1.0 if (i % 2 == (kind == "o")) else 0.0 for i in range(n_sites - 1)], 1)
         for kind in "eo"}
    u = np.eye(n_sites, dtype=complex)
    for _ in range(steps):
        for kind in "eooe":
            u = expm_hermitian(h[kind] + h[kind].T, 0.5 * dt) @ u
    filled = n_sites // 2
    assert sorted(got) == list(range(filled - 3, filled + 3))
    for x, value in got.items():
        assert abs(value - np.sum(np.abs(u[x, :filled]) ** 2)) <= tol
    assert lines[-1].startswith("terms: ") and "for 7 observables" in lines[-1]
