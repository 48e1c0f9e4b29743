"""The interpreter exiting while a daemon thread is inside a call of the module.

At exit, CPython 3.11 ends a daemon thread that asks for the interpreter lock
(PyEval_RestoreThread, PyGILState_Ensure, or its eval loop taking the lock
back at a switch) with pthread_exit, which in glibc unwinds the thread's C++
frames by force (abi::__forced_unwind).  Every call that releases the lock,
and every call back into Python, must let that unwind through: no noexcept
frame, no catch-all that swallows it, no lock taken in a cleanup.  Otherwise
the process aborts ("terminate called without an active exception", or
"FATAL: exception not rethrown": status 134) instead of ending with the
script's own status.

Each case runs as a child process, `python test_interpreter_exit.py CASE
DIR`: a daemon thread makes the call of CASE over and over, the main thread
waits until the daemon thread has finished one call (so that it is looping)
and then leaves the interpreter normally with sys.exit(7).  A call takes a
few milliseconds, most of its time inside the module, so that the exit lands
inside a call nearly every time; each case runs RUNS times.
"""
import os
import pathlib
import subprocess
import sys
import threading
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXIT_STATUS = 7
RUNS = 6  # children per case, run side by side


# ---- the workloads (built in the child) --------------------------------------

def core():
    import vantor._kiln_core
    return vantor._kiln_core


def pauli(x, z, n):
    return core().PauliString(x, z, n)


def chain_circuit(n, steps):
    """RX(0.3) on every qubit, then RZZ(0.4) on neighbours, per step."""
    from pauli_circuits import Circuit, Gate
    layers = []
    for _ in range(steps):
        layers.append([Gate(pauli(1 << q, 0, n), 0.3) for q in range(n)])
        layers.append([Gate(pauli(0, 3 << q, n), 0.4) for q in range(n - 1)])
    return Circuit(layers)


