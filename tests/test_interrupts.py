"""A signal stops a long call soon, its handler's exception reaches the caller,
and the interrupted object gives right values on its next call.

Each case runs tests/interrupt_child.py in a child process (a call that ignored
the signal would run for tens of seconds, or hang), under an address-space
limit set by the child.  The long workloads take 12 s or more uninterrupted on
two threads; the signal comes 0.5 s after the call starts (the late build's
after a count of gates), and the call must end within a few seconds of it.
"""
import json
import math
import pathlib
import subprocess
import sys

import pytest

import interrupt_child as child
from oracle import (basis_expectation, heisenberg, majorana_decompose, majorana_matrix, parameterised_value,
                    pauli_decompose, pauli_matrix, rotation)

CHILD = pathlib.Path(__file__).resolve().parent / "interrupt_child.py"
# Generous for a loaded two-core machine, far below the uninterrupted runs.
ENDS_WITHIN_S = child.SIGNAL_AFTER_S + 4.0
HANG_TIMEOUT_S = 180
# Model saves and loads check between rounds of compression: within about a
# second of the signal (these take 4 s or more uninterrupted).
FILE_ENDS_WITHIN_S = child.SIGNAL_AFTER_S + 2.5
# A build stopped late holds a gigabyte or more of coefficient graphs: they go
# with the call, within a few tenths of a second of the signal here.
LATE_BUILD_ENDS_WITHIN_S = 2.5


# Starts the command after it with SIGINT ignored, as a shell's background
# job or nohup does (and Python keeps).
SIGINT_IGNORED = ["-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                        "os.execv(sys.executable, [sys.executable] + sys.argv[1:])"]


def run_child(call, bar="none", handler="default", sigint_ignored=False):
    out = subprocess.run([sys.executable, *(SIGINT_IGNORED if sigint_ignored else []), str(CHILD), call, bar,
                          handler], capture_output=True, text=True, timeout=HANG_TIMEOUT_S)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def pauli_heisenberg():
    n = child.PAULI_N
    h = sum(c * pauli_matrix(x, z, n) for (x, z), c in child.PAULI_TERMS.items())
    return heisenberg(h, [rotation(pauli_matrix(x, z, n), a) for (x, z), a in child.PAULI_GATES])


def majorana_heisenberg():
    n = child.MAJORANA_MODES
    h = sum(c * majorana_matrix(m, n) for m, c in child.MAJORANA_TERMS.items())
    return heisenberg(h, [rotation(majorana_matrix(m, n), a) for m, a in child.MAJORANA_GATES])


def build_reference(algebra):
    if algebra == "pauli":
        terms, matrix = child.PAULI_TERMS, lambda key: pauli_matrix(*key, child.PAULI_N)
        keys = [key for key, _ in child.PAULI_GATES]
    else:
        terms, matrix = child.MAJORANA_TERMS, lambda m: majorana_matrix(m, child.MAJORANA_MODES)
        keys = [m for m, _ in child.MAJORANA_GATES]
    gates = [[(key, k % 2, None) for k, key in enumerate(keys)]]
    return parameterised_value(terms, gates, child.FOLLOW_UP_PARAMS, matrix, 0)


def terms_reference(algebra):
    if algebra == "pauli":
        return pauli_decompose(pauli_heisenberg(), child.PAULI_N)
    return majorana_decompose(majorana_heisenberg(), child.MAJORANA_MODES)


def check_follow_up(call, got):
    """The follow-up call's result against the dense or closed-form reference."""
    algebra, kind = call.split("_", 1)
    tol = 1e-5 if kind.endswith("float32") else 1e-10
    if kind.startswith("expectation"):
        h = pauli_heisenberg() if algebra == "pauli" else majorana_heisenberg()
        assert got == pytest.approx(basis_expectation(h, 0).real, abs=tol)
    elif kind.startswith("propagate"):
        want = terms_reference(algebra)
        got = {tuple(k) if isinstance(k, list) else k: c for k, c in got}
        assert set(got) == set(want)
        for key, c in got.items():
            assert abs(want[key].imag) < 1e-12
            assert c == pytest.approx(want[key].real, abs=tol)
    elif kind == "build":
        assert got == pytest.approx(build_reference(algebra), abs=1e-10)
    elif kind == "save":
        # The interrupted save left the older file and no temporary one.
        assert got["old_kept"] is True and got["files"] == ["model.vtsm", "small.vtsm"]
        weights = child.unit_weights() * (child.SAVE_TERMS // child.UNIT_TERMS)
        assert got["value"] == pytest.approx(math.cos(child.FOLLOW_UP_PARAMS[0]) * math.fsum(weights), rel=1e-12)
    elif kind == "load":
        assert got["value"] == pytest.approx(2.0 * math.cos(child.FOLLOW_UP_PARAMS[0]), rel=1e-15)
    else:
        half = child.BATCH_MODEL_TERMS / 2
        assert got == pytest.approx([half * math.cos(t) + half for t in child.FOLLOW_UP_PARAMS], rel=1e-9)


NUMERICAL = ["pauli_expectation_float64", "pauli_propagate_float32", "majorana_expectation_float32",
             "majorana_propagate_float64"]
BUILDS = ["pauli_build", "majorana_build"]
FILES = ["pauli_save", "pauli_load", "majorana_load"]

# (call, bar, handler, the exception that ends the call)
CASES = (
    [(call, "none", "default", "KeyboardInterrupt") for call in NUMERICAL + BUILDS + ["pauli_evaluate_batch"]]
    # A bar whose refresh would run the handler (and drop its exception) today.
    + [(call, "fake", "default", "KeyboardInterrupt") for call in ["pauli_expectation_float64",
                                                                   "majorana_propagate_float64"] + BUILDS]
    # The handler runs inside the bar's own Python code.
    + [(call, "inside", "default", "KeyboardInterrupt") for call in ["pauli_expectation_float64", "majorana_build"]]
    # Whatever the handler raises arrives.
    + [(call, bar, "custom", "Stop") for call, bar in [("pauli_expectation_float64", "fake"),
                                                       ("pauli_expectation_float64", "inside"),
                                                       ("majorana_build", "none"),
                                                       ("pauli_evaluate_batch", "none"),
                                                       ("majorana_load", "none")]]
    + [(call, "none", "default", "KeyboardInterrupt") for call in ["pauli_save", "pauli_load"]]
)


@pytest.mark.parametrize("call,bar,handler,raised", CASES, ids=["-".join(c[:3]) for c in CASES])
def test_signal_ends_the_call_and_the_object_stays_usable(call, bar, handler, raised):
    out = run_child(call, bar, handler)
    assert out["raised"] == raised
    assert out["elapsed"] < (FILE_ENDS_WITHIN_S if call in FILES else ENDS_WITHIN_S)
    if bar != "none":
        assert out["bar_closed"] is True
    check_follow_up(call, out["follow_up"])


def test_signal_ends_the_call_of_a_process_started_with_sigint_ignored():
    out = run_child("pauli_evaluate_batch", sigint_ignored=True)
    assert out["raised"] == "KeyboardInterrupt"
    check_follow_up("pauli_evaluate_batch", out["follow_up"])


def test_late_signal_ends_a_large_build_soon_and_frees_what_it_held():
    out = run_child("pauli_build_late")
    assert out["raised"] == "KeyboardInterrupt"
    assert out["after_signal"] is not None and out["after_signal"] < LATE_BUILD_ENDS_WITHIN_S
    # The graphs' memory went back to the system with the call.
    assert out["memory"]["after_gb"] < out["memory"]["peak_gb"] / 4
    check_follow_up("pauli_build", out["follow_up"])
