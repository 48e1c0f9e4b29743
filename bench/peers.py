"""Side-by-side benchmark against other Pauli-propagation libraries.

The same workloads run on this system and on each peer library, every
(workload, library, threads) triple in its own process so that its peak
resident memory is its own.  Per run: wall time of the propagation (circuit
objects are built before the clock starts), final term count, value on
|0...0>, peak resident memory and its growth over the propagation per final
term, and the ratio of the fastest peer's time to this one (> 1: faster than
the fastest peer at the same thread count).

Workloads:
- equal work: exact propagation with a floor of 1e-12 (the kicked-Ising
  circuit at theta_h = pi/4, transverse-field chains).  Every library keeps
  the same terms, so the times compare the same work.
- cutoff: coefficient cutoffs.  This system's cutoff (without noise) drops
  only new branches while the peers prune every term after every gate, so
  the term counts and values differ; they are printed beside the times.
- one term: theta_h = pi/2, every gate Clifford, the sum stays one term.
Each of this system's runs also runs with folding off (a damping noise model
of rate 0 keeps weights in frame coordinates, so the two-qubit Clifford gates
rotate instead of folding), with pin_threads off at the larger thread count,
and as `propagate`, which returns the evolved operator as the peers do (its
value on |0...0> is summed from the returned terms after the clock stops).

The peers are paulistrings-rs and bloqade-ppvm from PyPI, in a virtual
environment (`make bench-peers` creates it under build/).  A peer that is
missing or fails is reported and skipped; the benchmark never fails.

    python bench/peers.py [--peer-python PATH] [--threads 1,8] [--only SUBSTRING] [--quick] [--repeat N]
                          [--baseline DIR]

Columns: wall and CPU seconds of the propagation, final terms, value, peak
RSS, RSS growth per term (peak live terms here, final terms for the peers) and
"vs best" = the fastest peer's wall time at that thread count / this wall time.
--baseline runs another build of this package (a directory holding `vantor/`)
beside the current one.
"""
import argparse
import json
import math
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
FLOOR = 1e-12
PEERS = ("paulistrings-rs", "ppvm")


# ---- workloads ----

def workloads(quick):
    ki = [dict(name=f"kicked_ising_pi4_{s}steps_exact", kind="kicked_ising", steps=s, theta=math.pi / 4,
               cutoff=FLOOR, group="equal work") for s in (4, 5)]
    tfim = [dict(name=f"tfim_n{n}_{s}steps_exact", kind="tfim", n=n, steps=s, cutoff=FLOOR, group="equal work")
            for n, s in ((64, 10), (64, 14))]
    cut = [dict(name="kicked_ising_5pi16_5steps_cut2^-10", kind="kicked_ising", steps=5, theta=5 * math.pi / 16,
                cutoff=2.0 ** -10, group="cutoff"),
           dict(name="kicked_ising_0.7_20steps_cut2e-4", kind="kicked_ising", steps=20, theta=0.7, cutoff=2e-4,
                group="cutoff"),
           dict(name="tfim_n64_10steps_cut1e-6", kind="tfim", n=64, steps=10, cutoff=1e-6, group="cutoff")]
    one = [dict(name="kicked_ising_pi2_5steps_one_term", kind="kicked_ising", steps=5, theta=math.pi / 2,
                cutoff=FLOOR, group="one term")]
    if quick:
        ki, tfim, cut = ki[:1], tfim[:1], cut[:1] + cut[2:]
    return ki + tfim + cut + one


def heavy_hex_edges():
    """The 144 edges of the 127-qubit heavy-hex lattice (data/heavy_hex_127.txt)."""
    lines = (ROOT / "data" / "heavy_hex_127.txt").read_text().splitlines()
    return sorted(tuple(int(v) for v in line.split()) for line in lines if line.strip() and not line.startswith("#"))


def circuit_layers(w):
    """(n, observed qubit, layers): the circuit in forward order, each gate (kind, qubits, angle) with kind
    'x' = RX and 'zz' = RZZ, in the layers this system receives."""
    layers = []
    if w["kind"] == "kicked_ising":
        n, edges = 127, heavy_hex_edges()
        for _ in range(w["steps"]):
            layers.append([("x", (q,), w["theta"]) for q in range(n)])
            layers.append([("zz", (a, b), -math.pi / 2) for a, b in edges])
        return n, 62, layers
    n = w["n"]
    for _ in range(w["steps"]):
        layers.append([("zz", (q, q + 1), 0.2) for q in range(0, n - 1, 2)])
        layers.append([("zz", (q, q + 1), 0.2) for q in range(1, n - 1, 2)])
        layers.append([("x", (q,), 0.3) for q in range(n)])
    return n, n // 2, layers


