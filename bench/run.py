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

    python bench/run.py [--quick] [--only NAME] [--operators] [--against DIR]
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
    return out + majorana_cases(quick) + operator_cases(quick)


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


def run_case(case):
    import vantor._kiln_core as core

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="skip the slowest cases")
    parser.add_argument("--only", help="run the named case in this process and print its figures as JSON")
    parser.add_argument("--operators", action="store_true", help="run the operator cases only")
    parser.add_argument("--against", help="package root of another build to run the operator cases on as well")
    args = parser.parse_args()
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
