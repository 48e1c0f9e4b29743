"""Benchmarks: prints figures and writes bench/results.json; never fails on time.

Cases: the 127-qubit heavy-hex kicked-Ising circuit (<Z_62>) at several depths
and cutoffs, a transverse-field Ising chain at n = 1000 (W = 32) and n = 2000
(W = 64), and thread scaling of one heavy-hex case.  Each case runs in a fresh
process so that its peak resident memory is its own.

Per case: wall time, final and peak live terms, term-gate updates per second
(the live terms summed over the gates that scanned them, i.e. every gate that
was not folded into the Clifford frame, divided by the wall time) and peak
resident memory.

Hybrid cases: hybrid_expectation of local Pauli terms (1 to 4 factors within 6
neighbouring sites) on a random 32-site matrix-product state of bond dimension
16 and 64, below the parallel threshold (500 terms, the calling thread) and
above it (4096 terms, the shared pool); terms per second of the whole call and
the time of the environments alone (a one-term call).

Surrogate cases: PauliSurrogatePropagator.build of the mean edge correlator of
QAOA MaxCut on the heavy-hex lattice (examples/qaoa_scan.py) at depth p = 2
and p = 3, and MajoranaSurrogatePropagator.build of the centre density <n_c>
of a 64-site t-V chain from the domain wall (examples/fermion_chain.py)
through p steps of a variational ansatz (even bonds, odd bonds, interaction,
one parameter per layer) at p = 2 and 3: build time, model terms and
monomials, evaluations per second of evaluate (one call at a time) and of
evaluate_batch (all cores; also per core), and the model's difference from
the numerical propagator at one point.

Kept memory (kept_memory): the resident memory of one propagator (1 thread,
the 127-qubit RX/RZZ block of qubits 60-119 on <Z_90>, cutoff 1e-9) at the
start, after one large call (11 steps), after 100 small calls of the same
shape (2 steps) and after the propagator is dropped; the target: after the
small calls, less than a quarter of the large call's excess stays resident.
With --against DIR, also on that build.

Operator cases: `propagate` beside `expectation_value` on the same workload
(the kicked-Ising circuit at theta_h = pi/4 for 5 steps, exact with a floor of
1e-12, and the examples/quickstart.py workload), on 1 and 8 threads, each call
in its own process: both wall times, their ratio and the peak resident memory
of each.  Term-sum construction: PauliTermSum.from_file of a file of about 2M
terms (the exact 5-step result saved once) and PauliTermSum(dict) of 1M
entries.  With --against DIR (a package root holding another build, such as
one built from an earlier commit), each operator case also runs on that build,
in alternation with this one within the same run, and both figures are printed
with their ratio: on a shared machine only figures measured side by side
compare.

Qiskit operator cases (after the conversion case, when Qiskit is there): a
PauliEvolutionGate of 999 commuting ZZ terms converted against the same
rotations as rzz gates (n = 1000, 2000), and the 2.15M-term ki_exact5 operator
into and out of a SparsePauliOp against its `propagate` on 1 thread.

The Estimator's road (estimator_road, after the Qiskit operator cases; also
`--only estimator_road`): a 100-point QAOA grid (qaoa_ansatz, p = 2, random
3-regular graph, 10 x 10 (gamma_1, beta_1)) at 30 and 100 qubits (30 only with
--quick), without and with a 10 GiB address-space limit: the wall time of the
default road beside surrogate=True and surrogate=False, each in a fresh
process, their ratios (target: the default within 1.5x of surrogate=True) and
whether the default's values are those of the road it took.  The direct road
at 100 qubits is measured on 25 of the 100 sets and scaled, as its row says.

Worker-pool cases (`--only pool` runs the three; each also by its name), every
figure against its partner measured side by side in the same run, printed with
the ratio and its target (never failing on time):
- pool_create_drop: create a PauliPropagator on 1 or 8 threads, one
  expectation_value of a 1-gate circuit (X_62 on <Z_62>, 127 qubits), drop it;
  100 cycles per thread count in alternation (30 with --quick), in a fresh
  process: the median wall times, their ratio (target: 8 threads at most 4x one)
  and the CPU time per cycle (getrusage of the process, user + system, around
  each cycle).  Then the pool alone, by bench/pool_bench.cpp: create
  WorkerPool(n), one for_each_partition(n, trivial task), destroy; 1000 cycles
  (300).
- pool_first_call (bench/pool_bench.cpp): a fresh WorkerPool(8),
  for_each_partition(8, task) of tasks that busy-wait 20 ms on their thread's CPU
  clock (a fixed amount of computation: a call takes 20 ms only when its tasks
  ran on 8 CPUs at once, where sleeping tasks would overlap on any number of
  CPUs); the first call's wall time against the median of three later calls on
  the same pool, over 9 fresh pools (3); target: the median ratio at most 1.5.
- pool_oversubscribed: heavy_hex_20steps_cut5e-4 on 8 threads and on 2, in a
  child process bound to two CPUs, first alone there, then beside two busy
  loops bound to the same two; alternating, median of 3 (1): the wall and CPU
  time of the call (the child's getrusage), 8 threads against 2 (targets,
  alone: at most 1.45x the wall time and 1.55x the CPU time) and each row
  against the --against build's (target: at most 1.0).  Skipped with fewer
  than 2 CPUs.
With --against DIR, pool_create_drop and pool_oversubscribed also run on that
build, in alternation with this one.  The C++ program, the CMake target
vantor_pool_bench, is built in the build tree (--build-dir, default build)
when out of date, unless --pool-bench PATH names a binary;
--against-pool-bench PATH runs another build's binary in alternation with it.

    python bench/run.py [--quick] [--only NAME] [--operators] [--against DIR]
                        [--build-dir DIR] [--pool-bench PATH] [--against-pool-bench PATH]
"""
import argparse
import importlib.util
import json
import math
import os
import pathlib
import random
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def load_example(name):
    found = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def load_quickstart():
    return load_example("quickstart")


def cases(quick):
    cpu = os.cpu_count() or 1
    hh = [("heavy_hex_5steps_cut1e-4", "heavy_hex", 5, 1e-4), ("heavy_hex_10steps_cut2e-4", "heavy_hex", 10, 2e-4),
          ("heavy_hex_20steps_cut5e-4", "heavy_hex", 20, 5e-4), ("heavy_hex_20steps_cut2e-4", "heavy_hex", 20, 2e-4)]
    chains = [("tfim_chain_n1000", "chain", 1000, 24), ("tfim_chain_n2000", "chain", 2000, 24)]
    out = [dict(name=n, kind=k, size=s, param=p, threads=None) for n, k, s, p in hh + chains]
    if quick:
        out = [c for c in out if "cut2e-4" not in c["name"] and "n2000" not in c["name"]]
    cut = 5e-4 if quick else 2e-4
    for t in sorted({1, 2, 4, 8, cpu}):
        out.append(dict(name=f"scaling_heavy_hex_20steps_cut{cut:g}_t{t}", kind="heavy_hex", size=20, param=cut,
                        threads=t))
    # The widest pool again with placement left to the system.
    out.append(dict(name=f"scaling_heavy_hex_20steps_cut{cut:g}_t{max(8, cpu)}_unpinned", kind="heavy_hex", size=20,
                    param=cut, threads=max(8, cpu), pin_threads=False))
    for chi in (16, 64):
        for terms in (500, 4096):
            out.append(dict(name=f"hybrid_chi{chi}_terms{terms}", kind="hybrid", size=chi, param=terms, threads=None))
    for name, algebra in ("surrogate_qaoa_heavy_hex", None), (f"surrogate_majorana_tv_n{TV_ANSATZ_SITES}", "majorana"):
        for p in (1, 2) if quick else (2, 3):
            out.append(dict(name=f"{name}_p{p}", kind="surrogate", size=p, param=algebra, threads=None))
    out.append(dict(name="kept_memory", kind="kept_memory", size=None, param=None, threads=1))
    return out + majorana_cases(quick) + operator_cases(quick) + pool_cases(quick) + engine_cases(quick)


def run_surrogate_case(core, case):
    if case["param"] == "majorana":
        return run_majorana_surrogate_case(core, case)
    example = load_example("qaoa_scan")
    n, edges = example.heavy_hex()
    circuit = example.qaoa_circuit(n, edges, case["size"])
    observable = example.mean_correlator(n, edges)
    start = time.perf_counter()
    model = core.PauliSurrogatePropagator(n_threads=case["threads"]).build(observable, circuit)
    build_s = time.perf_counter() - start

    def numerical(params):
        return core.PauliPropagator(n_threads=case["threads"]).expectation_value(
            observable, example.at(circuit, params)).expectation_value

    return surrogate_figures(case, model, build_s, circuit, numerical, qubits=n, layers=case["size"])


TV_ANSATZ_SITES = 64


def tv_ansatz(fermion_chain, qaoa_scan, n_sites, steps):
    """p steps of the t-V chain's layers (even bonds, odd bonds, interaction),
    every gate of a layer on that layer's parameter."""
    layers = []
    for _ in range(steps):
        for kind in ("even", "odd", "interaction"):
            layers.append([qaoa_scan.Gate(g, len(layers), 0.0, None)
                           for g, _ in fermion_chain.layer_terms(n_sites, kind, 1.0, 1.0, 1.0)])
    return qaoa_scan.SurrogateCircuit(layers, len(layers))


