"""A fork while another thread of the parent is inside a call of the module.

The child has only the forking thread; the borrows the other threads held end
with them.  An object that a vanished thread was running (a propagator) or
reading (the observable) is usable in the child; one it was changing raises,
as its value may be half changed.  Each case runs in a child process (the
fork happens there), whose forked grandchild reports what it saw through its
exit status.
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

PRELUDE = textwrap.dedent("""
    import os, sys, threading
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import vantor._kiln_core as k
    from pauli_circuits import Circuit, Gate

    n = 12
    def pauli(x, z):
        return k.PauliString(x, z, n)

    # Z on the middle qubit through RX(0.3) on every qubit: <0|.|0> = cos(0.3).
    circuit = Circuit([[Gate(pauli(1 << q, 0), 0.3) for q in range(n)]])
    observable = k.PauliTermSum({pauli(0, 1 << (n // 2)): 1.0})
    p = k.PauliPropagator(n_threads=2)
    inside, forked = threading.Event(), threading.Event()

    def hold():
        # Called inside a call of the module: keeps the calling thread there until the fork.
        inside.set()
        forked.wait()

    def fork_while(work):
        # Forks while another thread is inside work() (in hold), then checks in the child.
        def loop():
            while True:
                work()
        threading.Thread(target=loop, daemon=True).start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            try:
                check()
            except BaseException as e:
                print(repr(e), file=sys.stderr, flush=True)
                os._exit(1)
            os._exit(0)
        forked.set()
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
""")

CASES = {
    # The parent's thread runs the propagator, reading the observable, inside
    # a noise model's callback (the run borrows both for its whole length).
    "running_and_reading": """
        import math
        class Noise:
            def damping_factor_term(self, basis_kind, words, n_units, weight):
                hold()
                return 1.0
        p.set_noise(Noise())

        def check():
            p.set_noise(None)
            value = p.expectation_value(observable, circuit).expectation_value
            assert abs(value - math.cos(0.3)) < 1e-12, value
            observable.scale(2.0)
            assert abs(observable.norm_squared() - 4.0) < 1e-12

        fork_while(lambda: p.expectation_value(observable, circuit))
    """,
    # The parent's thread is changing a term sum, inside the policy of its truncate.
    "changing": """
        sum_ = k.PauliTermSum({pauli(0, z): 1.0 for z in range(1, 8)})
        class Policy:
            def should_truncate(self, weight, magnitude):
                hold()
                return False

        def check():
            for use in (lambda: sum_.norm_squared(), lambda: sum_.scale(2.0), lambda: len(sum_.items())):
                try:
                    use()
                except RuntimeError as e:
                    assert str(e) == "this object was being changed by another thread when the process forked", e
                else:
                    raise AssertionError("a term sum changed at the fork was usable")
            # what the vanished thread only read is usable
            assert p.expectation_value(observable, circuit) is not None

        fork_while(lambda: sum_.truncate(Policy()))
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_what_a_vanished_thread_held_at_fork(case):
    script = PRELUDE + textwrap.dedent(CASES[case])
    package = os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python"))
    r = subprocess.run([sys.executable, "-c", script, package, str(ROOT / "tests")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
