"""No thread-count or address-space limit ends the process or hangs it: calls
of a worker pool (a propagator's, or the shared one) under RLIMIT_AS =
VmSize + headroom either give the value of the unlimited run, bit for bit, or
raise MemoryError or RuntimeError; no child dies by a signal, exits non-zero
or outlives its timeout.

Each case runs tests/limit_child.py in child processes, several at a time.
Up to about 580 MiB of headroom the pool starts no worker (the work keeps at
least 512 MiB and a thread costs 69 MiB): there the sweep tries the work's own
allocations and the first use of thread storage, in small steps over the
first tens of MiB and coarser above.  Above that, workers start and some of
them or the work can fail for want of room: those headrooms are swept too.
Each case sees its own offsets within the coarse steps, so that together they
cover the range in small steps.
"""
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import limit_child
import vantor._kiln_core as core

CHILD = pathlib.Path(__file__).resolve().parent / "limit_child.py"
TIMEOUT_S = 300
PARALLEL = max(2, min(8, os.cpu_count() or 2))


def run_child(kind, headroom, path, *options):
    out = subprocess.run([sys.executable, str(CHILD), kind, str(headroom), str(path), *options],
                         capture_output=True, text=True, timeout=TIMEOUT_S)
    assert out.returncode == 0, f"{kind} {headroom} MiB {options}: exit {out.returncode}\n{out.stderr[-3000:]}"
    return [json.loads(line) for line in out.stdout.splitlines()]


def run_children(jobs):
    """run_child(*job) for every job, several at a time."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as ex:
        return list(ex.map(lambda job: run_child(*job), jobs))


def check(results, expected, what):
    """Every call gave the unlimited value or one of the two errors."""
    for r in results:
        if r["outcome"] == "ok":
            assert r["value"] == expected, what
        else:
            assert r["outcome"] in ("MemoryError", "RuntimeError"), what


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("limits") / "model.vtsm"
    limit_child.model().save(str(path))
    return path


def headrooms(offset):
    no_workers = set(range(4 * (offset % 2), 64, 16)) | set(range(64 + 7 * (offset % 7), 513, 64)) | {0, 512}
    workers = {590 + 23 * (offset % 5), 700 + 41 * (offset % 7), 1100 + 97 * (offset % 5)}
    return sorted(no_workers | workers)


def own_pool_cases():
    for kind in ("pauli_expectation", "pauli_propagate", "majorana_expectation", "majorana_propagate",
                 "pauli_build", "majorana_build"):
        for dtype in ("float64", "float32") if "build" not in kind else ("float64",):
            for threads in (2, 8, 64):
                yield kind, threads, dtype


SHARED_POOL_CASES = [("evaluate", 8, "float64"), ("evaluate_batch", 8, "float64"), ("save", 8, "float64"),
                     ("load", 8, "float64"), ("hybrid", 8, "float64"), ("term_sum", 8, "float64"),
                     ("term_sum", 8, "float32"), ("truncate", 8, "float64"), ("truncate", 8, "float32")]
CASES = list(own_pool_cases()) + SHARED_POOL_CASES


@pytest.mark.parametrize("offset, case", enumerate(CASES), ids=[f"{k}-{t}-{d}" for k, t, d in CASES])
def test_first_use_under_an_address_space_limit(offset, case, model_file, tmp_path):
    kind, threads, dtype = case
    options = ("--threads", str(threads), "--dtype", dtype)

    def path(name):
        return model_file if kind == "load" else tmp_path / name

    [expected] = run_child(kind, "none", path("out.vtsm"), *options)
    assert expected["outcome"] == "ok"
    sweep = headrooms(offset)
    runs = run_children([(kind, h, path(f"out{h}.vtsm"), *options) for h in sweep])
    for h, results in zip(sweep, runs):
        check(results, expected["value"], f"headroom {h} MiB")


@pytest.mark.parametrize("kind, threads, headroom, repeat", [
    ("pauli_expectation", 64, 2, 5), ("pauli_expectation", 64, 8, 5), ("pauli_expectation", 64, 16, 5),
    ("pauli_expectation", 64, 32, 5), ("majorana_expectation", 8, 4, 5), ("majorana_propagate", 64, 12, 5),
    ("majorana_propagate_60", 64, 4, 1), ("majorana_propagate_60", 64, 16, 1), ("majorana_propagate_60", 64, 208, 1),
])
def test_repeated_calls_under_one_limit(kind, threads, headroom, repeat, tmp_path):
    options = ("--threads", str(threads))
    [expected] = run_child(kind, "none", tmp_path / "m", *options)
    results = run_child(kind, headroom, tmp_path / "m", *options, "--repeat", str(repeat))
    assert len(results) == repeat
    check(results, expected["value"], f"{kind} at {headroom} MiB")


@pytest.mark.parametrize("kind, threads", [("pauli_expectation", 2), ("pauli_expectation", 8),
                                           ("majorana_propagate", 8), ("evaluate_batch_large", 1)])
def test_calls_from_a_second_python_thread(kind, threads, tmp_path):
    """A thread's first call secures its storage, or raises MemoryError."""
    options = ("--threads", str(threads))
    [expected] = run_child(kind, "none", tmp_path / "m", *options)
    sweep = [0, 8, 16, 30, 60, 100, 200]
    runs = run_children([(kind, h, tmp_path / "m", *options, "--in-thread", "--repeat", "2") for h in sweep])
    for h, results in zip(sweep, runs):
        check(results, expected["value"], f"headroom {h} MiB")


