"""PauliPropagator as a Python class: configuration, event log, term files,
progress bar, errors, borrows, and clean exits of runs."""
import gc
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import vantor._kiln_core as core
from event_log import events, last_event
from pauli_circuits import Circuit, Gate
from probe_support import plugin
from progress_support import install_fake_tqdm
from propagation_checks import REENTRANT_OUTCOMES, ReentrantNoise

P = core.PauliString


def chain_circuit(n, steps, theta=0.4):
    """Trotter steps of a transverse-field chain: ZZ on neighbours, then X."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(P(0, 0b11 << q, n), theta, 2 * q) for q in range(n - 1)])
        layers.append([Gate(P(1 << q, 0, n), theta / 2, 2 * q + 1) for q in range(n)])
    return Circuit(layers)


def z(q, n, c=1.0):
    return core.PauliTermSum({P(0, 1 << q, n): c})


# ---- construction and configuration ----

def test_defaults_docstrings_and_attributes():
    prop = core.PauliPropagator()
    assert prop.noise is None and prop.truncators == []
    assert core.PauliPropagator.__doc__.startswith(
        "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.")
    assert core.PauliPropagator.__text_signature__ == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, "
        "progress_every=1)")
    assert core.PauliPropagator.propagate.__text_signature__ == "($self, observable, circuit, filename=None)"
    assert core.PauliPropagator.expectation_value.__text_signature__ == (
        "($self, observable, circuit, initial_state=None, filename=None)")
    assert core.PauliPropagator.noise.__doc__ == "The noise model used during propagation, if any."
    assert core.PauliPropagator.set_truncation.__doc__.endswith(
        "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`).")
    assert type(core.PauliPropagator).__name__ == "type"
    assert core.PauliPropagator.__module__ == "vantor._kiln_core"
    with pytest.raises(TypeError):
        type("Sub", (core.PauliPropagator,), {})


def test_noise_and_truncation_setters():
    noise = core.UniformNoiseModel(0.1)
    prop = core.PauliPropagator(noise=noise, truncation=core.TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.01),
                                n_threads=0, pin_threads=False, progress_every=0)
    assert prop.noise is noise
    kinds = [type(t).__name__ for t in prop.truncators]
    assert kinds == ["WeightTruncator", "CoefficientTruncator"]
    assert prop.truncators[0] is not prop.truncators[0]
    prop.set_noise()
    assert prop.noise is None
    other = object()
    prop.set_noise(other)
    assert prop.noise is other
    bad = [core.WeightTruncator(2), core.Simplify()]
    for make in [lambda: core.PauliPropagator(truncation=bad),
                 lambda: core.PauliPropagator(truncation=core.FrequencyTruncator(3)),
                 lambda: prop.set_truncation(bad)]:
        with pytest.raises(ValueError, match="^FrequencyTruncator/Simplify only apply to surrogate propagation"):
            make()
    assert [type(t).__name__ for t in prop.truncators] == kinds  # unchanged by the refusal
    prop.set_truncation(core.TermBudget(5))
    assert [t.min_terms for t in prop.truncators] == [5]
    prop.set_truncation()
    assert prop.truncators == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"pin_threads": None}, TypeError, "^argument 'pin_threads': "),
        ({"progress_bar": None}, TypeError, "^argument 'progress_bar': "),
        ({"progress_every": None}, TypeError, "^argument 'progress_every': "),
        ({"n_threads": "2"}, TypeError, "^argument 'n_threads': "),
        ({"n_threads": -1}, OverflowError, None),
        ({"logger": "log.jsonl"}, TypeError, "^'str' object cannot be cast as 'Logger'$"),
        ({"truncation": 3}, TypeError, "^truncation must be a truncator "),
        ({"bogus": 1}, TypeError, None),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        core.PauliPropagator(**kwargs)


# ---- runs: results, log, files ----

def test_event_log_records(tmp_path):
    log = tmp_path / "events.jsonl"
    n = 4
    circuit = chain_circuit(n, 2)
    prop = core.PauliPropagator(logger=core.Logger(str(log), log_every=2), n_threads=2,
                                truncation=[core.WeightTruncator(3), core.CoefficientTruncator(1e-4)])
    r = prop.expectation_value(z(1, n), circuit, 0b10)
    records = events(log)
    gates = [e for e in records if e["event"] == "gate"]
    truncs = [e for e in records if e["event"] == "truncation"]
    assert [e["event"] for e in records[-1:]] == ["engine_phases"]
    total = 2 * (2 * n - 1)
    assert [g["gate_idx"] for g in gates] == list(range(0, total, 2))
    assert [g["terms"] for g in gates] == r.n_terms[::2]
    # Gates are processed last first: the first record is the circuit's last gate.
    assert gates[0]["qiskit_gate_idx"] == 2 * (n - 1) + 1 and gates[0]["layer_idx"] == 0
    assert all(t["weight_cutoff"] == 3 and t["coeff_cutoff"] == 1e-4 for t in truncs)
    assert all(t["terms_after"] == g["terms"] for t, g in zip(truncs, gates))
    # Gates that discard nothing report positive zeros (differences of sums taken from 0.0).
    quiet = [e for e in records if e.get("terms_discarded") == 0]
    assert quiet and all(math.copysign(1.0, e[field]) == 1.0 and e[field] == 0
                         for e in quiet for field in ("discarded_coeff_l1", "discarded_coeff_max"))
    assert any(t["discarded_coeff_l1"] > 0 for t in truncs)
    phases = records[-1]
    assert phases["partitions"] == 2 and phases["terms"] == r.n_terms[-1]
    assert phases["inline_positions"] == 6 and phases["visited"] > 0
    # propagate writes the same log.
    prop.propagate(z(1, n), circuit)
    assert [e["event"] for e in events(log)] == [e["event"] for e in records]


def test_saved_terms_read_back(tmp_path):
    n = 5
    circuit = chain_circuit(n, 2)
    prop = core.PauliPropagator(n_threads=3)
    path = tmp_path / "terms.bin"
    out = prop.propagate(z(2, n), circuit, filename=str(path))
    loaded = core.PauliTermSum.from_file(str(path))
    assert dict(loaded.items()) == dict(out.items()) and len(out) > 1
    path2 = tmp_path / "from_expectation.bin"
    prop.expectation_value(z(2, n), circuit, filename=str(path2))
    assert dict(core.PauliTermSum.from_file(str(path2)).items()) == dict(out.items())
    with pytest.raises(TypeError, match="^argument 'filename': "):
        prop.propagate(z(2, n), circuit, filename=pathlib.Path(path))


def test_log_is_written_before_the_file_and_failures_discard_results(tmp_path):
    n = 3
    log = tmp_path / "log.jsonl"
    prop = core.PauliPropagator(logger=core.Logger(str(log)))
    with pytest.raises(OSError):
        prop.propagate(z(0, n), chain_circuit(n, 1), filename=str(tmp_path / "missing" / "t.bin"))
    assert last_event(log)["event"] == "engine_phases"
    bad_log = core.PauliPropagator(logger=core.Logger(str(tmp_path / "missing" / "log.jsonl")))
    target = tmp_path / "t.bin"
    with pytest.raises(OSError):
        bad_log.expectation_value(z(0, n), chain_circuit(n, 1), filename=str(target))
    assert not target.exists()


def test_propagate_keeps_dtype_and_leaves_the_observable_alone():
    n = 3
    for dtype in ["float64", "float32"]:
        obs = core.PauliTermSum({P(0, 1, n): 0.5, P(1, 0, n): 0.25}, dtype)
        before = obs.items()
        out = core.PauliPropagator().propagate(obs, chain_circuit(n, 1))
        assert out.dtype == dtype and obs.items() == before


def test_initial_state_forms():
    n = 3
    circuit = Circuit([[Gate(P(0b001, 0, n), 0.7)]])
    obs = core.PauliTermSum({P(0, 0b001, n): 1.0, P(0, 0b100, n): 0.5})
    prop = core.PauliPropagator()
    values = {s: prop.expectation_value(obs, circuit, s).expectation_value for s in [None, 0, 1, 4, 5]}
    c = math.cos(0.7)
    assert values == {None: c + 0.5, 0: c + 0.5, 1: -c + 0.5, 4: c - 0.5, 5: -c - 0.5}
    assert prop.expectation_value(obs, circuit, initial_state=(1 << 200) | 1).expectation_value == -c + 0.5
    with pytest.raises(OverflowError):
        prop.expectation_value(obs, circuit, -1)


def test_qiskit_indices_and_n_terms_with_empty_layers():
    n = 2
    circuit = Circuit([[Gate(P(1, 0, n), 0.3, 7)], [], [Gate(P(0, 3, n), 0.2, None), Gate(P(2, 0, n), 0.1, -1)]])
    r = core.PauliPropagator().expectation_value(z(0, n), circuit)
    assert len(r.n_terms) == 3


# ---- progress bar ----

class FakeBar:
    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.updates, self.postfixes, self.closed = kwargs, [], [], False
        FakeBar.made.append(self)

    def set_postfix(self, postfix, refresh=True):
        self.postfixes.append((dict(postfix), refresh))

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    install_fake_tqdm(monkeypatch, FakeBar)
    FakeBar.made = []
    return FakeBar


@pytest.mark.parametrize("every", [1, 3, 10])
def test_progress_bar(fake_tqdm, every):
    n = 4
    circuit = chain_circuit(n, 1)  # 7 gates
    prop = core.PauliPropagator(progress_bar=True, progress_every=every, n_threads=2)
    r = prop.expectation_value(z(0, n), circuit)
    (bar,) = fake_tqdm.made
    assert bar.kwargs == {"total": 7, "desc": "Propagating", "unit": "gate"}
    assert sum(bar.updates) == 7 and bar.closed
    assert bar.postfixes[0][1] is False and set(bar.postfixes[0][0]) == {"terms"}
    assert bar.postfixes[-1][0]["terms"] in r.n_terms
    core.PauliPropagator(progress_bar=False).propagate(z(0, n), circuit)
    assert len(fake_tqdm.made) == 1


def test_progress_bar_errors(fake_tqdm, monkeypatch):
    class Broken(FakeBar):
        def update(self, n):
            raise RuntimeError("bar update")

    fake_tqdm.made = []
    sys.modules["tqdm.auto"].tqdm = Broken
    out = core.PauliPropagator(progress_bar=True).propagate(z(0, 2), chain_circuit(2, 1))
    assert len(out) > 1  # a broken bar never stops a run

    def refuse(**kwargs):
        raise ValueError("no bar")

    sys.modules["tqdm.auto"].tqdm = refuse
    with pytest.raises(ValueError, match="no bar"):
        core.PauliPropagator(progress_bar=True).propagate(z(0, 2), chain_circuit(2, 1))


# ---- errors ----

def test_qubit_limit(tmp_path):
    big = core.PauliTermSum({P(1, 0, 2049): 1.0})
    message = "^vantor: 2049 qubits exceeds the engine's maximum of 2048$"
    with pytest.raises(ValueError, match=message):
        core.PauliPropagator().expectation_value(big, object())  # the circuit is not read
    log = tmp_path / "log.jsonl"
    with pytest.raises(ValueError, match=message):
        core.PauliPropagator(logger=core.Logger(str(log))).propagate(big, object())
    assert [e["event"] for e in events(log)] == ["engine_phases"]
    ok = core.PauliTermSum({P(1 << 2047, 0, 2048): 1.0})
    out = core.PauliPropagator().propagate(ok, Circuit([[Gate(P(0, 1 << 2047, 2048), 0.5)]]))
    assert len(out) == 2


class NoAngle:
    generator = P(1, 0, 2)


@pytest.mark.parametrize(
    "circuit, error, message",
    [
        (object(), AttributeError, "layers"),
        (Circuit("ab"), TypeError, None),
        (Circuit(5), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (Circuit([5]), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (Circuit([["g"]]), AttributeError, "generator"),
        (Circuit([[Gate("X", 0.1)]]), TypeError, "^'str' object cannot be cast as 'PauliString'$"),
        (Circuit([[NoAngle()]]), AttributeError, "angle"),
        (Circuit([[Gate(P(1, 0, 2), "x")]]), TypeError, None),
        (Circuit([[Gate(P(0b100, 0, 3), 0.1)]]),
         ValueError, "^vantor: gate generator acts on qubit 2, outside the observable's 2 qubits$"),
        # The circuit is read last gate first: the later bad gate is reported.
        (Circuit([[Gate("X", 0.1)], [Gate(P(0, 1 << 9, 10), 0.1)]]), ValueError, "qubit 9,"),
    ],
)
def test_bad_circuits(circuit, error, message):
    with pytest.raises(error, match=message):
        core.PauliPropagator().propagate(z(0, 2), circuit)


def test_bad_observables():
    prop = core.PauliPropagator()
    with pytest.raises(TypeError, match="^argument 'observable': 'int' object cannot be cast as 'PauliTermSum'$"):
        prop.propagate(3, Circuit([]))
    wide = core.PauliTermSum({P(0b10000, 0, 3): 1.0})  # a string with a bit past its qubit count
    with pytest.raises(ValueError, match="^vantor: observable term acts on qubit 4, outside the observable's 3 qubits$"):
        prop.expectation_value(wide, Circuit([]))
    with pytest.raises(TypeError):
        prop.propagate(z(0, 2))


def test_borrow_conflicts_inside_a_noise_callback():
    obs = z(0, 2)
    noise = ReentrantNoise(obs, P(1, 0, 2))
    prop = noise.attach(core.PauliPropagator(noise=noise))
    prop.propagate(obs, Circuit([[Gate(P(1, 0, 2), 0.3)]]))
    assert noise.seen[:5] == REENTRANT_OUTCOMES
    assert prop.noise is noise and len(obs) == 1

    class Failing:
        def damping_factor_term(self, *args):
            raise KeyError("from the callback")

    prop.set_noise(Failing())
    with pytest.raises(KeyError, match="from the callback"):
        prop.propagate(noise.obs, Circuit([[]]))

    class NotANumber:
        def damping_factor_term(self, *args):
            return None

    prop.set_noise(NotANumber())
    with pytest.raises(TypeError):
        prop.expectation_value(noise.obs, Circuit([[]]))
    prop.set_noise(None)
    assert len(prop.propagate(noise.obs, Circuit([[Gate(P(1, 0, 2), 0.3)]]))) == 2  # usable again


def test_other_threads_meet_the_borrow_while_a_run_waits():
    started, release = threading.Event(), threading.Event()

    class Waiting:
        def damping_factor_term(self, *args):
            started.set()
            release.wait(30)
            return 1.0

    prop = core.PauliPropagator(noise=Waiting(), n_threads=2)
    result = []
    worker = threading.Thread(target=lambda: result.append(prop.expectation_value(z(0, 2), Circuit([[]]))))
    worker.start()
    try:
        assert started.wait(30)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            prop.set_noise(None)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            prop.truncators
    finally:
        release.set()
        worker.join(30)
    assert result and result[0].expectation_value == 1.0
    assert isinstance(prop.noise, Waiting)


# ---- garbage collection ----

class PlainNoise:
    def damping_factor(self, weight, active_modes):
        return 1.0


class CustomNoise(core.GateNoiseModel):
    def damping_factor(self, weight, active_modes):
        return 1.0


class UniformSubclass(core.UniformNoiseModel):
    pass


@pytest.mark.parametrize("make_noise", [PlainNoise, CustomNoise, lambda: UniformSubclass(0.1)],
                         ids=["plain", "GateNoiseModel", "UniformNoiseModel"])
@pytest.mark.parametrize("attach", ["constructor", "set_noise"])
def test_noise_referring_back_to_its_propagator_is_collected(make_noise, attach):
    noise = make_noise()
    prop = core.PauliPropagator(noise=noise) if attach == "constructor" else core.PauliPropagator()
    if attach == "set_noise":
        prop.set_noise(noise)
    noise.propagator = prop
    prop.expectation_value(z(0, 2), Circuit([[Gate(P(1, 0, 2), 0.3)]]))
    referents = gc.get_referents(prop)
    assert any(r is noise for r in referents) and core.PauliPropagator in referents
    alive = weakref.ref(noise)
    del noise, prop, referents
    gc.collect()
    assert alive() is None


# ---- process-level behaviour ----

def run_python(code, timeout=300):
    package_root = os.environ.get("VANTOR_PYTHONPATH", str(pathlib.Path(__file__).resolve().parent.parent / "python"))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": package_root})


def test_interpreter_exits_cleanly_after_runs():
    proc = run_python("""
        import vantor._kiln_core as core
        P = core.PauliString
        class G:
            def __init__(self, g, a): self.generator, self.angle, self.qiskit_gate_idx = g, a, None
        class C:
            layers = [[G(P(0, 3 << q, 6), 0.3) for q in range(5)] + [G(P(1 << q, 0, 6), 0.2) for q in range(6)]] * 3
        for threads in (1, 4):
            prop = core.PauliPropagator(n_threads=threads)
            r = prop.expectation_value(core.PauliTermSum({P(0, 1, 6): 1.0}), C())
        print("done", len(r.n_terms))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done 33"


