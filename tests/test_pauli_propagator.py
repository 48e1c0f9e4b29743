"""PauliPropagator runs against dense matrices: random circuits, Clifford
folds, every key width, thread counts, truncation and noise."""
import math
import random
import zlib

import numpy as np
import pytest

import vantor._kiln_core as core
from event_log import events, last_event
from oracle import basis_expectation, damped_heisenberg, pauli_matrix, rotation
from pauli_circuits import Circuit, Gate
from probe_support import plugin, plugin_probe
from propagation_checks import (assert_same_nonzero_terms, assert_terms_match, gather, random_angle,
                                reference_weight_cutoff, spread)

P = core.PauliString
TOL = 1e-12


# ---- dense reference ----

POPCOUNT = np.array([bin(v).count("1") for v in range(2**10)])


def pauli_coefficient(h, x, z, n):
    """tr(P(x, z) h) / 2^n: P|b> = i^|x&z| (-1)^|z&b| |b^x>."""
    idx = np.arange(2**n)
    parity = POPCOUNT[: 2**n][idx & z] & 1
    phase = 1j ** bin(x & z).count("1")
    return phase * np.sum((1 - 2 * parity) * h[idx, idx ^ x]) / 2**n


def dense(terms, n):
    out = np.zeros((2**n, 2**n), dtype=complex)
    for (x, z), c in terms.items():
        out += c * pauli_matrix(x, z, n)
    return out


def all_paulis(n):
    return [(x, z) for x in range(2**n) for z in range(2**n)]


def noisy_heisenberg(h, layers, n, factor):
    """Back-propagation with factor(x, z, layer_index) applied to every Pauli
    component before each layer (layer_index 0 = the circuit's last layer)."""
    return damped_heisenberg(h, [[rotation(pauli_matrix(g[0], g[1], n), g[2]) for g in layer] for layer in layers],
                             lambda op: {p: pauli_coefficient(op, *p, n) for p in all_paulis(n)},
                             lambda terms: dense(terms, n), factor and (lambda p, k: factor(*p, k)))


def weight(x, z):
    return bin(x | z).count("1")


# ---- circuits on a few qubits, placed anywhere in a wider register ----

def random_circuit(rng, n, layers=4, per_layer=3, clifford_share=0.3):
    out = []
    for _ in range(layers):
        layer = []
        for _ in range(rng.randint(0, per_layer)):
            support = rng.sample(range(n), rng.randint(1, min(n, 3)))
            x = z = 0
            for q in support:
                kind = rng.randrange(3)
                x |= (kind != 1) << q
                z |= (kind != 0) << q
            layer.append((x, z, random_angle(rng, clifford_share)))
        out.append(layer)
    return out


def random_observable(rng, n, count=3):
    terms = {}
    while len(terms) < count:
        terms[(rng.getrandbits(n), rng.getrandbits(n))] = rng.uniform(-1, 1)
    return terms


def build(obs, layers, positions, width, dtype=None):
    """The observable and circuit objects with small qubit q on qubit positions[q] of width."""
    ts = core.PauliTermSum({P(spread(x, positions), spread(z, positions), width): c for (x, z), c in obs.items()},
                           dtype)
    circuit = Circuit([[Gate(P(spread(x, positions), spread(z, positions), width), a, i) for i, (x, z, a) in
                        enumerate(layer)] for layer in layers])
    return ts, circuit


def small_terms(result, positions):
    out = {}
    for p, c in result.items():
        key = (gather(p.x, positions), gather(p.z, positions))
        assert key not in out
        out[key] = c
    return out


def assert_matches(terms, h, n, tol=TOL):
    """Every returned coefficient is the dense one, and nothing is missing."""
    assert_terms_match(terms, h, lambda op, key: pauli_coefficient(op, *key, n), tol)


def reference(obs, layers, n, factor=None):
    return noisy_heisenberg(dense(obs, n), layers, n, factor)


STATES = [0, 1, 0b101, -1]


def state_bits(s, n):
    return s % (2**n)


