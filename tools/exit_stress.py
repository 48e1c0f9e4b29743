"""Exits while a daemon thread is inside a call, hundreds of times per case.

Runs the children of tests/test_interpreter_exit.py (the looping cases, where
the exit lands at a random point of a call, and the forced windows)
and prints, per case, how many exits ended otherwise than with the script's
status: killed by a signal (SIGSEGV, SIGABRT) or another status.  Not in CI.

    python tools/exit_stress.py [--runs N] [--jobs J] [--against PACKAGE_ROOT] [CASE ...]

CASE is loop:NAME, finalizer:NAME, after_finalize:NAME or drop:NAME (default:
loop:expectation_value_bar, loop:term_noise, every forced window and every
drop); a CASE with * in it stands for the cases it matches (fnmatch).
--against runs the children on another build (its python/ directory).
"""
import argparse
import collections
import concurrent.futures
import fnmatch
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import test_interpreter_exit as t  # noqa: E402

DEFAULT = (["loop:expectation_value_bar", "loop:term_noise"] + [f"finalizer:{c}" for c in sorted(t.FINALIZER_WINDOWS)] +
           [f"after_finalize:{c}" for c in sorted(t.AFTER_FINALIZE_WINDOWS)] + [f"drop:{c}" for c in sorted(t.DROPS)])
ALL = (DEFAULT + [f"loop:{c}" for c in sorted(t.CASES)])


def expand(names):
    return [c for name in names for c in (fnmatch.filter(ALL, name) if "*" in name else [name])]


def one(kind, case):
    with tempfile.TemporaryDirectory() as d:
        if kind == "after_finalize":
            err, status = t.run_after_finalize(case, pathlib.Path(d))
        else:
            try:
                p = subprocess.run([sys.executable, t.__file__, kind, case, d], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                return "timeout"
            err, status = p.stderr, p.returncode
    if status == t.EXIT_STATUS and "terminate called" not in err:
        return "ok"
    return f"signal {-status}" if status < 0 else f"status {status}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--against", help="package root of another build")
    ap.add_argument("cases", nargs="*", default=DEFAULT)
    a = ap.parse_args()
    build = pathlib.Path(a.against).resolve() / "python" if a.against else ROOT / "python"
    os.environ["VANTOR_PYTHONPATH"] = str(build)
    print(f"build {build}, {a.runs} exits per case")
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for case_name in expand(a.cases):
            kind, case = case_name.split(":", 1)
            counts = collections.Counter(pool.map(lambda _: one(kind, case), range(a.runs)))
            bad = a.runs - counts["ok"]
            detail = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()) if k != "ok")
            print(f"{case_name:32s} {bad:4d} crashes in {a.runs}" + (f" ({detail})" if detail else ""), flush=True)


if __name__ == "__main__":
    main()
