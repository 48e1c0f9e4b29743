"""Child process of tests/test_thread_limits.py: calls of a worker pool under
an address-space limit.

    python limit_child.py KIND HEADROOM_MIB PATH [--threads N] [--dtype D]
                          [--repeat R] [--in-thread] [--lift] [--nproc K]

Builds the inputs of KIND (a workload of WORKLOADS, on N threads and dtype D
where it has them) while no worker thread has been started yet, then sets the
soft RLIMIT_AS to the current VmSize plus HEADROOM_MIB ("none": no limit) and
makes the call R times (from a new Python thread with --in-thread); with
--lift it lifts the limit afterwards and makes the call once more.  PATH is a
model file to read or write.  Prints one JSON line per call, {"outcome": "ok",
"value": ..., "workers": ...} or the name and message of the MemoryError or
RuntimeError that ended it, and exits with 0.
"""
import argparse
import hashlib
import json
import os
import pathlib
import resource
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))

import numpy as np  # noqa: E402

import fermion_chain  # noqa: E402
import vantor._kiln_core as core  # noqa: E402
from pauli_circuits import Circuit, Gate, ParamCircuit, ParamGate  # noqa: E402

# The threads of the process before any worker pool (NumPy's among them).
THREADS_AT_IMPORT = len(os.listdir("/proc/self/task"))

CHAIN_N = 64
CHAIN_STEPS = 6
MODEL_N = 16
TERMS = 40_000  # above the row count from which indexing is spread over a pool


def workers():
    """Threads started since import: the pools' workers."""
    return len(os.listdir("/proc/self/task")) - THREADS_AT_IMPORT


def pauli(x, z, n):
    return core.PauliString(x, z, n)