# ---- correctness ----

@pytest.mark.parametrize("n", range(1, 9))
@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_match_dense(n, seed):
    rng = random.Random(1000 * n + seed)
    layers = random_circuit(rng, n, layers=4 if n < 7 else 3)
    obs = random_observable(rng, n)
    positions = list(range(n))
    ts, circuit = build(obs, layers, positions, n)
    h = reference(obs, layers, n)
    prop = core.PauliPropagator(n_threads=2)
    out = prop.propagate(ts, circuit)
    assert out.dtype == "float64"
    assert_matches(small_terms(out, positions), h, n)
    for s in STATES:
        b = state_bits(s, n)
        r = prop.expectation_value(ts, circuit, b)
        assert abs(r.expectation_value - basis_expectation(h, b).real) <= TOL
        assert len(r.n_terms) == sum(len(layer) for layer in layers)
    assert prop.expectation_value(ts, circuit).expectation_value == prop.expectation_value(ts, circuit, 0).expectation_value


@pytest.mark.parametrize("seed", range(3))
def test_clifford_circuits_fold_into_the_frame(seed, tmp_path):
    rng = random.Random(seed)
    n = 5
    layers = random_circuit(rng, n, layers=5, clifford_share=1.0)
    obs = random_observable(rng, n, 4)
    ts, circuit = build(obs, layers, list(range(n)), n)
    h = reference(obs, layers, n)
    log = tmp_path / "log.jsonl"
    prop = core.PauliPropagator(n_threads=3, logger=core.Logger(str(log)))
    out = prop.propagate(ts, circuit)
    assert_matches(small_terms(out, list(range(n))), h, n)
    assert len(out) == len(obs)  # folds never add terms
    for b in [0, 7, 21, 31]:
        assert abs(prop.expectation_value(ts, circuit, b).expectation_value - basis_expectation(h, b).real) <= TOL
    phases = events(log, "engine_phases")[0]
    assert phases["visited"] == 0  # every gate was folded (or met commuting terms only)


# Every key width: n = 20 (W 1), 40 (2), 100 (4), 200 (8), 400 (16), 800 (32), 2000 (64).
@pytest.mark.parametrize("width", [20, 40, 100, 200, 400, 800, 2000])
@pytest.mark.parametrize("seed", range(2))
def test_wide_registers_match_dense(width, seed):
    rng = random.Random(width * 7 + seed)
    n = 4
    positions = sorted(rng.sample(range(width - 1), n - 1) + [width - 1])
    rng.shuffle(positions)
    layers = random_circuit(rng, n, layers=4)
    obs = random_observable(rng, n)
    ts, circuit = build(obs, layers, positions, width)
    h = reference(obs, layers, n)
    prop = core.PauliPropagator(n_threads=3)
    out = prop.propagate(ts, circuit)
    assert all(p.n_qubits == width for p, _ in out.items())
    assert_matches(small_terms(out, positions), h, n)
    for b in [0, 5, 15]:
        big = spread(b, positions) | (1 << 3 if 3 not in positions else 0)  # idle qubits do not matter
        r = prop.expectation_value(ts, circuit, big)
        assert abs(r.expectation_value - basis_expectation(h, b).real) <= TOL


def test_thread_counts_agree_and_repeats_are_bit_identical():
    rng = random.Random(5)
    n = 6
    layers = random_circuit(rng, n, layers=6, per_layer=4, clifford_share=0.2)
    obs = random_observable(rng, n, 5)
    ts, circuit = build(obs, layers, list(range(n)), n)
    by_threads = {}
    for threads in [1, 2, 3, 8]:
        prop = core.PauliPropagator(n_threads=threads, truncation=core.CoefficientTruncator(1e-3))
        runs = [(prop.propagate(ts, circuit).items(), prop.expectation_value(ts, circuit, 0b1011))
                for _ in range(3)]
        first_items, first_r = runs[0]
        for items, r in runs[1:]:
            assert [(p, c.hex()) for p, c in items] == [(p, c.hex()) for p, c in first_items]
            assert r.expectation_value.hex() == first_r.expectation_value.hex()
            assert r.n_terms == first_r.n_terms
            assert r.sparse_key_bytes == first_r.sparse_key_bytes
        by_threads[threads] = (dict(first_items), first_r)
    ref_terms, ref_r = by_threads[1]
    for terms, r in by_threads.values():
        assert terms.keys() == ref_terms.keys()
        assert all(abs(terms[k] - ref_terms[k]) <= TOL for k in terms)
        assert abs(r.expectation_value - ref_r.expectation_value) <= TOL
        assert r.n_terms == ref_r.n_terms


