"""The two algebras side by side, for the suites that test one class template
over both: each Algebra names its classes, its unit ("qubit" or "mode"),
and keys and circuits with known properties."""
import os
import pathlib
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Callable

import pytest

import vantor._kiln_core as core
from event_log import events
from pauli_circuits import Circuit, Gate

P, M = core.PauliString, core.MajoranaMonomial


@dataclass(frozen=True)
class Algebra:
    name: str
    key_class: type
    sum_class: type
    streamer_class: type
    propagator_class: type
    unit: str
    # How a width error names the unit past the sum's width.
    unit_at: str
    # A key on n units acting on unit u only (X_u, or gamma_u).
    unit_key: Callable
    # The identity on n units.
    identity: Callable
    # What identifies a key read back from a sum, its unit count included.
    fields: Callable
    # Three distinct keys on the smallest register.
    small: tuple
    # Keys on one register with the weights WEIGHTS below.
    weighted: tuple
    # A Z-like observable on unit u of n sites: +1 on the reference state,
    # flipped by an occupied site / set qubit u.
    z_obs: Callable
    # A generator on n sites that anticommutes with z_obs(0, n).
    mixer: Callable
    # Trotter steps of a chain on n sites: couplings on neighbours, then a
    # field on each site; coupling q carries qiskit_gate_idx 2q, field q 2q + 1.
    chain: Callable
    # The number of units of n sites.
    units: Callable

    @property
    def key_name(self):
        return self.key_class.__name__

    @property
    def sum_name(self):
        return self.sum_class.__name__

    def terms(self, s):
        return [(self.fields(k), c) for k, c in s.items()]

    def format(self, text):
        return text.format(key=self.key_name, sum=self.sum_name, unit=self.unit, unit_at=self.unit_at,
                           prop=self.propagator_class.__name__)


WEIGHTS = (2, 1, 1, 0, 1)


def pauli_chain(n, steps, theta=0.4):
    layers = []
    for _ in range(steps):
        layers.append([Gate(P(0, 0b11 << q, n), theta, 2 * q) for q in range(n - 1)])
        layers.append([Gate(P(1 << q, 0, n), theta / 2, 2 * q + 1) for q in range(n)])
    return Circuit(layers)


def majorana_chain(n, steps, theta=0.4):
    # Hopping terms i gamma_{2q+1} gamma_{2q+2} between neighbouring sites, then
    # the site terms i gamma_{2q} gamma_{2q+1}, on 2n modes.
    layers = []
    for _ in range(steps):
        layers.append([Gate(M(0b11 << (2 * q + 1), 2 * n), theta, 2 * q) for q in range(n - 1)])
        layers.append([Gate(M(0b11 << (2 * q), 2 * n), theta / 2, 2 * q + 1) for q in range(n)])
    return Circuit(layers)


PAULI = Algebra(
    name="Pauli", key_class=P, sum_class=core.PauliTermSum, streamer_class=core.PauliTermStreamer,
    propagator_class=core.PauliPropagator,
    unit="qubit", unit_at="a set bit at qubit",
    unit_key=lambda u, n: P(1 << u, 0, n),
    identity=lambda n: P(0, 0, n),
    fields=lambda p: (p.x, p.z, p.n_qubits),
    small=(P(1, 0, 1), P(0, 1, 1), P(1, 1, 1)),
    weighted=(P(3, 0, 2), P(1, 1, 2), P(0, 2, 2), P(0, 0, 2), P(2, 0, 2)),
    z_obs=lambda u, n, c=1.0: core.PauliTermSum({P(0, 1 << u, n): c}),
    mixer=lambda n: P(1, 0, n),
    chain=pauli_chain,
    units=lambda n: n,
)

MAJORANA = Algebra(
    name="Majorana", key_class=M, sum_class=core.MajoranaTermSum, streamer_class=core.MajoranaTermStreamer,
    propagator_class=core.MajoranaPropagator,
    unit="mode", unit_at="mode",
    unit_key=lambda u, n: M(1 << u, n),
    identity=lambda n: M(0, n),
    fields=lambda m: (m.modes, m.n_modes),
    small=(M(0b01, 2), M(0b10, 2), M(0b11, 2)),
    weighted=(M(0b0100, 4), M(0b0001, 4), M(0b0011, 4), M(0, 4), M(0b0010, 4)),
    # i gamma_{2u} gamma_{2u+1} is -Z_u: its negative reads +1 on the empty site.
    z_obs=lambda u, n, c=1.0: core.MajoranaTermSum({M(0b11 << (2 * u), 2 * n): -c}),
    mixer=lambda n: M(0b110, 2 * n),
    chain=majorana_chain,
    units=lambda n: 2 * n,
)

ALGEBRAS = [PAULI, MAJORANA]


@pytest.fixture(params=ALGEBRAS, ids=[a.name for a in ALGEBRAS])
def alg(request):
    return request.param


TESTS = pathlib.Path(__file__).resolve().parent


def run_python(code, timeout=300):
    """code in a fresh interpreter that finds the module and these test helpers."""
    package_root = os.environ.get("VANTOR_PYTHONPATH", str(TESTS.parent / "python"))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join([package_root, str(TESTS)])})


def assert_refused_before_the_circuit_is_read(alg, n, message, tmp_path):
    """An observable on n units is refused with message before the circuit is
    read (it is not a circuit), and before a unit outside its count is seen."""
    obs = alg.sum_class({alg.unit_key(n + 2, n): 1.0})
    C = alg.propagator_class
    with pytest.raises(ValueError, match=message):
        C().expectation_value(obs, object())
    # propagate logs the empty run before it refuses; expectation_value does not.
    log = tmp_path / "log.jsonl"
    with pytest.raises(ValueError, match=message):
        C(logger=core.Logger(str(log))).expectation_value(obs, object())
    assert not log.exists() or log.read_text() == ""
    with pytest.raises(ValueError, match=message):
        C(logger=core.Logger(str(log))).propagate(obs, object())
    (phases,) = events(log)
    assert phases["event"] == "engine_phases" and phases["partitions"] == 0