def run_majorana_surrogate_case(core, case):
    fermion_chain, qaoa_scan = load_example("fermion_chain"), load_example("qaoa_scan")
    n = TV_ANSATZ_SITES
    circuit = tv_ansatz(fermion_chain, qaoa_scan, n, case["size"])
    observable, state = fermion_chain.density(n, n // 2), fermion_chain.fock_state(n, "wall")
    start = time.perf_counter()
    model = core.MajoranaSurrogatePropagator(n_threads=case["threads"]).build(observable, circuit, state)
    build_s = time.perf_counter() - start

    def numerical(params):
        return core.MajoranaPropagator(n_threads=case["threads"]).expectation_value(
            observable, qaoa_scan.at(circuit, params), state).expectation_value

    return surrogate_figures(case, model, build_s, circuit, numerical, sites=n, modes=2 * n, steps=case["size"])


def surrogate_figures(case, model, build_s, circuit, numerical, **shape):
    """The figures of a built model: its size, evaluate and evaluate_batch
    throughput, and its difference from numerical(params) at one point."""
    rng = random.Random(0)
    sets = [[rng.uniform(-math.pi, math.pi) for _ in range(circuit.n_params)] for _ in range(4000)]

    def rate(call, items):
        """Items per second of call over a growing prefix of the sets, at least 0.5 s of work."""
        k = 16
        while True:
            start = time.perf_counter()
            call(sets[:k])
            elapsed = time.perf_counter() - start
            if elapsed >= 0.5 or k >= len(sets):
                return items(k) / elapsed
            k = min(len(sets), k * 4)

    single = rate(lambda chunk: [model.evaluate(p) for p in chunk], lambda k: k)
    batch = rate(model.evaluate_batch, lambda k: k)
    want = numerical(sets[0])
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    cpu = os.cpu_count() or 1
    return dict(name=case["name"], kind="surrogate", **shape, n_params=circuit.n_params,
                gates=sum(len(layer) for layer in circuit.layers), threads=case["threads"] or cpu,
                build_s=round(build_s, 4), model_terms=model.n_terms, model_monomials=model.n_monomials,
                evaluate_per_s=round(single), evaluate_batch_per_s=round(batch),
                evaluate_batch_per_s_per_core=round(batch / cpu),
                difference_from_numerical=abs(model.evaluate(sets[0]) - want), peak_rss_mb=round(peak_mb, 1))


def chain_circuit(core, n, steps, theta_j=0.2, theta_h=0.3):
    """Trotterised transverse-field Ising chain: RZZ(theta_j) on neighbours, then RX(theta_h)."""
    qs = load_quickstart()
    P = core.PauliString
    layers = []
    for _ in range(steps):
        layers.append([qs.Gate(P(0, 0b11 << q, n), theta_j) for q in range(0, n - 1, 2)])
        layers.append([qs.Gate(P(0, 0b11 << q, n), theta_j) for q in range(1, n - 1, 2)])
        layers.append([qs.Gate(P(1 << q, 0, n), theta_h) for q in range(n)])
    return qs.Circuit(layers)


HYBRID_SITES = 32


def run_hybrid_case(case):
    import numpy as np

    import vantor._kiln_core as core

    n, chi, n_terms = HYBRID_SITES, case["size"], case["param"]
    rng = np.random.default_rng(chi)
    bonds = [min(chi, 2**k, 2 ** (n - k)) for k in range(n + 1)]
    arrays = [rng.normal(size=(bonds[q], 2, bonds[q + 1])) + 1j * rng.normal(size=(bonds[q], 2, bonds[q + 1]))
              for q in range(n)]
    terms, spans = {}, []
    while len(terms) < n_terms:
        start = int(rng.integers(n - 5))
        sites = rng.choice(6, size=int(rng.integers(1, 5)), replace=False) + start
        x = z = 0
        for q in sites:
            kind = int(rng.integers(3))  # X, Y, Z
            x |= (kind != 2) << int(q)
            z |= (kind != 0) << int(q)
        key = core.PauliString(x, z, n)
        if key not in terms:
            terms[key] = float(rng.normal())
            spans.append(int(sites.max() - sites.min()) + 1)
    observable = core.PauliTermSum(terms)
    one_term = core.PauliTermSum({core.PauliString(0, 0, n): 1.0})
    start = time.perf_counter()
    core.hybrid_expectation(one_term, arrays)
    env_s = time.perf_counter() - start
    start = time.perf_counter()
    value = core.hybrid_expectation(observable, arrays)
    wall = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    parallel = n_terms >= 512
    return dict(name=case["name"], kind="hybrid", sites=n, bond_dim=chi, terms=n_terms,
                mean_span=round(sum(spans) / len(spans), 2), path="parallel" if parallel else "sequential",
                threads=os.cpu_count() if parallel else 1, expectation_value=value, wall_s=round(wall, 4),
                environments_s=round(env_s, 4), terms_per_s=round(n_terms / wall) if wall > 0 else None,
                peak_rss_mb=round(peak_mb, 1))


def run_kept_memory_case(core):
    def rss_mb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024

    qs, P, n, first, k = load_quickstart(), core.PauliString, 127, 60, 60

    def block(steps):
        layers = []
        for _ in range(steps):
            layers.append([qs.Gate(P(1 << q, 0, n), 0.3) for q in range(first, first + k)])
            layers.append([qs.Gate(P(0, 3 << q, n), 0.4) for q in range(first, first + k - 1)])
        return qs.Circuit(layers)

    observable = core.PauliTermSum({P(0, 1 << (first + k // 2), n): 1.0})
    large, small = block(11), block(2)
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-9), n_threads=1)
    out = dict(start_mb=rss_mb())
    prop.expectation_value(observable, large)
    out["after_large_mb"] = rss_mb()
    for _ in range(100):
        prop.expectation_value(observable, small)
    out["after_small_calls_mb"] = rss_mb()
    del prop
    out["after_drop_mb"] = rss_mb()
    out = {key: round(v, 1) for key, v in out.items()}
    excess = out["after_large_mb"] - out["start_mb"]
    kept = out["after_small_calls_mb"] - out["start_mb"]
    return dict(name="kept_memory", kind="kept_memory", **out,
                kept_share_after_small_calls=round(kept / excess, 3) if excess > 0 else None)


def run_case(case):
    import vantor._kiln_core as core

    if case["kind"] == "kept_memory":
        return run_kept_memory_case(core)
    if case["kind"] in ("propagate", "from_file", "dict"):
        return run_operator_case(core, case)
    if case["kind"] == "hybrid":
        return run_hybrid_case(case)
    if case["kind"] == "majorana":
        return run_majorana_case(core, case)
    if case["kind"] == "surrogate":
        return run_surrogate_case(core, case)
    if case["kind"] == "heavy_hex":
        qs = load_quickstart()
        n, qubit = qs.N_QUBITS, 62
        circuit = qs.kicked_ising(case["size"], 0.7)
        cutoff = case["param"]
    else:
        n, qubit = case["size"], case["size"] // 2
        circuit = chain_circuit(core, n, case["param"])
        cutoff = 1e-6
    observable = core.PauliTermSum({core.PauliString(0, 1 << qubit, n): 1.0})
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=case["threads"],
                                pin_threads=case.get("pin_threads", True))
    start = time.perf_counter()
    r = prop.expectation_value(observable, circuit)
    wall = time.perf_counter() - start
    angles = [g.angle for layer in reversed(circuit.layers) for g in reversed(layer)]
    before = [1] + r.n_terms[:-1]
    updates = sum(t for t, a in zip(before, angles) if not abs(math.cos(a)) < 1e-9)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return dict(name=case["name"], qubits=n, gates=len(angles), threads=case["threads"] or os.cpu_count(),
                cutoff=cutoff, expectation_value=r.expectation_value, wall_s=round(wall, 4),
                final_terms=r.n_terms[-1], peak_terms=max(r.n_terms),
                term_gate_updates_per_s=round(updates / wall) if wall > 0 else None,
                peak_rss_mb=round(peak_mb, 1), bytes_per_peak_term=round(peak_mb * 2**20 / max(max(r.n_terms), 1), 1))


# Majorana cases: the t-V chain of examples/fermion_chain.py, <n_c> at the centre
# of a domain wall, at key widths of W = 1, 8 and 64 words (the 2 * sites modes in
# W 64-bit words), float64 and float32.  Terms stay inside the light cone, so the
# term counts hardly depend on the width; the gate count grows with the sites.
MAJORANA_WIDTHS = {1: (32, 10, 3e-6), 8: (256, 10, 3e-6), 64: (2048, 10, 3e-6)}  # W: sites, steps, cutoff


def majorana_cases(quick):
    out = []
    for w, (sites, steps, cutoff) in MAJORANA_WIDTHS.items():
        for dtype in ("float64",) if quick else ("float64", "float32"):
            out.append(dict(name=f"majorana_tv_W{w}_{dtype}", kind="majorana", size=sites, param=(steps, cutoff),
                            dtype=dtype, threads=None))
    return out


def run_majorana_case(core, case):
    example = load_example("fermion_chain")
    n, (steps, cutoff) = case["size"], case["param"]
    circuit = example.tv_circuit(n, steps, 0.2)
    observable = example.density(n, n // 2, case["dtype"])
    prop = core.MajoranaPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=case["threads"])
    start = time.perf_counter()
    r = prop.expectation_value(observable, circuit, example.fock_state(n, "wall"))
    wall = time.perf_counter() - start
    angles = [g.angle for layer in reversed(circuit.layers) for g in reversed(layer)]
    before = [len(observable)] + r.n_terms[:-1]
    updates = sum(t for t, a in zip(before, angles) if not abs(math.cos(a)) < 1e-9)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return dict(name=case["name"], sites=n, modes=2 * n, key_words=-(-2 * n // 64), dtype=case["dtype"],
                steps=steps, gates=len(angles), threads=case["threads"] or os.cpu_count(), cutoff=cutoff,
                expectation_value=r.expectation_value, wall_s=round(wall, 4), final_terms=r.n_terms[-1],
                peak_terms=max(r.n_terms), term_gate_updates_per_s=round(updates / wall) if wall > 0 else None,
                peak_rss_mb=round(peak_mb, 1), bytes_per_peak_term=round(peak_mb * 2**20 / max(max(r.n_terms), 1), 1))


# Operator cases.  (steps, theta_h, cutoff) of the kicked-Ising workloads.
OPERATOR_WORKLOADS = {"kicked_ising_pi4_5steps_exact": (5, math.pi / 4, 1e-12), "quickstart": (20, 0.7, 2e-4)}
FROM_FILE_WORKLOAD = "kicked_ising_pi4_5steps_exact"
DICT_ENTRIES = 1_000_000

def operator_cases(quick):
    out = []
    for w in OPERATOR_WORKLOADS:
        for t in (1, 8):
            if quick and w == "quickstart" and t == 1:
                continue
            for call in ("expectation_value", "propagate"):
                out.append(dict(name=f"propagate_{w}_t{t}:{call}", kind="propagate", size=w, param=call, threads=t))
    out.append(dict(name="from_file_2M", kind="from_file", size=FROM_FILE_WORKLOAD, param=None, threads=None))
    out.append(dict(name="dict_1M", kind="dict", size=DICT_ENTRIES, param=None, threads=None))
    return out


def operator_workload(core, name):
    qs = load_quickstart()
    steps, theta, cutoff = OPERATOR_WORKLOADS[name]
    observable = core.PauliTermSum({core.PauliString(0, 1 << 62, qs.N_QUBITS): 1.0})
    return observable, qs.kicked_ising(steps, theta), cutoff


def term_file_path():
    return pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"vantor_bench_terms_{os.getpid()}.bin.gz"


def run_operator_case(core, case):
    peak = lambda: round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)
    if case["kind"] == "propagate":
        observable, circuit, cutoff = operator_workload(core, case["size"])
        prop = core.PauliPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=case["threads"])
        base = peak()
        start = time.perf_counter()
        if case["param"] == "propagate":
            terms = len(prop.propagate(observable, circuit))
        else:
            terms = prop.expectation_value(observable, circuit).n_terms[-1]
        wall = time.perf_counter() - start
        return dict(name=case["name"], kind="propagate", call=case["param"], threads=case["threads"],
                    wall_s=round(wall, 4), final_terms=terms, base_rss_mb=base, peak_rss_mb=peak())
    if case["kind"] == "from_file":
        path = pathlib.Path(os.environ["VANTOR_BENCH_TERM_FILE"])
        base = peak()
        start = time.perf_counter()
        terms = len(core.PauliTermSum.from_file(str(path)))
        wall = time.perf_counter() - start
        return dict(name=case["name"], kind="build", wall_s=round(wall, 4), terms=terms, base_rss_mb=base,
                    peak_rss_mb=peak())
    # Distinct random keys on 127 qubits, about 30 qubits each.
    rng = random.Random(7)
    terms = {}
    while len(terms) < case["size"]:
        x, z = rng.getrandbits(127) & rng.getrandbits(127), rng.getrandbits(127) & rng.getrandbits(127)
        terms[core.PauliString(x, z, 127)] = rng.random()
    base = peak()
    start = time.perf_counter()
    built = len(core.PauliTermSum(terms))
    wall = time.perf_counter() - start
    return dict(name=case["name"], kind="build", wall_s=round(wall, 4), terms=built, base_rss_mb=base,
                peak_rss_mb=peak())


def write_term_file(path):
    """Saves the exact 5-step result once, in its own process; the file's term count."""
    code = ("import sys, run as b, vantor._kiln_core as core\n"
            "o, c, cut = b.operator_workload(core, sys.argv[1])\n"
            "s = core.PauliPropagator(truncation=core.CoefficientTruncator(cut), n_threads=None).propagate(o, c)\n"
            "s.save(sys.argv[2]); print(len(s))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", code, FROM_FILE_WORKLOAD, str(path)],
                          capture_output=True, text=True, env=env, cwd=HERE)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.strip()[-500:])
    return int(proc.stdout.split()[-1])


