"""QAOA for MaxCut on the 127-qubit heavy-hex lattice: one symbolic build, then a parameter scan.

The circuit prepares |+...+> with RY(pi/2) on every qubit, then applies p
QAOA layers exp(-i beta_l B) exp(-i gamma_l C) with the cut size
C = sum_edges (1 - Z_u Z_v) / 2 and the mixer B = sum_q X_q.  A gate (G, theta)
is exp(-i theta G / 2), so up to a global phase the cost layer is
exp(-i theta Z_u Z_v / 2) on every edge with theta = -gamma_l (parameter 2l)
and the mixer exp(-i theta X_q / 2) on every qubit with theta = 2 beta_l
(parameter 2l + 1).  The observable is the mean edge correlator <Z_u Z_v>
over the lattice's 144 edges; the expected cut fraction is (1 - <ZZ>) / 2.

PauliSurrogatePropagator.build back-propagates the observable once, keeping
every coefficient as an expression in the parameters (the RY(pi/2) layer is a
Clifford layer and folds into the frame), and returns a model whose
evaluation is a pass over a compiled tape.  The scan evaluates the model on a
(gamma, beta) grid for the first layer (the others held fixed), prints the
best point, and checks a few points against PauliPropagator, which
propagates the same circuit numerically at each point.

    python examples/qaoa_scan.py [--layers 1] [--grid 40] [--threads N] [--checks 3]
"""
import argparse
import importlib.util
import math
import pathlib
import random
import time

import vantor
from vantor import pauli

SurrogateCircuit = vantor.Circuit


def Gate(generator, param_index, angle=None, qiskit_gate_idx=None):
    """A vantor.Gate at circuit parameter param_index, or at the fixed angle where param_index is None."""
    if param_index is None:
        return vantor.Gate(generator, angle, qiskit_gate_idx=qiskit_gate_idx)
    return vantor.Gate(generator, param_index=param_index, qiskit_gate_idx=qiskit_gate_idx)


def heavy_hex():
    """The lattice of the quickstart example: (qubit count, edges)."""
    found = importlib.util.spec_from_file_location("quickstart", pathlib.Path(__file__).with_name("quickstart.py"))
    quickstart = importlib.util.module_from_spec(found)
    found.loader.exec_module(quickstart)
    return quickstart.N_QUBITS, quickstart.heavy_hex_edges()


def qaoa_circuit(n, edges, p):
    layers = [[Gate(pauli({q: "Y"}, n), None, math.pi / 2, q) for q in range(n)]]  # RY(pi/2)
    for layer in range(p):
        layers.append([Gate(pauli({u: "Z", v: "Z"}, n), 2 * layer) for u, v in edges])
        layers.append([Gate(pauli({q: "X"}, n), 2 * layer + 1) for q in range(n)])
    return SurrogateCircuit(layers, 2 * p)


def at(circuit, params):
    """The circuit at fixed parameters, for the numerical propagator."""
    return vantor.Circuit([[vantor.Gate(g.generator, g.angle if g.param_index is None else params[g.param_index],
                                    qiskit_gate_idx=g.qiskit_gate_idx) for g in layer] for layer in circuit.layers])


def mean_correlator(n, edges):
    return vantor.PauliTermSum({pauli({u: "Z", v: "Z"}, n): 1.0 / len(edges) for u, v in edges})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=1, help="QAOA depth p")
    parser.add_argument("--grid", type=int, default=40, help="grid points per axis of the (gamma_1, beta_1) scan")
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--checks", type=int, default=3, help="scan points compared with PauliPropagator")
    args = parser.parse_args()

    n, edges = heavy_hex()
    circuit = qaoa_circuit(n, edges, args.layers)
    observable = mean_correlator(n, edges)
    n_gates = sum(len(layer) for layer in circuit.layers)
    print(f"heavy-hex MaxCut QAOA: {n} qubits, {len(edges)} edges, p = {args.layers}, {n_gates} gates, "
          f"{circuit.n_params} parameters")

    start = time.perf_counter()
    model = vantor.PauliSurrogatePropagator(n_threads=args.threads).build(observable, circuit)
    build_s = time.perf_counter() - start
    print(f"build: {build_s:.3f} s; model: {model.n_terms} terms, {model.n_monomials} monomials")

    # The scan: gamma_1 in [0, pi), beta_1 in [0, pi/2); deeper layers fixed at a linear ramp.
    rest = [v for layer in range(1, args.layers) for v in (-0.6 * (layer + 1) / args.layers,
                                                            2 * 0.4 * (1 - layer / args.layers))]
    grid = [(math.pi * i / args.grid, math.pi / 2 * j / args.grid) for i in range(args.grid)
            for j in range(args.grid)]
    sets = [[-g, 2 * b] + rest for g, b in grid]
    start = time.perf_counter()
    values = model.evaluate_batch(sets)
    batch_s = time.perf_counter() - start
    start = time.perf_counter()
    single = [model.evaluate(s) for s in sets[: max(1, len(sets) // 10)]]
    single_s = time.perf_counter() - start
    print(f"scan: {len(sets)} points by evaluate_batch in {batch_s:.3f} s ({len(sets) / batch_s:,.0f} evaluations/s); "
          f"evaluate {len(single) / single_s:,.0f} evaluations/s")

    best = min(range(len(sets)), key=values.__getitem__)
    g, b = grid[best]
    print(f"best grid point: gamma_1 = {g:.4f}, beta_1 = {b:.4f}: <ZZ> = {values[best]:.6f}, "
          f"cut fraction {(1 - values[best]) / 2:.6f}")

    numerical = vantor.PauliPropagator(n_threads=args.threads)
    rng = random.Random(1)
    for k in [best] + rng.sample(range(len(sets)), min(args.checks, len(sets))):
        start = time.perf_counter()
        want = numerical.expectation_value(observable, at(circuit, sets[k])).expectation_value
        elapsed = time.perf_counter() - start
        print(f"check gamma_1 = {grid[k][0]:.4f}, beta_1 = {grid[k][1]:.4f}: model {values[k]:+.15f}, "
              f"PauliPropagator {want:+.15f} ({elapsed:.3f} s), difference {abs(values[k] - want):.1e}")


if __name__ == "__main__":
    main()
