"""Child process of tests/test_interrupts.py: one long call interrupted by a signal.

    python interrupt_child.py CALL BAR HANDLER

CALL names a workload of WORKLOADS (a long call, then a small follow-up call on
the same object); BAR is "none", "fake" (a recording tqdm.auto) or "inside" (a
tqdm.auto whose update raises SIGINT itself once the call has run 0.5 s, so that
the handler runs inside the bar's Python code); HANDLER is "default"
(KeyboardInterrupt) or "custom" (a handler raising Stop, an Exception).  Except
with BAR "inside", SIGINT comes from a timer 0.5 s after the call starts;
"pauli_build_late" sends it once its bar has counted LATE_SIGNAL_AFTER_GATES
gates, so that the graphs are as large on any machine.

Prints one JSON line: the name of the exception that ended the long call (null
when it returned), its duration in seconds, the seconds from the signal to its
end (null when the call sent none itself), whether the bar was closed, the
process's peak and present resident memory after it, and the follow-up's
value (a number, or a list of [key, coefficient] pairs).
"""
import json
import math
import os
import pathlib
import resource
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time
import types
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))

import vantor._kiln_core as core  # noqa: E402

import fermion_chain  # noqa: E402
import qaoa_scan  # noqa: E402
import quickstart  # noqa: E402
from pauli_circuits import Circuit, Gate, ParamCircuit, ParamGate  # noqa: E402

SIGNAL_AFTER_S = 0.5
# The late signal of the large build, after this many of its 940 gates: its
# coefficient graphs hold about a gigabyte by then, on any machine.
LATE_SIGNAL_AFTER_GATES = 716
BUILD_THREADS = 2
# An interrupt that is not honoured lets the run grow: it ends in MemoryError, not in swap.
ADDRESS_SPACE_LIMIT = 6 << 30

# The small follow-up calls (their references are in test_interrupts.py).
PAULI_N = 3
PAULI_TERMS = {(0, 0b001): 1.0, (0b010, 0b100): 0.5}
PAULI_GATES = [((0b001, 0), 0.7), ((0b110, 0b010), 0.4), ((0, 0b011), 1.1)]
MAJORANA_MODES = 4
MAJORANA_TERMS = {0b0011: 1.0, 0b1100: -0.5}
MAJORANA_GATES = [(0b1001, 0.7), (0b0110, 0.4), (0b1111, 1.3)]
FOLLOW_UP_PARAMS = [0.3, 1.1]
# The model of the evaluate_batch workload: Z strings on masks 1..N through
# one X0 rotation by parameter 0, so E(theta) = N/2 cos(theta) + N/2.
BATCH_MODEL_TERMS = 100_000
BATCH_SETS = 400_000
# The model files of the save and load workloads, written here without the
# module (the layout of src/surrogate/model_file.hpp): the saved model has
# SAVE_TERMS terms whose weights repeat every UNIT_TERMS (too far apart for
# deflate to see), on slot 1 = Cos(0, Const 1), so E(theta) = cos(theta_0) *
# the weights' sum; the loaded one a single tape blob of LOAD_OPS Const ops.
SAVE_TERMS = 20 * (1 << 20)
LOAD_OPS = 48 * (1 << 20)
UNIT_TERMS = 4096
FILE_THREADS = 2


def pauli(x, z, n):
    return core.PauliString(x, z, n)


def majorana(mask, n_modes):
    return core.MajoranaMonomial(mask, n_modes)


def small_pauli(dtype):
    terms = core.PauliTermSum({pauli(x, z, PAULI_N): c for (x, z), c in PAULI_TERMS.items()}, dtype)
    circuit = Circuit([[Gate(pauli(x, z, PAULI_N), a) for (x, z), a in PAULI_GATES]])
    return terms, circuit


def small_majorana(dtype):
    terms = core.MajoranaTermSum({majorana(m, MAJORANA_MODES): c for m, c in MAJORANA_TERMS.items()}, dtype)
    circuit = Circuit([[Gate(majorana(m, MAJORANA_MODES), a) for m, a in MAJORANA_GATES]])
    return terms, circuit


def pauli_key(p):
    return [p.x, p.z]


def majorana_key(m):
    return m.modes