def print_operator_figures(results, against):
    """The paired propagate / expectation_value rows and the construction rows, with the figures of the
    other build (`against`, measured in the same run) where there are any."""
    other = (lambda r: f"{r['expectation_value']:.3f}/{r['propagate']:.3f}") if against else None
    print(f"{'operator case':42} {'thr':>3} {'expect s':>9} {'prop s':>9} {'ratio':>6} {'exp MB':>7} {'prop MB':>7} "
          f"{'ratio':>6}" + (f" {'against e/p s':>15} {'e new/old':>9} {'p new/old':>9}" if against else ""))
    for w in OPERATOR_WORKLOADS:
        for t in (1, 8):
            name = f"propagate_{w}_t{t}"
            e, p = results.get(f"{name}:expectation_value", {}), results.get(f"{name}:propagate", {})
            if "wall_s" not in e or "wall_s" not in p:
                continue
            ratio = p["wall_s"] / e["wall_s"] if e["wall_s"] > 0 else float("nan")
            mem = p["peak_rss_mb"] / e["peak_rss_mb"] if e["peak_rss_mb"] > 0 else float("nan")
            row = dict(propagate_over_expectation=round(ratio, 3), peak_rss_ratio=round(mem, 3))
            line = (f"{name:42} {t:>3} {e['wall_s']:>9.3f} {p['wall_s']:>9.3f} {ratio:>6.2f} {e['peak_rss_mb']:>7.0f} "
                    f"{p['peak_rss_mb']:>7.0f} {mem:>6.2f}")
            oe, op = against.get(f"{name}:expectation_value", {}), against.get(f"{name}:propagate", {})
            if "wall_s" in oe and "wall_s" in op and oe["wall_s"] > 0 and op["wall_s"] > 0:
                row["against"] = dict(expectation_value=oe["wall_s"], propagate=op["wall_s"])
                line += (f" {other(row['against']):>15} {e['wall_s'] / oe['wall_s']:>9.2f} "
                         f"{p['wall_s'] / op['wall_s']:>9.2f}")
            results[name] = row
            print(line)
    for name in ("from_file_2M", "dict_1M"):
        r = results.get(name, {})
        if "wall_s" not in r:
            continue
        o = against.get(name, {})
        versus = (f"  against {o['wall_s']:.3f} s: new/old {r['wall_s'] / o['wall_s']:.2f}"
                  if o.get("wall_s") else "")
        print(f"{name:42} {'':>3} {r['wall_s']:>9.3f} s for {r['terms']} terms, peak {r['peak_rss_mb']:.0f} MB"
              f"{versus}")


def run_child(name, package_root=None):
    """Runs one case in a fresh process (on the build at package_root where given); its figures."""
    env = dict(os.environ)
    if package_root is not None:
        env["PYTHONPATH"] = str(package_root)
    proc = subprocess.run([sys.executable, __file__, "--only", name], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"{name:42} failed: {proc.stderr.strip().splitlines()[-1:]}")
        return None, {"error": proc.stderr.strip()[-2000:]}
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    return r, r


# Qiskit conversion: vantor.qiskit.circuit_from_qiskit of the 20-step kicked-Ising
# circuit of examples/quickstart.py built in Qiskit (5,420 instructions), in DAG
# layers and one layer per instruction (median of 5 each), against the
# propagation of the converted circuit (<Z_62>, cutoff 2e-4, 5e-4 with --quick)
# in the same fresh process; target: the conversion under a tenth of the
# propagation.  Skipped, with the reason, when Qiskit is missing.
CONVERSION_CASE = "qiskit_conversion_heavy_hex_20steps"


