"""PauliPropagator and MajoranaPropagator, one class template run over both
algebras: configuration, the event log, term files, the progress bar, the
checks made before a run, borrows, collection and clean exits.  What only
one algebra has lives in test_pauli_propagator_api.py /
test_majorana_propagator_api.py."""
import gc
import math
import pathlib
import sys
import threading
import types
import weakref

import pytest

import vantor._kiln_core as core
from algebra_support import alg  # noqa: F401  (a fixture)
from algebra_support import MAJORANA, PAULI, assert_refused_before_the_circuit_is_read, run_python
from event_log import events, last_event
from pauli_circuits import Circuit, Gate
from progress_support import install_fake_tqdm
from propagation_checks import REENTRANT_OUTCOMES, ReentrantNoise

# Docstrings the two classes word differently.
DOCS = {
    "Pauli": {"set_noise": "Set the noise model for this propagator.",
              "noise": "The noise model used during propagation, if any."},
    "Majorana": {"set_noise": None, "noise": ""},
}
# The engine's largest register, in units.
LIMIT = {"Pauli": 2048, "Majorana": 4096}
# The other algebra's key and term sum: refused with the cast error.
OTHER = {"Pauli": (MAJORANA.small[0], core.MajoranaTermSum), "Majorana": (PAULI.small[0], core.PauliTermSum)}


def generators(alg, n=2):
    """Three distinct generators on n sites, from the chain circuit."""
    return [g.generator for layer in alg.chain(n, 1).layers for g in layer][:3]


# ---- construction and configuration ----