@pytest.mark.parametrize("threads", [1, 4])
def test_pinned_and_unpinned_pools_agree_and_the_caller_keeps_its_cpus(threads):
    import os

    rng = random.Random(11)
    n = 7
    layers = random_circuit(rng, n, layers=5, per_layer=4, clifford_share=0.3)
    ts, circuit = build(random_observable(rng, n, 4), layers, list(range(n)), n)
    before = os.sched_getaffinity(0)
    out = []
    for pin in (True, False):
        prop = core.PauliPropagator(n_threads=threads, pin_threads=pin, truncation=core.CoefficientTruncator(1e-4))
        r = prop.expectation_value(ts, circuit, 0b101)
        out.append(([(p, c.hex()) for p, c in prop.propagate(ts, circuit).items()], r.expectation_value.hex(),
                     r.n_terms))
        assert os.sched_getaffinity(0) == before
    assert out[0] == out[1]


def test_float32_observable_runs_in_float32():
    rng = random.Random(3)
    n = 4
    layers = random_circuit(rng, n, clifford_share=0.2)
    obs = random_observable(rng, n)
    ts32, circuit = build(obs, layers, list(range(n)), n, "float32")
    h = reference({k: float(np.float32(v)) for k, v in obs.items()}, layers, n)
    prop = core.PauliPropagator(n_threads=2)
    out = prop.propagate(ts32, circuit)
    assert out.dtype == "float32"
    assert_matches(small_terms(out, list(range(n))), h, n, tol=1e-5)
    r = prop.expectation_value(ts32, circuit, 3)
    assert type(r.expectation_value) is float
    assert abs(r.expectation_value - basis_expectation(h, 3).real) <= 1e-5


# ---- small exact cases ----

def one_gate(obs, generator, angle, n):
    return build(obs, [[(generator[0], generator[1], angle)]], list(range(n)), n)


def terms_of(result):
    return {(p.x, p.z): c for p, c in result.items()}


def test_rotation_sign_and_empty_cases():
    theta = 0.3
    ts, circuit = one_gate({(0, 1): 1.0}, (1, 0), theta, 1)  # Z under RX
    out = terms_of(core.PauliPropagator(n_threads=1).propagate(ts, circuit))
    assert out == {(0, 1): math.cos(theta), (1, 1): math.sin(theta)}
    prop = core.PauliPropagator(n_threads=2)
    # No layers, empty layers, an empty observable.
    assert terms_of(prop.propagate(ts, Circuit([]))) == {(0, 1): 1.0}
    assert terms_of(prop.propagate(ts, Circuit([[], []]))) == {(0, 1): 1.0}
    empty = core.PauliTermSum()
    circuit = Circuit([[Gate(P(0, 0, 0), math.pi / 2)]])  # a Clifford angle, but nothing to fold
    r = prop.expectation_value(empty, circuit)
    assert r.n_terms == [0] and math.copysign(1.0, r.expectation_value) == -1.0  # a sum of nothing
    assert len(prop.propagate(empty, circuit)) == 0
    assert r.sparse_key_bytes == 128 * 2