def gate_list(w):
    n, qubit, layers = circuit_layers(w)
    return n, qubit, [g for layer in layers for g in layer]


# ---- one run per process ----

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_vantor(w, threads, variant):
    import vantor._kiln_core as core

    n, qubit, gate_layers = circuit_layers(w)

    class Gate:
        def __init__(self, generator, angle):
            self.generator, self.angle, self.qiskit_gate_idx = generator, angle, None

    class Circuit:
        def __init__(self, layers):
            self.layers = layers

    P = core.PauliString
    layers = [[Gate(P(1 << q[0], 0, n) if k == "x" else P(0, (1 << q[0]) | (1 << q[1]), n), a) for k, q, a in layer]
              for layer in gate_layers]
    observable = core.PauliTermSum({P(0, 1 << qubit, n): 1.0})
    noise = core.UniformNoiseModel(0.0) if variant == "nofold" else None
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(w["cutoff"]), n_threads=threads, noise=noise,
                                pin_threads=variant != "nopin")
    base = rss_mb()
    cpu, start = time.process_time(), time.perf_counter()
    if variant == "propagate":
        evolved = prop.propagate(observable, Circuit(layers))
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        value = math.fsum(c for k, c in evolved.items() if k.x == 0)
        return dict(wall_s=wall, final_terms=len(evolved), peak_terms=None, value=value, cpu_s=cpu, base_rss_mb=base)
    r = prop.expectation_value(observable, Circuit(layers))
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    return dict(wall_s=wall, final_terms=r.n_terms[-1], peak_terms=max(r.n_terms), value=r.expectation_value,
                cpu_s=cpu, base_rss_mb=base)


def run_paulistrings(w, threads):
    import paulistrings as ps

    n, qubit, gates = gate_list(w)
    circuit = ps.Circuit(n)
    for k, q, a in gates:
        if k == "x":
            circuit.rx(a, q[0])
        else:
            circuit.pauli_rotation("ZZ", list(q), a)
    label = ["I"] * n
    label[qubit] = "Z"
    observable = ps.PauliSum.from_strings({"".join(label): 1.0}, num_qubits=n)
    policy = ps.truncation.coeff(w["cutoff"])
    base = rss_mb()
    cpu, start = time.process_time(), time.perf_counter()
    evolved = observable.propagate(circuit, direction="heisenberg", policy=policy)
    value = evolved.expectation("z+").real
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    return dict(wall_s=wall, final_terms=len(evolved), peak_terms=None, value=value, cpu_s=cpu, base_rss_mb=base)


def run_ppvm(w, threads):
    import ppvm

    n, qubit, gates = gate_list(w)
    label = ["I"] * n
    label[qubit] = "Z"
    state = ppvm.PauliSum.new(n_qubits=n, terms=["".join(label)], min_abs_coeff=w["cutoff"])
    # Back-propagation: the gates are applied last first.
    calls = [(state.rx, (q[0], a)) if k == "x" else (state.rzz, (q[0], q[1], a)) for k, q, a in reversed(gates)]
    base = rss_mb()
    cpu, start = time.process_time(), time.perf_counter()
    for f, args in calls:
        f(*args)
    value = state.overlap_with_zero()
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    return dict(wall_s=wall, final_terms=len(state), peak_terms=None, value=float(getattr(value, "real", value)),
                cpu_s=cpu, base_rss_mb=base)


def child(lib, name, threads, variant):
    w = next(x for x in workloads(False) if x["name"] == name)
    if lib == "vantor":
        r = run_vantor(w, threads, variant)
    elif lib == "paulistrings-rs":
        r = run_paulistrings(w, threads)
    else:
        r = run_ppvm(w, threads)
    use = resource.getrusage(resource.RUSAGE_SELF)
    r["peak_rss_mb"] = use.ru_maxrss / 1024
    print(json.dumps(r))


# ---- the driver ----

def spawn(python, lib, name, threads, variant, args, package_dir=ROOT / "python"):
    """The run with the smallest wall time of up to args.repeat processes (runs over 5 s are not repeated)."""
    best = None
    for _ in range(max(args.repeat, 1)):
        r = spawn_once(python, lib, name, threads, variant, args.timeout, package_dir)
        if "error" in r:
            return r
        if best is None or r["wall_s"] < best["wall_s"]:
            best = r
        if r["wall_s"] > 5.0:
            break
    return best