def run_conversion_case(cutoff):
    import vantor
    from vantor.qiskit import circuit_from_qiskit

    qs = load_quickstart()
    start = time.perf_counter()
    qc = qs.kicked_ising_qiskit(20, 0.7)
    build_s = time.perf_counter() - start
    convert_s = {}
    for layers in ("dag", "gate"):
        times = []
        for _ in range(5):
            start = time.perf_counter()
            circuit_from_qiskit(qc, layers=layers)
            times.append(time.perf_counter() - start)
        convert_s[layers] = median(times)
    circuit = circuit_from_qiskit(qc)
    observable = vantor.PauliTermSum({vantor.pauli({62: "Z"}, qs.N_QUBITS): 1.0})
    prop = vantor.PauliPropagator(truncation=vantor.CoefficientTruncator(cutoff))
    start = time.perf_counter()
    r = prop.expectation_value(observable, circuit)
    propagate_s = time.perf_counter() - start
    return dict(name=CONVERSION_CASE, instructions=len(qc.data), gates=circuit.n_gates, layers=len(circuit.layers),
                cutoff=cutoff, qiskit_build_s=round(build_s, 4), convert_dag_s=round(convert_s["dag"], 4),
                convert_gate_s=round(convert_s["gate"], 4), propagate_s=round(propagate_s, 4),
                convert_over_propagate=round(convert_s["dag"] / propagate_s, 5), expectation_value=r.expectation_value)


def conversion_figure(quick):
    """Runs the conversion case in a fresh process and prints its figure; its figures, or the reason it failed."""
    code = "import json, sys, run\nprint(json.dumps(run.run_conversion_case(float(sys.argv[1]))))\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", code, str(5e-4 if quick else 2e-4)], capture_output=True, text=True,
                          env=env, cwd=HERE)
    if proc.returncode != 0:
        reason = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"{CONVERSION_CASE:42} not run: {reason}")
        return {"error": proc.stderr.strip()[-2000:]}
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    print(f"{CONVERSION_CASE:42} {r['instructions']} instructions: convert {r['convert_dag_s']:.3f} s (dag), "
          f"{r['convert_gate_s']:.3f} s (gate); propagate {r['propagate_s']:.2f} s; "
          f"ratio {r['convert_over_propagate']:.4f} (target < 0.1)")
    return r


# Qiskit operator cases: a PauliEvolutionGate of 999 commuting ZZ terms on a
# chain of 1000 and of 2000 qubits converted by circuit_from_qiskit against
# the same rotations written as rzz gates (target: at most 3x); and the
# 2.15M-term exact 5-step kicked-Ising operator (ki_exact5) into Qiskit
# (to_sparse_pauli_op) and back (term_sum_from_sparse_pauli_op) against
# its `propagate` on 1 thread (target: each at most 1x).  Median of 5 (3 with
# --quick) per figure, in one fresh process; skipped, with the reason, when
# Qiskit is missing.
QISKIT_OPERATOR_CASE = "qiskit_operator_conversions"


def run_qiskit_operator_case(repeats):
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import PauliEvolutionGate
    from qiskit.quantum_info import SparsePauliOp

    import vantor._kiln_core as core
    from vantor.qiskit import circuit_from_qiskit, term_sum_from_sparse_pauli_op, to_sparse_pauli_op

    def timed(call):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - start)
        return median(times), out

    out = dict(name=QISKIT_OPERATOR_CASE, repeats=repeats)
    for n in (1000, 2000):
        terms = SparsePauliOp.from_sparse_list([("ZZ", [q, q + 1], 0.1 + 1e-4 * q) for q in range(999)], n)
        evolution, gates = QuantumCircuit(n), QuantumCircuit(n)
        evolution.append(PauliEvolutionGate(terms, time=0.3), range(n))
        for q in range(999):
            gates.rzz(2 * 0.3 * (0.1 + 1e-4 * q), q, q + 1)
        evolution_s, _ = timed(lambda: circuit_from_qiskit(evolution))
        gates_s, _ = timed(lambda: circuit_from_qiskit(gates))
        out[f"evolution_n{n}"] = dict(evolution_s=round(evolution_s, 5), gates_s=round(gates_s, 5),
                                      ratio=round(evolution_s / gates_s, 3))
    observable, circuit, cutoff = operator_workload(core, FROM_FILE_WORKLOAD)
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=1)
    prop.propagate(observable, circuit)  # the kept memory, as in later calls
    propagate_s, terms = timed(lambda: prop.propagate(observable, circuit))
    to_s, op = timed(lambda: to_sparse_pauli_op(terms))
    from_s, back = timed(lambda: term_sum_from_sparse_pauli_op(op))
    out["operator"] = dict(terms=len(terms), propagate_t1_s=round(propagate_s, 4), to_sparse_pauli_op_s=round(to_s, 4),
                           from_sparse_pauli_op_s=round(from_s, 4), to_over_propagate=round(to_s / propagate_s, 3),
                           from_over_propagate=round(from_s / propagate_s, 3), round_trip_terms=len(back))
    return out


def qiskit_operator_figures(quick):
    """Runs the Qiskit operator case in a fresh process and prints its figures; its figures, or the reason."""
    code = "import json, sys, run\nprint(json.dumps(run.run_qiskit_operator_case(int(sys.argv[1]))))\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", code, str(3 if quick else 5)], capture_output=True, text=True,
                          env=env, cwd=HERE)
    if proc.returncode != 0:
        reason = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"{QISKIT_OPERATOR_CASE:42} not run: {reason}")
        return {"error": proc.stderr.strip()[-2000:]}
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    for n in (1000, 2000):
        e = r[f"evolution_n{n}"]
        print(f"{f'qiskit_evolution_999zz_n{n}':42} convert {e['evolution_s']:.4f} s against {e['gates_s']:.4f} s "
              f"as rzz gates: {e['ratio']:.2f}x (target <= 3)")
    o = r["operator"]
    print(f"{'qiskit_operator_ki_exact5':42} {o['terms']} terms: propagate t1 {o['propagate_t1_s']:.3f} s; "
          f"to_sparse_pauli_op {o['to_sparse_pauli_op_s']:.3f} s ({o['to_over_propagate']:.2f}x), "
          f"term_sum_from_sparse_pauli_op {o['from_sparse_pauli_op_s']:.3f} s ({o['from_over_propagate']:.2f}x) "
          "(targets <= 1)")
    return r


# The Estimator's road: a 100-point QAOA grid (qaoa_ansatz, p = 2, on a random
# 3-regular graph at 30 and 100 qubits, the cost operator as the observable; a
# 10 x 10 grid of (gamma_1, beta_1) with gamma_2, beta_2 fixed) by the default
# road beside surrogate=True and surrogate=False, each in a fresh process,
# without and with a 10 GiB address-space limit, on as many threads as the
# process has CPUs.  The direct road at 100 qubits runs the 25 sets of the
# even-indexed 5 x 5 sub-grid (the same share of sets at angles that fold) and
# is scaled by 4: the row says so.  The values of the default road are compared
# with those of the road it took (on the cells both ran).
ESTIMATOR_ROAD_CASE = "estimator_road"
ESTIMATOR_ROAD_QUBITS = (30, 100)
ESTIMATOR_ROAD_LIMIT = 10 << 30
ESTIMATOR_ROAD_SUBSET_FROM = 60  # qubits from which the direct road runs the sub-grid


def regular_graph(n, degree, seed):
    """The edges of a random degree-regular simple graph on n vertices (pairings redrawn until simple)."""
    rng = random.Random(seed)
    while True:
        stubs = [v for v in range(n) for _ in range(degree)]
        rng.shuffle(stubs)
        edges = {tuple(sorted(stubs[i:i + 2])) for i in range(0, len(stubs), 2)}
        if len(edges) == len(stubs) // 2 and all(u != v for u, v in edges):
            return sorted(edges)


def qaoa_grid(n, grid=10):
    """(circuit, observable, parameter values of shape (grid, grid, 4)) of the road case."""
    import numpy as np
    from qiskit.circuit.library import qaoa_ansatz
    from qiskit.quantum_info import SparsePauliOp

    cost = SparsePauliOp.from_sparse_list([("ZZ", list(e), 1.0) for e in regular_graph(n, 3, 1)], n)
    qc = qaoa_ansatz(cost, reps=2)
    fixed = {"β[1]": 0.2, "γ[1]": 0.6}
    values = np.zeros((grid, grid, qc.num_parameters))
    for i in range(grid):
        for j in range(grid):
            at = dict(fixed, **{"γ[0]": math.pi * i / grid, "β[0]": math.pi / 2 * j / grid})
            values[i, j] = [at[p.name] for p in qc.parameters]
    return qc, cost, values


def run_estimator_road(n, road, subset):
    """One road of the case in this process: wall time, whether a model served, peak RSS and the values."""
    from vantor.qiskit import Estimator

    qc, cost, values = qaoa_grid(n)
    if subset:
        values = values[::2, ::2]
    estimator = Estimator(surrogate=road, n_threads=len(os.sched_getaffinity(0)))
    start = time.perf_counter()
    r = estimator.run([(qc, cost, values)]).result()[0]
    wall = time.perf_counter() - start
    return dict(wall_s=wall, model=bool(r.metadata["surrogate"].any()), sets=int(values[..., 0].size),
                peak_rss_mb=round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024),
                evs=r.data.evs.tolist())


