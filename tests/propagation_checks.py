"""What the propagator tests of both algebras share: random angles, placing a
small system's bits in a wider register, comparing returned terms with a
dense operator, a term-by-term reference for weight cutoffs, and a noise
model that calls back into its run."""
import math

import numpy as np

from pauli_circuits import Circuit

CLIFFORD_ANGLES = [math.pi / 2, -math.pi / 2, math.pi, 3 * math.pi / 2]


def random_angle(rng, clifford_share):
    """A multiple of pi/2 with probability clifford_share, else a generic angle."""
    if rng.random() < clifford_share:
        return rng.choice(CLIFFORD_ANGLES)
    return rng.uniform(-math.pi, math.pi)


def spread(mask, positions):
    """Bit q of mask moved to bit positions[q]."""
    return sum(1 << positions[q] for q in range(len(positions)) if (mask >> q) & 1)


def gather(mask, positions):
    """The inverse of spread; every bit of mask must sit at one of the positions."""
    out = 0
    for q, p in enumerate(positions):
        out |= ((mask >> p) & 1) << q
    assert mask & ~spread((1 << len(positions)) - 1, positions) == 0, "term outside the circuit's positions"
    return out


def assert_terms_match(terms, h, coefficient, tol):
    """Every returned coefficient is coefficient(h, key) (real), and nothing is
    missing: the squares add up to h's normalised Hilbert-Schmidt norm (the
    keys stand for an orthonormal basis of Hermitian involutions)."""
    scale = max(1.0, float(np.max(np.abs(h))))
    for key, c in terms.items():
        ref = coefficient(h, key)
        assert abs(ref.imag) < tol * scale
        assert abs(c - ref.real) <= tol * scale, (key, c, ref)
    norm = np.sum(np.abs(h) ** 2) / h.shape[0]
    assert abs(sum(c * c for c in terms.values()) - norm) <= tol * max(1.0, norm) * 10


def reference_weight_cutoff(obs, layers, cutoff, algebra, min_terms=None):
    """Back-propagation term by term: each anticommuting term is scaled by cos
    and spawns its branch, which is dropped when heavier than the cutoff
    (unless fewer than min_terms terms are alive); terms heavier than the
    cutoff are dropped when taken in.  A Clifford angle on a generator whose
    rotation keeps every weight (algebra.folds) maps terms exactly;
    |sin| < 1e-9 only scales.  algebra provides commutes(g, key),
    product(g, key) -> (phase, key), weight(key) and folds(g); layers hold
    (generator key, angle) pairs."""
    terms = {k: c for k, c in obs.items() if algebra.weight(k) <= cutoff}
    for layer in reversed(layers):
        for g, theta in reversed(layer):
            if not terms:
                continue
            relaxed = min_terms is not None and len(terms) < min_terms
            exact = abs(math.cos(theta)) < 1e-9 and algebra.folds(g)
            out, branches = {}, []
            for key, c in terms.items():
                commutes = algebra.commutes(g, key)
                if commutes or abs(math.sin(theta)) < 1e-9:
                    out[key] = out.get(key, 0.0) + c * (1.0 if commutes else math.cos(theta))
                    continue
                if not exact:
                    out[key] = out.get(key, 0.0) + c * math.cos(theta)
                phase, prod = algebra.product(g, key)
                if exact or relaxed or algebra.weight(prod) <= cutoff:
                    branches.append((prod, -phase.imag * math.sin(theta) * c))
            for k, b in branches:
                out[k] = out.get(k, 0.0) + b
            terms = out
    return terms


def assert_same_nonzero_terms(got, want, tol):
    """got and want agree on every key where either is above 1e-12."""
    keys = {k for k, v in got.items() if abs(v) > 1e-12} | {k for k, v in want.items() if abs(v) > 1e-12}
    assert all(abs(got.get(k, 0.0) - want.get(k, 0.0)) <= tol for k in keys), (got, want)


class ReentrantNoise:
    """Calls back into the running propagator and its observable (adding
    `term`), recording what each call met."""

    def __init__(self, obs, term):
        self.prop, self.obs, self.term = None, obs, term
        self.seen = []

    def attach(self, prop):
        self.prop = prop
        return prop

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        circuit = Circuit([])
        for action in [lambda: self.prop.set_noise(None), lambda: self.prop.propagate(self.obs, circuit),
                       lambda: self.prop.noise, lambda: self.obs.add(self.term, 1.0)]:
            try:
                action()
                self.seen.append("ok")
            except RuntimeError as e:
                self.seen.append(str(e))
        self.seen.append(len(self.obs))  # reading the observable is fine
        return 1.0


# What the calls of ReentrantNoise meet during a run (the observable holds one term).
REENTRANT_OUTCOMES = ["Already borrowed", "Already borrowed", "Already mutably borrowed", "Already borrowed", 1]
