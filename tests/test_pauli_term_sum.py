"""What only PauliTermSum has: its sparse key layout (two planes per key)
and its own docstrings.  The class template both term sums share is tested
over both algebras in test_term_sum.py."""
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
