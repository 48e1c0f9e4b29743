"""PauliSurrogatePropagator.build end to end: models evaluated at random
parameters against the dense oracle and PauliPropagator on random
parameterised circuits (Clifford angles that fold, angles that only scale,
generic fixed angles), at every key width and thread count; the flush
truncations against a direct symbolic expansion; the event log, the progress
bar, and saved models."""
import math
import random

import numpy as np
import pytest

import vantor._kiln_core as core
from event_log import events
from oracle import parameterised_value, pauli_matrix
from pauli_circuits import ParamCircuit as Circuit
from pauli_circuits import ParamGate as Gate
from pauli_circuits import at_params as at
from propagation_checks import CLIFFORD_ANGLES, spread
from surrogate_checks import Expansion, assert_build_log, assert_saved_model_round_trip, capped_builds

P = core.PauliString
TOL = 1e-12


# ---- random parameterised circuits on a few qubits of a wider register ----

SCALE_ONLY = [0.0, math.pi]


def random_key(rng, n, most=2):
    """(x, z) on up to `most` of n qubits, not the identity."""
    x = z = 0
    for q in rng.sample(range(n), rng.randint(1, most)):
        kind = rng.randrange(3)
        x |= (kind != 1) << q
        z |= (kind != 0) << q
    return x, z


def random_gates(rng, n, n_params, layers=4, per_layer=3, fixed_share=0.4):
    """Layers of (key, param_index, angle): a parameter, or a fixed angle that
    folds (Clifford), only scales, or is generic."""
    out = []
    for _ in range(layers):
        layer = []
        for _ in range(rng.randint(1, per_layer)):
            if rng.random() < fixed_share:
                angle = rng.choice([rng.choice(CLIFFORD_ANGLES), rng.choice(SCALE_ONLY), rng.uniform(-3, 3)])
                layer.append((random_key(rng, n), None, angle))
            else:
                layer.append((random_key(rng, n), rng.randrange(n_params), 0.0))
        out.append(layer)
    return out


def random_terms(rng, n, count=3):
    terms = {}
    while len(terms) < count:
        terms[(rng.getrandbits(n), rng.getrandbits(n))] = rng.choice([1.0, -0.5, 0.25, rng.uniform(-1, 1)])
    return terms


def objects(terms, gates, n_params, positions, width):
    """The observable and parameterised circuit with small qubit q on qubit positions[q] of width."""
    def put(x, z):
        return P(spread(x, positions), spread(z, positions), width)

    ts = core.PauliTermSum({put(x, z): c for (x, z), c in terms.items()})
    circuit = Circuit([[Gate(put(x, z), k, a, i) for i, ((x, z), k, a) in enumerate(layer)] for layer in gates],
                      n_params)
    return ts, circuit


def dense_value(terms, gates, params, n, state):
    return parameterised_value(terms, gates, params, lambda key: pauli_matrix(*key, n), state)


def random_params(rng, n_params):
    return [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]


# One observable of 6 qubits placed at the top of registers of every key width.
WIDTHS = [6, 40, 100, 200, 500, 1000, 2048]


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("seed", range(3))
def test_models_match_dense_and_numerical_runs(width, seed):
    rng = random.Random(100 * width + seed)
    n, n_params = 6, 3
    gates = random_gates(rng, n, n_params)
    terms = random_terms(rng, n)
    positions = list(range(width - n, width))
    ts, circuit = objects(terms, gates, n_params, positions, width)
    model = core.PauliSurrogatePropagator(n_threads=2).build(ts, circuit, spread(0b101101, positions))
    assert type(model) is core.PauliSurrogateModel and model.n_params == n_params
    numerical = core.PauliPropagator(n_threads=2)
    for _ in range(3):
        params = random_params(rng, n_params)
        got = model.evaluate(params)
        assert abs(got - dense_value(terms, gates, params, n, 0b101101)) <= TOL
        want = numerical.expectation_value(ts, at(circuit, params), spread(0b101101, positions)).expectation_value
        assert abs(got - want) <= TOL