def chain_run(method, n=24, steps=5, **kwargs):
    """A propagator's `method` on Z in the middle of an n-qubit chain."""
    p = core().PauliPropagator(n_threads=2, **kwargs)
    observable = core().PauliTermSum({pauli(0, 1 << (n // 2), n): 1.0})
    circuit = chain_circuit(n, steps)
    return lambda: getattr(p, method)(observable, circuit)


def model():
    """65,535 Z strings through RX(theta) gates: about 2 ms per evaluation."""
    from pauli_circuits import ParamCircuit, ParamGate
    n = 24
    observable = core().PauliTermSum({pauli(0, z, n): 1.0 / z for z in range(1, 1 << 16)})
    circuit = ParamCircuit([[ParamGate(pauli(1 << q, 0, n), q % 2) for q in range(4)]], 2)
    return core().PauliSurrogatePropagator(n_threads=2).build(observable, circuit)


def evaluate(tmp):
    m = model()
    return lambda: m.evaluate([0.3, 1.1])


def evaluate_batch(tmp):
    m = model()
    sets = [[0.01 * j, 0.5] for j in range(4)]
    return lambda: m.evaluate_batch(sets)


def model_save(tmp):
    m, path = model(), str(tmp / "model.bin")
    return lambda: m.save(path)


def model_load(tmp):
    path = str(tmp / "model.bin")
    model().save(path)
    return lambda: core().PauliSurrogateModel.load(path)


def term_file(tmp):
    """A term sum saved and read back, whole and streamed."""
    n, path = 40, str(tmp / "terms.bin")
    s = core().PauliTermSum({pauli(0, z, n): float(z) for z in range(1, 5000)})

    def call():
        s.save(path)
        core().PauliTermSum.from_file(path)
        for _ in core().PauliTermStreamer.from_file(path):
            pass
    return call


def expectation_value(tmp):
    return chain_run("expectation_value")


def propagate(tmp):
    return chain_run("propagate")


def majorana_expectation_value(tmp):
    import fermion_chain
    sites = 16
    observable = fermion_chain.density(sites, sites // 2)
    circuit = fermion_chain.tv_circuit(sites, 3, 0.2)
    state = fermion_chain.fock_state(sites, "wall")
    p = core().MajoranaPropagator(truncation=core().CoefficientTruncator(1e-6), n_threads=2)
    return lambda: p.expectation_value(observable, circuit, state)


def surrogate_build(tmp, **kwargs):
    from pauli_circuits import ParamCircuit, ParamGate
    n = 16
    observable = core().PauliTermSum({pauli(0, 3 << q, n): 1.0 for q in range(n - 1)})
    layers = []
    for _ in range(4):
        layers.append([ParamGate(pauli(1 << q, 0, n), 0) for q in range(n)])
        layers.append([ParamGate(pauli(0, 3 << q, n), 1) for q in range(n - 1)])
    p = core().PauliSurrogatePropagator(n_threads=2, **kwargs)
    circuit = ParamCircuit(layers, 2)
    return lambda: p.build(observable, circuit)


def install_fake_tqdm():
    """A tqdm.auto whose bar runs a little Python code at every call."""
    class Bar:
        def __init__(self, *args, **kwargs):
            self.n = 0

        def set_postfix(self, *args, **kwargs):
            sum(range(100))

        def update(self, n):
            self.n += n

        def close(self):
            pass

    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = Bar
    package = types.ModuleType("tqdm")
    package.auto = auto
    sys.modules["tqdm"], sys.modules["tqdm.auto"] = package, auto


def expectation_value_bar(tmp):
    install_fake_tqdm()
    return chain_run("expectation_value", progress_bar=True)


def surrogate_build_bar(tmp):
    install_fake_tqdm()
    return surrogate_build(tmp, progress_bar=True)


class TermNoise:
    def damping_factor_term(self, basis_kind, words, n_units, weight):
        return 0.999


class SlowTermNoise:
    def damping_factor_term(self, basis_kind, words, n_units, weight):
        for _ in range(50):
            pass
        return 0.999


class TableNoise:
    def damping_factor(self, weight, active_modes):
        return 0.999 ** weight


def term_noise(tmp):
    return chain_run("expectation_value", n=16, noise=TermNoise())


def slow_term_noise(tmp):
    return chain_run("expectation_value", n=16, noise=SlowTermNoise())


def table_noise(tmp):
    return chain_run("expectation_value", noise=TableNoise())


class SmallTerms:
    def should_truncate(self, weight, magnitude):
        return magnitude < 1e-4


def truncate_python_policy(tmp):
    n = 40
    terms = {pauli(0, z, n): 1.0 / z for z in range(1, 10000)}
    return lambda: core().PauliTermSum(terms).truncate(SmallTerms())


# The cases, and where the exit ends the daemon thread.
CASES = {
    # The lock taken back after a call on the shared pool.
    "evaluate": evaluate,
    "evaluate_batch": evaluate_batch,
    "model_save": model_save,
    "model_load": model_load,
    # ... after file I/O (save, from_file, a streamer's from_file and next).
    "term_file": term_file,
    # ... after a run on the propagator's pool (and after indexing its result).
    "expectation_value": expectation_value,
    "propagate": propagate,
    "majorana_expectation_value": majorana_expectation_value,
    "surrogate_build": surrogate_build,
    # Noise factors computed with the lock before the run, taken back after it.
    "table_noise": table_noise,
    # The lock taken inside the run, on the calling thread (inside the pool's
    # execute): the bar's refresh, a Python noise model's pass over the terms;
    # or the thread ended inside their Python code, the lock held.
    "expectation_value_bar": expectation_value_bar,
    "surrogate_build_bar": surrogate_build_bar,
    "term_noise": term_noise,
    "slow_term_noise": slow_term_noise,
    # The thread ended inside a Python policy called with the lock held.
    "truncate_python_policy": truncate_python_policy,
}


def child(case, tmp):
    sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
    sys.path.insert(0, str(ROOT / "tests"))
    sys.path.insert(0, str(ROOT / "examples"))
    call = CASES[case](pathlib.Path(tmp))
    looping = threading.Event()

    def loop():
        while True:
            call()
            looping.set()

    threading.Thread(target=loop, daemon=True).start()
    looping.wait()
    sys.exit(EXIT_STATUS)


# ---- the test ----------------------------------------------------------------

@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_while_a_daemon_thread_is_in_a_call(case, tmp_path):
    children = []
    try:
        for k in range(RUNS):
            d = tmp_path / str(k)
            d.mkdir()
            children.append(subprocess.Popen([sys.executable, __file__, case, str(d)], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.PIPE, text=True))
        outcomes = [(c.communicate(timeout=120)[1], c.returncode) for c in children]
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()
    for err, status in outcomes:
        assert "terminate called" not in err and status == EXIT_STATUS, (status, err)


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2])
