"""float32 runs of both propagators: the exact values the rounding points
give (ingest, noise factors, branch products, merges), worked out here with
NumPy float32 arithmetic."""
import math

import numpy as np
import pytest

import vantor._kiln_core as core
from pauli_circuits import Circuit, Gate

f = np.float32


class PauliCase:
    """Keys are labels on two qubits: "ZI" is Z on qubit 0."""

    propagator = core.PauliPropagator

    @staticmethod
    def key(label):
        x = sum(1 << q for q, c in enumerate(label) if c in "XY")
        z = sum(1 << q for q, c in enumerate(label) if c in "ZY")
        return core.PauliString(x, z, 2)

    @staticmethod
    def term_sum(terms):
        return core.PauliTermSum(terms, "float32")

    @staticmethod
    def label(p):
        return "".join("IXZY"[((p.x >> q) & 1) | (((p.z >> q) & 1) << 1)] for q in range(2))


class MajoranaCase:
    """Keys are mode masks on two sites (four modes)."""

    propagator = core.MajoranaPropagator

    @staticmethod
    def key(modes):
        return core.MajoranaMonomial(modes, 4)

    @staticmethod
    def term_sum(terms):
        return core.MajoranaTermSum(terms, "float32")

    @staticmethod
    def label(m):
        return m.modes


class Tenth:
    def damping_factor(self, weight, active_modes):
        return 0.1


c3, s3 = f(math.cos(0.3)), f(math.sin(0.3))
c4, s4 = f(math.cos(math.pi / 4)), f(math.sin(math.pi / 4))

# (name, observable, gates (key, angle) in one layer per gate, noise, truncation, expected)
# for Pauli keys, then the same case for Majorana keys: the two algebras meet
# the same rounding points.  A branch is b = single(-Im phase) * (a * single(sin)),
# the row a * single(cos); noise multiplies by single(factor).
CASES = [
    ("branch", {"ZI": 0.7}, [("XI", 0.3)], None, None,
     {"ZI": f(0.7) * c3, "YI": f(1) * (f(0.7) * s3)}),
    ("branch", {0b1: 0.7}, [(0b11, 0.3)], None, None,
     {0b1: f(0.7) * c3, 0b10: f(1) * (f(0.7) * s3)}),
    ("no branch at pi", {"ZI": 0.7, "XI": 0.2}, [("XI", math.pi)], None, None,
     {"ZI": f(0.7) * f(math.cos(math.pi)), "XI": f(0.2)}),
    ("no branch at pi", {0b1: 0.7, 0b11: 0.2}, [(0b11, math.pi)], None, None,
     {0b1: f(0.7) * f(math.cos(math.pi)), 0b11: f(0.2)}),
    ("noise factor 0.1", {"ZI": 0.3}, [None, None], Tenth, None, {"ZI": f(0.1) * (f(0.1) * f(0.3))}),
    ("noise factor 0.1", {0b1: 0.3}, [None, None], Tenth, None, {0b1: f(0.1) * (f(0.1) * f(0.3))}),
    # gamma_2 alone is Z_0 X_1: weight 2, like X on both qubits.
    ("uniform damping", {"XX": 1.0}, [None], lambda: core.UniformNoiseModel(0.25), None, {"XX": f(math.exp(-0.5))}),
    ("uniform damping", {0b100: 1.0}, [None], lambda: core.UniformNoiseModel(0.25), None,
     {0b100: f(math.exp(-0.5))}),
    # The branch of each row lands on the other: one row cancels to 0.0 and stays.
    ("cancellation", {"ZI": 1.0, "YI": 1.0}, [("XI", math.pi / 4)], None, None,
     {"ZI": f(-1) * (f(1) * s4) + f(1) * c4, "YI": f(1) * (f(1) * s4) + f(1) * c4}),
    ("cancellation", {0b1: 1.0, 0b10: 1.0}, [(0b11, math.pi / 4)], None, None,
     {0b1: f(-1) * (f(1) * s4) + f(1) * c4, 0b10: f(1) * (f(1) * s4) + f(1) * c4}),
    # A two-unit Clifford rotation under a weight cutoff is not folded: the row
    # keeps single(cos pi/2) and the heavy branch is dropped.
    ("cutoff at pi/2", {"ZI": 1.0}, [("XX", math.pi / 2)], None, core.WeightTruncator(1),
     {"ZI": f(math.cos(math.pi / 2))}),
    ("cutoff at pi/2", {0b1: 1.0}, [(0b100, math.pi / 2)], None, core.WeightTruncator(1),
     {0b1: f(math.cos(math.pi / 2))}),
]


def algebra_of(case):
    return PauliCase if isinstance(next(iter(case[1])), str) else MajoranaCase


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{algebra_of(c).__name__}" for c in CASES])
def test_exact_float32_values(case):
    _, obs, gates, noise, truncation, expected = case
    a = algebra_of(case)
    ts = a.term_sum({a.key(k): c for k, c in obs.items()})
    circuit = Circuit([[] if g is None else [Gate(a.key(g[0]), g[1])] for g in gates])
    prop = a.propagator(noise=noise and noise(), truncation=truncation, n_threads=2)
    out = prop.propagate(ts, circuit)
    assert out.dtype == "float32"
    got = {a.label(k): c for k, c in out.items()}
    assert {k: c.hex() for k, c in got.items()} == {a.label(a.key(k)): float(v).hex() for k, v in expected.items()}
    r = prop.expectation_value(ts, circuit)
    assert r.n_terms == [len(expected)] * sum(g is not None for g in gates)


@pytest.mark.parametrize("a, obs, gate", [(PauliCase, {"ZI": 1.0, "YI": 1.0}, ("XI", math.pi / 4)),
                                          (MajoranaCase, {0b1: 1.0, 0b10: 1.0}, (0b11, math.pi / 4))])
def test_a_cancelled_row_counts_below_any_cutoff(a, obs, gate):
    ts = a.term_sum({a.key(k): c for k, c in obs.items()})
    circuit = Circuit([[Gate(a.key(gate[0]), gate[1])]])
    r = a.propagator(truncation=core.CoefficientTruncator(1e-30)).expectation_value(ts, circuit)
    assert r.terms_below_cutoff == 1 and r.n_terms == [2]
