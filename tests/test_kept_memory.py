"""A propagator keeps its working memory from call to call.  A call after
calls of other sizes, key widths, coefficient types, kinds (propagate,
expectation_value) or noise gives, bit for bit, what the same call gives on a
fresh propagator; under an address-space limit the memory kept for calls of
another shape, and that of idle propagators, is given back before a call
needs the room, and a call on kept memory is made once; and kept memory
follows what recent calls need."""
import importlib.util
import json
import pathlib

import pytest

import vantor._kiln_core as core
from algebra_support import alg, run_python  # noqa: F401  (alg: a fixture)

found = importlib.util.spec_from_file_location(
    "fermion_chain", pathlib.Path(__file__).resolve().parent.parent / "examples" / "fermion_chain.py")
fermion_chain = importlib.util.module_from_spec(found)
found.loader.exec_module(fermion_chain)


def workload(alg, n, steps, dtype):
    """An observable and circuit on n qubits (a Pauli chain of 3 steps per step) or n sites (the t-V chain)."""
    if alg.name == "Pauli":
        return alg.sum_class(dict(alg.z_obs(n // 2, n).items()), dtype), alg.chain(n, 3 * steps)
    return fermion_chain.density(n, n // 2, dtype), fermion_chain.tv_circuit(n, steps, 0.2)


def digest(alg, result):
    if isinstance(result, alg.sum_class):
        return [(alg.fields(k), float(c).hex()) for k, c in result.items()]
    return [float(result.expectation_value).hex(), list(result.n_terms), result.sparse_key_bytes]


# (units, steps, dtype, call, noise): wide and narrow keys, both dtypes, both
# kinds of call, a run on a few rows after one on tens of thousands.
CALLS = [(24, 4, "float64", "expectation_value", None), (4, 1, "float64", "expectation_value", None),
         (24, 4, "float64", "expectation_value", None), (24, 4, "float32", "expectation_value", None),
         (70, 2, "float64", "expectation_value", None), (24, 4, "float64", "propagate", None),
         (24, 4, "float64", "expectation_value", None), (24, 4, "float64", "expectation_value", 0.02),
         (24, 4, "float64", "expectation_value", None), (24, 4, "float32", "propagate", None),
         (24, 4, "float32", "expectation_value", None)]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_call_after_others_gives_what_a_fresh_propagator_gives(alg, threads):
    def propagator(noise):
        return alg.propagator_class(noise=None if noise is None else core.UniformNoiseModel(noise),
                                    truncation=core.CoefficientTruncator(1e-6), n_threads=threads)

    kept = propagator(None)
    rows = 0
    for n, steps, dtype, call, noise in CALLS:
        observable, circuit = workload(alg, n, steps, dtype)
        kept.set_noise(None if noise is None else core.UniformNoiseModel(noise))
        got = getattr(kept, call)(observable, circuit)
        want = getattr(propagator(noise), call)(observable, circuit)
        assert digest(alg, got) == digest(alg, want), (n, steps, dtype, call, noise)
        if call == "expectation_value":
            rows = max(rows, max(want.n_terms))
    assert rows > 2 * 4096  # the pool's partitions at work, not only the inline form


LIMIT_CHILD = """
import json, resource, sys
import vantor._kiln_core as core
from pauli_circuits import Circuit, Gate

n, first, k, steps = 127, 60, 60, 11
P = core.PauliString
layers = []
for _ in range(steps):
    layers.append([Gate(P(1 << q, 0, n), 0.3) for q in range(first, first + k)])
    layers.append([Gate(P(0, 3 << q, n), 0.4) for q in range(first, first + k - 1)])
circuit = Circuit(layers)
observable = {d: core.PauliTermSum({P(0, 1 << (first + k // 2), n): 1.0}, d) for d in ("float64", "float32")}

def value(propagator, dtype):
    return propagator.expectation_value(observable[dtype], circuit).expectation_value.hex()

if MODE == "want":
    print(json.dumps([value(core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=1), d)
                      for d in ("float64", "float32", "float64")]))
    sys.exit()
propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=1)
out = [value(propagator, "float64")]
# The most address space the first run took at once: enough for either run from nothing.
vm = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmPeak")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
for dtype in ("float32", "float64"):
    try:
        out.append(value(propagator, dtype))
    except MemoryError:
        out.append("MemoryError")
print(json.dumps(out))
"""


def test_memory_kept_for_another_shape_makes_room_under_an_address_space_limit():
    """The float64 run leaves tens of MiB kept; with the address space limited
    to 8 MiB above the most it took at once, the float32 run (another shape)
    and the float64 run after it only fit when the other shape's kept memory
    goes before they start."""
    runs = [run_python(f"MODE = {mode!r}\n" + LIMIT_CHILD, timeout=600) for mode in ("want", "limited")]
    for r in runs:
        assert r.returncode == 0, r.stderr[-3000:]
    want = json.loads(runs[0].stdout)
    assert json.loads(runs[1].stdout) == want


# A circuit whose term count grows with every step, a Python noise model that
# counts its calls, and a call made under an address-space limit HEADROOM MiB
# above the process's size (no limit for None).  MODE: "fresh" (a new
# propagator), "kept" (one whose earlier call, on the observable alone, left
# memory kept), "idle" (a new propagator while another keeps the memory of a
# large call).
BUDGET_CHILD = """
import resource
n, first, k = 127, 60, 40

observable = core.PauliTermSum({P(0, 1 << (first + k // 2), n): 1.0})
calls = [0]

class Counting(core.GateNoiseModel):
    def damping_factor_term(self, basis_kind, words, n_units, weight):
        calls[0] += 1
        return 1.0

def propagator():
    return core.PauliPropagator(noise=Counting(), truncation=core.CoefficientTruncator(1e-7), n_threads=1)

earlier = propagator()
earlier.expectation_value(observable, circuit(12 if MODE == "idle" else 0))
spare = propagator()
# Two propagators were made and, but for "idle", one is dropped: the heap
# looks the same to the call in either mode.
if MODE == "kept":
    target = earlier
    del spare
else:
    target = spare
    if MODE == "fresh":
        del earlier  # nothing kept anywhere
calls[0] = 0
if HEADROOM is not None:
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (HEADROOM << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    if CALL == "propagate":
        out = [len(target.propagate(observable, circuit(12)))]
    else:
        out = [float(target.expectation_value(observable, circuit(12)).expectation_value).hex()]
except MemoryError as e:
    out = ["MemoryError", str(e)]
print(json.dumps([calls[0]] + out))
"""


# What both children share: chains of RX and RZZ gates on k qubits from `first`, steps of them.
CHAIN_CIRCUIT = """
import json
import vantor._kiln_core as core
from pauli_circuits import Circuit, Gate
P = core.PauliString

def circuit(steps):
    layers = []
    for _ in range(steps):
        layers.append([Gate(P(1 << q, 0, n), 0.3) for q in range(first, first + k)])
        layers.append([Gate(P(0, 3 << q, n), 0.4) for q in range(first, first + k - 1)])
    return Circuit(layers)
"""


def budget_run(mode, headroom, call="expectation_value"):
    r = run_python(f"MODE, HEADROOM, CALL = {mode!r}, {headroom!r}, {call!r}\n" + CHAIN_CIRCUIT + BUDGET_CHILD,
                   timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout)


# Limits where the run runs out in a layer, and where propagate's runs out in
# its export; each a few MiB from a limit where it would run out elsewhere, so
# that where the two modes' few small blocks sit cannot decide the layer.
@pytest.mark.parametrize("call, headroom", [("expectation_value", 8), ("expectation_value", 14),
                                            ("expectation_value", 19), ("propagate", 28)])
def test_a_failing_call_on_kept_memory_calls_the_model_as_a_fresh_one_does(call, headroom):
    """Under a limit where the call runs out of memory, a propagator whose
    earlier call kept memory calls the Python noise model exactly as often as
    a fresh one (the call is never run again), and the MemoryError says that
    the address-space limit ran out."""
    fresh, kept = budget_run("fresh", headroom, call), budget_run("kept", headroom, call)
    assert fresh[1] == "MemoryError"
    assert kept == fresh
    assert fresh[2].startswith("out of memory: no room for the call's working memory within the process's "
                               "address-space limit (")


def test_an_idle_propagators_kept_memory_makes_room_for_another():
    """A large call leaves tens of MiB kept; a new propagator's call under a
    limit that only leaves it room when that idle memory is given back gives
    what it gives without a limit."""
    want = budget_run("idle", None)
    assert budget_run("idle", 24) == want


SMALL_CALLS_CHILD = """
def rss():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS")) * 1024

n, first, k = 127, 60, 60

observable = core.PauliTermSum({P(0, 1 << (first + k // 2), n): 1.0})
large, small = circuit(11), circuit(2)
propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=1)
start = rss()
propagator.expectation_value(observable, large)
after_large = rss()
values = [propagator.expectation_value(observable, small).expectation_value for _ in range(20)]
after_small = rss()
fresh = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=1)
want = fresh.expectation_value(observable, small).expectation_value
print(json.dumps([start, after_large, after_small, len(set(values)) == 1 and values[0] == want]))
"""


def test_kept_memory_follows_what_recent_calls_need():
    """After a large call, a run of small calls of the same shape leaves less
    than a quarter of the large call's excess resident (the kept memory goes
    and the small calls grow only what they need), with the same values."""
    r = run_python(CHAIN_CIRCUIT + SMALL_CALLS_CHILD, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    start, after_large, after_small, same = json.loads(r.stdout)
    assert after_large - start > 24 << 20  # the large call's memory is kept at first
    assert after_small - start < (after_large - start) / 4
    assert same


PROPAGATE_CALLS_CHILD = """
import resource

def rss():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS")) * 1024

n, first, k = 127, 60, 60

observable = core.PauliTermSum({P(0, 1 << (first + k // 2), n): 1.0})
large = circuit(14)  # 2.0M terms
propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=THREADS)
start = rss()
for _ in range(3):
    terms = len(propagator.propagate(observable, large))
after = rss()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps([start, after, peak, terms]))
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_propagate_keeps_its_working_memory_without_pages(threads):
    """The working memory that propagate keeps for its next call holds no
    pages once the call returns: with the results dropped, three large calls
    leave under an eighth of their peak resident."""
    r = run_python(f"THREADS = {threads}\n" + CHAIN_CIRCUIT + PROPAGATE_CALLS_CHILD, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    start, after, peak, terms = json.loads(r.stdout)
    assert terms > 1_000_000 and peak - start > 128 << 20
    assert after - start < (peak - start) / 8
