"""What only PauliTermSum has: its sparse key layout (two planes per key),
its own docstrings and the private whole-array exchange of the Qiskit
layer.  The class template both term sums share is tested over both
algebras in test_term_sum.py."""
import numpy as np
import pytest

from vantor._kiln_core import PauliString, PauliTermSum

P = PauliString
S = PauliTermSum
X0, Y0 = P(1, 0, 1), P(1, 1, 1)


def test_sparse_key_bytes():
    s = S()
    s.add(X0, 1.0)
    assert s.sparse_key_bytes == 8 * 4 + 4 * 4
    y = S()
    y.add(Y0, 1.0)
    assert y.sparse_key_bytes == 48
    assert s.copy().sparse_key_bytes == 8 * 2 + 4 * 1
    big = S({P(2**10 - 1, 2**10 - 1, 10): 1.0, X0: 1.0})
    assert big.copy().sparse_key_bytes == 8 * 3 + 4 * 21


def test_docstrings():
    assert S.__doc__.startswith("A mutable, weighted sum of Pauli strings with real coefficients.")
    assert S.add.__doc__ == "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."
    assert S.truncate.__doc__ is None


# The whole-array exchange the Qiskit layer uses: a sum of X on qubit 0 and
# -0.5 Y1 Z2, as (rows, n) planes of bools and its coefficients.
PLANE_SUM = {P(0b001, 0b000, 3): 1.0, P(0b010, 0b110, 3): -0.5}
PLANE_X = np.array([[1, 0, 0], [0, 1, 0]], dtype=bool)
PLANE_Z = np.array([[0, 0, 0], [0, 1, 1]], dtype=bool)
PLANE_C = np.array([1.0, -0.5])


@pytest.mark.parametrize("fill", [np.ones, np.empty, lambda shape, dtype: np.full(shape, 0xff, np.uint8)],
                         ids=["ones", "empty", "uint8 0xff"])
def test_planes_write_every_byte_and_round_trip_exactly(fill):
    def allocate(rows, n):
        return fill((rows, n), dtype=bool), fill((rows, n), dtype=bool), np.full(rows, np.nan, dtype=complex)
    n, x, z, c = S(PLANE_SUM)._planes(allocate)
    assert n == 3 and (x == PLANE_X).all() and (z == PLANE_Z).all() and c.tolist() == [1.0, -0.5]
    back = S._from_planes(x, z, np.ascontiguousarray(c.real), n, "float64")
    assert back.items() == list(PLANE_SUM.items())