def numerical(algebra, method, dtype):
    """A long run of `method` (propagate or expectation_value) and its small follow-up."""
    if algebra == "pauli":
        propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(2e-4), n_threads=2)
        observable = core.PauliTermSum({pauli(0, 1 << 62, quickstart.N_QUBITS): 1.0}, dtype)
        circuit, state, small, key = quickstart.kicked_ising(30, 0.7), 0, small_pauli, pauli_key
    else:
        n = 200
        propagator = core.MajoranaPropagator(truncation=core.CoefficientTruncator(3e-6), n_threads=2)
        observable = fermion_chain.density(n, n // 2, dtype)
        circuit, state = fermion_chain.tv_circuit(n, 14, 0.2), fermion_chain.fock_state(n, "wall")
        small, key = small_majorana, majorana_key

    def long_call():
        if method == "propagate":
            return propagator.propagate(observable, circuit)
        return propagator.expectation_value(observable, circuit, state)

    def follow_up():
        terms, small_circuit = small(dtype)
        if method == "propagate":
            return [[key(op), c] for op, c in propagator.propagate(terms, small_circuit).items()]
        return propagator.expectation_value(terms, small_circuit).expectation_value

    return long_call, follow_up


def build(algebra, **options):
    """A long surrogate build and a small build on the same propagator, evaluated."""
    if algebra == "pauli":
        propagator = core.PauliSurrogatePropagator(n_threads=2, **options)
        n, edges = qaoa_scan.heavy_hex()
        observable, circuit, state = qaoa_scan.mean_correlator(n, edges), qaoa_scan.qaoa_circuit(n, edges, 3), 0
        terms, _ = small_pauli("float64")
        gates = [ParamGate(pauli(x, z, PAULI_N), k % 2) for k, ((x, z), _) in enumerate(PAULI_GATES)]
    else:
        n = 64
        propagator = core.MajoranaSurrogatePropagator(n_threads=2)
        layers = []
        for _ in range(3):
            for kind in ("even", "odd", "interaction"):
                layers.append([qaoa_scan.Gate(g, len(layers), 0.0, None)
                               for g, _ in fermion_chain.layer_terms(n, kind, 1.0, 1.0, 1.0)])
        observable, circuit = fermion_chain.density(n, n // 2), qaoa_scan.SurrogateCircuit(layers, len(layers))
        state = fermion_chain.fock_state(n, "wall")
        terms, _ = small_majorana("float64")
        gates = [ParamGate(majorana(m, MAJORANA_MODES), k % 2) for k, (m, _) in enumerate(MAJORANA_GATES)]

    def follow_up():
        return propagator.build(terms, ParamCircuit([gates], 2), 0).evaluate(FOLLOW_UP_PARAMS)

    return lambda: propagator.build(observable, circuit, state), follow_up


# When the long call's own signal was sent (perf_counter), once it was.
SIGNALLED_AT = []


def late_build():
    """The Pauli build on two CPUs, its bar counting gates: once it has
    counted LATE_SIGNAL_AFTER_GATES, another thread sends SIGINT (so that the
    signal arrives while the build works, not inside the bar's code)."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:BUILD_THREADS])
    reached = threading.Event()

    def send():
        reached.wait()
        SIGNALLED_AT.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    gates = [0]

    class Bar:
        def __init__(self, *args, **kwargs):
            pass

        def set_postfix(self, *args, **kwargs):
            pass

        def update(self, n):
            gates[0] += n
            if gates[0] >= LATE_SIGNAL_AFTER_GATES:
                reached.set()

        def close(self):
            pass

    install_tqdm(Bar)
    return build("pauli", progress_bar=True)


def rss_gb():
    """The process's resident memory now, in GB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e9


def evaluate_batch():
    """A long evaluate_batch and a small one on the same model."""
    n = 24
    observable = core.PauliTermSum({pauli(0, z, n): 1.0 for z in range(1, BATCH_MODEL_TERMS + 1)})
    model = core.PauliSurrogatePropagator(n_threads=2).build(
        observable, ParamCircuit([[ParamGate(pauli(1, 0, n), 0)]], 1))
    sets = [[0.25 + 1e-6 * j] for j in range(BATCH_SETS)]
    return lambda: model.evaluate_batch(sets), lambda: model.evaluate_batch([[t] for t in FOLLOW_UP_PARAMS])


def gzip_repeats(prefix, unit, repeats, level):
    """One gzip member of prefix + unit * repeats, compressed once: after a
    full flush deflate starts afresh, so every further unit compresses alike."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    first = c.compress(prefix + unit) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(unit) + c.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(prefix)
    for _ in range(repeats):
        crc = zlib.crc32(unit, crc)
    size = len(prefix) + len(unit) * repeats
    head = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])
    return b"".join([head, first, again * (repeats - 1), c.flush(), struct.pack("<II", crc, size & 0xFFFFFFFF)])


def model_file(path, n_params, tape_blobs, term_blobs):
    with open(path, "wb") as f:
        f.write(b"VTSM" + struct.pack("<IQ", 9, n_params))
        for blobs in (tape_blobs, term_blobs):
            f.write(struct.pack("<Q", len(blobs)) + b"".join(struct.pack("<Q", len(b)) for b in blobs))
            for b in blobs:
                f.write(b)


def unit_weights():
    return [((k * 7919) % 2001 - 1000) / 1024 for k in range(UNIT_TERMS)]


def cos_tape():
    """Const 1.0, then Cos(0) of it."""
    return struct.pack("<QBdBIQ", 2, 0, 1.0, 3, 0, 0)


def file_workload(algebra, method):
    """A long save (over an older file) or load, and the small follow-up."""
    # The shared pool sizes itself by the CPUs this thread may use.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:FILE_THREADS])
    cls = core.PauliSurrogateModel if algebra == "pauli" else core.MajoranaSurrogateModel
    folder = tempfile.mkdtemp()
    small = os.path.join(folder, "small.vtsm")
    model_file(small, 1, [gzip_repeats(b"", cos_tape(), 1, 6)],
               [gzip_repeats(b"", struct.pack("<dq", 2.0, 1), 1, 6)])
    target = os.path.join(folder, "model.vtsm")
    if method == "save":
        unit = b"".join(struct.pack("<dq", w, 1) for w in unit_weights())
        model_file(target, 1, [gzip_repeats(b"", cos_tape(), 1, 6)],
                   [gzip_repeats(b"", unit, SAVE_TERMS // UNIT_TERMS, 0)])
        model = cls.load(target)
        old = pathlib.Path(target).read_bytes()

        def follow_up():
            out = {"value": model.evaluate(FOLLOW_UP_PARAMS), "old_kept": pathlib.Path(target).read_bytes() == old,
                   "files": sorted(os.listdir(folder))}
            shutil.rmtree(folder)
            return out

        return lambda: model.save(target), follow_up
    unit = b"".join(struct.pack("<Bd", 0, 0.5 * k) for k in range(UNIT_TERMS))
    ops = LOAD_OPS // UNIT_TERMS * UNIT_TERMS
    model_file(target, 1, [gzip_repeats(struct.pack("<Q", ops), unit, LOAD_OPS // UNIT_TERMS, 1)],
               [gzip_repeats(b"", struct.pack("<dq", 1.0, 0), 1, 6)])

    def follow_up():
        out = {"value": cls.load(small).evaluate(FOLLOW_UP_PARAMS)}
        shutil.rmtree(folder)
        return out

    return lambda: cls.load(target), follow_up


WORKLOADS = {
    "pauli_expectation_float64": lambda: numerical("pauli", "expectation_value", "float64"),
    "pauli_propagate_float32": lambda: numerical("pauli", "propagate", "float32"),
    "majorana_expectation_float32": lambda: numerical("majorana", "expectation_value", "float32"),
    "majorana_propagate_float64": lambda: numerical("majorana", "propagate", "float64"),
    "pauli_build": lambda: build("pauli"),
    "majorana_build": lambda: build("majorana"),
    "pauli_build_late": late_build,
    "pauli_evaluate_batch": evaluate_batch,
    "pauli_save": lambda: file_workload("pauli", "save"),
    "pauli_load": lambda: file_workload("pauli", "load"),
    "majorana_load": lambda: file_workload("majorana", "load"),
}


class Stop(Exception):
    """What the custom handler raises."""


def install_bar(kind, started):
    """A tqdm.auto for the run's bar; returns the record of its calls."""
    calls = []

    class Bar:
        def __init__(self, *args, **kwargs):
            calls.append("init")

        def set_postfix(self, *args, **kwargs):
            pass

        def update(self, n):
            calls.append("update")
            if kind == "inside" and "raised" not in calls and time.perf_counter() - started[0] > SIGNAL_AFTER_S:
                calls.append("raised")
                signal.raise_signal(signal.SIGINT)

        def close(self):
            calls.append("close")

    install_tqdm(Bar)
    return calls


def install_tqdm(bar_class):
    """tqdm.auto.tqdm = bar_class, for the bars the module draws."""
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = bar_class
    package = types.ModuleType("tqdm")
    package.auto = auto
    sys.modules["tqdm"], sys.modules["tqdm.auto"] = package, auto



def main():
    call, bar, handler = sys.argv[1:4]
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    started = [math.inf]
    calls = install_bar(bar, started) if bar != "none" else None
    if bar != "none":
        # Every propagator of the workloads draws a bar, refreshed at every tick.
        for cls in ("PauliPropagator", "MajoranaPropagator", "PauliSurrogatePropagator",
                    "MajoranaSurrogatePropagator"):
            original = getattr(core, cls)
            setattr(core, cls, lambda *a, _c=original, **k: _c(*a, progress_bar=True, **k))
    if handler == "custom":
        def raise_stop(signum, frame):
            raise Stop()
        signal.signal(signal.SIGINT, raise_stop)
    else:
        # Python keeps an inherited SIG_IGN (a background job's, nohup's)
        # instead of installing the handler that raises KeyboardInterrupt.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    long_call, follow_up = WORKLOADS[call]()
    if bar != "inside" and call != "pauli_build_late":
        threading.Timer(SIGNAL_AFTER_S, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    raised = None
    started[0] = time.perf_counter()
    try:
        long_call()
    except BaseException as e:  # noqa: B036  (the interrupt is what is looked for)
        raised = type(e).__name__
    ended = time.perf_counter()
    elapsed = ended - started[0]
    after_signal = ended - SIGNALLED_AT[0] if SIGNALLED_AT else None
    memory = {"peak_gb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6, "after_gb": rss_gb()}
    closed = None if calls is None else calls.count("init") == calls.count("close")
    print(json.dumps({"raised": raised, "elapsed": elapsed, "after_signal": after_signal, "bar_closed": closed,
                      "memory": memory,
                      "follow_up": follow_up()}))


if __name__ == "__main__":
    main()