def estimator_road_child(n, road, subset, limit):
    """run_estimator_road in a fresh process under the address-space limit (None: none); its figures or
    the reason it failed."""
    code = ("import json, sys, run\n"
            "print(json.dumps(run.run_estimator_road(int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3] == '1')))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))

    def limited():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    proc = subprocess.run([sys.executable, "-c", code, str(n), json.dumps(road), "1" if subset else "0"],
                          capture_output=True, text=True, env=env, cwd=HERE, preexec_fn=limited)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["no output"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def estimator_road_figures(quick):
    """Runs the road case and prints a row per qubit count and limit; its figures."""
    import numpy as np

    out = {}
    for n in ESTIMATOR_ROAD_QUBITS[:1] if quick else ESTIMATOR_ROAD_QUBITS:
        for limit in (None, ESTIMATOR_ROAD_LIMIT):
            name = f"{ESTIMATOR_ROAD_CASE}_qaoa_p2_n{n}" + ("_limit10GiB" if limit else "")
            subset = n >= ESTIMATOR_ROAD_SUBSET_FROM
            roads = {label: estimator_road_child(n, road, subset and road is False, limit)
                     for label, road in (("default", "auto"), ("model", True), ("direct", False))}
            failed = [f"{label}: {r['error']}" for label, r in roads.items() if "error" in r]
            if failed:
                print(f"{name:42} not run: {'; '.join(failed)}")
                out[name] = roads
                continue
            auto, model, direct = roads["default"], roads["model"], roads["direct"]
            scale = 100 / direct["sets"]
            direct_s = direct["wall_s"] * scale
            measured = f" (measured on {direct['sets']} sets, x {scale:g})" if scale != 1 else ""
            taken = model if auto["model"] else direct
            cells = np.asarray(auto["evs"])[::2, ::2] if taken["sets"] < 100 else np.asarray(auto["evs"])
            same = np.array_equal(cells, np.asarray(taken["evs"]))
            print(f"{name:42} default {auto['wall_s']:.2f} s ({'model' if auto['model'] else 'direct'}), "
                  f"surrogate=True {model['wall_s']:.2f} s, surrogate=False {direct_s:.2f} s{measured}; "
                  f"default/True {auto['wall_s'] / model['wall_s']:.2f} (target <= 1.5), default/False "
                  f"{auto['wall_s'] / direct_s:.3f}; peak RSS MB {auto['peak_rss_mb']} / {model['peak_rss_mb']} / "
                  f"{direct['peak_rss_mb']}; values as the road taken: {'yes' if same else 'NO'}")
            out[name] = dict(default_s=round(auto["wall_s"], 3), default_road="model" if auto["model"] else "direct",
                             surrogate_true_s=round(model["wall_s"], 3), surrogate_false_s=round(direct_s, 3),
                             surrogate_false_sets_run=direct["sets"],
                             default_over_true=round(auto["wall_s"] / model["wall_s"], 3),
                             default_over_false=round(auto["wall_s"] / direct_s, 4),
                             peak_rss_mb=dict(default=auto["peak_rss_mb"], true=model["peak_rss_mb"],
                                              false=direct["peak_rss_mb"]), values_as_road_taken=same)
    return out


# Worker-pool cases: how a pool's threads come and go.  Each runs its figures
# side by side in one run and prints them with their ratio and the target;
# none fails on time.
POOL_CASES = ("pool_create_drop", "pool_first_call", "pool_oversubscribed")
POOL_CHILD = "pool_child:"  # --only POOL_CHILD + "create_drop:CYCLES" or "oversubscribed:THREADS"
CREATE_DROP_THREADS = (1, 8)
OVERSUBSCRIBED_THREADS = (8, 2)
OVERSUBSCRIBED_WORKLOAD = (20, 0.7, 5e-4)  # heavy_hex_20steps_cut5e-4: steps, theta_h, cutoff


def pool_cases(quick):
    return [dict(name=n, kind=n, size=None, param=None, threads=None) for n in POOL_CASES]


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])) if n else float("nan")


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, round(q * (len(v) - 1)))] if v else float("nan")


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def run_pool_child(name):
    """The measuring half of a worker-pool case, in its own process (on the build PYTHONPATH names)."""
    import gc

    import vantor._kiln_core as core

    qs = load_quickstart()
    observable = core.PauliTermSum({core.PauliString(0, 1 << 62, qs.N_QUBITS): 1.0})
    what, arg = name[len(POOL_CHILD):].split(":")
    if what == "create_drop":
        # One X_62 rotation (it branches Z_62 into two terms) on 127 qubits.
        circuit = qs.Circuit([[qs.Gate(core.PauliString(1 << 62, 0, qs.N_QUBITS), 0.3)]])
        samples = {t: dict(wall_s=[], cpu_s=[]) for t in CREATE_DROP_THREADS}

        def cycle(t):
            before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
            prop = core.PauliPropagator(n_threads=t)
            prop.expectation_value(observable, circuit)
            del prop
            wall = time.perf_counter() - start
            return wall, cpu_seconds(resource.getrusage(resource.RUSAGE_SELF)) - cpu_seconds(before)

        gc.collect()
        gc.disable()
        for c in range(-3, int(arg)):  # three cycles of warm-up
            for t in CREATE_DROP_THREADS if c % 2 == 0 else CREATE_DROP_THREADS[::-1]:
                wall, cpu = cycle(t)
                if c >= 0:
                    samples[t]["wall_s"].append(wall)
                    samples[t]["cpu_s"].append(cpu)
        return dict(name=name, samples={str(t): s for t, s in samples.items()})
    steps, theta, cutoff = OVERSUBSCRIBED_WORKLOAD
    circuit = qs.kicked_ising(steps, theta)
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=int(arg))
    before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    r = prop.expectation_value(observable, circuit)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return dict(name=name, threads=int(arg), cpus=sorted(os.sched_getaffinity(0)), wall_s=wall,
                cpu_s=cpu_seconds(after) - cpu_seconds(before), user_s=after.ru_utime - before.ru_utime,
                sys_s=after.ru_stime - before.ru_stime, involuntary_switches=after.ru_nivcsw - before.ru_nivcsw,
                voluntary_switches=after.ru_nvcsw - before.ru_nvcsw, expectation_value=r.expectation_value,
                final_terms=r.n_terms[-1])


def find_this_package():
    """Makes this tree's package importable here and in every child, as `make bench` does with PYTHONPATH,
    when nothing on the path provides it (`python3 bench/run.py` from the project root)."""
    if importlib.util.find_spec("vantor") is not None:
        return
    package_root = str(ROOT / "python")
    sys.path.insert(0, package_root)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)


def against_package_root(given):
    """A package root that runs the compiled module of another build (`given`: its package root, or the root
    of its tree, holding vantor/_kiln_core*.so) with this tree's Python files, so that an older build runs the
    benchmark's own Python layer (vantor.Circuit and the rest); made once, removed at exit."""
    import atexit
    import shutil
    import tempfile

    given = pathlib.Path(given).resolve()
    modules = [m for d in (given / "vantor", given / "python" / "vantor") for m in sorted(d.glob("_kiln_core*.so"))]
    if not modules:
        raise SystemExit(f"--against {given}: no vantor/_kiln_core*.so there")
    root = pathlib.Path(tempfile.mkdtemp(prefix="vantor_against_"))
    atexit.register(shutil.rmtree, root, True)
    package = root / "vantor"
    package.mkdir()
    for source in (ROOT / "python" / "vantor").glob("*.py"):
        shutil.copy2(source, package / source.name)
    (package / modules[0].name).symlink_to(modules[0])
    return str(root)


def builds(args):
    """(label, package root) of this build, and of --against's where given."""
    return [("this", None)] + ([("against", args.against)] if args.against else [])


def alternation(labels, rounds):
    """The order of `rounds` rounds over labels: A B, B A, A B, ... (drift in the machine's load cancels)."""
    return [label for k in range(rounds) for label in (labels if k % 2 == 0 else labels[::-1])]


POOL_BENCH_BUILT = {}


def pool_bench_binary(args):
    """The C++ pool benchmark: --pool-bench, else the target built (when out of date) in the build tree."""
    if args.pool_bench:
        return pathlib.Path(args.pool_bench)
    if args.build_dir not in POOL_BENCH_BUILT:
        POOL_BENCH_BUILT[args.build_dir] = build_pool_bench(pathlib.Path(args.build_dir))
    return POOL_BENCH_BUILT[args.build_dir]


def build_pool_bench(build):
    if not (build / "CMakeCache.txt").exists():
        print(f"{'vantor_pool_bench':42} skipped: no CMake build tree at {build}")
        return None
    proc = subprocess.run(["cmake", "--build", str(build), "--target", "vantor_pool_bench"], capture_output=True,
                          text=True)
    if proc.returncode != 0:
        print(f"{'vantor_pool_bench':42} build failed: {(proc.stdout + proc.stderr).strip()[-1500:]}")
        return None
    return build / "vantor_pool_bench"


