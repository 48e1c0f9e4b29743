"""Child process of tests/test_thread_limits.py: one first use of a worker pool
under an address-space limit.

    python limit_child.py KIND HEADROOM_MIB PATH

Builds the inputs of KIND (a workload of WORKLOADS) while no worker thread has
been started yet, then sets RLIMIT_AS to the current VmSize plus HEADROOM_MIB
("none": no limit) and makes the call; PATH is a model file to read or write.
Prints one JSON line, {"outcome": "ok", "value": ...} or the name and message
of the MemoryError or RuntimeError that ended the call (then exits with 1).
"""
import hashlib
import json
import os
import pathlib
import resource
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
sys.path.insert(0, str(ROOT / "tests"))

import numpy as np  # noqa: E402

import vantor._kiln_core as core  # noqa: E402
from pauli_circuits import Circuit, Gate, ParamCircuit, ParamGate  # noqa: E402

# The threads of the process before any worker pool (NumPy's among them).
THREADS_AT_IMPORT = len(os.listdir("/proc/self/task"))

CHAIN_N = 64
CHAIN_STEPS = 6
MODEL_N = 16
TERMS = 40_000  # above the row count from which indexing is spread over a pool


def pauli(x, z, n):
    return core.PauliString(x, z, n)


def chain_circuit(n, steps):
    """RX(0.3) on every qubit, then RZZ(0.4) on neighbours, per step."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(pauli(1 << q, 0, n), 0.3) for q in range(n)])
        layers.append([Gate(pauli(0, 3 << q, n), 0.4) for q in range(n - 1)])
    return Circuit(layers)


def added(terms):
    """A term sum built term by term: a dict would index it on the shared pool."""
    s = core.PauliTermSum()
    for key, c in terms:
        s.add(key, c)
    return s


def model():
    """A surrogate model of Z strings through RX(theta) layers, built on one thread."""
    n = MODEL_N
    observable = added((pauli(0, z, n), 1.0 / z) for z in range(1, 3000))
    circuit = ParamCircuit([[ParamGate(pauli(1 << q, 0, n), q % 2) for q in range(n)]], 2)
    return core.PauliSurrogatePropagator(n_threads=1).build(observable, circuit)


def expectation():
    observable = added([(pauli(0, 1 << 31, CHAIN_N), 1.0)])
    circuit = chain_circuit(CHAIN_N, CHAIN_STEPS)
    return lambda: core.PauliPropagator(n_threads=8).expectation_value(observable, circuit).expectation_value


def propagate():
    n = 40
    observable = added((pauli(0, 1 << q, n), 1.0) for q in range(n))
    circuit = chain_circuit(n, 4)  # 50,000 terms: the result is indexed on the pool

    def call():
        result = core.PauliPropagator(n_threads=8).propagate(observable, circuit)
        first = next(iter(result.items()))[0]
        return [len(result), result[first], items_digest(result)]
    return call


def evaluate():
    m = model()
    return lambda: m.evaluate([0.3, 1.1])


def evaluate_batch():
    m = model()
    sets = [[0.001 * j, 0.5] for j in range(2000)]
    return lambda: m.evaluate_batch(sets)


def file_digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def save(path):
    m = model()

    def call():
        m.save(path)
        return file_digest(path)
    return call


def load(path):
    return lambda: core.PauliSurrogateModel.load(path).evaluate([0.3, 1.1])


def hybrid():
    n = 8
    rng = np.random.default_rng(3)
    bonds = [1] + [4] * (n - 1) + [1]
    arrays = [rng.normal(size=(bonds[q], 2, bonds[q + 1])) + 1j * rng.normal(size=(bonds[q], 2, bonds[q + 1]))
              for q in range(n)]
    observable = added((pauli(k % 256, k // 256, n), 1.0 / (k + 1)) for k in range(2000))
    return lambda: core.hybrid_expectation(observable, arrays)


def items_digest(s):
    return hashlib.sha256(repr([(p.x, p.z, c) for p, c in s.items()]).encode()).hexdigest()


def term_sum():
    terms = {pauli(0, z, 40): float(z) for z in range(TERMS)}
    return lambda: items_digest(core.PauliTermSum(terms))


class SmallTerms:
    """A truncation policy dropping the terms below 1e-4."""

    def should_truncate(self, weight, magnitude):
        return magnitude < 1e-4


def truncate():
    s = added((pauli(0, z, 40), 1.0 / (z + 1)) for z in range(TERMS))

    def call():
        s.truncate(SmallTerms())
        return items_digest(s)
    return call


WORKLOADS = {"expectation": expectation, "propagate": propagate, "evaluate": evaluate,
             "evaluate_batch": evaluate_batch, "save": save, "load": load, "hybrid": hybrid,
             "term_sum": term_sum, "truncate": truncate}


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def main():
    kind, headroom, path = sys.argv[1], sys.argv[2], sys.argv[3]
    make = WORKLOADS[kind]
    call = make(path) if kind in ("save", "load") else make()
    # The call is the first use of a worker pool: no worker thread exists yet.
    assert len(os.listdir("/proc/self/task")) == THREADS_AT_IMPORT, "a worker pool was used before the call"
    if headroom != "none":
        limit = vm_size() + int(headroom) * (1 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        value = call()
    except (MemoryError, RuntimeError) as e:
        print(json.dumps({"outcome": type(e).__name__, "message": str(e)}), flush=True)
        sys.exit(1)
    print(json.dumps({"outcome": "ok", "value": value}), flush=True)


if __name__ == "__main__":
    main()
