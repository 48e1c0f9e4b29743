"""Exits while a daemon thread is inside a call, hundreds of times per case.

Runs the children of tests/test_interpreter_exit.py (the looping cases, where
the exit lands at a random point of a call, and the forced windows)
and prints, per case, how many exits ended otherwise than with the script's
status: killed by a signal (SIGSEGV, SIGABRT), another status, or a hang (a
child still running after --timeout seconds).  A hung child's threads are
dumped before it is killed: their native stacks (gdb) and their Python stacks
(faulthandler, on SIGUSR1), into a file of --dumps whose name is printed.
Not in CI.

    python tools/exit_stress.py [--runs N] [--jobs J] [--timeout S] [--dumps DIR]
                                [--against PACKAGE_ROOT] [CASE ...]

CASE is loop:NAME, finalizer:NAME, after_finalize:NAME or drop:NAME (default:
loop:expectation_value_bar, loop:term_noise, every forced window and every
drop); a CASE with * in it stands for the cases it matches (fnmatch).
--against runs the children on another build (its python/ directory).
"""
import argparse
import collections
import concurrent.futures
import fnmatch
import itertools
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import test_interpreter_exit as t  # noqa: E402

DEFAULT = (["loop:expectation_value_bar", "loop:term_noise"] + [f"finalizer:{c}" for c in sorted(t.FINALIZER_WINDOWS)] +
           [f"after_finalize:{c}" for c in sorted(t.AFTER_FINALIZE_WINDOWS)] + [f"drop:{c}" for c in sorted(t.DROPS)])
ALL = (DEFAULT + [f"loop:{c}" for c in sorted({**t.CASES, **t.STRESS_CASES})])
HANG = "hang"
DUMP_NUMBERS = itertools.count(1)


def expand(names):
    return [c for name in names for c in (fnmatch.filter(ALL, name) if "*" in name else [name])]


def thread_states(pid):
    """Each thread's state, CPU time and kernel wait, and the machine's
    pressure: a starved child (runnable, or waiting on I/O under memory
    pressure) reads otherwise than a deadlocked one (asleep on a futex)."""
    lines = []
    for task in sorted(pathlib.Path(f"/proc/{pid}/task").glob("*"), key=lambda p: int(p.name)):
        try:
            stat = task.joinpath("stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = os.sysconf("SC_CLK_TCK")
            wchan = task.joinpath("wchan").read_text() if task.joinpath("wchan").exists() else "?"
            lines.append(f"thread {task.name}: state {fields[0]}, user {int(fields[11]) / ticks:.2f} s, "
                         f"system {int(fields[12]) / ticks:.2f} s, waits in {wchan or '-'}")
        except (OSError, ValueError, IndexError):
            pass
    for kind in ("cpu", "io", "memory"):
        try:
            pressure = pathlib.Path(f"/proc/pressure/{kind}").read_text().splitlines()
            lines += [f"{kind} pressure: {line}" for line in pressure]
        except OSError:
            pass
    return "\n".join(lines) + "\n"


def dump_and_kill(c, case_name, dumps):
    """Writes the native stacks of every thread of the hung child c (gdb
    attached; and py-bt where the interpreter's gdb script is found), then
    its Python stacks (faulthandler, which the child registered on SIGUSR1),
    kills it and prints where the dump is."""
    states = thread_states(c.pid)
    # The interpreter's own gdb script (py-bt) loads when it lies beside it.
    try:
        gdb = subprocess.run(["gdb", "-p", str(c.pid), "-batch", "-nx", "-iex", "set auto-load safe-path /",
                              "-ex", "set pagination off", "-ex", "info threads", "-ex", "thread apply all bt",
                              "-ex", "thread apply all py-bt"],
                             capture_output=True, text=True, timeout=600)
        native = gdb.stdout + gdb.stderr
    except subprocess.TimeoutExpired:
        native = "(gdb did not finish)\n"
    try:
        os.kill(c.pid, signal.SIGUSR1)
        time.sleep(2)
    except ProcessLookupError:
        pass
    c.kill()
    try:
        _, err = c.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        err = "(the child did not end when killed)\n"
    path = dumps / f"{case_name.replace(':', '-')}-{next(DUMP_NUMBERS)}.txt"
    path.write_text(f"{case_name}: pid {c.pid} hung\n\n---- threads\n{states}"
                    f"\n---- native stacks (gdb)\n{native}"
                    f"\n---- stderr (Python stacks after SIGUSR1)\n{err or ''}")
    print(f"{case_name}: hung child {c.pid}, stacks in {path}", flush=True)


def one(kind, case, timeout, dumps):
    case_name = f"{kind}:{case}"
    with tempfile.TemporaryDirectory() as d:
        if kind == "after_finalize":
            try:
                err, status = t.run_after_finalize(case, pathlib.Path(d), timeout=timeout,
                                                   on_hang=lambda c: dump_and_kill(c, case_name, dumps))
            except subprocess.TimeoutExpired:
                return HANG
        else:
            c = subprocess.Popen([sys.executable, t.__file__, kind, case, d], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            try:
                err = c.communicate(timeout=timeout)[1]
            except subprocess.TimeoutExpired:
                if c.poll() is None:
                    dump_and_kill(c, case_name, dumps)
                    return HANG
                err = c.communicate()[1]  # it ended just then
            status = c.returncode
    if status == t.EXIT_STATUS and "terminate called" not in err:
        return "ok"
    return f"signal {-status}" if status < 0 else f"status {status}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--timeout", type=float, default=120, help="seconds after which a child counts as hung")
    ap.add_argument("--dumps", default=os.path.join(tempfile.gettempdir(), "vantor_exit_stress"),
                    help="folder for the stacks of hung children")
    ap.add_argument("--against", help="package root of another build")
    ap.add_argument("cases", nargs="*", default=DEFAULT)
    a = ap.parse_args()
    build = pathlib.Path(a.against).resolve() / "python" if a.against else ROOT / "python"
    dumps = pathlib.Path(a.dumps).resolve()
    dumps.mkdir(parents=True, exist_ok=True)
    os.environ["VANTOR_PYTHONPATH"] = str(build)
    os.environ["VANTOR_STACKS_ON_SIGUSR1"] = "1"
    print(f"build {build}, {a.runs} exits per case, hung after {a.timeout:g} s (stacks in {dumps})")
    totals = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for case_name in expand(a.cases):
            kind, case = case_name.split(":", 1)
            counts = collections.Counter(pool.map(lambda _: one(kind, case, a.timeout, dumps), range(a.runs)))
            totals.update(counts)
            bad = a.runs - counts["ok"]
            detail = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()) if k != "ok")
            print(f"{case_name:32s} {bad:4d} failures in {a.runs}" + (f" ({detail})" if detail else ""), flush=True)
    detail = ", ".join(f"{k}: {v}" for k, v in sorted(totals.items()))
    print(f"total: {sum(totals.values())} exits ({detail})", flush=True)


if __name__ == "__main__":
    main()
