"""MajoranaSurrogatePropagator.build: models evaluated at random parameters
against Jordan-Wigner dense matrices and MajoranaPropagator on random
parameterised monomial circuits (even and odd generators; Clifford angles
that fold, angles that only scale, generic fixed angles), at every key
width, over thread counts, and under a Jordan-Wigner weight cutoff."""
import math
import random

import numpy as np
import pytest

import vantor._kiln_core as core
from oracle import jordan_wigner_weight, majorana_matrix, parameterised_value
from pauli_circuits import ParamCircuit as Circuit
from pauli_circuits import ParamGate as Gate
from pauli_circuits import at_params as at
from propagation_checks import CLIFFORD_ANGLES, spread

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
    circuit = Circuit([[Gate(M(spread(g, pos), 2 * n_sites), k, a) for g, k, a in layer] for layer in gates],
                      n_params)
    return ts, circuit


def dense_value(terms, gates, params, n_modes, state):
    return parameterised_value(terms, gates, params, lambda m: majorana_matrix(m, n_modes), state)


# Three sites at the top of registers of every key width (sites: W 1, 2, 16, 64).
@pytest.mark.parametrize("n_sites", [3, 40, 300, 2048])
@pytest.mark.parametrize("seed", range(3))
def test_models_match_dense_and_numerical_runs(n_sites, seed):
    rng = random.Random(10 * n_sites + seed)
    sites, n_params, local_state = list(range(n_sites - 3, n_sites)), 3, rng.getrandbits(3)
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
