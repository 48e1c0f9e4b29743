"""MajoranaPropagator as a Python class: its surface, the mode checks made
before a run, the Fock state argument, logs, files and borrows.  (The class
shares its code with PauliPropagator; test_pauli_propagator_api.py covers
the common configuration, progress bar and process-level behaviour.)"""
import gc
import math

import pytest

import vantor._kiln_core as core
from event_log import events
from pauli_circuits import Circuit, Gate
from propagation_checks import REENTRANT_OUTCOMES, ReentrantNoise

M = core.MajoranaMonomial
MP = core.MajoranaPropagator


def gamma(modes, n_modes=4, c=1.0):
    return core.MajoranaTermSum({M(modes, n_modes): c})


HOPPING = Circuit([[Gate(M(0b0101, 4), 0.3, 0)], [Gate(M(0b0011, 4), 0.7, 1), Gate(M(0b1010, 4), 0.2, 2)]])


def test_class_surface():
    assert MP.__doc__ == (
        "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n\n"
        "Arguments:\n"
        "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators\n"
        "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    pin_threads: Bind each worker to its own CPU.\n"
        "    progress_bar: Draw a tqdm bar over the gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1.\n")
    assert MP.__text_signature__ == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, "
        "progress_every=1)")
    assert MP.propagate.__text_signature__ == "($self, observable, circuit, filename=None)"
    assert MP.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"
        "Arguments:\n"
        "    observable: The Majorana observable to back-propagate.\n"
        "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path.")
    assert MP.expectation_value.__text_signature__ == "($self, observable, circuit, initial_state=None, filename=None)"
    assert MP.expectation_value.__doc__ == (
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"
        "Arguments:\n"
        "    observable: The Majorana observable.\n"
        "    circuit: A MajoranaCircuit applied to the reference state.\n"
        "    initial_state: Fock state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path.")
    assert MP.set_noise.__doc__ is None and MP.set_noise.__text_signature__ == "($self, noise=None)"
    assert MP.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`).")
    assert MP.noise.__doc__ == ""
    assert MP.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
    assert [name for name in vars(MP) if not name.startswith("__")] == [
        "propagate", "expectation_value", "set_noise", "set_truncation", "noise", "truncators"]
    assert MP.__module__ == "vantor._kiln_core" and type(MP) is type
    with pytest.raises(TypeError):
        type("Sub", (MP,), {})


def test_configuration():
    noise = core.UniformNoiseModel(0.1)
    prop = MP(noise, core.TruncationPolicy(weight_cutoff=2))
    assert prop.noise is noise and [type(t).__name__ for t in prop.truncators] == ["WeightTruncator"]
    assert any(r is noise for r in gc.get_referents(prop))
    with pytest.raises(ValueError, match="^FrequencyTruncator/Simplify only apply to surrogate propagation"):
        prop.set_truncation(core.FrequencyTruncator(3))
    assert [type(t).__name__ for t in prop.truncators] == ["WeightTruncator"]
    with pytest.raises(TypeError, match="^argument 'pin_threads': "):
        MP(pin_threads=1)
    prop.set_noise()
    assert prop.noise is None


# ---- checks before the run ----

@pytest.mark.parametrize("n_modes, message", [
    (4098, "^vantor: 4098 modes exceeds the engine's maximum of 4096$"),
    (4097, "^vantor: 4097 modes exceeds the engine's maximum of 4096$"),
    (7, "^vantor: 7 modes is odd; the engine needs an even mode count$"),
    (1, "^vantor: 1 modes is odd; the engine needs an even mode count$"),
])
def test_mode_count_refused_before_the_circuit_is_read(n_modes, message, tmp_path):
    obs = core.MajoranaTermSum({M(1 << (n_modes + 2), n_modes): 1.0})  # a mode outside too: checked later
    with pytest.raises(ValueError, match=message):
        MP().expectation_value(obs, object())
    # propagate logs the empty run before it refuses; expectation_value does not.
    log = tmp_path / "log.jsonl"
    with pytest.raises(ValueError, match=message):
        MP(logger=core.Logger(str(log))).expectation_value(obs, object())
    assert not log.exists() or log.read_text() == ""
    with pytest.raises(ValueError, match=message):
        MP(logger=core.Logger(str(log))).propagate(obs, object())
    (phases,) = events(log)
    assert phases["event"] == "engine_phases" and phases["partitions"] == 0


def test_the_largest_register_runs():
    out = MP().propagate(gamma(1 << 4094, 4096), Circuit([[Gate(M(0b11 << 4094, 4096), 0.5)]]))
    assert {m.modes: c for m, c in out.items()} == {1 << 4094: math.cos(0.5), 1 << 4095: math.sin(0.5)}


@pytest.mark.parametrize("circuit, error, message", [
    (object(), AttributeError, "layers"),
    (Circuit(5), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
    (Circuit([3]), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
    (Circuit([[Gate(core.PauliString(1, 0, 2), 0.1)]]), TypeError,
     "^'PauliString' object cannot be cast as 'MajoranaMonomial'$"),
    (Circuit([[Gate(M(1 << 9, 10), 0.1)]]), ValueError,
     "^vantor: gate generator acts on mode 9, outside the observable's 4 modes$"),
    # The circuit is read last gate first: the later bad gate is reported.
    (Circuit([[Gate("g", 0.1)], [Gate(M(1 << 4, 4), 0.1)]]), ValueError, "mode 4,"),
])
def test_bad_circuits(circuit, error, message):
    with pytest.raises(error, match=message):
        MP().propagate(gamma(1), circuit)


def test_bad_observables():
    with pytest.raises(TypeError, match="^argument 'observable': 'PauliTermSum' object cannot be cast as "
                                        "'MajoranaTermSum'$"):
        MP().propagate(core.PauliTermSum(), Circuit([]))
    outside = core.MajoranaTermSum({M(0b1, 8): 1.0, M(1 << 9, 8): 0.5})  # a mode past the sum's mode count
    with pytest.raises(ValueError, match="^vantor: observable term acts on mode 9, outside the observable's 8 modes$"):
        MP().expectation_value(outside, object())  # refused before the circuit is read


# ---- the Fock state and results ----

def test_fock_states_and_empty_sums():
    prop = MP()
    number = core.MajoranaTermSum({M(0b0011, 4): 1.0, M(0b1100, 4): 0.5, M(0, 4): 0.25})  # -Z_0, -Z_1, identity
    values = {s: prop.expectation_value(number, Circuit([]), s).expectation_value for s in [None, 0, 1, 2, 3]}
    assert values == {None: -1.25, 0: -1.25, 1: 0.75, 2: -0.25, 3: 1.75}
    assert prop.expectation_value(number, Circuit([]), (1 << 300) | 1).expectation_value == 0.75
    with pytest.raises(OverflowError):
        prop.expectation_value(number, Circuit([]), -1)
    empty = core.MajoranaTermSum()  # no modes: only the identity fits its register
    r = prop.expectation_value(empty, Circuit([[Gate(M(0, 0), math.pi / 2)]]), 1)
    assert r.n_terms == [0] and math.copysign(1.0, r.expectation_value) == -1.0  # a sum of nothing
    with pytest.raises(ValueError, match="^vantor: gate generator acts on mode 3, outside the observable's 0 modes$"):
        prop.expectation_value(empty, HOPPING)


def test_results_log_and_saved_terms(tmp_path):
    log = tmp_path / "log.jsonl"
    prop = MP(logger=core.Logger(str(log)), n_threads=2)
    path = tmp_path / "terms.bin"
    out = prop.propagate(gamma(0b1, 4, 0.5), HOPPING, filename=str(path))
    assert out.dtype == "float64" and len(out) > 2
    assert dict(core.MajoranaTermSum.from_file(str(path)).items()) == dict(out.items())
    gates = events(log, "gate")
    assert [g["qiskit_gate_idx"] for g in gates] == [2, 1, 0]
    r = prop.expectation_value(gamma(0b1, 4, 0.5), HOPPING, 0b11, filename=str(tmp_path / "again.bin"))
    assert len(r.n_terms) == 3 and r.n_terms[-1] == len(out)
    assert dict(core.MajoranaTermSum.from_file(str(tmp_path / "again.bin")).items()) == dict(out.items())


def test_borrow_conflicts_inside_a_noise_callback():
    obs = gamma(0b1)
    noise = ReentrantNoise(obs, M(0b10, 4))
    prop = noise.attach(MP(noise=noise))
    prop.propagate(obs, HOPPING)
    assert noise.seen[:5] == REENTRANT_OUTCOMES
    assert prop.noise is noise and len(obs) == 1
