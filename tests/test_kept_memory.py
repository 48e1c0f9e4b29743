"""A propagator keeps its working memory from call to call.  A call after
calls of other sizes, key widths, coefficient types, kinds (propagate,
expectation_value) or noise gives, bit for bit, what the same call gives on a
fresh propagator; and under an address-space limit the memory kept for calls
of another shape is given back before a call needs the room."""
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