def chain_circuit(n, steps):
    """RX(0.3) on every qubit, then RZZ(0.4) on neighbours, per step."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(pauli(1 << q, 0, n), 0.3) for q in range(n)])
        layers.append([Gate(pauli(0, 3 << q, n), 0.4) for q in range(n - 1)])
    return Circuit(layers)


def added(terms, dtype="float64"):
    """A term sum built term by term: a dict would index it on the shared pool."""
    s = core.PauliTermSum(dtype=dtype)
    for key, c in terms:
        s.add(key, c)
    return s


def items_digest(s):
    return hashlib.sha256(repr([(p.to_bytes(), c) for p, c in s.items()]).encode()).hexdigest()


def model():
    """A surrogate model of Z strings through RX(theta) layers, built on one thread."""
    n = MODEL_N
    observable = added((pauli(0, z, n), 1.0 / z) for z in range(1, 3000))
    circuit = ParamCircuit([[ParamGate(pauli(1 << q, 0, n), q % 2) for q in range(n)]], 2)
    return core.PauliSurrogatePropagator(n_threads=1).build(observable, circuit)


def pauli_expectation(threads, dtype):
    observable = added([(pauli(0, 1 << 31, CHAIN_N), 1.0)], dtype)
    circuit = chain_circuit(CHAIN_N, CHAIN_STEPS)
    propagator = core.PauliPropagator(n_threads=threads)
    return lambda: propagator.expectation_value(observable, circuit).expectation_value


def pauli_propagate(threads, dtype):
    n = 40
    observable = added(((pauli(0, 1 << q, n), 1.0) for q in range(n)), dtype)
    circuit = chain_circuit(n, 4)  # 50,000 terms: the result is indexed on the pool

    propagator = core.PauliPropagator(n_threads=threads)

    def call():
        result = propagator.propagate(observable, circuit)
        first = next(iter(result.items()))[0]
        return [len(result), result[first], items_digest(result)]
    return call


def fermion_case(sites, steps):
    return fermion_chain.density(sites, sites // 2), fermion_chain.tv_circuit(sites, steps, 0.2)


def majorana_propagator(threads):
    return core.MajoranaPropagator(truncation=core.CoefficientTruncator(1e-6), n_threads=threads)


def majorana_expectation(threads, dtype, sites=40, steps=4):
    observable, circuit = fermion_case(sites, steps)
    observable = core.MajoranaTermSum(dict(observable.items()), dtype=dtype)
    state = fermion_chain.fock_state(sites, "wall")
    propagator = majorana_propagator(threads)
    return lambda: propagator.expectation_value(observable, circuit, state).expectation_value


def majorana_propagate(threads, dtype, sites=40, steps=4):
    observable, circuit = fermion_case(sites, steps)
    observable = core.MajoranaTermSum(dict(observable.items()), dtype=dtype)
    propagator = majorana_propagator(threads)
    return lambda: items_digest(propagator.propagate(observable, circuit))


def majorana_propagate_60(threads, dtype):
    """The 60-site chain through 6 steps, at the sizes where limits once aborted."""
    return majorana_propagate(threads, dtype, 60, 6)


def pauli_build(threads, dtype):
    n = 24
    observable = added((pauli(0, 3 << q, n), 1.0) for q in range(n - 1))
    layers = []
    for _ in range(3):
        layers.append([ParamGate(pauli(1 << q, 0, n), 0) for q in range(n)])
        layers.append([ParamGate(pauli(0, 3 << q, n), 1) for q in range(n - 1)])
    circuit = ParamCircuit(layers, 2)
    propagator = core.PauliSurrogatePropagator(n_threads=threads)
    return lambda: propagator.build(observable, circuit).evaluate([0.3, 0.7])


def majorana_build(threads, dtype):
    sites = 12
    observable, numeric = fermion_case(sites, 1)
    layers = [[ParamGate(g.generator, k % 2) for g in layer] for k, layer in enumerate(numeric.layers)]
    circuit = ParamCircuit(layers, 2)
    state = fermion_chain.fock_state(sites, "wall")
    propagator = core.MajoranaSurrogatePropagator(n_threads=threads)

    def call():
        built = propagator.build(observable, circuit, state)
        return built.evaluate([0.2, 0.5])
    return call


def evaluate(threads, dtype):
    m = model()
    return lambda: m.evaluate([0.3, 1.1])


def evaluate_batch(threads, dtype):
    m = model()
    sets = [[0.001 * j, 0.5] for j in range(2000)]
    return lambda: m.evaluate_batch(sets)


def evaluate_batch_large(threads, dtype):
    """200,000 sets: their conversion alone needs tens of MiB."""
    m = model()
    sets = [[0.001 * j, 0.5] for j in range(200_000)]
    return lambda: hashlib.sha256(repr(m.evaluate_batch(sets)).encode()).hexdigest()


def file_digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def save(threads, dtype, path):
    m = model()

    def call():
        m.save(path)
        return file_digest(path)
    return call


def load(threads, dtype, path):
    return lambda: core.PauliSurrogateModel.load(path).evaluate([0.3, 1.1])


def hybrid(threads, dtype):
    n = 8
    rng = np.random.default_rng(3)
    bonds = [1] + [4] * (n - 1) + [1]
    arrays = [rng.normal(size=(bonds[q], 2, bonds[q + 1])) + 1j * rng.normal(size=(bonds[q], 2, bonds[q + 1]))
              for q in range(n)]
    observable = added((pauli(k % 256, k // 256, n), 1.0 / (k + 1)) for k in range(2000))
    return lambda: core.hybrid_expectation(observable, arrays)


def term_sum(threads, dtype):
    terms = {pauli(0, z, 40): float(z) for z in range(TERMS)}
    return lambda: items_digest(core.PauliTermSum(terms, dtype=dtype))


class SmallTerms:
    """A truncation policy dropping the terms below 1e-4."""

    def should_truncate(self, weight, magnitude):
        return magnitude < 1e-4


def truncate(threads, dtype):
    s = added(((pauli(0, z, 40), 1.0 / (z + 1)) for z in range(TERMS)), dtype)

    def call():
        s.truncate(SmallTerms())
        return items_digest(s)
    return call


# Workloads on a propagator's own pool (n_threads, dtype where it has one) ...
OWN_POOL = {"pauli_expectation": pauli_expectation, "pauli_propagate": pauli_propagate,
            "majorana_expectation": majorana_expectation, "majorana_propagate": majorana_propagate,
            "majorana_propagate_60": majorana_propagate_60, "pauli_build": pauli_build,
            "majorana_build": majorana_build}
# ... and on the shared pool.
SHARED_POOL = {"evaluate": evaluate, "evaluate_batch": evaluate_batch, "evaluate_batch_large": evaluate_batch_large,
               "save": save, "load": load, "hybrid": hybrid, "term_sum": term_sum, "truncate": truncate}
WORKLOADS = {**OWN_POOL, **SHARED_POOL}


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def outcome(call):
    try:
        value = call()
    except (MemoryError, RuntimeError) as e:
        return {"outcome": type(e).__name__, "message": str(e)}
    return {"outcome": "ok", "value": value, "workers": workers()}


def in_new_thread(call):
    """call() on a new Python thread; starting the thread may itself fail."""
    box = []
    try:
        t = threading.Thread(target=lambda: box.append(outcome(call)))
        t.start()
    except RuntimeError as e:
        return {"outcome": "RuntimeError", "message": str(e)}
    t.join()
    return box[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=WORKLOADS)
    parser.add_argument("headroom")
    parser.add_argument("path")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--dtype", default="float64")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--in-thread", action="store_true")
    parser.add_argument("--lift", action="store_true")
    parser.add_argument("--nproc", type=int, help="run as nobody with room for this many more threads")
    args = parser.parse_args()
    make = WORKLOADS[args.kind]
    extra = (args.path,) if args.kind in ("save", "load") else ()
    call = make(args.threads, args.dtype, *extra)
    # The call is the first use of a worker pool: no worker thread exists yet.
    assert workers() == 0, "a worker pool was used before the call"
    if args.nproc is not None:
        # The limit counts every thread of the user: nobody has only ours.
        resource.setrlimit(resource.RLIMIT_NPROC, (THREADS_AT_IMPORT + args.nproc,) * 2)
        os.setgid(65534)
        os.setuid(65534)
    if args.headroom != "none":
        limit = vm_size() + int(args.headroom) * (1 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for _ in range(args.repeat):
        print(json.dumps(in_new_thread(call) if args.in_thread else outcome(call)), flush=True)
    if args.lift:
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(json.dumps(outcome(call)), flush=True)


if __name__ == "__main__":
    main()
