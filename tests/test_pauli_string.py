import itertools

import numpy as np
import pytest

from oracle import basis_expectation, pauli_matrix
from vantor._kiln_core import PauliString

P = PauliString
# (x, z) of single-qubit operators.
I, X, Y, Z = (0, 0), (1, 0), (1, 1), (0, 1)
TWO_QUBIT = list(itertools.product(range(4), range(4)))


@pytest.mark.parametrize("a", TWO_QUBIT)
@pytest.mark.parametrize("b", TWO_QUBIT)
def test_product_commutation_and_weight_match_matrices(a, b):
    pa, pb = P(a[0], a[1], 2), P(b[0], b[1], 2)
    ma, mb = pauli_matrix(a[0], a[1], 2), pauli_matrix(b[0], b[1], 2)
    phase, prod = pa @ pb
    assert phase in (1, 1j, -1, -1j)
    assert {phase.real, phase.imag} <= {0.0, 1.0, -1.0}
    np.testing.assert_array_equal(phase * pauli_matrix(prod.x, prod.z, 2), ma @ mb)
    assert prod.weight == bin(prod.x | prod.z).count("1")
    assert pa.commutes_with(pb) == np.array_equal(ma @ mb, mb @ ma)
    assert pa.weight == sum(1 for q in range(2) if ((a[0] | a[1]) >> q) & 1)


@pytest.mark.parametrize(
    "left, right, phase, result",
    [(X, Y, 1j, Z), (Y, X, -1j, Z), (Z, X, 1j, Y), (X, Z, -1j, Y), (Y, Y, 1 + 0j, I)],
)
def test_single_qubit_products(left, right, phase, result):
    ph, prod = P(*left, 1) @ P(*right, 1)
    assert ph == phase and type(ph) is complex
    assert (prod.x, prod.z) == result


def test_product_takes_left_qubit_count_and_refuses_other_types():
    _, prod = P(1, 0, 2) @ P(2, 0, 9)
    assert prod.n_qubits == 2
    with pytest.raises(TypeError):
        P(1, 0, 1) @ 1
    with pytest.raises(TypeError):
        1 @ P(1, 0, 1)


def test_wide_product_against_matrices():
    # Masks reaching past one word: the phase comes from whole-word popcounts.
    a = P((1 << 70) | 0b101, (1 << 70) | 0b110, 71)
    b = P((1 << 64) | 0b011, (1 << 70) | 0b001, 71)
    phase, prod = a @ b
    assert (prod.x, prod.z) == (a.x ^ b.x, a.z ^ b.z)
    # Restrict to the qubits that carry operators to check the phase densely.
    qubits = [0, 1, 2, 64, 70]

    def small(p):
        x = sum(((p.x >> q) & 1) << i for i, q in enumerate(qubits))
        z = sum(((p.z >> q) & 1) << i for i, q in enumerate(qubits))
        return pauli_matrix(x, z, len(qubits))

    np.testing.assert_array_equal(phase * small(prod), small(a) @ small(b))


@pytest.mark.parametrize(
    "a, b, expected",
    [(P(1, 0, 1), P(0, 1, 1), False), (P(3, 0, 2), P(0, 3, 2), True), (P(5, 3, 3), P(0, 0, 3), True)],
)
def test_commutes_with_cases(a, b, expected):
    assert a.commutes_with(b) is expected
    assert a.commutes_with(other=b) is expected


@pytest.mark.parametrize("x, z", [(0, 0), (0, 1), (0, 5), (0, 7), (1, 0), (2, 2), (4, 1)])
@pytest.mark.parametrize("state", range(8))
def test_trace_with_diag_state_matches_matrix(x, z, state):
    value = P(x, z, 3).trace_with_diag_state(state)
    assert type(value) is float
    assert value == basis_expectation(pauli_matrix(x, z, 3), state).real


def test_trace_with_diag_state_errors():
    with pytest.raises(OverflowError):
        P(0, 1, 1).trace_with_diag_state(-1)
    # The state is converted before the x mask is looked at.
    with pytest.raises(OverflowError):
        P(1, 0, 1).trace_with_diag_state(-1)
    with pytest.raises(TypeError, match="^argument 'diag_state': 'float' object cannot be interpreted as an integer$"):
        P(0, 1, 1).trace_with_diag_state(1.0)
    assert P(0, 1, 1).trace_with_diag_state(diag_state=1) == -1.0


@pytest.mark.parametrize(
    "p, h",
    [
        (P(0, 0, 0), 2700012472261027750),
        (P(1, 0, 1), -6356663506038852293),
        (P(0, 1, 1), -5906064337807818934),
        (P(1, 1, 1), 3484003757668961504),
        (P(1 | (2 << 64) | (3 << 128), 1 << 128, 130), 5603053270200200386),
    ],
)
def test_hash_values(p, h):
    assert hash(p) == h


@pytest.mark.parametrize(
    "p, text",
    [
        (P(0, 0, 0), "PauliString(x=0b0, z=0b0, n_qubits=0)"),
        (P(x=5, z=1, n_qubits=3), "PauliString(x=0b101, z=0b1, n_qubits=3)"),
        (P(1 << 69, 0, 70), "PauliString(x=0b1" + "0" * 69 + ", z=0b0, n_qubits=70)"),
    ],
)
def test_repr(p, text):
    assert repr(p) == text