@pytest.mark.parametrize("seed", range(3))
def test_thread_counts_agree(seed):
    rng = random.Random(seed)
    n, n_params = 8, 4
    gates = random_gates(rng, n, n_params, layers=5, per_layer=4, fixed_share=0.3)
    terms = random_terms(rng, n, 4)
    ts, circuit = objects(terms, gates, n_params, list(range(n)), n)
    sets = [random_params(rng, n_params) for _ in range(4)]
    values = {t: core.PauliSurrogatePropagator(n_threads=t).build(ts, circuit, 0b10010110).evaluate_batch(sets)
              for t in [1, 3, 8]}
    want = [dense_value(terms, gates, p, n, 0b10010110) for p in sets]
    for t, got in values.items():
        assert np.max(np.abs(np.array(got) - want)) <= TOL, t
        assert np.max(np.abs(np.array(got) - values[1])) <= TOL, t


# ---- truncation against a direct expansion ----

# i^k of single-qubit products a b, letters as (x, z) bits: XY = iZ, YZ = iX, ZX = iY.
LETTER = {(1, 0): "X", (0, 1): "Z", (1, 1): "Y"}
CYCLIC = {("X", "Y"), ("Y", "Z"), ("Z", "X")}


class PauliKeys:
    """(x, z) keys for the Expansion, qubit by qubit."""

    @staticmethod
    def product(g, r):
        """G R = i^k (G xor R); (i^k, key)."""
        k, q = 0, 0
        while (g[0] | g[1] | r[0] | r[1]) >> q:
            a = LETTER.get(((g[0] >> q) & 1, (g[1] >> q) & 1))
            b = LETTER.get(((r[0] >> q) & 1, (r[1] >> q) & 1))
            if a and b and a != b:
                k += 1 if (a, b) in CYCLIC else 3
            q += 1
        return 1j ** (k % 4), (g[0] ^ r[0], g[1] ^ r[1])

    def commutes(self, g, r):
        return self.product(g, r)[0].imag == 0

    @staticmethod
    def weight(key):
        return bin(key[0] | key[1]).count("1")

    def folds(self, g):
        return self.weight(g) == 1

    @staticmethod
    def value(key, state):
        return 0.0 if key[0] else (-1.0) ** bin(key[1] & state).count("1")


def expansion(terms, **settings):
    return Expansion(PauliKeys(), terms, **settings)


# One parameter on the same generator three times, then on X1: paths meet in
# equal monomials (cos t0 sin t0 twice), and some cancel.
REPEATED = [[((0b10, 0), 1, 0.0)], [((1, 0), 0, 0.0)] * 3]


def small_circuit(seed, n=4, n_params=3):
    """Parameter gates and angles that only scale, on n qubits; dyadic observable coefficients."""
    if seed == "repeated":
        return {(0, 0b0011): 1.0, (0, 0b0001): 0.5}, REPEATED
    rng = random.Random(seed)
    gates = [[(random_key(rng, n), None, rng.choice(SCALE_ONLY)) if rng.random() < 0.2
              else (random_key(rng, n), rng.randrange(n_params), 0.0) for _ in range(3)] for _ in range(3)]
    terms = {(0, 0b0011): 1.0, (0b0100, 0b0100): -0.5, (0, 0b1000): 0.25}
    return terms, gates