@pytest.mark.parametrize(
    "truncation, expected",
    [
        (None, {(0, 1): math.cos(0.3), (1, 1): math.sin(0.3)}),
        (core.CoefficientTruncator(0.5), {(0, 1): math.cos(0.3)}),
        (core.CoefficientTruncator(math.sin(0.3)), {(0, 1): math.cos(0.3), (1, 1): math.sin(0.3)}),
        # The term budget relaxes every gate while fewer terms are alive.
        ([core.CoefficientTruncator(0.5), core.TermBudget(2)], {(0, 1): math.cos(0.3), (1, 1): math.sin(0.3)}),
        ([core.CoefficientTruncator(0.5), core.TermBudget(1)], {(0, 1): math.cos(0.3)}),
        # A later entry of a kind without a value unsets the cutoff.
        ([core.CoefficientTruncator(0.5), core.CoefficientTruncator()], {(0, 1): math.cos(0.3), (1, 1): math.sin(0.3)}),
    ],
)
def test_coefficient_cutoff_and_budget(truncation, expected):
    ts, circuit = one_gate({(0, 1): 1.0}, (1, 0), 0.3, 1)
    out = terms_of(core.PauliPropagator(truncation=truncation, n_threads=1).propagate(ts, circuit))
    assert out == expected


def test_weight_cutoff_drops_heavy_branches_and_terms():
    ts, circuit = one_gate({(0, 1): 1.0, (3, 0): 0.5}, (0b11, 0), 0.3, 2)
    full = terms_of(core.PauliPropagator(n_threads=2).propagate(ts, circuit))
    assert full == {(0, 1): math.cos(0.3), (0b11, 0b01): math.sin(0.3), (3, 0): 0.5}
    cut = terms_of(core.PauliPropagator(truncation=core.WeightTruncator(1), n_threads=2).propagate(ts, circuit))
    assert cut == {(0, 1): math.cos(0.3)}  # the weight-2 input and branch are gone
    only_identity = core.PauliTermSum({P(0, 0, 2): 2.0, P(1, 0, 2): 1.0})
    out = core.PauliPropagator(truncation=core.WeightTruncator(0)).propagate(only_identity, Circuit([]))
    assert terms_of(out) == {(0, 0): 2.0}


def test_terms_below_cutoff_counts_survivors():
    ts, circuit = one_gate({(0, 1): 1.0, (0, 2): 0.05}, (1, 0), 1.5, 2)
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(0.1), n_threads=2)
    r = prop.expectation_value(ts, circuit)
    # cos(1.5) ~ 0.07 stays below the cutoff (no noise, so no per-layer pass);
    # the 0.05 term was dropped at ingest.
    assert r.terms_below_cutoff == 1
    assert r.expectation_value == pytest.approx(math.cos(1.5), abs=1e-15)
    assert core.PauliPropagator(truncation=core.WeightTruncator(3)).expectation_value(ts, circuit).terms_below_cutoff == 0


def test_nan_coefficients_flow_and_are_cut():
    ts = core.PauliTermSum({P(0, 1, 1): float("nan"), P(1, 0, 1): 1.0})
    out = core.PauliPropagator().propagate(ts, Circuit([]))
    assert len(out) == 2 and math.isnan(terms_of(out)[(0, 1)])
    out = core.PauliPropagator(truncation=core.CoefficientTruncator(0.0)).propagate(ts, Circuit([]))
    assert terms_of(out) == {(1, 0): 1.0}


# ---- noise ----

def uniform(gamma):
    return lambda x, z, k: math.exp(-gamma * weight(x, z))


class WeightNoise:
    """A Python noise model read as a weight table."""

    def damping_factor(self, weight, active_modes):
        assert active_modes == 0
        return 0.8 ** weight


class TermNoise:
    """A Python per-term noise model; records its calls."""

    def __init__(self):
        self.calls = []

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        self.calls.append((basis_kind, len(words), n_units))
        return 0.9 ** weight * (1 + (words[0] & 3) / 10)


def key_word(x, z):
    """Word 0 of the packed key: bit 2q = x, bit 2q+1 = z of qubit q."""
    return sum((((x >> q) & 1) << (2 * q)) | (((z >> q) & 1) << (2 * q + 1)) for q in range(32))