@pytest.mark.parametrize(
    "p, data",
    [
        (P(0, 0, 0), b""),
        (P(5, 1, 3), b"\x05\x01"),
        (P(1 << 69, 0, 70), b"\x00" * 8 + b"\x20" + b"\x00" * 9),
        (P(4, 0, 2), b"\x04\x00"),
        (P(512, 0, 2), b"\x00\x00"),
        (P(0x1ff, 0x100, 9), b"\xff\x01\x00\x01"),
    ],
)
def test_to_bytes(p, data):
    assert p.to_bytes() == data


def test_to_bytes_beyond_memory_is_memory_error():
    with pytest.raises(MemoryError):
        P(1, 0, 2**64 - 1).to_bytes()


def test_fields_and_weight():
    p = P(5, 1, 3)
    assert (p.x, p.z, p.n_qubits, p.weight) == (5, 1, 3, 2)
    p = P(4, 0, 2)  # a bit beyond n_qubits is kept
    assert (p.x, p.weight) == (4, 1)
    assert P(True, 0, 1).x == 1
    with pytest.raises(AttributeError):
        p.x = 1
    with pytest.raises(AttributeError):
        p.anything = 1


def test_equality():
    assert P(1, 0, 2) == P(1, 0, 5) and hash(P(1, 0, 2)) == hash(P(1, 0, 5))
    assert not (P(1, 0, 2) != P(1, 0, 2))
    assert P(1, 0, 2) != P(0, 1, 2)
    assert (P(1, 0, 1) == 1) is False
    assert (P(1, 0, 1) != 1) is True
    assert P(1 << 100, 0, 1) == P(1 << 100, 0, 200)
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(P(1, 0, 1), op)(P(1, 0, 1)) is NotImplemented
    with pytest.raises(TypeError):
        P(1, 0, 1) < P(1, 0, 1)
    assert len({P(1, 0, 2), P(1, 0, 3), P(0, 1, 2)}) == 2


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {"n_qubits": 2, "z": 1, "x": 0}, None, None),
        ((1, 0, -1), {}, OverflowError, None),
        ((1, 0, 2**64), {}, OverflowError, None),
        ((1.0, 0, 1), {}, TypeError, "argument 'x': 'float' object cannot be interpreted as an integer"),
        ((-1, 0, 1), {}, OverflowError, None),
        ((1, 0, "2"), {}, TypeError, "argument 'n_qubits': "),
        ((1, 0), {}, TypeError, "PauliString.__new__() missing 1 required positional argument: 'n_qubits'"),
        ((), {}, TypeError,
         "PauliString.__new__() missing 3 required positional arguments: 'x', 'z', and 'n_qubits'"),
        ((1, 0, 1, 2), {}, TypeError, "PauliString.__new__() takes 3 positional arguments but 4 were given"),
        ((1, 0, 1), {"y": 1}, TypeError, "PauliString.__new__() got an unexpected keyword argument 'y'"),
        ((1, 0, 1), {"x": 1}, TypeError, "PauliString.__new__() got multiple values for argument 'x'"),
    ],
)
def test_constructor(args, kwargs, exc, message):
    if exc is None:
        assert P(*args, **kwargs) == P(0, 1, 2)
        return
    with pytest.raises(exc) as info:
        P(*args, **kwargs)
    if message:
        assert str(info.value).startswith(message)


def test_n_qubits_error_order_and_index_objects():
    class Index:
        def __index__(self):
            return 4

    assert P(1, 0, Index()).n_qubits == 4
    # n_qubits is converted first, so its error wins over a bad x.
    with pytest.raises(TypeError, match="argument 'n_qubits'"):
        P(1.0, 0, "2")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.commutes_with(1), "argument 'other': 'int' object cannot be cast as 'PauliString'"),
        (lambda p: p.commutes_with(), "PauliString.commutes_with() missing 1 required positional argument: 'other'"),
        (lambda p: p.to_bytes(1), "PauliString.to_bytes() takes 0 positional arguments but 1 was given"),
        (lambda p: p.trace_with_diag_state(1, 2),
         "PauliString.trace_with_diag_state() takes 1 positional arguments but 2 were given"),
    ],
)
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(P(1, 0, 1))
    assert str(info.value) == message


def test_docstrings_and_signatures():
    assert PauliString.__text_signature__ == "(x, z, n_qubits)"
    assert PauliString.__doc__.startswith("An n-qubit Pauli operator encoded as two integer bitmasks.\n\n")
    assert PauliString.__doc__.endswith("    n_qubits: Total number of qubits in the system.")
    assert PauliString.commutes_with.__text_signature__ == "($self, other)"
    assert PauliString.commutes_with.__doc__.endswith("\n\nReturns:\n   True if self and other commute, False otherwise.")
    assert PauliString.trace_with_diag_state.__text_signature__ == "($self, diag_state)"
    assert PauliString.trace_with_diag_state.__doc__.startswith(
        "Compute \\(\\langle \\psi | P | \\psi \\rangle\\) for this Pauli string P.")
    assert PauliString.to_bytes.__doc__ == (
        "Serialize the monomial as little-endian X bytes concatenated with Z bytes.")
    assert PauliString.x.__doc__ == "X-component bitmask as a Python int."
    assert PauliString.z.__doc__ == "Z-component bitmask as a Python int."
    assert PauliString.weight.__doc__ == (
        "Number of non-identity single-qubit Pauli operators (popcount of x | z).")
    with pytest.raises(TypeError):
        type("Derived", (PauliString,), {})