@pytest.mark.parametrize(
    "truncation, settings",
    [
        (None, {}),
        (core.FrequencyTruncator(2), {"frequency": 2}),
        (core.FrequencyTruncator(0), {"frequency": 0}),
        (core.FrequencyTruncationPolicy(max_frequency=1), {"frequency": 1}),
        (core.FrequencyTruncator(2**40), {"frequency": 2**40}),
        (core.WeightTruncator(1), {"weight_cutoff": 1}),
        (core.FrequencyTruncationPolicy(max_frequency=3, weight_cutoff=2), {"frequency": 3, "weight_cutoff": 2}),
        (core.CoefficientTruncator(0.3), {"coefficient": 0.3}),
        (core.CoefficientTruncator(0.5), {"coefficient": 0.5}),
        ([core.FrequencyTruncator(1), core.TermBudget(6)], {"frequency": 1, "min_terms": 6}),
        (core.FrequencyTruncationPolicy(max_frequency=0, min_terms=4), {"frequency": 0, "min_terms": 4}),
        (core.Simplify(), {"simplify": True}),
        ([core.Simplify(), core.FrequencyTruncator(2), core.WeightTruncator(2)],
         {"simplify": True, "frequency": 2, "weight_cutoff": 2}),
        ([core.Simplify(), core.Simplify(False)], {}),
    ],
)
@pytest.mark.parametrize("seed", [*range(4), "repeated"])
def test_truncation_matches_a_direct_expansion(truncation, settings, seed):
    terms, gates = small_circuit(seed)
    ts, circuit = objects(terms, gates, 3, list(range(4)), 4)
    state = 0b0110
    model = core.PauliSurrogatePropagator(truncation, n_threads=3).build(ts, circuit, state)
    rng = random.Random(str(seed))
    expansion(terms, **settings).run(gates).assert_model(model, state, [random_params(rng, 3) for _ in range(3)], TOL)


# Z0 becomes Y0 Z1 at the X0 Z1 Clifford gate (run first), which a weight
# cutoff of 1 drops: the value is 0.  Folded, Z0 would stay in the frame and
# the parameter gates would give a value far from 0.
DROPPED_BY_THE_CUTOFF = ({(0, 1): 1.0}, [[((8, 10), 1, 0.0), ((8, 8), 1, 0.0)], [((1, 0), 1, 0.0), ((0, 10), 1, 0.0)],
                                         [((10, 8), 0, 0.0), ((1, 2), None, math.pi / 2)]])


@pytest.mark.parametrize("seed", [None, *range(6)])
def test_weight_cutoff_folds_only_weight_keeping_cliffords(seed):
    # Clifford angles on one- and two-qubit generators: under a weight cutoff
    # only the single-qubit ones fold, so the cutoff reads the true weights
    # and the model equals the numerical run with the same cutoff.
    rng = random.Random(seed)
    n, n_params, cutoff = 5, 2, 2
    gates = [[(random_key(rng, n), None, rng.choice(CLIFFORD_ANGLES)) if rng.random() < 0.5
              else (random_key(rng, n), rng.randrange(n_params), 0.0) for _ in range(3)] for _ in range(4)]
    terms = {(0, 0b00001): 1.0, (0, 0b00110): 0.5}
    if seed is None:
        (terms, gates), cutoff = DROPPED_BY_THE_CUTOFF, 1
    ts, circuit = objects(terms, gates, n_params, list(range(n)), n)
    model = core.PauliSurrogatePropagator(core.WeightTruncator(cutoff)).build(ts, circuit)
    numerical = core.PauliPropagator(truncation=core.WeightTruncator(cutoff))
    for _ in range(3):
        params = random_params(rng, n_params)
        want = numerical.expectation_value(ts, at(circuit, params)).expectation_value
        assert abs(model.evaluate(params) - want) <= TOL


# ---- records ----

@pytest.mark.parametrize(
    "truncation, settings",
    [
        ([core.FrequencyTruncator(2), core.CoefficientTruncator(0.0005)], {"frequency": 2, "coefficient": 0.0005}),
        (None, {}),
        (core.WeightTruncator(2), {"weight_cutoff": 2}),
    ],
)
def test_event_log(tmp_path, truncation, settings):
    terms, gates = small_circuit(1)
    ts, circuit = objects(terms, gates, 3, list(range(4)), 4)
    log = tmp_path / "events.jsonl"
    prop = core.PauliSurrogatePropagator(truncation, n_threads=2, logger=core.Logger(str(log)))
    prop.build(ts, circuit)
    assert_build_log(log, gates, len(terms), expansion(terms, **settings).run(gates), settings, 2, 8)