NOISES = {
    "uniform": (lambda: core.UniformNoiseModel(0.3), uniform(0.3)),
    "python weights": (WeightNoise, lambda x, z, k: 0.8 ** weight(x, z)),
    "python per term": (TermNoise, lambda x, z, k: 0.9 ** weight(x, z) * (1 + (key_word(x, z) & 3) / 10)),
    "native table": (lambda: core.NativeNoiseModel(plugin("vt_noise_d0")), lambda x, z, k: 1 / (1 + weight(x, z))),
    "native per layer": (lambda: core.NativeNoiseModel(plugin("vt_noise_d2"), "scale=0.5"),
                         lambda x, z, k: 0.5 * (1 / (1 + weight(x, z)) + k)),
    "native per term": (lambda: core.NativeNoiseModel(plugin("vt_noise"), "scale=0.001"),
                        lambda x, z, k: 0.001 * (1 / (1 + weight(x, z)) + k + 1000 * (key_word(x, z) & 0xff))),
}


@pytest.mark.parametrize("name", NOISES)
@pytest.mark.parametrize("clifford_share", [0.0, 0.6])
def test_noise_models_match_dense(name, clifford_share):
    make, factor = NOISES[name]
    rng = random.Random(zlib.crc32(name.encode()) % 1000 + int(clifford_share * 10))
    n = 3
    layers = random_circuit(rng, n, layers=4, clifford_share=clifford_share)
    obs = random_observable(rng, n)
    ts, circuit = build(obs, layers, list(range(n)), n)
    h = reference(obs, layers, n, factor)
    noise = make()
    prop = core.PauliPropagator(noise=noise, n_threads=2)
    assert_matches(small_terms(prop.propagate(ts, circuit), list(range(n))), h, n, tol=1e-11)
    for b in [0, 6]:
        got = prop.expectation_value(ts, circuit, b).expectation_value
        assert abs(got - basis_expectation(h, b).real) <= 1e-11 * max(1.0, float(np.max(np.abs(h))))
    if isinstance(noise, TermNoise):
        assert set(noise.calls) == {(0, 1, n)}


@pytest.mark.parametrize("truncation", [None, core.CoefficientTruncator(1e-9), core.TermBudget(10**6),
                                        core.WeightTruncator(3)])
def test_multi_qubit_clifford_gates_under_weight_dependent_noise(truncation):
    """A fold that changes weights would make the noise read wrong weights."""
    n = 3
    layers = [[(0b011, 0, math.pi / 2), (0, 0b110, math.pi / 2)], [(0b101, 0b100, -math.pi / 2)], [(0b001, 0, 0.4)]]
    obs = {(0, 0b001): 1.0, (0b100, 0b010): 0.5}
    ts, circuit = build(obs, layers, list(range(n)), n)
    h = reference(obs, layers, n, uniform(0.25))
    prop = core.PauliPropagator(noise=core.UniformNoiseModel(0.25), truncation=truncation, n_threads=2)
    assert_matches(small_terms(prop.propagate(ts, circuit), list(range(n))), h, n)
    assert abs(prop.expectation_value(ts, circuit, 0b011).expectation_value -
               basis_expectation(h, 0b011).real) <= TOL


def test_single_qubit_cliffords_still_fold_under_noise(tmp_path):
    n = 2
    layers = [[(0b01, 0, math.pi / 2), (0, 0b10, -math.pi / 2)], [(0b11, 0b11, math.pi)], [(0b10, 0b10, math.pi / 2)]]
    obs = {(0, 0b01): 1.0, (0b10, 0): 0.5, (0b11, 0b01): 0.25}
    ts, circuit = build(obs, layers, list(range(n)), n)
    h = reference(obs, layers, n, uniform(0.5))
    log = tmp_path / "log.jsonl"
    prop = core.PauliPropagator(noise=core.UniformNoiseModel(0.5), logger=core.Logger(str(log)), n_threads=2)
    assert_matches(small_terms(prop.propagate(ts, circuit), list(range(n))), h, n)
    assert last_event(log)["visited"] == 0