def test_running_out_of_memory_raises_memory_error():
    proc = run_python("""
        import resource, math
        import vantor._kiln_core as core
        P = core.PauliString
        class G:
            def __init__(self, g, a): self.generator, self.angle, self.qiskit_gate_idx = g, a, None
        class C:
            def __init__(self, layers): self.layers = layers
        n = 24
        prop = core.PauliPropagator(n_threads=2)
        obs = core.PauliTermSum({P(0, 1, n): 1.0})
        small = C([[G(P(1, 0, n), 0.3)]])
        prop.propagate(obs, small)  # the pool's threads exist before the limit
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        gates = [G(P((0b111 << (q % 20)) & ((1 << n) - 1), 0b101 << (q % 21), n), 0.1 + 0.01 * q) for q in range(200)]
        try:
            prop.propagate(obs, C([[g] for g in gates]))  # a term explosion
            print("no error")
        except MemoryError:
            print("memory error")
        wide = core.PauliTermSum({P(0, 1, 2000): 1.0})
        try:
            core.PauliPropagator(n_threads=65535).propagate(wide, small)  # 65535 x 65535 mailboxes
            print("no error")
        except MemoryError:
            print("memory error")
        print(len(prop.propagate(obs, small)), len(prop.propagate(wide, small)))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["memory", "error", "memory", "error", "2", "2"]


def test_heavy_keys_widen_the_inline_capacity_between_layers(tmp_path):
    n = 20
    heavy = (1 << 14) - 1  # Y on 14 qubits: 28 key bits, above the 24 held inline
    obs = core.PauliTermSum({P(heavy, heavy, n): 1.0, P(heavy << 1, heavy << 1, n): 0.5, P(0, 1, n): 0.25})
    gate = Gate(P(0, 1 << 13, n), 0.3)
    log = tmp_path / "log.jsonl"
    prop = core.PauliPropagator(logger=core.Logger(str(log)), n_threads=2)

    direct = prop.propagate(obs, Circuit([[gate]]))
    phases = last_event(log)
    assert phases["overflow_rows"] == 0 and phases["inline_positions"] == 24  # widened to 32 at the layer
    no_layers = prop.propagate(obs, Circuit([]))
    assert last_event(log)["overflow_rows"] == 2 and dict(no_layers.items()) == dict(obs.items())
    widened_first = prop.propagate(obs, Circuit([[], [gate]]))
    assert dict(widened_first.items()) == dict(direct.items()) and len(direct) == 5
