"""Kicked Ising dynamics on the 127-qubit heavy-hex lattice.

Each step applies RX(theta_h) on every qubit, then RZZ(-pi/2) on all 144
edges.  The observable Z_62 is back-propagated through the whole circuit and
evaluated on |0...0>, keeping terms whose coefficient is at least the cutoff.
The RZZ(-pi/2) gates are Clifford: they fold into the propagator's frame and
cost no branching.

    python examples/quickstart.py [--steps 20] [--theta 0.7] [--cutoff 2e-4] [--threads N]
"""
import argparse
import math
import time

import vantor._kiln_core as core

N_QUBITS = 127


def heavy_hex_edges():
    """The 144 edges of the 127-qubit heavy-hex lattice, sorted.

    Seven rows of qubits (14, then five of 15, then 14) are paths; between two
    neighbouring rows four bridge qubits each join a qubit of the row above to
    the qubit in the same column below.  Bridges sit at columns 0, 4, 8, 12
    below even rows and 2, 6, 10, 14 below odd rows.  Qubits are numbered row
    by row, each row followed by the bridges beneath it.
    """
    columns = [range(0, 14)] + [range(0, 15)] * 5 + [range(1, 15)]
    index, rows, bridges = 0, [], []
    for r, cols in enumerate(columns):
        rows.append({c: index + i for i, c in enumerate(cols)})
        index += len(cols)
        if r + 1 < len(columns):
            bridge_cols = [0, 4, 8, 12] if r % 2 == 0 else [2, 6, 10, 14]
            bridges.append({c: index + i for i, c in enumerate(bridge_cols)})
            index += 4
    assert index == N_QUBITS
    edges = []
    for r, row in enumerate(rows):
        cols = sorted(row)
        edges += [(row[a], row[b]) for a, b in zip(cols, cols[1:])]
        if r < len(bridges):
            for c, b in bridges[r].items():
                edges += [(row[c], b), (b, rows[r + 1][c])]
    return sorted(edges)


class Gate:
    def __init__(self, generator, angle, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers


def kicked_ising(steps, theta_h, n=N_QUBITS, edges=None):
    """The circuit: per step one layer of RX(theta_h) kicks and one of RZZ(-pi/2)."""
    edges = heavy_hex_edges() if edges is None else edges
    P = core.PauliString
    layers, index = [], 0
    for _ in range(steps):
        kicks = []
        for q in range(n):
            kicks.append(Gate(P(1 << q, 0, n), theta_h, index))
            index += 1
        entanglers = []
        for a, b in edges:
            entanglers.append(Gate(P(0, (1 << a) | (1 << b), n), -math.pi / 2, index))
            index += 1
        layers += [kicks, entanglers]
    return Circuit(layers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--theta", type=float, default=0.7, help="kick angle theta_h")
    parser.add_argument("--cutoff", type=float, default=2e-4, help="coefficient cutoff")
    parser.add_argument("--qubit", type=int, default=62)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()

    observable = core.PauliTermSum({core.PauliString(0, 1 << args.qubit, N_QUBITS): 1.0})
    circuit = kicked_ising(args.steps, args.theta)
    propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(args.cutoff), n_threads=args.threads,
                                      progress_bar=True, progress_every=50)
    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit)
    elapsed = time.perf_counter() - start
    print(f"<Z_{args.qubit}> after {args.steps} steps (theta_h = {args.theta}, cutoff {args.cutoff:g}): "
          f"{result.expectation_value:.6f}")
    print(f"terms: {result.n_terms[-1]} at the end, {max(result.n_terms)} at most, "
          f"{result.terms_below_cutoff} below the cutoff")
    print(f"time: {elapsed:.2f} s")


if __name__ == "__main__":
    main()
