"""What only PauliPropagator has: initial states against the closed form of
one rotation, the largest qubit register, and the inline key capacity.  The class template both propagators
share is tested over both algebras in test_propagator_api.py."""
import math

import pytest

import vantor._kiln_core as core
from event_log import last_event
from pauli_circuits import Circuit, Gate

P = core.PauliString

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


def test_the_largest_register_runs():
    ok = core.PauliTermSum({P(1 << 2047, 0, 2048): 1.0})
    out = core.PauliPropagator().propagate(ok, Circuit([[Gate(P(0, 1 << 2047, 2048), 0.5)]]))
    assert len(out) == 2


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