def run_pool_bench(binary, arguments):
    """The JSON lines of one run of the C++ pool benchmark (None on failure)."""
    proc = subprocess.run([str(binary)] + arguments, capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"{str(binary):42} failed: {proc.stderr.strip()[-500:]}")
        return None
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def run_pool_create_drop(args):
    """(a) Create a propagator on 1 or 8 threads, one call on a 1-gate circuit, drop it: the medians,
    their ratio (target: 8 threads at most 4x one thread) and the CPU time per cycle; then the pool
    alone at C++ level (create WorkerPool(n), one for_each_partition(n, trivial task), destroy)."""
    cycles = 30 if args.quick else 100
    one, many = CREATE_DROP_THREADS
    labels = builds(args)
    samples = {label: {str(t): dict(wall_s=[], cpu_s=[]) for t in CREATE_DROP_THREADS} for label, _ in labels}
    rounds = 2 if args.against else 1
    roots = dict(labels)
    for label in alternation([label for label, _ in labels], rounds):
        r, _ = run_child(f"{POOL_CHILD}create_drop:{cycles // rounds}", roots[label])
        if r is None:
            continue
        for t, s in r["samples"].items():
            for key in ("wall_s", "cpu_s"):
                samples[label][t][key] += s[key]
    out = {}
    print(f"{'create, call, drop (Python, per cycle)':42} {'build':>7} {'cycles':>6} {'t1 ms':>8} {'t8 ms':>8} "
          f"{'ratio':>7} {'target':>6} {'cpu t1 ms':>9} {'cpu t8 ms':>9} {'ratio':>7}")
    for label, _ in labels:
        s1, s8 = samples[label][str(one)], samples[label][str(many)]
        if not s1["wall_s"] or not s8["wall_s"]:
            continue
        w1, w8 = median(s1["wall_s"]), median(s8["wall_s"])
        c1, c8 = sum(s1["cpu_s"]) / len(s1["cpu_s"]), sum(s8["cpu_s"]) / len(s8["cpu_s"])
        out[label] = dict(cycles=len(s1["wall_s"]), wall_ms_median_t1=round(w1 * 1e3, 4),
                          wall_ms_median_t8=round(w8 * 1e3, 4), wall_ratio=round(ratio(w8, w1), 3), target=4.0,
                          wall_ms_p10_p90_t1=[round(quantile(s1["wall_s"], q) * 1e3, 4) for q in (0.1, 0.9)],
                          wall_ms_p10_p90_t8=[round(quantile(s8["wall_s"], q) * 1e3, 4) for q in (0.1, 0.9)],
                          cpu_ms_per_cycle_t1=round(c1 * 1e3, 4), cpu_ms_per_cycle_t8=round(c8 * 1e3, 4),
                          cpu_ratio=round(ratio(c8, c1), 3))
        print(f"{'pool_create_drop':42} {label:>7} {len(s1['wall_s']):>6} {w1 * 1e3:>8.3f} {w8 * 1e3:>8.3f} "
              f"{ratio(w8, w1):>7.2f} {'<= 4':>6} {c1 * 1e3:>9.3f} {c8 * 1e3:>9.3f} {ratio(c8, c1):>7.2f}")
    binaries = [("this", pool_bench_binary(args))]
    if args.against_pool_bench:
        binaries.append(("against", pathlib.Path(args.against_pool_bench)))
    if binaries[0][1] is None:
        binaries = binaries[1:]
    cxx = {label: {} for label, _ in binaries}
    runs = 2 if len(binaries) > 1 else 1
    for label in alternation([label for label, _ in binaries], runs):
        lines = run_pool_bench(dict(binaries)[label], ["--mode", "cycle", "--threads", f"{one},{many}",
                                                       "--cycles", str((300 if args.quick else 1000) // runs)])
        for line in lines or ():
            cxx[label].setdefault(str(line["threads"]), []).append(line)
    for label, _ in binaries:
        by = cxx[label]
        if str(one) not in by or str(many) not in by:
            continue
        # Runs of equal length: the medians' mean, the CPU times' mean.
        w1, w8 = (sum(x["wall_us_median"] for x in by[t]) / len(by[t]) for t in (str(one), str(many)))
        c1, c8 = (sum(x["cpu_us_per_cycle"] for x in by[t]) / len(by[t]) for t in (str(one), str(many)))
        out[f"cxx_{label}"] = dict(cycles=sum(x["cycles"] for x in by[str(one)]), wall_us_median_t1=round(w1, 3),
                                   wall_us_median_t8=round(w8, 3), wall_ratio=round(ratio(w8, w1), 3),
                                   cpu_us_per_cycle_t1=round(c1, 3), cpu_us_per_cycle_t8=round(c8, 3),
                                   cpu_ratio=round(ratio(c8, c1), 3), binary=str(dict(binaries)[label]))
        print(f"{'pool_create_drop (C++ pool alone)':42} {label:>7} {out[f'cxx_{label}']['cycles']:>6} "
              f"{w1 / 1e3:>8.4f} {w8 / 1e3:>8.4f} {ratio(w8, w1):>7.1f} {'':>6} {c1 / 1e3:>9.4f} "
              f"{c8 / 1e3:>9.4f} {ratio(c8, c1):>7.1f}")
    return out


def run_pool_first_call(args):
    """(b) A fresh WorkerPool(8), for_each_partition(8, task) of 20 ms tasks: the first call's wall
    time against a later call's on the same pool (the median of three later calls), over several fresh
    pools; target: the median ratio at most 1.5.  The tasks busy-wait on their thread's CPU clock, so
    each is 20 ms of computation: a call only takes 20 ms when its tasks ran on 8 CPUs at once (a sleep
    would overlap on any number of CPUs, and a wait on the wall clock ends on time when descheduled)."""
    binaries = [("this", pool_bench_binary(args))]
    if args.against_pool_bench:
        binaries.append(("against", pathlib.Path(args.against_pool_bench)))
    if binaries[0][1] is None:
        binaries = binaries[1:]
    if not binaries:
        return dict(skipped="no vantor_pool_bench")
    per_run = 3
    runs = (1 if args.quick else 3) * (2 if len(binaries) > 1 else 1)
    pools = {label: [] for label, _ in binaries}
    for label in alternation([label for label, _ in binaries], runs // len(binaries)):
        lines = run_pool_bench(dict(binaries)[label], ["--mode", "first-call", "--threads", "8", "--tasks", "8",
                                                       "--task-ms", "20", "--work", "cpu", "--pools",
                                                       str(per_run), "--later", "3"])
        pools[label] += [line for line in lines or () if not line.get("summary")]
    out = {}
    print(f"{'first call on a fresh pool (8 x 20 ms cpu)':42} {'build':>7} {'pools':>6} {'first ms':>8} "
          f"{'later ms':>8} {'ratio':>7} {'target':>6} {'max':>6} {'threads on first':>16}")
    for label, _ in binaries:
        p = pools[label]
        if not p:
            continue
        first, later = median([x["first_ms"] for x in p]), median([median(x["later_ms"]) for x in p])
        ratios = [x["ratio"] for x in p]
        used = [x["first_threads_used"] for x in p]
        out[label] = dict(pools=len(p), first_ms_median=round(first, 3), later_ms_median=round(later, 3),
                          ratio_median=round(median(ratios), 3), ratio_max=round(max(ratios), 3), target=1.5,
                          ratios=[round(r, 3) for r in ratios], first_threads_used=used,
                          first_caller_tasks=[x["first_caller_tasks"] for x in p],
                          first_last_start_ms=[round(x["first_last_start_ms"], 3) for x in p],
                          first_cpu_ms_median=round(median([x["first_cpu_ms"] for x in p]), 3),
                          later_cpu_ms_median=round(median([x["later_cpu_ms"] for x in p]), 3),
                          binary=str(dict(binaries)[label]))
        print(f"{'pool_first_call':42} {label:>7} {len(p):>6} {first:>8.2f} {later:>8.2f} {median(ratios):>7.2f} "
              f"{'<= 1.5':>6} {max(ratios):>6.2f} {median(used):>16g}")
    return out


def run_pinned_child(name, package_root, cpus):
    """run_child on the given CPUs only."""
    env = dict(os.environ)
    if package_root is not None:
        env["PYTHONPATH"] = str(package_root)
    proc = subprocess.run([sys.executable, __file__, "--only", name], capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if proc.returncode != 0:
        print(f"{name:42} failed: {proc.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_pool_oversubscribed(args):
    """(c) heavy_hex_20steps_cut5e-4 on 8 threads and on 2, in a child pinned to two CPUs, first alone
    there, then beside two busy loops pinned to the same two; alternating (thread counts and builds),
    median of 3: the wall and CPU time of the call (the child's getrusage).  Targets: 8 threads alone
    at most 1.45x the wall time of 2 and 1.55x their CPU time; with --against, no row slower than
    that build's."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        print(f"{'pool_oversubscribed':42} skipped: {len(allowed)} CPU available, 2 needed")
        return dict(skipped=f"{len(allowed)} CPU available")
    cpus = set(allowed[:2])
    reps = 1 if args.quick else 3
    labels = builds(args)
    roots = dict(labels)
    names = [label for label, _ in labels]
    places = ("alone", "beside 2 loops")
    figures = {label: {(place, t): [] for place in places for t in OVERSUBSCRIBED_THREADS} for label in names}
    hog = "while True:\n    pass\n"
    step = 0
    for place in places:
        hogs = [subprocess.Popen([sys.executable, "-c", hog], preexec_fn=lambda: os.sched_setaffinity(0, cpus))
                for _ in range(2 if place != "alone" else 0)]
        try:
            time.sleep(0.2)
            for rep in range(reps):
                for t in OVERSUBSCRIBED_THREADS if rep % 2 == 0 else OVERSUBSCRIBED_THREADS[::-1]:
                    for label in names if step % 2 == 0 else names[::-1]:
                        r = run_pinned_child(f"{POOL_CHILD}oversubscribed:{t}", roots[label], cpus)
                        if r is not None:
                            figures[label][(place, t)].append(r)
                    step += 1
        finally:
            for h in hogs:
                h.kill()
                h.wait()
    out = {}
    many, few = OVERSUBSCRIBED_THREADS
    cpu_list = ",".join(map(str, sorted(cpus)))
    print(f"{f'heavy hex on CPUs {cpu_list} (median)':42} {'build':>7} {'reps':>6} {'wall s':>8} {'cpu s':>8} "
          f"{'vs 2 thr':>8} {'target':>6} {'cpu vs 2':>8} {'target':>6} {'vs other':>8}")
    for label in names:
        out[label] = {}
        for place in places:
            medians = {}
            for t in OVERSUBSCRIBED_THREADS:
                f = figures[label][(place, t)]
                if f:
                    medians[t] = (median([r["wall_s"] for r in f]), median([r["cpu_s"] for r in f]))
            for t in OVERSUBSCRIBED_THREADS[::-1]:
                f = figures[label][(place, t)]
                if t not in medians:
                    continue
                wall, cpu = medians[t]
                other = [x for x in names if x != label and figures[x][(place, t)]]
                vs = ratio(wall, median([r["wall_s"] for r in figures[other[0]][(place, t)]])) if other else None
                row = dict(reps=len(f), wall_s_median=round(wall, 4), cpu_s_median=round(cpu, 4),
                           wall_s=[round(r["wall_s"], 4) for r in f], cpu_s=[round(r["cpu_s"], 4) for r in f],
                           voluntary_switches=[r["voluntary_switches"] for r in f],
                           involuntary_switches=[r["involuntary_switches"] for r in f])
                if vs is not None:
                    row.update(wall_vs_other=round(vs, 3), other=other[0], target_vs_other=1.0)
                wall_vs = cpu_vs = None
                if t == many and few in medians:
                    wall_vs, cpu_vs = ratio(wall, medians[few][0]), ratio(cpu, medians[few][1])
                    row.update(wall_vs_2=round(wall_vs, 3), cpu_vs_2=round(cpu_vs, 3))
                    if place == "alone":
                        row.update(wall_target=1.45, cpu_target=1.55)
                out[label][f"{place}, {t} threads"] = row
                alone = place == "alone"
                print(f"{f'{place}, {t} threads':42} {label:>7} {len(f):>6} {wall:>8.3f} {cpu:>8.3f} "
                      f"{'' if wall_vs is None else f'{wall_vs:.2f}':>8} {'<= 1.45' if alone and wall_vs else '':>6} "
                      f"{'' if cpu_vs is None else f'{cpu_vs:.2f}':>8} {'<= 1.55' if alone and cpu_vs else '':>6} "
                      f"{'' if vs is None else f'{vs:.2f}':>8}")
    out["cpus"] = sorted(cpus)
    return out


POOL_RUNNERS = dict(pool_create_drop=run_pool_create_drop, pool_first_call=run_pool_first_call,
                    pool_oversubscribed=run_pool_oversubscribed)


# Engine scaling and working memory: the three workloads below at 1, 2, 4 and
# 8 threads; 8 one-thread processes at once, one per CPU (the machine's limit
# for that work); minor faults and kernel time of the later
# calls on one propagator; 8 one-thread processes of each kicked-Ising
# workload; propagate beside expectation_value on every workload.
# Each figure comes from a fresh process that makes one call to warm up and
# then ENGINE_CALLS timed calls on the same propagator: the wall time is the
# least of them, faults and kernel share their medians (getrusage of the
# process around each call).  With --against, every child runs on both builds
# in alternation.
ENGINE_WORKLOADS = {  # name: (kind, size, steps, theta, cutoff)
    "ki_exact5": ("heavy_hex", 127, 5, math.pi / 4, 1e-12),
    "ki_cut20": ("heavy_hex", 127, 20, 7 * math.pi / 32, 2.0**-12),
    "tfim64": ("chain", 64, 10, None, 1e-6),
}
ENGINE_THREADS = (1, 2, 4, 8)
ENGINE_CALLS = 3
ENGINE_CHILD = "engine_child:"  # --only ENGINE_CHILD + "WORKLOAD:THREADS:CALL:CALLS"


def engine_cases(quick):
    return [dict(name="engine_scaling", kind="engine_scaling", size=None, param=None, threads=None)]


def run_engine_child(name):
    import vantor._kiln_core as core

    workload, threads, call, calls = name[len(ENGINE_CHILD):].split(":")
    kind, n, steps, theta, cutoff = ENGINE_WORKLOADS[workload]
    if kind == "heavy_hex":
        circuit, qubit = load_quickstart().kicked_ising(steps, theta), 62
    else:
        circuit, qubit = chain_circuit(core, n, steps), n // 2
    observable = core.PauliTermSum({core.PauliString(0, 1 << qubit, n): 1.0})
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(cutoff), n_threads=int(threads))
    run = (lambda: len(prop.propagate(observable, circuit))) if call == "propagate" else (
        lambda: prop.expectation_value(observable, circuit).n_terms[-1])
    out = []
    for _ in range(1 + int(calls)):
        before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        terms = run()
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        out.append(dict(wall_s=wall, minflt=after.ru_minflt - before.ru_minflt, sys_s=after.ru_stime - before.ru_stime,
                        cpu_s=cpu_seconds(after) - cpu_seconds(before), terms=terms))
    later = out[1:]
    return dict(name=name, first=out[0], wall_s=min(c["wall_s"] for c in later),
                minflt=median([c["minflt"] for c in later]),
                sys_share=median([c["sys_s"] / c["cpu_s"] if c["cpu_s"] > 0 else 0.0 for c in later]),
                terms=later[-1]["terms"], peak_rss_mb=round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1))


def run_engine_processes(root, count, workload):
    """`count` one-thread children of `workload` at once, child i bound to CPU i: their figures (none
    when a child failed)."""
    env = dict(os.environ)
    if root is not None:
        env["PYTHONPATH"] = str(root)
    cpus = sorted(os.sched_getaffinity(0))
    procs = [subprocess.Popen([sys.executable, __file__, "--only", f"{ENGINE_CHILD}{workload}:1:expectation_value:"
                               f"{ENGINE_CALLS}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                              preexec_fn=(lambda c=cpus[i % len(cpus)]: os.sched_setaffinity(0, {c})))
             for i in range(count)]
    out, failed = [], []
    for p in procs:
        stdout, stderr = p.communicate()
        if p.returncode == 0:
            out.append(json.loads(stdout.strip().splitlines()[-1]))
        else:
            failed.append((stderr.strip().splitlines() or [f"exit status {p.returncode}"])[-1][-300:])
    # A figure of fewer processes would overstate the share of 8 threads: a
    # group with a failed child counts for none.
    if failed:
        print(f"{workload}: {len(failed)} of {count} one-thread processes failed ({failed[0]}); "
              f"their run is left out of the 8-process figure", file=sys.stderr)
        return []
    return out


def run_engine_scaling(args):
    labels = builds(args)
    roots = dict(labels)
    names = [label for label, _ in labels]
    fig = {label: {} for label in names}
    jobs = [(w, t, "expectation_value") for w in ENGINE_WORKLOADS for t in ENGINE_THREADS]
    jobs += [(w, t, "propagate") for w in ENGINE_WORKLOADS for t in ENGINE_THREADS]
    for k, (w, t, call) in enumerate(jobs):
        for label in names if k % 2 == 0 else names[::-1]:
            r, _ = run_child(f"{ENGINE_CHILD}{w}:{t}:{call}:{ENGINE_CALLS}", roots[label])
            if r is not None:
                fig[label][(w, t, call)] = r
    process_workloads = [w for w, shape in ENGINE_WORKLOADS.items() if shape[0] == "heavy_hex"]
    procs = {}
    for w in process_workloads:
        for k in range(2):
            for label in names if k % 2 == 0 else names[::-1]:
                procs.setdefault((label, w), []).append(run_engine_processes(roots[label], 8, w))
    out = {}
    print(f"{'engine case':28} {'build':>7} {'t1 s':>7} {'t2 s':>7} {'t4 s':>7} {'t8 s':>7} {'x8':>6} "
          f"{'flt t1':>7} {'flt t8':>7} {'sys% 1':>6} {'sys% 8':>6} {'MB 8':>5}")
    for label in names:
        f = fig[label]
        for w in ENGINE_WORKLOADS:
            got = {t: f[(w, t, "expectation_value")] for t in ENGINE_THREADS if (w, t, "expectation_value") in f}
            if 1 not in got or 8 not in got:
                continue
            walls = {t: r["wall_s"] for t, r in got.items()}
            row = dict(wall_s={str(t): round(v, 4) for t, v in walls.items()}, speedup_8=round(ratio(walls[1], walls[8]), 3),
                       minflt_later={str(t): got[t]["minflt"] for t in (1, 8)},
                       sys_share_later={str(t): round(got[t]["sys_share"], 4) for t in (1, 8)},
                       first_call={str(t): {k: round(v, 4) for k, v in got[t]["first"].items()} for t in (1, 8)},
                       peak_rss_mb={str(t): got[t]["peak_rss_mb"] for t in got}, terms=got[1]["terms"])
            out.setdefault(label, {})[w] = row
            print(f"{w:28} {label:>7} " + " ".join(f"{walls.get(t, float('nan')):>7.3f}" for t in ENGINE_THREADS) +
                  f" {row['speedup_8']:>6.2f} {got[1]['minflt']:>7.0f} {got[8]['minflt']:>7.0f} "
                  f"{100 * got[1]['sys_share']:>6.1f} {100 * got[8]['sys_share']:>6.1f} {got[8]['peak_rss_mb']:>5.0f}")
        first = next(iter(ENGINE_WORKLOADS))
        if first not in out.get(label, {}):
            continue
        for w in process_workloads:
            if w not in out[label]:
                continue
            t1 = out[label][w]["wall_s"]["1"]
            runs = [sum(t1 / r["wall_s"] for r in group) for group in procs.get((label, w), []) if group]
            if runs:
                best = max(runs)
                x8 = out[label][w]["speedup_8"]
                share = dict(work_of_one=[round(v, 3) for v in runs], threads_8_share=round(x8 / best, 3))
                out[label][w]["processes_8"] = share
                if w == first:
                    out[label]["processes_8"] = share
                print(f"{f'8 one-thread processes {w}':28} {label:>7} work of one {min(runs):.2f}-{best:.2f}x; "
                      f"8 threads {x8:.2f}x = {100 * x8 / best:.0f} % of it (target >= 88 %)")
        # The operator (propagate) beside the value, per workload and thread count.
        for w in ENGINE_WORKLOADS:
            for t in ENGINE_THREADS:
                e, p = f.get((w, t, "expectation_value")), f.get((w, t, "propagate"))
                if not (e and p):
                    continue
                row = out.setdefault(label, {}).setdefault(w, {})
                row.setdefault("propagate", {})[str(t)] = dict(
                    wall_s=round(p["wall_s"], 4), over_expectation=round(ratio(p["wall_s"], e["wall_s"]), 3),
                    minflt=p["minflt"], sys_share=round(p["sys_share"], 4), peak_rss_mb=p["peak_rss_mb"])
                if w == first:
                    out[label][f"propagate_over_expectation_t{t}"] = round(ratio(p["wall_s"], e["wall_s"]), 3)
                print(f"{f'{w} propagate t{t}':28} {label:>7} {p['wall_s']:.3f} / {e['wall_s']:.3f} s = "
                      f"{ratio(p['wall_s'], e['wall_s']):.2f} of the value  (faults {p['minflt']:.0f}, sys "
                      f"{100 * p['sys_share']:.1f} %, peak {p['peak_rss_mb']:.0f} MB)")
    if len(names) > 1 and all(out.get(label) for label in names):
        for w in ENGINE_WORKLOADS:
            a, b = out[names[0]].get(w), out[names[1]].get(w)
            if a and b:
                print(f"{f'{w} this/against':28} " + " ".join(
                    f"t{t} {ratio(a['wall_s'][str(t)], b['wall_s'][str(t)]):.2f}" for t in ENGINE_THREADS
                    if str(t) in a["wall_s"] and str(t) in b["wall_s"]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="skip the slowest cases")
    parser.add_argument("--only", help="run the named case in this process and print its figures as JSON")
    parser.add_argument("--operators", action="store_true", help="run the operator cases only")
    parser.add_argument("--against", help="package root of another build to run the operator cases (and the "
                        "Python worker-pool cases) on as well")
    parser.add_argument("--build-dir", default=os.environ.get("VANTOR_BUILD_DIR", str(ROOT / "build")),
                        help="CMake build tree in which to build vantor_pool_bench (default: build)")
    parser.add_argument("--pool-bench", help="vantor_pool_bench binary to use instead of building it")
    parser.add_argument("--against-pool-bench", help="another build's vantor_pool_bench, run in alternation")
    args = parser.parse_args()
    find_this_package()
    if args.against:
        args.against = against_package_root(args.against)
    if args.only and args.only.startswith(ENGINE_CHILD):
        print(json.dumps(run_engine_child(args.only)))
        return
    if args.only == ESTIMATOR_ROAD_CASE:
        print(json.dumps(estimator_road_figures(args.quick)))
        return
    if args.only == "engine_scaling":
        print(json.dumps(run_engine_scaling(args)))
        return
    if args.only and args.only.startswith(POOL_CHILD):
        print(json.dumps(run_pool_child(args.only)))
        return
    if args.only in POOL_CASES + ("pool",):
        pool_results = {name: POOL_RUNNERS[name](args) for name in POOL_CASES if args.only in (name, "pool")}
        print(json.dumps(pool_results))
        return
    if args.only:
        case = next(c for c in cases(False) + cases(True) if c["name"] == args.only)
        print(json.dumps(run_case(case)))
        return
    results, against = {}, {}
    header = f"{'case':42} {'thr':>3} {'wall s':>8} {'final':>10} {'peak':>10} {'updates/s':>12} {'RSS MB':>8}"
    print(header)
    hybrid_header = f"{'hybrid case':42} {'thr':>3} {'wall s':>8} {'terms':>10} {'env s':>10} {'terms/s':>12} {'RSS MB':>8}"
    surrogate_header = (f"{'surrogate case':42} {'thr':>3} {'build s':>8} {'terms':>10} {'monomials':>10} "
                        f"{'eval/s':>10} {'batch/s':>10} {'batch/s/core':>12}")
    term_file = None
    for case in cases(args.quick):
        if args.operators and case["kind"] not in ("propagate", "from_file", "dict"):
            continue
        if case["kind"] == "engine_scaling":
            results[case["name"]] = run_engine_scaling(args)
            continue
        if case["kind"] in POOL_CASES:
            results[case["name"]] = POOL_RUNNERS[case["kind"]](args)
            continue
        if case["kind"] == "kept_memory":
            for label, root in ("this", None), ("against", args.against):
                if label == "this" or root:
                    r, got = run_child(case["name"], root)
                    (results if label == "this" else against)[case["name"]] = got
                    if r:
                        print(f"{'kept_memory (' + label + ')':42} RSS MB: start {r['start_mb']}, after the large call "
                              f"{r['after_large_mb']}, after 100 small calls {r['after_small_calls_mb']} (share of the "
                              f"excess {r['kept_share_after_small_calls']}; target below 0.25), dropped "
                              f"{r['after_drop_mb']}")
            continue
        if case["kind"] in ("propagate", "from_file", "dict"):
            if case["kind"] == "from_file" and term_file is None:
                term_file = term_file_path()
                write_term_file(term_file)
                os.environ["VANTOR_BENCH_TERM_FILE"] = str(term_file)
            _, results[case["name"]] = run_child(case["name"])
            if args.against:
                _, against[case["name"]] = run_child(case["name"], args.against)
            continue
        if case["kind"] == "hybrid" and hybrid_header:
            print(hybrid_header)
            hybrid_header = None
        if case["kind"] == "surrogate" and surrogate_header:
            print(surrogate_header)
            surrogate_header = None
        r, results[case["name"]] = run_child(case["name"])
        if r is None:
            continue
        if r.get("kind") == "surrogate":
            print(f"{r['name']:42} {r['threads']:>3} {r['build_s']:>8.3f} {r['model_terms']:>10} "
                  f"{r['model_monomials']:>10} {r['evaluate_per_s']:>10.3g} {r['evaluate_batch_per_s']:>10.3g} "
                  f"{r['evaluate_batch_per_s_per_core']:>12.3g}")
            continue
        if r.get("kind") == "hybrid":
            print(f"{r['name']:42} {r['threads']:>3} {r['wall_s']:>8.3f} {r['terms']:>10} {r['environments_s']:>10.4f} "
                  f"{r['terms_per_s']:>12.3g} {r['peak_rss_mb']:>8.0f}")
            continue
        print(f"{r['name']:42} {r['threads']:>3} {r['wall_s']:>8.2f} {r['final_terms']:>10} {r['peak_terms']:>10} "
              f"{r['term_gate_updates_per_s']:>12.3g} {r['peak_rss_mb']:>8.0f}")
    if term_file is not None:
        term_file.unlink(missing_ok=True)
    print_operator_figures(results, against)
    if not args.operators:
        results[CONVERSION_CASE] = conversion_figure(args.quick)
        results[QISKIT_OPERATOR_CASE] = qiskit_operator_figures(args.quick)
        results[ESTIMATOR_ROAD_CASE] = estimator_road_figures(args.quick)
    one = results.get(next((c["name"] for c in cases(args.quick) if c["name"].endswith("_t1")), ""), {})
    if "wall_s" in one:
        for name, r in results.items():
            if name.startswith("scaling_") and "wall_s" in r and r["wall_s"] > 0:
                print(f"speed-up over one thread: {name} {one['wall_s'] / r['wall_s']:.2f}x")
    if against:
        results["against"] = dict(package_root=args.against, cases=against)
    (HERE / "results.json").write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