def test_defaults_docstrings_and_attributes(alg):
    C = alg.propagator_class
    prop = C()
    assert prop.noise is None and prop.truncators == []
    assert C.__doc__.startswith(
        f"Back-propagates {alg.name} observables through quantum circuits in the Heisenberg picture.")
    assert C.__text_signature__ == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, "
        "progress_every=1)")
    assert C.propagate.__text_signature__ == "($self, observable, circuit, filename=None)"
    assert C.expectation_value.__text_signature__ == (
        "($self, observable, circuit, initial_state=None, filename=None)")
    assert C.propagate.__doc__.startswith(
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n")
    assert C.expectation_value.__doc__.startswith(
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n")
    assert C.set_noise.__text_signature__ == "($self, noise=None)"
    assert C.set_noise.__doc__ == DOCS[alg.name]["set_noise"]
    assert C.noise.__doc__ == DOCS[alg.name]["noise"]
    assert C.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`).")
    assert C.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
    assert [name for name in vars(C) if not name.startswith("__")] == [
        "propagate", "expectation_value", "set_noise", "set_truncation", "noise", "truncators"]
    assert type(C) is type and type(C).__name__ == "type"
    assert C.__module__ == "vantor._kiln_core"
    with pytest.raises(TypeError):
        type("Sub", (C,), {})


def test_noise_and_truncation_setters(alg):
    C = alg.propagator_class
    noise = core.UniformNoiseModel(0.1)
    prop = C(noise=noise, truncation=core.TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.01),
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
    for make in [lambda: C(truncation=bad), lambda: C(truncation=core.FrequencyTruncator(3)),
                 lambda: prop.set_truncation(bad), lambda: prop.set_truncation(core.FrequencyTruncator(3))]:
        with pytest.raises(ValueError, match="^FrequencyTruncator/Simplify only apply to surrogate propagation"):
            make()
    assert [type(t).__name__ for t in prop.truncators] == kinds  # unchanged by the refusal
    prop.set_truncation(core.TermBudget(5))
    assert [t.min_terms for t in prop.truncators] == [5]
    prop.set_truncation()
    assert prop.truncators == []
    positional = C(noise, core.TruncationPolicy(weight_cutoff=2))
    assert positional.noise is noise and [type(t).__name__ for t in positional.truncators] == ["WeightTruncator"]
    assert any(r is noise for r in gc.get_referents(positional))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"pin_threads": None}, TypeError, "^argument 'pin_threads': "),
        ({"pin_threads": 1}, TypeError, "^argument 'pin_threads': "),
        ({"progress_bar": None}, TypeError, "^argument 'progress_bar': "),
        ({"progress_every": None}, TypeError, "^argument 'progress_every': "),
        ({"n_threads": "2"}, TypeError, "^argument 'n_threads': "),
        ({"n_threads": -1}, OverflowError, None),
        ({"logger": "log.jsonl"}, TypeError, "^'str' object cannot be cast as 'Logger'$"),
        ({"truncation": 3}, TypeError, "^truncation must be a truncator "),
        ({"bogus": 1}, TypeError, None),
    ],
)
def test_constructor_errors(alg, kwargs, error, message):
    with pytest.raises(error, match=message):
        alg.propagator_class(**kwargs)


# ---- runs: results, log, files ----

# A coefficient cutoff that discards terms on some logged gate of the chain below.
LOG_CUTOFF = {"Pauli": 1e-4, "Majorana": 1e-2}


def test_event_log_records(alg, tmp_path):
    log = tmp_path / "events.jsonl"
    n = 4
    circuit = alg.chain(n, 2)
    cutoff = LOG_CUTOFF[alg.name]
    prop = alg.propagator_class(logger=core.Logger(str(log), log_every=2), n_threads=2,
                                truncation=[core.WeightTruncator(3), core.CoefficientTruncator(cutoff)])
    r = prop.expectation_value(alg.z_obs(1, n), circuit, 0b10)
    records = events(log)
    gates = [e for e in records if e["event"] == "gate"]
    truncs = [e for e in records if e["event"] == "truncation"]
    assert [e["event"] for e in records[-1:]] == ["engine_phases"]
    total = 2 * (2 * n - 1)
    assert [g["gate_idx"] for g in gates] == list(range(0, total, 2))
    assert [g["terms"] for g in gates] == r.n_terms[::2]
    # Gates are processed last first: the first record is the circuit's last gate.
    assert gates[0]["qiskit_gate_idx"] == 2 * (n - 1) + 1 and gates[0]["layer_idx"] == 0
    assert all(t["weight_cutoff"] == 3 and t["coeff_cutoff"] == cutoff for t in truncs)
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
    prop.propagate(alg.z_obs(1, n), circuit)
    assert [e["event"] for e in events(log)] == [e["event"] for e in records]


def test_saved_terms_read_back(alg, tmp_path):
    n = 5
    circuit = alg.chain(n, 2)
    log = tmp_path / "log.jsonl"
    prop = alg.propagator_class(n_threads=3, logger=core.Logger(str(log)))
    path = tmp_path / "terms.bin"
    out = prop.propagate(alg.z_obs(2, n), circuit, filename=str(path))
    assert out.dtype == "float64" and len(out) > 1
    loaded = alg.sum_class.from_file(str(path))
    assert dict(loaded.items()) == dict(out.items())
    # Gates are read last first: the field layer, then the couplings, each from its end.
    step = [2 * q + 1 for q in reversed(range(n))] + [2 * q for q in reversed(range(n - 1))]
    assert [g["qiskit_gate_idx"] for g in events(log, "gate")] == step * 2
    path2 = tmp_path / "from_expectation.bin"
    r = prop.expectation_value(alg.z_obs(2, n), circuit, filename=str(path2))
    assert r.n_terms[-1] == len(out)
    assert dict(alg.sum_class.from_file(str(path2)).items()) == dict(out.items())
    with pytest.raises(TypeError, match="^argument 'filename': "):
        prop.propagate(alg.z_obs(2, n), circuit, filename=pathlib.Path(path))


def test_log_is_written_before_the_file_and_failures_discard_results(alg, tmp_path):
    n = 3
    log = tmp_path / "log.jsonl"
    prop = alg.propagator_class(logger=core.Logger(str(log)))
    with pytest.raises(OSError):
        prop.propagate(alg.z_obs(0, n), alg.chain(n, 1), filename=str(tmp_path / "missing" / "t.bin"))
    assert last_event(log)["event"] == "engine_phases"
    bad_log = alg.propagator_class(logger=core.Logger(str(tmp_path / "missing" / "log.jsonl")))
    target = tmp_path / "t.bin"
    with pytest.raises(OSError):
        bad_log.expectation_value(alg.z_obs(0, n), alg.chain(n, 1), filename=str(target))
    assert not target.exists()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_propagate_keeps_dtype_and_leaves_the_observable_alone(alg, dtype):
    n = 3
    obs = alg.sum_class({alg.z_obs(0, n).items()[0][0]: 0.5, alg.z_obs(1, n).items()[0][0]: 0.25}, dtype)
    before = obs.items()
    out = alg.propagator_class().propagate(obs, alg.chain(n, 1))
    assert out.dtype == dtype and obs.items() == before and len(out) > 2


def test_initial_state_takes_any_nonnegative_int(alg):
    prop = alg.propagator_class()
    obs = alg.z_obs(0, 2)
    assert prop.expectation_value(obs, Circuit([]), (1 << 300) | 1).expectation_value == -1.0
    assert prop.expectation_value(obs, Circuit([]), 1 << 300).expectation_value == 1.0
    with pytest.raises(OverflowError):
        prop.expectation_value(obs, Circuit([]), -1)


def test_qiskit_indices_and_n_terms_with_empty_layers(alg):
    g1, g2, g3 = generators(alg)
    circuit = Circuit([[Gate(g1, 0.3, 7)], [], [Gate(g2, 0.2, None), Gate(g3, 0.1, -1)]])
    r = alg.propagator_class().expectation_value(alg.z_obs(0, 2), circuit)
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
def fake_bar(monkeypatch):
    install_fake_tqdm(monkeypatch, FakeBar)
    FakeBar.made = []
    return FakeBar


@pytest.mark.parametrize("every", [1, 3, 10])
def test_progress_bar(alg, fake_bar, every):
    n = 4
    circuit = alg.chain(n, 1)  # 7 gates
    prop = alg.propagator_class(progress_bar=True, progress_every=every, n_threads=2)
    r = prop.expectation_value(alg.z_obs(0, n), circuit)
    (bar,) = fake_bar.made
    assert bar.kwargs == {"total": 7, "desc": "Propagating", "unit": "gate"}
    assert sum(bar.updates) == 7 and bar.closed
    assert bar.postfixes[0][1] is False and set(bar.postfixes[0][0]) == {"terms"}
    assert bar.postfixes[-1][0]["terms"] in r.n_terms
    alg.propagator_class(progress_bar=False).propagate(alg.z_obs(0, n), circuit)
    assert len(fake_bar.made) == 1


def test_progress_bar_errors(alg, fake_bar):
    class Broken(FakeBar):
        def update(self, n):
            raise RuntimeError("bar update")

    sys.modules["tqdm.auto"].tqdm = Broken
    out = alg.propagator_class(progress_bar=True).propagate(alg.z_obs(0, 2), alg.chain(2, 1))
    assert len(out) > 1  # a broken bar never stops a run

    def refuse(**kwargs):
        raise ValueError("no bar")

    sys.modules["tqdm.auto"].tqdm = refuse
    with pytest.raises(ValueError, match="no bar"):
        alg.propagator_class(progress_bar=True).propagate(alg.z_obs(0, 2), alg.chain(2, 1))


# ---- checks before the run ----

@pytest.mark.parametrize("extra", [1, 2])
def test_unit_limit_refused_before_the_circuit_is_read(alg, extra, tmp_path):
    n = LIMIT[alg.name] + extra
    message = alg.format(f"^vantor: {n} {{unit}}s exceeds the engine's maximum of {LIMIT[alg.name]}$")
    assert_refused_before_the_circuit_is_read(alg, n, message, tmp_path)


@pytest.mark.parametrize(
    "circuit, error, message",
    [
        (lambda a: object(), AttributeError, "layers"),
        (lambda a: Circuit("ab"), TypeError, None),
        (lambda a: Circuit(5), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (lambda a: Circuit([5]), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (lambda a: Circuit([3]), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (lambda a: Circuit([["g"]]), AttributeError, "generator"),
        (lambda a: Circuit([[Gate("X", 0.1)]]), TypeError, "^'str' object cannot be cast as '{key}'$"),
        (lambda a: Circuit([[Gate(OTHER[a.name][0], 0.1)]]), TypeError,
         "^'{other}' object cannot be cast as '{key}'$"),
        (lambda a: Circuit([[types.SimpleNamespace(generator=a.small[0])]]), AttributeError, "angle"),
        (lambda a: Circuit([[Gate(a.small[0], "x")]]), TypeError, None),
        (lambda a: Circuit([[Gate(a.unit_key(a.units(2), a.units(2) + 1), 0.1)]]), ValueError,
         "^vantor: gate generator acts on {unit} {units}, outside the observable's {units} {unit}s$"),
        (lambda a: Circuit([[Gate(a.unit_key(9, 10), 0.1)]]), ValueError,
         "^vantor: gate generator acts on {unit} 9, outside the observable's {units} {unit}s$"),
        # The circuit is read last gate first: the later bad gate is reported.
        (lambda a: Circuit([[Gate("X", 0.1)], [Gate(a.unit_key(9, 10), 0.1)]]), ValueError, "{unit} 9,"),
    ],
)
def test_bad_circuits(alg, circuit, error, message):
    if message:
        message = alg.format(message.replace("{units}", str(alg.units(2))).replace(
            "{other}", type(OTHER[alg.name][0]).__name__))
    with pytest.raises(error, match=message):
        alg.propagator_class().propagate(alg.z_obs(0, 2), circuit(alg))


def test_bad_observables(alg):
    prop = alg.propagator_class()
    for obs in (3, OTHER[alg.name][1]()):
        with pytest.raises(TypeError, match=f"^argument 'observable': '{type(obs).__name__}' object cannot be cast "
                                            f"as '{alg.sum_name}'$"):
            prop.propagate(obs, Circuit([]))
    # A key with a bit past its own unit count (an even count for modes), and one past the sum's count.
    own = 3 if alg is PAULI else 2
    for terms, at, count in [({alg.unit_key(4, own): 1.0}, 4, own),
                             ({alg.unit_key(0, 8): 1.0, alg.unit_key(9, 8): 0.5}, 9, 8)]:
        with pytest.raises(ValueError, match=alg.format(
                f"^vantor: observable term acts on {{unit}} {at}, outside the observable's {count} {{unit}}s$")):
            prop.expectation_value(alg.sum_class(terms), object())  # refused before the circuit is read
    with pytest.raises(TypeError):
        prop.propagate(alg.z_obs(0, 2))


# ---- borrows ----

def test_borrow_conflicts_inside_a_noise_callback(alg):
    obs = alg.z_obs(0, 2)
    g = alg.mixer(2)
    noise = ReentrantNoise(obs, g)
    prop = noise.attach(alg.propagator_class(noise=noise))
    prop.propagate(obs, Circuit([[Gate(g, 0.3)]]))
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
    assert len(prop.propagate(noise.obs, Circuit([[Gate(g, 0.3)]]))) == 2  # usable again


def test_other_threads_meet_the_borrow_while_a_run_waits(alg):
    started, release = threading.Event(), threading.Event()

    class Waiting:
        def damping_factor_term(self, *args):
            started.set()
            release.wait(30)
            return 1.0

    prop = alg.propagator_class(noise=Waiting(), n_threads=2)
    result = []
    worker = threading.Thread(
        target=lambda: result.append(prop.expectation_value(alg.z_obs(0, 2), Circuit([[]]))))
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
def test_noise_referring_back_to_its_propagator_is_collected(alg, make_noise, attach):
    C = alg.propagator_class
    noise = make_noise()
    prop = C(noise=noise) if attach == "constructor" else C()
    if attach == "set_noise":
        prop.set_noise(noise)
    noise.propagator = prop
    prop.expectation_value(alg.z_obs(0, 2), Circuit([[Gate(alg.mixer(2), 0.3)]]))
    referents = gc.get_referents(prop)
    assert any(r is noise for r in referents) and C in referents
    alive = weakref.ref(noise)
    del noise, prop, referents
    gc.collect()
    assert alive() is None


# ---- process-level behaviour ----

def test_interpreter_exits_cleanly_after_runs(alg):
    proc = run_python(f"""
        from algebra_support import {alg.name.upper()} as alg
        circuit = alg.chain(6, 3)
        for threads in (1, 4):
            prop = alg.propagator_class(n_threads=threads)
            r = prop.expectation_value(alg.z_obs(0, 6), circuit)
        print("done", len(r.n_terms))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done 33"


# A run of 200 rotations whose terms multiply past any memory (gate q on
# `units` units), per algebra, as the text of an expression in q and units.
EXPLOSION = {
    "Pauli": "P((0b111 << (q % 20)) & ((1 << units) - 1), 0b101 << (q % 21), units)",
    "Majorana": "M(((0b1011 << (q % 40)) | (0b11 << ((7 * q) % 44))) & ((1 << units) - 1), units)",
}


def test_running_out_of_memory_raises_memory_error(alg):
    proc = run_python(f"""
        import resource
        import vantor._kiln_core as core
        from algebra_support import {alg.name.upper()} as alg
        from pauli_circuits import Circuit, Gate
        P, M = core.PauliString, core.MajoranaMonomial
        sites = 24
        units = alg.units(sites)
        prop = alg.propagator_class(n_threads=2)
        obs = alg.z_obs(0, sites)
        small = Circuit([[Gate(alg.mixer(sites), 0.3)]])
        prop.propagate(obs, small)  # the pool's threads exist before the limit
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        gates = [Gate({EXPLOSION[alg.name]}, 0.1 + 0.01 * q) for q in range(200)]
        try:
            prop.propagate(obs, Circuit([[g] for g in gates]))  # a term explosion
            print("no error")
        except MemoryError:
            print("memory error")
        wide, wide_small = alg.z_obs(0, 2000), Circuit([[Gate(alg.mixer(2000), 0.3)]])
        try:
            alg.propagator_class(n_threads=65535).propagate(wide, wide_small)  # 65535 x 65535 mailboxes
            print("no error")
        except MemoryError:
            print("memory error")
        print(len(prop.propagate(obs, small)), len(prop.propagate(wide, wide_small)))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["memory", "error", "memory", "error", "2", "2"]
