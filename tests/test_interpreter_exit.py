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

Each case runs as a child process, `python test_interpreter_exit.py loop CASE
DIR`: a daemon thread makes the call of CASE over and over, the main thread
waits until the daemon thread has finished one call (so that it is looping)
and then leaves the interpreter normally with sys.exit(7).  A call takes a
few milliseconds, most of its time inside the module, so that the exit lands
inside a call nearly every time; each case runs RUNS times.

The windows where the end of the thread once aborted the process are forced,
each run landing in its window (`finalizer CASE DIR`, WINDOW_RUNS runs per
case): a finalizer (of a progress bar, of a noise model's factor, of a policy's
verdict, of a truncator or a gate that a sequence or a circuit makes when
read) runs inside a call and gives up the lock until the interpreter ends the
thread: it tells the main thread it runs, which then makes a reference cycle
whose finalizer keeps the interpreter finalizing for a while, and exits.
The same window, for every object of the module that can hold a Python object
(`drop CASE DIR`, DROP_RUNS runs per case): a daemon thread makes it with a
lingering object in one of its roles (a propagator's noise model, policy,
truncator, logger or bar; a term-sum subclass's attribute), uses it and drops
it, so that the module releases the object where the thread is ended; and the
error paths that release such objects (a gate refused mid-circuit, a second
error dropped for the run's).
And a run whose thread takes the lock back only after the interpreter is gone
(`after_finalize CASE DIR`, a bar's refresh or a noise model's pass next):
a truncation plug-in holds the run, lock released; the main thread exits and
a C exit handler holds the process after Py_FinalizeEx (it reads stdin); the
parent lets the run go on once it sees that handler waiting, and lets the
process end once the run's thread has ended (both seen in /proc).
tools/exit_stress.py runs these cases hundreds of times each.
"""
import concurrent.futures
import functools
import os
import pathlib
import subprocess
import sys
import threading
import time
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXIT_STATUS = 7
RUNS = 6  # children per case, run side by side
WINDOW_RUNS = 20
DROP_RUNS = 4  # each drop lands in its window every run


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


def chain_run(method, n=24, steps=5, dtype="float64", **kwargs):
    """A propagator's `method` on Z in the middle of an n-qubit chain."""
    p = core().PauliPropagator(n_threads=2, **kwargs)
    observable = core().PauliTermSum({pauli(0, 1 << (n // 2), n): 1.0}, dtype)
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


def install_fake_tqdm(base=object, **methods):
    """A tqdm.auto whose bar runs a little Python code at every call (methods
    replace its own)."""
    class Bar(base):
        def __init__(self, *args, **kwargs):
            self.n = 0

        def set_postfix(self, *args, **kwargs):
            sum(range(100))

        def update(self, n):
            self.n += n

        def close(self):
            pass

    for name, method in methods.items():
        setattr(Bar, name, method)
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


# ---- the forced windows ------------------------------------------------------

class Lingering:
    """An object whose finalizer tells the main thread it runs, then gives up
    the lock until the interpreter ends the thread."""
    running = threading.Event()

    def __del__(self):
        Lingering.running.set()
        while True:
            time.sleep(0.02)


def lingering_bar(tmp):
    """The run's bar, released when the run ends."""
    install_fake_tqdm(Lingering)
    return chain_run("expectation_value", progress_bar=True)


class Factor(Lingering):
    def __float__(self):
        return 0.999


class LingeringFactorNoise:
    def damping_factor_term(self, basis_kind, words, n_units, weight):
        return Factor()


def lingering_noise(tmp):
    """A noise model's factor, released after it is read."""
    return chain_run("expectation_value", n=8, steps=1, noise=LingeringFactorNoise())


class Verdict(Lingering):
    """A verdict that is no bool: refused, and released on the error path."""


class LingeringPolicy:
    def should_truncate(self, weight, magnitude):
        return Verdict()


def lingering_policy(tmp):
    """A policy's verdict, released after it is read."""
    n = 8
    terms = {pauli(0, z, n): 1.0 for z in range(1, 4)}
    return lambda: core().PauliTermSum(terms).truncate(LingeringPolicy())


def lingering_truncation(tmp):
    """A truncator that a sequence makes for the reading, released after it."""
    class LingeringTruncator(core().CoefficientTruncator, Lingering):
        pass

    class MadeOnIteration:
        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            return LingeringTruncator(1e-3)

    p = core().PauliPropagator(n_threads=2)
    return lambda: p.set_truncation(MadeOnIteration())


class LingeringGate(Lingering):
    def __init__(self, generator, angle):
        self.generator, self.angle = generator, angle


class MadeOnReading:
    """A circuit whose gates are made when its layers are read."""
    def __init__(self, n):
        self.n = n

    @property
    def layers(self):
        return [[LingeringGate(pauli(1 << q, 0, self.n), 0.3) for q in range(self.n)]]


def lingering_circuit(tmp):
    """The gates a circuit made for the reading, released after it."""
    n = 8
    p = core().PauliPropagator(n_threads=2)
    observable = core().PauliTermSum({pauli(0, 1, n): 1.0})
    circuit = MadeOnReading(n)
    return lambda: p.expectation_value(observable, circuit)


# ---- the drops: every class that can hold a Python object --------------------
#
# A daemon thread makes an object of the module with a Python object in one of
# its roles, uses it once and drops it; the Python object's finalizer lingers.
# Wherever the module releases it (the propagator's dealloc, the end of the
# call, the end of the constructor), the thread is ended there.

class LingeringNoise(Lingering):
    """A noise model whose weight table is read before the run."""
    def damping_factor(self, weight, active_modes):
        return 1.0


class NotALogger(Lingering):
    """Refused as a logger, after the propagator's pool was made."""


@functools.cache
def lingering(base):
    """A subclass of the module's class `base` that lingers when finalized."""
    return type(f"Lingering{base}", (getattr(core(), base), Lingering), {})


def workload(algebra, dtype="float64", surrogate=False, sum_class=None):
    """A small observable (of sum_class, by default the algebra's term sum)
    and a circuit, parameterised for a surrogate build."""
    from pauli_circuits import Circuit, Gate, ParamCircuit, ParamGate
    if algebra == "Pauli":
        observed, generators = pauli(0, 1, 4), [pauli(1 << q, 0, 4) for q in range(4)]
    else:  # four modes: two sites
        m = core().MajoranaMonomial
        observed, generators = m(0b0011, 4), [m(0b0110, 4), m(0b1001, 4)]
    observable = (sum_class or getattr(core(), f"{algebra}TermSum"))({observed: 1.0}, dtype)
    if surrogate:
        return observable, ParamCircuit([[ParamGate(g, 0) for g in generators]], 1)
    return observable, Circuit([[Gate(g, 0.3) for g in generators]])


# The roles: the propagator's constructor arguments that hold the lingering object.
HELD = {
    "noise": lambda: {"noise": LingeringNoise()},
    "policy": lambda: {"truncation": lingering("TruncationPolicy")(coeff_cutoff=1e-9)},
    "truncator": lambda: {"truncation": [lingering("CoefficientTruncator")(1e-9)]},
    "refused_logger": lambda: {"logger": NotALogger()},
    "bar": lambda: {"progress_bar": True},
}
NUMERICAL = {"Pauli": ("Pauli", "float64"), "Majorana": ("Majorana", "float64"),
             "Pauli_f32": ("Pauli", "float32"), "Majorana_f32": ("Majorana", "float32")}


def dropped_propagator(name, held, used=True):
    """One step: a propagator made with the lingering object `held`, run once
    (unless not used) and dropped."""
    surrogate = name.endswith("Surrogate")
    algebra, dtype = (name[:-len("Surrogate")], "float64") if surrogate else NUMERICAL[name]
    cls = getattr(core(), f"{algebra}{'Surrogate' if surrogate else ''}Propagator")
    observable, circuit = workload(algebra, dtype, surrogate)
    if held == "bar":
        install_fake_tqdm(Lingering)

    def step():
        try:
            p = cls(n_threads=2, **HELD[held]())
        except TypeError:
            if held == "refused_logger":
                return
            raise
        if used:
            p.build(observable, circuit) if surrogate else p.expectation_value(observable, circuit)
        del p
    return step


def dropped_term_sum(algebra):
    """A subclass of the term sum holding the lingering object, run and dropped."""
    cls = type(f"Held{algebra}TermSum", (getattr(core(), f"{algebra}TermSum"),), {})
    p = getattr(core(), f"{algebra}Propagator")(n_threads=2)

    def step():
        s, circuit = workload(algebra, sum_class=cls)
        s.held = Lingering()
        p.expectation_value(s, circuit)
        del s
    return step


def refused_gate():
    """A circuit whose last gate read (its first) is refused, its angle no
    number: the gates made for the reading, read already, are released on the
    error path."""
    from pauli_circuits import Gate
    n = 4

    class Made:
        @property
        def layers(self):
            return [[Gate(pauli(1, 0, n), "x")] + [LingeringGate(pauli(1 << q, 0, n), 0.3) for q in range(n)]]

    p = core().PauliPropagator(n_threads=2)
    observable = core().PauliTermSum({pauli(0, 1, n): 1.0})

    def step():
        try:
            p.expectation_value(observable, Made())
        except TypeError:
            pass
    return step


class DroppedError(BaseException, Lingering):
    """The bar's error when it closes after a failed run: dropped for the run's."""


class FailingNoise:
    def damping_factor_term(self, basis_kind, words, n_units, weight):
        raise ValueError("noise failed")


def raise_dropped_error(bar):
    raise DroppedError()


def dropped_second_error():
    install_fake_tqdm(close=raise_dropped_error)
    observable, circuit = workload("Pauli")
    p = core().PauliPropagator(n_threads=2, noise=FailingNoise(), progress_bar=True)

    def step():
        try:
            p.expectation_value(observable, circuit)
        except ValueError:
            pass
    return step


DROPS = {f"{name}:{held}": (lambda name=name, held=held: dropped_propagator(name, held))
         for name in NUMERICAL for held in HELD}
DROPS.update({f"{name}:noise_unused": (lambda name=name: dropped_propagator(name, "noise", used=False))
              for name in NUMERICAL})
DROPS.update({f"{algebra}Surrogate:{held}": (lambda algebra=algebra, held=held:
                                             dropped_propagator(f"{algebra}Surrogate", held))
              for algebra in ("Pauli", "Majorana") for held in HELD if held != "noise"})
DROPS.update({f"{algebra}TermSum:subclass": (lambda algebra=algebra: dropped_term_sum(algebra))
              for algebra in ("Pauli", "Majorana")})
DROPS["error:gate_refused"] = refused_gate
DROPS["error:dropped_second_error"] = dropped_second_error


def leave_while_finalizing():
    """Once a lingering finalizer runs on the daemon thread: leaves a cycle
    whose finalizer sleeps to the collection at exit (after the interpreter
    began to finalize), and exits."""
    Lingering.running.wait()

    class Cycle:
        def __del__(self):
            time.sleep(0.5)

    c = Cycle()
    c.me = c
    del c
    sys.exit(EXIT_STATUS)


def drop_child(case):
    step = DROPS[case]()
    threading.Thread(target=lambda: [step() for _ in iter(int, 1)], daemon=True).start()
    leave_while_finalizing()


def finalizer_child(case):
    """The daemon thread loops the call until a finalizer inside it runs; the
    main thread then leaves a cycle whose finalizer sleeps to the collection
    at exit (after the interpreter began to finalize) and exits."""
    call = FINALIZER_WINDOWS[case](None)
    threading.Thread(target=lambda: [call() for _ in iter(int, 1)], daemon=True).start()
    leave_while_finalizing()


FINALIZER_WINDOWS = {
    "bar": lingering_bar,
    "noise": lingering_noise,
    "policy": lingering_policy,
    "truncation": lingering_truncation,
    "circuit": lingering_circuit,
}


AFTER_FINALIZE_WINDOWS = {"bar": {"progress_bar": True}, "noise": {"noise": TermNoise()}}


def after_finalize_child(case):
    """A run held by the plug-in until the byte on fd argv[4]; the main thread
    prints the run's thread id, waits for a byte on fd argv[5] and exits."""
    import ctypes
    hold_fd, go_fd = int(sys.argv[4]), int(sys.argv[5])
    libc = ctypes.CDLL(None)
    libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)
    install_fake_tqdm()
    plugin = str(ROOT / "python" / "test_plugins" / "vt_trunc.so")
    truncation = core().NativeTruncator(plugin, f"threshold=0 wait_fd={hold_fd}")
    call = chain_run("expectation_value", n=8, steps=2, truncation=truncation, **AFTER_FINALIZE_WINDOWS[case])
    t = threading.Thread(target=call, daemon=True)
    t.start()
    print(t.native_id, flush=True)
    os.read(go_fd, 1)
    sys.exit(EXIT_STATUS)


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


def uniform_noise_float32(tmp):
    return chain_run("expectation_value", dtype="float32", noise=core().UniformNoiseModel(0.01))


def propagate_uniform_noise_float32(tmp):
    return chain_run("propagate", dtype="float32", noise=core().UniformNoiseModel(0.01))


# Further loop cases for tools/exit_stress.py only: the exits they end take
# the paths of the cases above, in other instantiations.
STRESS_CASES = {
    "uniform_noise_float32": uniform_noise_float32,
    "propagate_uniform_noise_float32": propagate_uniform_noise_float32,
}


def child(case, tmp):
    call = {**CASES, **STRESS_CASES}[case](pathlib.Path(tmp))
    looping = threading.Event()

    def loop():
        while True:
            call()
            looping.set()

    threading.Thread(target=loop, daemon=True).start()
    looping.wait()
    sys.exit(EXIT_STATUS)


# ---- the tests ---------------------------------------------------------------

def spawn(kind, case, tmp, **kwargs):
    return subprocess.Popen([sys.executable, __file__, kind, case, str(tmp)], stderr=subprocess.PIPE, text=True,
                            **kwargs)


def outcomes_of(children, finish):
    """(stderr, status) of each child after finish(child); all are killed
    if anything fails."""
    try:
        return [finish(c) for c in children]
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()


def assert_clean_exits(outcomes):
    for err, status in outcomes:
        assert "terminate called" not in err and status == EXIT_STATUS, (status, err)


def communicate(c):
    return c.communicate(timeout=120)[1], c.returncode


@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_while_a_daemon_thread_is_in_a_call(case, tmp_path):
    children = []
    for k in range(RUNS):
        d = tmp_path / str(k)
        d.mkdir()
        children.append(spawn("loop", case, d, stdout=subprocess.DEVNULL))
    assert_clean_exits(outcomes_of(children, communicate))


@pytest.mark.parametrize("case", sorted(FINALIZER_WINDOWS))
def test_a_finalizer_inside_a_call_gives_up_the_lock_at_exit(case, tmp_path):
    children = [spawn("finalizer", case, tmp_path, stdout=subprocess.DEVNULL) for _ in range(WINDOW_RUNS)]
    assert_clean_exits(outcomes_of(children, communicate))


@pytest.mark.parametrize("case", sorted(DROPS))
def test_an_object_dropped_at_exit_releases_what_it_holds_in_plain_frames(case, tmp_path):
    children = [spawn("drop", case, tmp_path, stdout=subprocess.DEVNULL) for _ in range(DROP_RUNS)]
    assert_clean_exits(outcomes_of(children, communicate))


def blocked_in_read(task, fd):
    """Whether the thread /proc/PID/task/TID is blocked in read(fd)."""
    try:
        return task.joinpath("syscall").read_text().split()[:2] == ["0", hex(fd)]
    except OSError:
        return False


def wait_for(condition, c, timeout):
    """Polls until condition() holds or the child has ended (timeout s at most)."""
    deadline = time.monotonic() + timeout
    while not condition() and c.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)


def run_after_finalize(case, tmp, timeout=120, on_hang=None):
    """One after_finalize child, sequenced through /proc: (stderr, status).
    A child still running `timeout` s after it was let go is passed to
    on_hang (if given) before subprocess.TimeoutExpired is raised."""
    hold_r, hold_w = os.pipe()
    go_r, go_w = os.pipe()
    c = subprocess.Popen([sys.executable, __file__, "after_finalize", case, str(tmp), str(hold_r), str(go_r)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         pass_fds=(hold_r, go_r))
    os.close(hold_r)
    os.close(go_r)
    try:
        main = pathlib.Path(f"/proc/{c.pid}/task/{c.pid}")
        run = pathlib.Path(f"/proc/{c.pid}/task/{c.stdout.readline().strip() or 0}")
        wait_for(lambda: blocked_in_read(run, hold_r), c, timeout)  # the run is held, its lock released
        os.write(go_w, b"x")
        wait_for(lambda: blocked_in_read(main, 0), c, timeout)  # the interpreter is gone
        os.write(hold_w, b"x")
        wait_for(lambda: not run.exists(), c, timeout)  # the run's thread has ended
        try:
            return c.communicate(timeout=timeout)[1], c.returncode  # stdin closed: the exit handler returns
        except subprocess.TimeoutExpired:
            if on_hang:
                on_hang(c)
            raise
    finally:
        os.close(hold_w)
        os.close(go_w)
        if c.poll() is None:
            c.kill()
            c.wait()


@pytest.mark.parametrize("case", sorted(AFTER_FINALIZE_WINDOWS))
def test_a_run_takes_the_lock_back_after_the_interpreter_is_gone(case, tmp_path):
    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        assert_clean_exits(list(pool.map(lambda _: run_after_finalize(case, tmp_path), range(WINDOW_RUNS))))


CHILDREN = {"loop": child,
            "drop": lambda case, tmp: drop_child(case),
            "finalizer": lambda case, tmp: finalizer_child(case),
            "after_finalize": lambda case, tmp: after_finalize_child(case)}

if __name__ == "__main__":
    if os.environ.get("VANTOR_STACKS_ON_SIGUSR1"):  # tools/exit_stress.py reads the stacks of a hung child
        import faulthandler
        import signal
        faulthandler.register(signal.SIGUSR1, all_threads=True)
    sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
    sys.path.insert(0, str(ROOT / "tests"))
    sys.path.insert(0, str(ROOT / "examples"))
    CHILDREN[sys.argv[1]](sys.argv[2], sys.argv[3])
