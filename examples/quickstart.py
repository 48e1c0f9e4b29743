"""Kicked Ising dynamics on the 127-qubit heavy-hex lattice.

Each step applies RX(theta_h) on every qubit, then RZZ(-pi/2) on all 144
edges.  The observable Z_62 is back-propagated through the whole circuit and
evaluated on |0...0>, keeping terms whose coefficient is at least the cutoff.
The RZZ(-pi/2) gates are Clifford: they fold into the propagator's frame and
cost no branching.  With --qiskit the circuit is built as a Qiskit
QuantumCircuit and converted by vantor.qiskit (Qiskit needed).

    python examples/quickstart.py [--steps 20] [--theta 0.7] [--cutoff 2e-4] [--threads N] [--qiskit]
"""
import argparse
import math
import time

import vantor
from vantor import Circuit, Gate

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


def kicked_ising(steps, theta_h, n=N_QUBITS, edges=None):
    """The circuit: per step one layer of RX(theta_h) kicks and one of RZZ(-pi/2).
    A gate (P, theta) is exp(-i theta P / 2), as RX(theta) and RZZ(theta) are."""
    edges = heavy_hex_edges() if edges is None else edges
    layers, index = [], 0
    for _ in range(steps):
        kicks = []
        for q in range(n):
            kicks.append(Gate(vantor.pauli({q: "X"}, n), theta_h, qiskit_gate_idx=index))
            index += 1
        entanglers = []
        for a, b in edges:
            entanglers.append(Gate(vantor.pauli({a: "Z", b: "Z"}, n), -math.pi / 2, qiskit_gate_idx=index))
            index += 1
        layers += [kicks, entanglers]
    return Circuit(layers)


def kicked_ising_qiskit(steps, theta_h, n=N_QUBITS, edges=None):
    """The same circuit as a Qiskit QuantumCircuit, instruction k being gate k above."""
    from qiskit import QuantumCircuit

    edges = heavy_hex_edges() if edges is None else edges
    qc = QuantumCircuit(n)
    for _ in range(steps):
        for q in range(n):
            qc.rx(theta_h, q)
        for a, b in edges:
            qc.rzz(-math.pi / 2, a, b)
    return qc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--theta", type=float, default=0.7, help="kick angle theta_h")
    parser.add_argument("--cutoff", type=float, default=2e-4, help="coefficient cutoff")
    parser.add_argument("--qubit", type=int, default=62)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--qiskit", action="store_true", help="build the circuit in Qiskit and convert it")
    args = parser.parse_args()

    observable = vantor.PauliTermSum({vantor.pauli({args.qubit: "Z"}, N_QUBITS): 1.0})
    if args.qiskit:
        from vantor.qiskit import circuit_from_qiskit

        qc = kicked_ising_qiskit(args.steps, args.theta)
        start = time.perf_counter()
        circuit = circuit_from_qiskit(qc)
        print(f"converted {len(qc.data)} Qiskit instructions in {time.perf_counter() - start:.3f} s "
              f"({len(circuit.layers)} layers)")
    else:
        circuit = kicked_ising(args.steps, args.theta)
    propagator = vantor.PauliPropagator(truncation=vantor.CoefficientTruncator(args.cutoff), n_threads=args.threads,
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
