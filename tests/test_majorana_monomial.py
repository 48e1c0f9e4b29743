import itertools

import numpy as np
import pytest

from oracle import majorana_matrix, pauli_decompose
from vantor._kiln_core import MajoranaMonomial

M = MajoranaMonomial

# Every monomial on 1, 2 and 3 sites.
ALL = [(m, n) for n in (2, 4, 6) for m in range(2**n)]


def jw_weight(modes, n_modes):
    """Qubits the Jordan-Wigner image acts on, read off its single Pauli term."""
    ((x, z),) = pauli_decompose(majorana_matrix(modes, n_modes), n_modes // 2).keys()
    return bin(x | z).count("1")


def phase_matrix(phase, m, n):
    return phase * majorana_matrix(m, n)


@pytest.mark.parametrize("modes, n", ALL)
def test_weight_fock_value_and_flag_against_matrices(modes, n):
    m = M(modes, n)
    assert m.weight == jw_weight(modes, n)
    assert m.length == bin(modes).count("1")
    mat = majorana_matrix(modes, n)
    for state in range(2 ** (n // 2)):
        assert m.trace_with_diag_state(state) == mat[state, state].real
    paired = all(((modes >> (2 * k)) & 1) == ((modes >> (2 * k + 1)) & 1) for k in range(n // 2))
    # The Python constructor keeps the caller's flag; a product computes it.
    assert m.is_number_preserving is True
    assert (m @ M(0, n))[1].is_number_preserving is paired


@pytest.mark.parametrize("n", [2, 4, 6])
def test_products_and_commutation_against_matrices(n):
    mats = {m: majorana_matrix(m, n) for m in range(2**n)}
    for a, b in itertools.product(range(2**n), repeat=2):
        ma, mb = M(a, n), M(b, n)
        phase, prod = ma @ mb
        assert type(phase) is complex and prod.modes == a ^ b and prod.n_modes == n
        assert np.allclose(mats[a] @ mats[b], phase * mats[a ^ b])
        assert prod.weight == ma.resulting_weight(mb) == M(a ^ b, n).weight
        assert prod == M(a ^ b, n)
        commute = np.allclose(mats[a] @ mats[b], mats[b] @ mats[a])
        assert ma.commutes_with(mb) is commute
        assert ma.overlap(mb) == bin(a & b).count("1")




@pytest.mark.parametrize(
    "left, right, phase, modes",
    [
        (0b10, 0b01, 1j, 0b11),
        (0b01, 0b10, -1j, 0b11),
        (0b01, 0b01, 1, 0),
        (0b11, 0b01, -1j, 0b10),
        (0b01, 0b11, 1j, 0b10),
        (0b11, 0b10, 1j, 0b01),
    ],
)
def test_products_on_two_sites(left, right, phase, modes):
    p, m = M(left, 4) @ M(right, 4)
    assert p == phase and m.modes == modes
    if modes == 0:
        assert m.weight == 0 and m.is_number_preserving is True


@pytest.mark.parametrize(
    "a, b, commute",
    [(0b01, 0b10, False), (0b0011, 0b1100, True), (0b0011, 0b0110, False), (0b0110, 0b0110, True), (0b0111, 0, True)],
)
def test_commutation_cases(a, b, commute):
    assert M(a, 4).commutes_with(M(b, 4)) is commute
    assert M(b, 4).commutes_with(M(a, 4)) is commute


@pytest.mark.parametrize(
    "modes, n, weight",
    [(0b1, 4, 1), (0b100, 4, 2), (0b101, 4, 2), (0b11, 4, 1), (0b1111, 4, 2), (0b110, 4, 2),
     (0b11, 2, 1), (5, 3, 1), (1, 0, 0), (1, 1, 0), (1 << 300, 8, 0), (1 << 257, 1000, 129)],
)
def test_weights(modes, n, weight):
    assert M(modes, n).weight == weight


@pytest.mark.parametrize(
    "modes, n, states",
    [(0b11, 4, {0: -1.0, 1: 1.0}), (0b1111, 4, {0: -1.0, 0b11: -1.0, 1: 1.0}), (0b1, 4, {0: 0.0, 3: 0.0}),
     (0, 4, {0: 1.0, 2: 1.0}), (0b11, 1, {0: 1.0}), (0b1, 0, {0: 1.0}), (0b1100 | 1 << 20, 4, {2: 1.0, 0: -1.0})],
)
def test_fock_values(modes, n, states):
    for state, value in states.items():
        assert M(modes, n).trace_with_diag_state(state) == value


def test_constructor_fields_and_flag():
    m = M(0b11, 2)
    assert (m.modes, m.n_modes, m.weight, m.length, m.is_number_preserving) == (3, 2, 1, 2, True)
    assert M(0b01, 2).is_number_preserving is True
    assert M(0b01, 2, False).is_number_preserving is False
    assert M(modes=1, n_modes=2, is_number_preserving=False).is_number_preserving is False
    big = M(1 << 300, 8)
    assert big.modes == 1 << 300 and big.length == 1 and big.to_bytes() == b"\x00"

    class Index:
        def __index__(self):
            return 6

    assert M(0, Index()).n_modes == 6


@pytest.mark.parametrize(
    "modes, n, data",
    [(5, 3, b"\x05"), (0, 9, b"\x00\x00"), (0x1FF, 8, b"\xff"), (0xABCD, 0, b""), (0x1234, 24, b"\x34\x12\x00")],
)
def test_to_bytes(modes, n, data):
    assert M(modes, n).to_bytes() == data


def test_equality_and_hash_use_modes_only():
    a, b = M(0b11, 4), M(0b11, 8, False)
    assert a == b and hash(a) == hash(b) and not (a != b)
    assert a != M(0b10, 4)
    m = M(1, 2)
    assert (m == 3) is False and (m != 3) is True
    with pytest.raises(TypeError):
        m < m
    with pytest.raises(TypeError):
        m @ 3
    with pytest.raises(TypeError):
        3 @ m
    assert {a: 1}[b] == 1


def reference_hash(modes):
    """The documented hash of the mode words, as Python's hash() reports it."""
    mask = (1 << 64) - 1
    words = []
    while modes:
        words.append(modes & mask)
        modes >>= 64

    def fold(x, y):
        p = x * y
        return (p & mask) ^ (p >> 64)

    s0, s1 = 0x243F6A8885A308D3, 0x13198A2E03707344
    c = len(words)
    if c <= 2:
        if c:
            s0 ^= words[0]
            s1 ^= words[-1]
    else:
        i = 0
        while c - i > 2:
            s0, s1 = s1, fold(s0 ^ words[i], 0xA4093822299F31D0 ^ words[i + 1])
            i += 2
        s0 ^= words[-2]
        s1 ^= words[-1]
    b = fold(s0, s1) ^ (8 * c)
    k = 0xF1357AEA2E62A9C5
    h = ((c * k + b) * k) & mask
    h = ((h << 26) | (h >> 38)) & mask
    if h >= 1 << 63:
        h -= 1 << 64
    return -2 if h == -1 else h


@pytest.mark.parametrize("modes", [0, 1, 0b1011, 1 << 63, (1 << 64) | 5, (1 << 130) | 7, (1 << 300) - 1, (1 << 400) | 9])
def test_hash_of_mode_words(modes):
    assert hash(M(modes, 4)) == reference_hash(modes) != -1


def test_operands_of_different_mode_counts():
    # The product takes self's n_modes; its prefix and weight are those of the
    # product's modes on that count, whatever count the right operand had.
    for (a, na), (b, nb) in [((1, 8), (0b100, 4)), ((0b1, 4), (0b110, 8)), ((0b110, 6), (0b1, 2))]:
        phase, p = M(a, na) @ M(b, nb)
        assert p.n_modes == na and p.modes == a ^ b
        assert p.weight == M(a ^ b, na).weight == jw_weight(a ^ b, na)
        assert M(a, na).resulting_weight(M(b, nb)) == p.weight
        assert np.allclose(majorana_matrix(a, na) @ majorana_matrix(b, na), phase * majorana_matrix(a ^ b, na))


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((-1, 2), OverflowError, None),
        ((1, -2), OverflowError, None),
        ((1, 2, 1), TypeError, "argument 'is_number_preserving'"),
        ((1, "2"), TypeError, "argument 'n_modes'"),
        ((1.5, 2), TypeError, "argument 'modes': 'float' object cannot be interpreted as an integer"),
        ((1,), TypeError, "MajoranaMonomial.__new__() missing 1 required positional argument: 'n_modes'"),
        ((1, 2 ** 40), ValueError, "n_modes 1099511627776 exceeds the maximum of 2147483648 modes"),
        ((1, 2 ** 64 - 1), ValueError, "exceeds the maximum"),
    ],
)
def test_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        M(*args)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "args, exc, match",
    [
        ((-1, -2), OverflowError, None),  # n_modes fails before modes is looked at
        ((-1, 2, "yes"), TypeError, "is_number_preserving"),
        # An n_modes beyond the limit is refused before the other arguments.
        ((-1, 2**40), ValueError, "exceeds the maximum"),
        ((1.5, 2**40), ValueError, "exceeds the maximum"),
        ((1, 2**40, "yes"), ValueError, "exceeds the maximum"),
    ],
)
def test_conversion_order_n_modes_first(args, exc, match):
    with pytest.raises(exc, match=match):
        M(*args)


def test_largest_mode_count_is_accepted():
    # With an even number of single-mode sites nothing past the stored modes
    # counts, so the weight does not depend on a larger n_modes.
    for modes in (0b11, 0b101, 3 | 1 << 64 | 1 << 66):
        m = M(modes, 2**31)
        assert m.n_modes == 2**31 and m.weight == M(modes, 200).weight
    assert M(0b101, 2**31).weight == 2


@pytest.mark.parametrize("method", ["overlap", "commutes_with", "resulting_weight"])
def test_other_must_be_a_monomial(method):
    with pytest.raises(TypeError) as info:
        getattr(M(1, 2), method)(3)
    assert str(info.value) == "argument 'other': 'int' object cannot be cast as 'MajoranaMonomial'"
    with pytest.raises(TypeError, match=f"MajoranaMonomial.{method}\\(\\) missing 1 required positional"):
        getattr(M(1, 2), method)()


def test_trace_state_errors_propagate():
    with pytest.raises(OverflowError):
        M(1, 2).trace_with_diag_state(-1)
    with pytest.raises(TypeError, match="^argument 'diag_state': 'float' object cannot be interpreted as an integer$"):
        M(1, 0).trace_with_diag_state(0.5)


def test_class_surface():
    assert M.__doc__.startswith("A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.")
    assert M.__text_signature__ == "(modes, n_modes, is_number_preserving=True)"
    assert "(must be even, equal to 2 * n_qubits)" in M.__doc__
    assert M.overlap.__text_signature__ == "($self, other)"
    assert M.to_bytes.__doc__ == "Serialize the mode bitmask as a little-endian byte string."
    assert M.trace_with_diag_state.__doc__.startswith("Compute \\(\\langle \\psi |M| \\psi \\rangle\\)")
    assert M.n_modes.__doc__ == "The number of Majorana modes in the system"
    assert M.weight.__doc__ == "Pauli weight of this monomial under the Jordan-Wigner mapping."
    assert repr(M(1, 2)).startswith("<vantor._kiln_core.MajoranaMonomial object at 0x")
    with pytest.raises(TypeError):
        type("Sub", (M,), {})
    with pytest.raises(AttributeError):
        M(1, 2).modes = 3