def test_noise_then_cutoff_removes_damped_terms_each_layer():
    ts = core.PauliTermSum({P(0, 1, 2): 1.0, P(0, 2, 2): 0.2})
    prop = core.PauliPropagator(noise=core.UniformNoiseModel(1.0), truncation=core.CoefficientTruncator(0.1))
    assert terms_of(prop.propagate(ts, Circuit([[], []]))) == {(0, 1): math.exp(-1.0) * math.exp(-1.0)}
    # Without noise the cutoff never runs as a per-layer pass.
    prop = core.PauliPropagator(truncation=core.CoefficientTruncator(0.3))
    assert terms_of(prop.propagate(ts, Circuit([[], []]))) == {(0, 1): 1.0}


def test_native_truncator_decides_like_a_cutoff():
    rng = random.Random(11)
    n = 5
    layers = random_circuit(rng, n, layers=5, clifford_share=0.0)
    obs = random_observable(rng, n)
    ts, circuit = build(obs, layers, list(range(n)), n)
    native = core.PauliPropagator(truncation=core.NativeTruncator(plugin("vt_trunc"), "threshold=0.05"))
    builtin = core.PauliPropagator(truncation=core.CoefficientTruncator(0.05))
    a, b = terms_of(native.propagate(ts, circuit)), terms_of(builtin.propagate(ts, circuit))
    assert a.keys() == b.keys() and all(abs(a[k] - b[k]) <= TOL for k in a)
    assert len(a) < len(terms_of(core.PauliPropagator().propagate(ts, circuit)))


# The last keep call of a run, read through the plug-in's probe: (layer_index,
# n_layers) are 0 while the observable is taken in, and the run's layer
# counter and count for branches and the per-layer pass (the circuit's first
# layer runs last, as layer 2 of 3).
@pytest.mark.parametrize("name, noise, layers, seen", [
    ("vt_trunc", None, [[], [], []], (0, 0)),
    ("vt_trunc", None, [[(1, 0, 0.4)], [], []], (2, 3)),
    ("vt_trunc_batchfail", core.UniformNoiseModel(0.0), [[], [], []], (2, 3)),
])
def test_native_truncator_sees_the_layer_position(name, noise, layers, seen):
    lib = plugin_probe(name)
    ts, circuit = build({(0, 1): 1.0}, layers, [0], 1)
    prop = core.PauliPropagator(noise=noise, truncation=core.NativeTruncator(plugin(name), "threshold=0.05"))
    before = lib.probe_keep_calls()
    prop.propagate(ts, circuit)
    assert lib.probe_keep_calls() > before
    assert (lib.probe_layer_index(), lib.probe_n_layers()) == seen


class PauliTerms:
    """Pauli keys (x, z) on n qubits for reference_weight_cutoff, through PauliString."""

    def __init__(self, n):
        self.n = n

    def commutes(self, g, key):
        return P(*g, self.n).commutes_with(P(*key, self.n))

    def product(self, g, key):
        phase, prod = P(*g, self.n) @ P(*key, self.n)
        return phase, (prod.x, prod.z)

    def weight(self, key):
        return weight(*key)

    def folds(self, g):
        return weight(*g) == 1


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("min_terms", [None, 3, 8])
def test_weight_cutoff_with_term_budget_matches_reference(seed, min_terms):
    rng = random.Random(seed)
    n = 4
    layers = random_circuit(rng, n, layers=6, per_layer=3, clifford_share=0.5)
    obs = {(0, 1): 1.0, (0b10, 0b10): 0.5}
    ts, circuit = build(obs, layers, list(range(n)), n)
    truncation = [core.WeightTruncator(1)] + ([core.TermBudget(min_terms)] if min_terms else [])
    got = terms_of(core.PauliPropagator(truncation=truncation, n_threads=2).propagate(ts, circuit))
    want = reference_weight_cutoff(obs, [[((x, z), a) for x, z, a in layer] for layer in layers], 1, PauliTerms(n),
                                   min_terms)
    assert_same_nonzero_terms(got, want, TOL)
