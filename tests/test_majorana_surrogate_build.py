"""MajoranaSurrogatePropagator.build: models evaluated at random parameters
against Jordan-Wigner dense matrices and MajoranaPropagator on random
parameterised monomial circuits (even and odd generators; Clifford angles
that fold, angles that only scale, generic fixed angles), at every key
width, over thread counts, and under a Jordan-Wigner weight cutoff; the
flush truncations against a direct symbolic expansion; the event log and
statistics, saved models, and the refusals before a build."""
import math
import random

import numpy as np
import pytest

import vantor._kiln_core as core
from event_log import last_event
from oracle import MajoranaTerms, jordan_wigner_weight, majorana_matrix, parameterised_value
from pauli_circuits import ParamCircuit as Circuit
from pauli_circuits import ParamGate as Gate
from pauli_circuits import at_params as at
from propagation_checks import CLIFFORD_ANGLES, spread
from surrogate_checks import Expansion, assert_build_log, assert_saved_model_round_trip, capped_builds

M = core.MajoranaMonomial
TOL = 1e-12


def random_monomial(rng, n_modes):
    return sum(1 << a for a in rng.sample(range(n_modes), rng.randint(1, min(4, n_modes))))


def random_gates(rng, n_modes, n_params, clifford_share=0.25, layers=4, per_layer=3):
    """(mask, param_index, angle) layers: a parameter, or a fixed angle that folds, only scales, or is generic."""
    out = []
    for _ in range(layers):
        layer = []
        for _ in range(rng.randint(1, per_layer)):
            u = rng.random()
            if u < clifford_share:
                layer.append((random_monomial(rng, n_modes), None, rng.choice(CLIFFORD_ANGLES)))
            elif u < clifford_share + 0.2:
                layer.append((random_monomial(rng, n_modes), None, rng.choice([0.0, math.pi, rng.uniform(-3, 3)])))
            else:
                layer.append((random_monomial(rng, n_modes), rng.randrange(n_params), 0.0))
        out.append(layer)
    return out


def objects(terms, gates, n_params, sites, n_sites):
    """Observable and circuit with small site k on site sites[k] of n_sites."""
    pos = [2 * s + e for s in sites for e in (0, 1)]
    ts = core.MajoranaTermSum({M(spread(m, pos), 2 * n_sites): c for m, c in terms.items()})
    circuit = Circuit([[Gate(M(spread(g, pos), 2 * n_sites), k, a, i) for i, (g, k, a) in enumerate(layer)]
                       for layer in gates], n_params)
    return ts, circuit


def dense_value(terms, gates, params, n_modes, state):
    return parameterised_value(terms, gates, params, lambda m: majorana_matrix(m, n_modes), state)