@pytest.mark.parametrize("kind, threads, headroom", [("pauli_expectation", 8, 600), ("evaluate_batch", 8, 100)])
def test_workers_come_back_when_the_limit_is_lifted(kind, threads, headroom, tmp_path):
    full = threads - 1 if kind in limit_child.OWN_POOL else core_count() - 1
    if full == 0:
        pytest.skip("one CPU: the shared pool has no worker")
    limited, lifted = run_child(kind, headroom, tmp_path / "m", "--threads", str(threads), "--lift")
    assert limited["outcome"] == lifted["outcome"] == "ok"
    assert limited["value"] == lifted["value"]
    assert limited["workers"] < full
    assert lifted["workers"] == full


def core_count():
    return len(os.sched_getaffinity(0))


def test_more_threads_need_little_more_room(tmp_path):
    """Where a call succeeds on 2 threads, it succeeds on 8 and on 64 with
    64 MiB more: the pool leaves the room to the work."""
    sweep = list(range(48, 513, 32))
    jobs = []
    for h in sweep:
        jobs += [("majorana_propagate", h, tmp_path / "m", "--threads", "2"),
                 ("majorana_propagate", h + 64, tmp_path / "m", "--threads", "8"),
                 ("majorana_propagate", h + 64, tmp_path / "m", "--threads", "64")]
    runs = run_children(jobs)
    for i, h in enumerate(sweep):
        two, eight, sixty_four = (runs[3 * i + k][0]["outcome"] for k in range(3))
        if two == "ok":
            assert (eight, sixty_four) == ("ok", "ok"), f"headroom {h} MiB"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the child as nobody")
@pytest.mark.parametrize("kind", ["pauli_expectation", "majorana_build", "evaluate_batch", "term_sum"])
def test_thread_count_limits(kind, tmp_path):
    """Under RLIMIT_NPROC the pool starts the threads it may and runs on those."""
    [expected] = run_child(kind, "none", tmp_path / "m", "--threads", "8")
    extras = [0, 1, 2, 3, 5]
    runs = run_children([(kind, "none", tmp_path / "m", "--threads", "8", "--nproc", str(k), "--repeat", "2")
                         for k in extras])
    for k, results in zip(extras, runs):
        check(results, expected["value"], f"{k} more threads")
        assert all(r["outcome"] == "ok" and r["workers"] <= k for r in results), k


PARK_CHILD = """
import os, pathlib, sys, time
sys.path.insert(0, sys.argv[1])
import limit_child
import vantor._kiln_core as core

def threads():
    return len(os.listdir("/proc/self/task"))

def becomes(target, patience_s=60):
    deadline = time.monotonic() + patience_s
    while threads() != target:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True

n = 40
observable = limit_child.added((limit_child.pauli(0, 1 << q, n), 1.0) for q in range(n))
circuit = limit_child.chain_circuit(n, 4)
before = threads()
propagator = core.PauliPropagator(n_threads=6)
first = limit_child.items_digest(propagator.propagate(observable, circuit))
assert before < threads() <= before + 5, (before, threads())
del propagator
again = limit_child.items_digest(core.PauliPropagator(n_threads=6).propagate(observable, circuit))
assert again == first
assert threads() <= before + 5, (before, threads())
assert becomes(before), (before, threads())
assert "libtbb" not in pathlib.Path("/proc/self/maps").read_text()
"""


def test_the_process_keeps_its_other_schedulers_and_threads():
    """A propagator's threads are the library's own: they go back to the
    library's park when it ends, a later propagator takes them again, idle
    ones end after a few seconds, and no shared thread scheduler is loaded."""
    out = subprocess.run([sys.executable, "-c", PARK_CHILD, str(CHILD.parent)], capture_output=True, text=True,
                         timeout=TIMEOUT_S)
    assert out.returncode == 0, out.stderr[-3000:]
