"""What only PauliTermSum has: its sparse key layout (two planes per key),
its own docstrings and the private whole-array exchange of the Qiskit
layer.  The class template both term sums share is tested over both
algebras in test_term_sum.py."""
import sys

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


def unaligned(a):
    """a's values in a buffer one byte off its elements' alignment."""
    return np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)


@pytest.mark.parametrize("fill", [np.ones, np.empty, lambda shape, dtype: np.full(shape, 0xff, np.uint8)],
                         ids=["ones", "empty", "uint8 0xff"])
def test_planes_write_every_byte_and_round_trip_exactly(fill):
    def allocate(rows, n):
        return fill((rows, n), dtype=bool), fill((rows, n), dtype=bool), np.full(rows, np.nan, dtype=complex)
    n, x, z, c = S(PLANE_SUM)._planes(allocate)
    assert n == 3 and (x == PLANE_X).all() and (z == PLANE_Z).all() and c.tolist() == [1.0, -0.5]
    back = S._from_planes(x, z, np.ascontiguousarray(c.real), n, "float64")
    assert back.items() == list(PLANE_SUM.items())


@pytest.mark.parametrize("change, match", [
    ({"coefficients": PLANE_C.astype(complex)[:1]}, "coefficients must hold float64 elements, not format 'Zd'"),
    ({"coefficients": np.zeros(4, np.float32)}, "coefficients must hold float64"),
    ({"coefficients": PLANE_C.astype(">f8")}, "coefficients must hold float64"),
    ({"coefficients": unaligned(PLANE_C)}, "coefficients must be aligned to 8 bytes"),
    ({"coefficients": PLANE_C.reshape(2, 1)}, r"coefficients must be one-dimensional, not of shape \(2, 1\)"),
    ({"x": PLANE_X.T.copy()}, r"x must have shape \(rows, n\) = \(2, 3\), not \(3, 2\)"),
    ({"z": PLANE_Z.ravel()}, r"z must have shape .* not \(6,\)"),
    ({"x": np.array([[1, 0, 1]], np.int16)}, "x must hold bool or uint8 elements, not format 'h'"),
    ({"z": memoryview(np.zeros((2, 6), bool)[:, ::2])}, "z must be C-contiguous"),
    ({"x": np.zeros((2, 0), bool), "z": np.zeros((2, 0), bool), "n": 2**63}, "n is 9223372036854775808, more than"),
], ids=["complex coefficients", "float32 coefficients", "big-endian coefficients", "unaligned coefficients",
        "2-D coefficients", "transposed planes", "flat planes", "int16 planes", "strided planes",
        "n past the unit limit"])
def test_from_planes_refuses_arrays_it_cannot_read(change, match):
    args = {"x": PLANE_X, "z": PLANE_Z, "coefficients": PLANE_C, "n": 3, "dtype": "float64"} | change
    held = [sys.getrefcount(a) for a in args.values()]
    with pytest.raises(ValueError, match="PauliTermSum._from_planes: " + match):
        S._from_planes(**args)
    assert [sys.getrefcount(a) for a in args.values()] == held  # every view taken is let go


def _shared_planes(rows, n):
    planes = np.zeros((rows, n), bool)
    return planes, planes, np.empty(rows, complex)


@pytest.mark.parametrize("allocate, match", [
    (lambda rows, n: (np.zeros((rows, n), bool), np.zeros((rows, n), bool), np.empty(2 * rows)),
     "coefficients must hold complex128 elements, not format 'd'"),
    (lambda rows, n: (np.zeros((rows, n), bool), np.zeros((rows, n), bool), np.empty(rows, ">c16")),
     "coefficients must hold complex128"),
    (lambda rows, n: (np.zeros((n, rows), bool), np.zeros((rows, n), bool), np.empty(rows, complex)),
     r"x must have shape \(rows, n\) = \(2, 3\), not \(3, 2\)"),
    (lambda rows, n: (np.zeros((rows, n), bool), memoryview(np.zeros((rows, n), bool)).toreadonly(),
                      np.empty(rows, complex)), "z must be writable"),
    (_shared_planes, "x and z must not share memory"),
], ids=["float64 coefficients", "big-endian coefficients", "transposed planes", "read-only planes",
        "one array for both planes"])
def test_planes_refuses_arrays_it_cannot_fill(allocate, match):
    with pytest.raises(ValueError, match="PauliTermSum._planes: " + match):
        S(PLANE_SUM)._planes(allocate)
