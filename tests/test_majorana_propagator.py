"""MajoranaPropagator runs against Jordan-Wigner dense matrices: random
monomial circuits, Clifford folds, every key width, thread counts, weight
cutoffs and noise."""
import math
import random

import numpy as np
import pytest

import vantor._kiln_core as core
from event_log import last_event
from oracle import (MajoranaTerms, basis_expectation, damped_heisenberg, jordan_wigner_weight, majorana_matrices,
                    rotation)
from pauli_circuits import Circuit, Gate
from probe_support import plugin, plugin_probe
from propagation_checks import (assert_same_nonzero_terms, assert_terms_match, gather, random_angle,
                                reference_weight_cutoff, spread)

M = core.MajoranaMonomial
TOL = 1e-12


# ---- dense reference on a few sites ----

def coefficient(h, m, n_modes):
    """tr(M(m) h) / 2^sites: the monomials are Hermitian and orthonormal."""
    return np.trace(majorana_matrices(n_modes)[m] @ h) / h.shape[0]


def decompose(h, n_modes):
    return {m: coefficient(h, m, n_modes) for m in range(2**n_modes)}


def dense(terms, n_modes):
    out = np.zeros((2 ** (n_modes // 2),) * 2, dtype=complex)
    for m, c in terms.items():
        out = out + c * majorana_matrices(n_modes)[m]
    return out


def reference(obs, layers, n_modes, factor=None):
    """U^dagger O U, with factor(mask, layer_index) applied to every component before each layer."""
    unitaries = [[rotation(majorana_matrices(n_modes)[g], a) for g, a in layer] for layer in layers]
    return damped_heisenberg(dense(obs, n_modes), unitaries, lambda op: decompose(op, n_modes),
                             lambda terms: dense(terms, n_modes), factor)


def assert_matches(terms, h, n_modes, tol=TOL):
    assert_terms_match(terms, h, lambda op, m: coefficient(op, m, n_modes), tol)


# ---- random circuits of monomial rotations ----

def random_monomial(rng, n_modes, degrees=(1, 2, 3, 4)):
    modes = rng.sample(range(n_modes), min(rng.choice(degrees), n_modes))
    return sum(1 << a for a in modes)


def random_circuit(rng, n_sites, layers=4, per_layer=3, clifford_share=0.3):
    return [[(random_monomial(rng, 2 * n_sites), random_angle(rng, clifford_share))
             for _ in range(rng.randint(0, per_layer))] for _ in range(layers)]


def random_observable(rng, n_modes, count=3):
    terms = {}
    while len(terms) < count:
        terms[rng.getrandbits(n_modes)] = rng.uniform(-1, 1)
    return terms


def mode_positions(sites):
    """The modes of the given sites, in order: the small system's mode 2k + e sits on mode 2 sites[k] + e."""
    return [2 * s + e for s in sites for e in (0, 1)]


def build(obs, layers, sites, n_modes, dtype=None):
    """The observable and circuit with small site k on site sites[k] of a register of n_modes modes."""
    pos = mode_positions(sites)
    ts = core.MajoranaTermSum({M(spread(m, pos), n_modes): c for m, c in obs.items()}, dtype)
    circuit = Circuit([[Gate(M(spread(g, pos), n_modes), a, i) for i, (g, a) in enumerate(layer)]
                       for layer in layers])
    return ts, circuit


def small_terms(result, sites):
    out = {}
    for m, c in result.items():
        key = gather(m.modes, mode_positions(sites))
        assert key not in out
        out[key] = c
    return out


def run_case(seed, n_sites, clifford_share=0.3):
    rng = random.Random(seed)
    layers = random_circuit(rng, n_sites, clifford_share=clifford_share)
    obs = random_observable(rng, 2 * n_sites)
    return obs, layers


FOCK_STATES = [0, 1, 0b101, 0b1110]


# ---- correctness ----

@pytest.mark.parametrize("n_sites", [2, 3, 4])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("clifford_share", [0.3, 1.0])
def test_random_circuits_match_dense(n_sites, seed, clifford_share):
    n_modes = 2 * n_sites
    obs, layers = run_case(100 * n_sites + seed, n_sites, clifford_share)
    ts, circuit = build(obs, layers, range(n_sites), n_modes)
    h = reference(obs, layers, n_modes)
    prop = core.MajoranaPropagator(n_threads=2)
    out = prop.propagate(ts, circuit)
    assert out.dtype == "float64" and all(m.n_modes == n_modes for m, _ in out.items())
    assert_matches(small_terms(out, range(n_sites)), h, n_modes)
    if clifford_share == 1.0:
        assert len(out) == len(obs)  # every gate folded (or only negated rows): no term added
    for state in FOCK_STATES:
        b = state % 2**n_sites
        r = prop.expectation_value(ts, circuit, b)
        assert abs(r.expectation_value - basis_expectation(h, b).real) <= TOL
        assert len(r.n_terms) == sum(len(layer) for layer in layers)


# Every key width by sites: 32 (W 1), 33 (2), 100 (4), 200 (8), 400 (16), 800 (32), 1025 and 2048 (64).
@pytest.mark.parametrize("n_sites_total", [32, 33, 100, 200, 400, 800, 1025, 2048])
@pytest.mark.parametrize("seed", range(2))
def test_wide_registers_match_dense(n_sites_total, seed):
    rng = random.Random(n_sites_total * 7 + seed)
    n_sites = 3
    sites = sorted(rng.sample(range(n_sites_total - 1), n_sites - 1)) + [n_sites_total - 1]
    obs, layers = run_case(seed, n_sites)
    n_modes = 2 * n_sites_total
    ts, circuit = build(obs, layers, sites, n_modes)
    h = reference(obs, layers, 2 * n_sites)
    prop = core.MajoranaPropagator(n_threads=3)
    out = prop.propagate(ts, circuit)
    assert all(m.n_modes == n_modes for m, _ in out.items())
    assert_matches(small_terms(out, sites), h, 2 * n_sites)
    idle = next(s for s in range(n_sites_total) if s not in sites)
    for b in [0, 5, 7]:
        r = prop.expectation_value(ts, circuit, spread(b, sites) | 1 << idle)  # idle sites do not matter
        assert abs(r.expectation_value - basis_expectation(h, b).real) <= TOL


def test_thread_counts_give_the_same_coefficients():
    rng = random.Random(5)
    n_sites = 6
    layers = random_circuit(rng, n_sites, layers=6, per_layer=4, clifford_share=0.2)
    obs = random_observable(rng, 2 * n_sites, 5)
    ts, circuit = build(obs, layers, range(n_sites), 2 * n_sites)
    runs = {}
    for threads in [1, 2, 3, 8]:
        prop = core.MajoranaPropagator(n_threads=threads, truncation=core.CoefficientTruncator(1e-3))
        items = [{m.modes: c.hex() for m, c in prop.propagate(ts, circuit).items()} for _ in range(2)]
        assert items[0] == items[1]
        runs[threads] = (items[0], prop.expectation_value(ts, circuit, 0b1011))
    terms, result = runs[1]
    assert len(terms) > 50
    for other_terms, r in runs.values():
        assert other_terms == terms
        assert r.n_terms == result.n_terms
        assert abs(r.expectation_value - result.expectation_value) <= TOL


# ---- weight cutoffs, noise and the frame ----

@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("cutoff, min_terms", [(1, None), (2, None), (1, 4)])
def test_weight_cutoff_matches_reference(seed, cutoff, min_terms):
    n_sites = 3
    _, layers = run_case(seed, n_sites, clifford_share=0.5)
    obs = {0b1: 1.0, 0b1100: 0.5, 0b110000: -0.25, 0b111: 0.75}
    ts, circuit = build(obs, layers, range(n_sites), 2 * n_sites)
    truncation = [core.WeightTruncator(cutoff)] + ([core.TermBudget(min_terms)] if min_terms else [])
    got = small_terms(core.MajoranaPropagator(truncation=truncation, n_threads=2).propagate(ts, circuit),
                      range(n_sites))
    want = reference_weight_cutoff(obs, layers, cutoff, MajoranaTerms(2 * n_sites), min_terms)
    assert_same_nonzero_terms(got, want, TOL)


class TermDamping:
    """exp(-gamma w) through damping_factor_term: a model that reads keys, so the run never folds."""

    def __init__(self, gamma):
        self.gamma, self.calls = gamma, set()

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        self.calls.add((basis_kind, len(words), n_units))
        return math.exp(-self.gamma * weight)


@pytest.mark.parametrize("seed", range(6))
def test_uniform_noise_matches_dense_and_a_run_without_folds(seed):
    n_sites, gamma = 3, 0.3
    obs, layers = run_case(seed + 50, n_sites, clifford_share=0.6)
    ts, circuit = build(obs, layers, range(n_sites), 2 * n_sites)
    h = reference(obs, layers, 2 * n_sites, lambda m, k: math.exp(-gamma * jordan_wigner_weight(m)))
    uniform = core.MajoranaPropagator(noise=core.UniformNoiseModel(gamma), n_threads=2)
    got = small_terms(uniform.propagate(ts, circuit), range(n_sites))
    assert_matches(got, h, 2 * n_sites, tol=1e-11)
    for b in [0, 3, 6]:
        assert abs(uniform.expectation_value(ts, circuit, b).expectation_value - basis_expectation(h, b).real) <= 1e-11
    term_noise = TermDamping(gamma)
    unfolded = small_terms(core.MajoranaPropagator(noise=term_noise, n_threads=2).propagate(ts, circuit),
                           range(n_sites))
    assert_same_nonzero_terms(got, unfolded, 1e-11)
    assert term_noise.calls <= {(1, 1, n_sites)}


# i gamma_0 gamma_2 keeps the site count of every mode's image but maps gamma_0
# (weight 1) to gamma_2 (weight 2): folding it would make later weights wrong.
# -i gamma_0 gamma_1 gamma_2 is X on qubit 1: it folds and keeps every weight.
@pytest.mark.parametrize("generator", [0b0101, 0b0111, 0b0100, 0b1001])
@pytest.mark.parametrize("truncation", [None, core.CoefficientTruncator(1e-9), core.TermBudget(10**6),
                                        core.WeightTruncator(2)])
def test_clifford_rotations_under_weight_dependent_noise(generator, truncation, tmp_path):
    n_modes = 4
    layers = [[], [(generator, math.pi / 2)], [(0b0011, math.pi / 2)], [(0b1010, 0.4)]]
    obs = {0b0001: 1.0, 0b0110: 0.5}
    ts, circuit = build(obs, layers, range(2), n_modes)
    h = reference(obs, layers, n_modes, lambda m, k: math.exp(-0.25 * jordan_wigner_weight(m)))
    log = tmp_path / "log.jsonl"
    prop = core.MajoranaPropagator(noise=core.UniformNoiseModel(0.25), truncation=truncation,
                                   logger=core.Logger(str(log)), n_threads=2)
    out = prop.propagate(ts, circuit)
    assert_matches(small_terms(out, range(2)), h, n_modes)
    if truncation is None and jordan_wigner_weight(generator) == 1:
        assert last_event(log)["visited"] <= 2  # both Clifford gates folded; only the last one scanned


class WeightNoise:
    """A Python noise model read as a weight table."""

    def damping_factor(self, weight, active_modes):
        assert active_modes == 0
        return 0.8 ** weight


NOISES = {
    "python weights": (WeightNoise, lambda m, k: 0.8 ** jordan_wigner_weight(m)),
    "python per term": (lambda: TermDamping(0.2), lambda m, k: math.exp(-0.2 * jordan_wigner_weight(m))),
    "native table": (lambda: core.NativeNoiseModel(plugin("vt_noise_d0")),
                     lambda m, k: 1 / (1 + jordan_wigner_weight(m))),
    "native per layer": (lambda: core.NativeNoiseModel(plugin("vt_noise_d2"), "scale=0.5"),
                         lambda m, k: 0.5 * (1 / (1 + jordan_wigner_weight(m)) + k)),
    "native per term": (lambda: core.NativeNoiseModel(plugin("vt_noise"), "scale=0.001"),
                        lambda m, k: 0.001 * (1 / (1 + jordan_wigner_weight(m)) + k + 1000 * (m & 0xff))),
}


@pytest.mark.parametrize("name", NOISES)
def test_noise_models_read_jordan_wigner_weights(name):
    make, factor = NOISES[name]
    n_sites = 3
    obs, layers = run_case(len(name), n_sites, clifford_share=0.5)
    ts, circuit = build(obs, layers, range(n_sites), 2 * n_sites)
    h = reference(obs, layers, 2 * n_sites, factor)
    prop = core.MajoranaPropagator(noise=make(), n_threads=2)
    scale = max(1.0, float(np.max(np.abs(h))))
    assert_matches(small_terms(prop.propagate(ts, circuit), range(n_sites)), h, 2 * n_sites, tol=1e-11 * scale)
    assert abs(prop.expectation_value(ts, circuit, 0b101).expectation_value -
               basis_expectation(h, 0b101).real) <= 1e-11 * scale


def test_native_truncator_sees_sites_and_the_majorana_basis():
    lib = plugin_probe("vt_trunc")
    n_modes = 20
    ts = core.MajoranaTermSum({M(0b1, n_modes): 1.0})
    circuit = Circuit([[Gate(M(0b101, n_modes), 0.4)]])
    core.MajoranaPropagator(truncation=core.NativeTruncator(plugin("vt_trunc"), "threshold=0.05")).propagate(
        ts, circuit)
    # The last keep call is the branch i gamma_0 gamma_2 gamma_0 = gamma_2: Z_0 X_1, weight 2.
    assert (lib.probe_basis_kind(), lib.probe_n_units(), lib.probe_weight(), lib.probe_n_words()) == (1, 10, 2, 1)
    assert lib.probe_last_word() == 0b100


# ---- float32 ----

@pytest.mark.parametrize("seed", range(4))
def test_float32_runs_stay_close_to_float64(seed):
    n_sites = 3
    obs, layers = run_case(seed + 20, n_sites)
    ts64, circuit = build(obs, layers, range(n_sites), 2 * n_sites)
    ts32, _ = build(obs, layers, range(n_sites), 2 * n_sites, "float32")
    prop = core.MajoranaPropagator(n_threads=2)
    out32 = prop.propagate(ts32, circuit)
    assert out32.dtype == "float32"
    a = small_terms(out32, range(n_sites))
    b = small_terms(prop.propagate(ts64, circuit), range(n_sites))
    assert a.keys() == b.keys() and all(abs(a[k] - b[k]) <= 1e-6 for k in a)
    for state in [0, 5]:
        r32, r64 = prop.expectation_value(ts32, circuit, state), prop.expectation_value(ts64, circuit, state)
        assert type(r32.expectation_value) is float
        assert abs(r32.expectation_value - r64.expectation_value) <= 1e-6