def test_event_log_sampling(tmp_path):
    ts, circuit = objects({(0, 1): 1.0}, [[((1, 0), 0, 0.0)] * 4, [], [((0, 1), None, 0.5)] * 3], 1, [0], 1)
    log = tmp_path / "events.jsonl"
    core.PauliSurrogatePropagator(logger=core.Logger(str(log), 3)).build(ts, circuit)
    assert [(r["event"], r["gate_idx"], r["layer_idx"]) for r in events(log)[:-1]] == [
        ("gate", 0, 0), ("gate", 3, 2), ("gate", 6, 2),
        ("surrogate_merge", 0, 0), ("surrogate_merge", 3, 2), ("surrogate_merge", 6, 2)]


@pytest.mark.parametrize("every", [1, 3, 10])
def test_progress_bar(fake_tqdm, every):
    calls, _ = fake_tqdm
    terms, gates = small_circuit(2)
    ts, circuit = objects(terms, gates, 3, list(range(4)), 4)
    core.PauliSurrogatePropagator(progress_bar=True, progress_every=every).build(ts, circuit)
    n_gates = sum(len(layer) for layer in gates)
    first_update = min(every, n_gates)  # a tick every `every` gates, the rest at the end
    assert calls[0] == ("init", (), {"total": n_gates, "desc": "Propagating", "unit": "gate"})
    # The first tick refreshes the postfix: live terms, then the compact monomial count.
    want = expansion(terms).run(gates).records[first_update - 1]
    assert calls[1] == ("set_postfix", ({"terms": want[1], "mono~": str(want[2])},), {"refresh": False})
    assert calls[2] == ("update", first_update)
    assert sum(c[1] for c in calls if c[0] == "update") == n_gates
    assert calls[-1] == ("close",)


def test_saved_models_evaluate_bit_identically(tmp_path):
    rng = random.Random(5)
    terms, gates = random_terms(rng, 5), random_gates(rng, 5, 3)
    ts, circuit = objects(terms, gates, 3, list(range(5)), 5)
    model = core.PauliSurrogatePropagator(core.Simplify()).build(ts, circuit, 0b110)
    assert_saved_model_round_trip(model, core.PauliSurrogateModel, tmp_path / "m.vtsm",
                                  [random_params(rng, 3) for _ in range(5)])


@pytest.mark.parametrize(
    "terms, layers, n_params, state, value",
    [
        ({}, [], 0, 0, 0.0),                                   # nothing to read
        ({(0, 1): 1.0}, [[]], 0, 1, -1.0),                     # no gates: Z0 on |1>
        ({(0, 1): 1.0}, [[((1, 0), None, math.pi / 2)]], 0, 0, 0.0),  # folded: Z0 is read as Y0
        ({(0, 1): 2.0}, [[((1, 0), None, math.pi)]], 0, 0, -2.0),     # only scales
    ],
)
def test_edge_circuits(terms, layers, n_params, state, value):
    ts, circuit = objects(terms, layers, n_params, [0], 1)
    assert core.PauliSurrogatePropagator().build(ts, circuit, state).evaluate([]) == value


def test_running_out_of_memory_releases_the_build():
    # A build past the address-space cap fails with MemoryError; what it held
    # is released, so a build of about a third of the cap then succeeds, twice.
    n = 24
    assert capped_builds("PauliSurrogatePropagator", "PauliTermSum({core.PauliString(0, (1 << n) - 1, n): 1.0})",
                         "PauliString(1 << q, 0, n)", "PauliString(0, 3 << q, n)", n) == ["MemoryError", "1.0", "1.0"]