# Registers of every key width by sites, each width's first and last site
# count among them: 3, 32 (W 1), 33, 40 (2), 100 (4), 200 (8), 300 (16), 800
# (32), 1025, 2048 (64).  Three sites at the top of the register, or (odd
# seeds) the first, the middle and the last site, so that products and the
# frame cross every word of the key.
@pytest.mark.parametrize("n_sites", [3, 32, 33, 40, 100, 200, 300, 800, 1025, 2048])
@pytest.mark.parametrize("seed", range(3))
def test_models_match_dense_and_numerical_runs(n_sites, seed):
    rng = random.Random(10 * n_sites + seed)
    sites = list(range(n_sites - 3, n_sites)) if seed % 2 == 0 else [0, n_sites // 2, n_sites - 1]
    n_params, local_state = 3, rng.getrandbits(3)
    terms = {random_monomial(rng, 6): rng.uniform(-1, 1) for _ in range(3)}
    gates = random_gates(rng, 6, n_params)
    ts, circuit = objects(terms, gates, n_params, sites, n_sites)
    state = spread(local_state, sites)
    model = core.MajoranaSurrogatePropagator(n_threads=2).build(ts, circuit, state)
    assert type(model) is core.MajoranaSurrogateModel
    numerical = core.MajoranaPropagator(n_threads=2)
    for _ in range(3):
        params = [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]
        got = model.evaluate(params)
        assert abs(got - dense_value(terms, gates, params, 6, local_state)) <= TOL
        assert abs(got - numerical.expectation_value(ts, at(circuit, params), state).expectation_value) <= TOL


@pytest.mark.parametrize("seed", range(3))
def test_thread_counts_agree(seed):
    rng = random.Random(seed)
    terms = {random_monomial(rng, 8): rng.uniform(-1, 1) for _ in range(4)}
    gates = random_gates(rng, 8, 4, layers=5, per_layer=4)
    ts, circuit = objects(terms, gates, 4, range(4), 4)
    sets = [[rng.uniform(-math.pi, math.pi) for _ in range(4)] for _ in range(4)]
    want = [dense_value(terms, gates, p, 8, 0b1010) for p in sets]
    for t in [1, 3, 8]:
        got = core.MajoranaSurrogatePropagator(n_threads=t).build(ts, circuit, 0b1010).evaluate_batch(sets)
        assert np.max(np.abs(np.array(got) - want)) <= TOL, t


@pytest.mark.parametrize("cutoff", [1, 2, 3])
@pytest.mark.parametrize("seed", range(4))
def test_weight_cutoff_matches_the_numerical_run(cutoff, seed):
    # Clifford angles on monomials of every degree: under a weight cutoff only
    # rotations whose image acts on one qubit fold, so the cutoff reads true
    # weights, as in the numerical run (observable terms within the cutoff).
    rng = random.Random(seed)
    terms = {m: rng.uniform(-1, 1) for m in (random_monomial(rng, 8) for _ in range(6))
             if jordan_wigner_weight(m) <= cutoff} or {0b11: 1.0}
    gates = random_gates(rng, 8, 2, clifford_share=0.5)
    ts, circuit = objects(terms, gates, 2, range(4), 4)
    model = core.MajoranaSurrogatePropagator(core.WeightTruncator(cutoff)).build(ts, circuit, 0b0110)
    numerical = core.MajoranaPropagator(truncation=core.WeightTruncator(cutoff))
    for _ in range(3):
        params = [rng.uniform(-math.pi, math.pi) for _ in range(2)]
        want = numerical.expectation_value(ts, at(circuit, params), 0b0110).expectation_value
        assert abs(model.evaluate(params) - want) <= TOL


# ---- truncation against a direct expansion ----

SCALE_ONLY = [0.0, math.pi]
# Observables on 4 sites with dyadic coefficients: site densities, a hopping
# term and a density-density term.
SMALL_TERMS = {0b00000011: 1.0, 0b00001100: -0.5, 0b00000110: 0.25, 0b11110000: 0.5}

# Clifford angles whose fold a weight cutoff decides, each read through a
# parameter gate run after it.  gamma_2 (site 1 alone, Jordan-Wigner Z0 X1)
# and gamma_0 gamma_2 (Y0 X1) change weights, so under a cutoff they branch and
# their weight-2 images go (the value stays near 0; folded, the images would
# stay stored with their weight-1 keys).  gamma_0 (X0) keeps weights and folds
# under any cutoff: Z0 Z1 becomes Y0 Z1 without a staying part that would
# still be read.
CLIFFORD_READS = {
    "gamma2": ({0b1100: 1.0}, [[(0b0011, 1, 0.0)], [(0b0111, 0, 0.0)], [(0b0100, None, math.pi / 2)]]),
    "gamma0 gamma2": ({0b0011: 1.0}, [[(0b0101, 0, 0.0)], [(0b0101, None, math.pi / 2)]]),
    "gamma0": ({0b1111: 1.0}, [[(0b0001, 0, 0.0)], [(0b0001, None, -math.pi / 2)]]),
}


def small_circuit(seed, n_params=3):
    """Parameter gates, Clifford angles and angles that only scale on 4 sites (8 modes)."""
    if seed in CLIFFORD_READS:
        return CLIFFORD_READS[seed]
    rng = random.Random(seed)
    gates = [[(random_monomial(rng, 8), None, rng.choice(CLIFFORD_ANGLES + SCALE_ONLY)) if rng.random() < 0.3
              else (random_monomial(rng, 8), rng.randrange(n_params), 0.0) for _ in range(3)] for _ in range(3)]
    return SMALL_TERMS, gates


def expansion(terms, **settings):
    return Expansion(MajoranaTerms(8), terms, **settings)


def random_params(rng, n_params=3):
    return [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]


@pytest.mark.parametrize(
    "truncation, settings",
    [
        (None, {}),
        (core.FrequencyTruncator(1), {"frequency": 1}),
        (core.FrequencyTruncationPolicy(max_frequency=2), {"frequency": 2}),
        (core.WeightTruncator(1), {"weight_cutoff": 1}),
        (core.WeightTruncator(2), {"weight_cutoff": 2}),
        (core.FrequencyTruncationPolicy(max_frequency=2, weight_cutoff=1, min_terms=3),
         {"frequency": 2, "weight_cutoff": 1, "min_terms": 3}),
        ([core.Simplify(), core.FrequencyTruncator(2), core.WeightTruncator(3)],
         {"simplify": True, "frequency": 2, "weight_cutoff": 3}),
    ],
)
@pytest.mark.parametrize("seed", [*range(3), *CLIFFORD_READS])
def test_truncation_matches_a_direct_expansion(truncation, settings, seed):
    terms, gates = small_circuit(seed)
    ts, circuit = objects(terms, gates, 3, range(4), 4)
    model = core.MajoranaSurrogatePropagator(truncation, n_threads=3).build(ts, circuit, 0b0110)
    rng = random.Random(str(seed))
    expansion(terms, **settings).run(gates).assert_model(model, 0b0110, [random_params(rng) for _ in range(3)], TOL)


# ---- records ----

@pytest.mark.parametrize(
    "truncation, settings",
    [
        (None, {}),
        (core.FrequencyTruncationPolicy(max_frequency=1, weight_cutoff=2), {"frequency": 1, "weight_cutoff": 2}),
        ([core.FrequencyTruncator(2), core.CoefficientTruncator(0.3)], {"frequency": 2, "coefficient": 0.3}),
    ],
)
def test_event_log(tmp_path, truncation, settings):
    terms, gates = small_circuit(1)
    ts, circuit = objects(terms, gates, 3, range(4), 4)
    log = tmp_path / "events.jsonl"
    core.MajoranaSurrogatePropagator(truncation, n_threads=2, logger=core.Logger(str(log))).build(ts, circuit)
    assert_build_log(log, gates, len(terms), expansion(terms, **settings).run(gates), settings, 2, 8)


@pytest.mark.parametrize("n_sites, inline_positions", [(0, 2), (11, 22), (12, 24), (1000, 24)])
def test_statistics_of_a_build_without_branching(tmp_path, n_sites, inline_positions):
    # A folded gate and one that only scales: no scan or absorb round runs.
    top = max(2 * n_sites - 3, 0)
    obs = core.MajoranaTermSum({M(0b110 << top if n_sites else 0, 2 * n_sites): 0.5})
    gates = [[Gate(M(0b011 << top if n_sites else 0, 2 * n_sites), None, a)] for a in (math.pi / 2, math.pi)]
    log = tmp_path / "events.jsonl"
    model = core.MajoranaSurrogatePropagator(logger=core.Logger(str(log))).build(obs, Circuit(gates, 0), 1)
    want = core.MajoranaPropagator().expectation_value(obs, at(Circuit(gates, 0), []), 1).expectation_value
    assert model.evaluate([]) == want
    phases = last_event(log)
    assert (phases["inline_positions"], phases["terms"], phases["scan_s"], phases["absorb_s"]) == (
        inline_positions, 1, 0.0, 0.0)
    assert phases["visited"] == phases["emitted"] == phases["exchange_hits"] == phases["declined"] == 0


def test_saved_models_evaluate_bit_identically(tmp_path):
    rng = random.Random(5)
    terms = {random_monomial(rng, 8): rng.uniform(-1, 1) for _ in range(4)}
    gates = random_gates(rng, 8, 3)
    ts, circuit = objects(terms, gates, 3, [1, 7, 30, 40], 41)
    model = core.MajoranaSurrogatePropagator(core.Simplify()).build(ts, circuit, 0b110 << 6)
    assert model.n_terms > 0
    assert_saved_model_round_trip(model, core.MajoranaSurrogateModel, tmp_path / "m.vtsm",
                                  [random_params(rng) for _ in range(5)])


# ---- refusals before the build ----

@pytest.mark.parametrize(
    "observable, layers, n_params, message",
    [
        (lambda: core.MajoranaTermSum({M(0b1, 8): 1.0, M(1 << 9, 8): 0.5}), [], 0,
         "^vantor: observable term acts on mode 9, outside the observable's 8 modes$"),
        (lambda: core.MajoranaTermSum({M(0b11, 4097): 1.0}), [], 0,  # odd, and too many: the size first
         "^vantor: 4097 modes exceeds the engine's maximum of 4096$"),
        (lambda: core.MajoranaTermSum({M(0b11, 4096): 1.0}), [[(M(1 << 4096, 4097), 0)]], 1,
         "^vantor: gate generator acts on mode 4096, outside the observable's 4096 modes$"),
        (lambda: core.MajoranaTermSum({M(0b11, 4): 1.0}), [[(M(0b0110, 4), 0), (M(0b11, 4), 2)]], 2,
         "^vantor: gate 1 of layer 0 has param_index 2, not below the circuit's n_params 2$"),
    ],
)
def test_refused_before_the_build(tmp_path, observable, layers, n_params, message):
    log = tmp_path / "events.jsonl"
    circuit = Circuit([[Gate(g, k) for g, k in layer] for layer in layers], n_params)
    with pytest.raises(ValueError, match=message):
        core.MajoranaSurrogatePropagator(logger=core.Logger(str(log))).build(observable(), circuit)
    assert not log.exists()


def test_running_out_of_memory_releases_the_build():
    # As the Pauli build: Z on every site is the monomial of all modes, X_q is
    # gamma_2q times the Z string below it, Z_q Z_q+1 the four modes of sites q, q + 1.
    assert capped_builds("MajoranaSurrogatePropagator",
                         "MajoranaTermSum({core.MajoranaMonomial((1 << 2 * n) - 1, 2 * n): 1.0})",
                         "MajoranaMonomial((2 << 2 * q) - 1, 2 * n)",
                         "MajoranaMonomial(0b1111 << 2 * q, 2 * n)") == ["MemoryError", "1.0", "1.0"]
