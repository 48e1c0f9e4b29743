"""The quickstart example: its lattice and a short run."""
import importlib.util
import math
import pathlib

import vantor._kiln_core as core

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_example():
    found = importlib.util.spec_from_file_location("quickstart", ROOT / "examples" / "quickstart.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_heavy_hex_lattice_matches_the_data_file():
    lines = (ROOT / "data" / "heavy_hex_127.txt").read_text().splitlines()
    edges = sorted(tuple(map(int, line.split())) for line in lines if line.strip() and not line.startswith("#"))
    assert load_example().heavy_hex_edges() == edges
    assert len(edges) == 144


def test_one_kicked_ising_step():
    quickstart = load_example()
    n = quickstart.N_QUBITS
    observable = core.PauliTermSum({core.PauliString(0, 1 << 62, n): 1.0})
    # The entanglers commute with Z_62; the kick leaves cos(theta_h) on |0...0>.
    r = core.PauliPropagator(n_threads=2).expectation_value(observable, quickstart.kicked_ising(1, 0.7))
    assert abs(r.expectation_value - math.cos(0.7)) < 1e-12
    assert len(r.n_terms) == 127 + 144