def spawn_once(python, lib, name, threads, variant, timeout, package_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(package_dir) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    # The peers' engines size their pools from these.
    env["RAYON_NUM_THREADS"] = str(threads)
    env["OMP_NUM_THREADS"] = str(threads)
    cmd = [python, str(pathlib.Path(__file__).resolve()), "--child", lib, name, str(threads), variant]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {timeout} s"}
    if proc.returncode != 0:
        tail = proc.stderr.strip().splitlines()[-1:] or [f"exit status {proc.returncode}"]
        return {"error": tail[0][-300:]}
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": "no result printed"}


def peer_available(python, lib):
    module = "paulistrings" if lib == "paulistrings-rs" else "ppvm"
    try:
        return subprocess.run([python, "-c", f"import {module}"], capture_output=True, timeout=120).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def fmt_row(label, threads, r, fastest):
    if "error" in r:
        return f"  {label:24} {threads:>3}  failed: {r['error']}"
    terms = r["peak_terms"] or r["final_terms"]
    grown = max(r["peak_rss_mb"] - r["base_rss_mb"], 0.0)
    per_term = f"{grown * 2**20 / terms:8.0f}" if terms >= 10000 else f"{'-':>8}"
    ratio = f"{fastest / r['wall_s']:8.2f}" if fastest and r["wall_s"] > 0 else f"{'-':>8}"
    return (f"  {label:24} {threads:>3} {r['wall_s']:10.4f} {r['cpu_s']:8.2f} {r['final_terms']:>10} "
            f"{r['value']:>+22.15e} {r['peak_rss_mb']:8.0f} {per_term} {ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=4, metavar=("LIB", "WORKLOAD", "THREADS", "VARIANT"), help=argparse.SUPPRESS)
    parser.add_argument("--peer-python", default=str(ROOT / "build" / "peers-venv" / "bin" / "python"),
                        help="interpreter that imports the peer libraries")
    parser.add_argument("--threads", default=f"1,{min(8, os.cpu_count() or 1)}", help="thread counts, comma separated")
    parser.add_argument("--only", help="run only workloads whose name contains this")
    parser.add_argument("--quick", action="store_true", help="fewer, smaller workloads")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per run")
    parser.add_argument("--repeat", type=int, default=3, help="processes per run; the fastest counts")
    parser.add_argument("--output", default=str(HERE / "peers_results.json"))
    parser.add_argument("--baseline", help="directory holding another build of the vantor package, run beside this one")
    args = parser.parse_args()
    if args.child:
        lib, name, threads, variant = args.child
        child(lib, name, int(threads), variant)
        return

    threads = sorted({max(int(t), 1) for t in args.threads.split(",")})
    peer_python = args.peer_python if os.path.exists(args.peer_python) else None
    peers = [p for p in PEERS if peer_python and peer_available(peer_python, p)]
    for p in PEERS:
        if p not in peers:
            print(f"{p}: not available (run `make bench-peers` to install it); skipped")
    results = {"threads": threads, "peers": peers, "cpu_count": os.cpu_count(), "workloads": {}}
    print(f"  {'library':24} {'thr':>3} {'wall s':>10} {'cpu s':>8} {'terms':>10} {'value':>22} {'RSS MB':>8} "
          f"{'B/term':>8} {'vs best':>8}")
    for w in workloads(args.quick):
        if args.only and args.only not in w["name"]:
            continue
        print(f"{w['name']}  [{w['group']}, cutoff {w['cutoff']:g}]")
        entry = results["workloads"].setdefault(w["name"], {"group": w["group"], "cutoff": w["cutoff"], "runs": []})
        for t in threads:
            peer_runs = [(p, spawn(peer_python, p, w["name"], t, "-", args)) for p in peers]
            walls = [r["wall_s"] for _, r in peer_runs if "error" not in r]
            fastest = min(walls) if walls else None
            variants = ["fold", "propagate", "nofold"] + (["nopin"] if t > 1 else [])
            builds = [("vantor", ROOT / "python")] + ([("baseline", pathlib.Path(args.baseline))] if args.baseline else [])
            own = [(label + ("" if v == "fold" else f" ({v})"),
                    spawn(sys.executable, "vantor", w["name"], t, v, args, package_dir))
                   for label, package_dir in builds for v in variants]
            for label, r in own + peer_runs:
                print(fmt_row(label, t, r, fastest), flush=True)
                r.update(library=label, threads=t,
                         vs_fastest_peer=(fastest / r["wall_s"]) if fastest and "wall_s" in r and r["wall_s"] > 0
                         else None)
                entry["runs"].append(r)
    pathlib.Path(args.output).write_text(json.dumps(results, indent=2) + "\n")
    print(f"results written to {args.output}")


if __name__ == "__main__":
    main()
