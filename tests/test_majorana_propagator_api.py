"""What only MajoranaPropagator has: its docstrings, odd mode counts refused
before a run, the largest mode register, and Fock states.  The class
template both propagators share is tested over both algebras in
test_propagator_api.py."""
import math

import pytest

import vantor._kiln_core as core
from algebra_support import MAJORANA, assert_refused_before_the_circuit_is_read
from pauli_circuits import Circuit, Gate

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
    assert MP.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"
        "Arguments:\n"
        "    observable: The Majorana observable to back-propagate.\n"
        "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path.")
    assert MP.expectation_value.__doc__ == (
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"
        "Arguments:\n"
        "    observable: The Majorana observable.\n"
        "    circuit: A MajoranaCircuit applied to the reference state.\n"
        "    initial_state: Fock state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path.")


# ---- checks before the run ----

@pytest.mark.parametrize("n_modes, message", [
    (7, "^vantor: 7 modes is odd; the engine needs an even mode count$"),
    (1, "^vantor: 1 modes is odd; the engine needs an even mode count$"),
])
def test_odd_mode_count_refused_before_the_circuit_is_read(n_modes, message, tmp_path):
    assert_refused_before_the_circuit_is_read(MAJORANA, n_modes, message, tmp_path)


def test_the_largest_register_runs():
    out = MP().propagate(gamma(1 << 4094, 4096), Circuit([[Gate(M(0b11 << 4094, 4096), 0.5)]]))
    assert {m.modes: c for m, c in out.items()} == {1 << 4094: math.cos(0.5), 1 << 4095: math.sin(0.5)}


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


