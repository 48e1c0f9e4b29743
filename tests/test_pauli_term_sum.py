import math

import numpy as np
import pytest

from vantor._kiln_core import PauliString, PauliTermSum, TruncationPolicy, UniformNoiseModel

P = PauliString
S = PauliTermSum
X0, Y0, Z0 = P(1, 0, 1), P(1, 1, 1), P(0, 1, 1)


def terms(s):
    return [((p.x, p.z, p.n_qubits), c) for p, c in s.items()]


def test_empty_sum():
    s = S()
    assert len(s) == 0 and s.dtype == "float64" and s.sparse_key_bytes == 8 and s.items() == []
    n = s.norm_squared()
    assert n == 0.0 and math.copysign(1.0, n) == -1.0
    assert S(None, None).dtype == "float64" and S(dtype="float32").dtype == "float32"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"dtype": "float16"}, ValueError, "unknown dtype: float16"),
        ({"dtype": "Float64"}, ValueError, "unknown dtype: Float64"),
        ({"dtype": " float32"}, ValueError, "unknown dtype:  float32"),
        ({"dtype": 64}, TypeError, "argument 'dtype': 'int' object cannot be converted to 'PyString'"),
        ({"terms": [], "dtype": "bad"}, TypeError, "argument 'terms': 'list' object cannot be converted to 'PyDict'"),
        ({"terms": {1: 1.0}}, TypeError, "'int' object cannot be cast as 'PauliString'"),
        ({"terms": {X0: "a"}}, TypeError, "must be real number, not str"),
        ({"extra": 1}, TypeError, "PauliTermSum.__new__() got an unexpected keyword argument 'extra'"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        S(**kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="takes from 0 to 2 positional arguments but 3 were given"):
        S(None, None, None)


def test_constructor_from_dict_keeps_dict_order_and_unit_count():
    class Half:
        def __float__(self):
            return 0.5

    d = {P(2, 0, 5): 1, P(1, 0, 5): Half(), P(0, 4, 5): 2.5}
    s = S(d)
    assert terms(s) == [((2, 0, 5), 1.0), ((1, 0, 5), 0.5), ((0, 4, 5), 2.5)]
    assert terms(S({P(0, 0, 0): 1.0})) == [((0, 0, 0), 1.0)]

    class Dict(dict):
        pass

    assert len(S(Dict(d))) == 3


def test_constructor_refuses_a_dict_changed_during_the_walk():
    d = {}

    class Grow:
        def __float__(self):
            d[P(7, 0, 3)] = 1.0
            return 1.0

    d[X0] = Grow()
    with pytest.raises(RuntimeError):
        S(d)


def test_mapping_protocol():
    s = S()
    assert s[X0] == 0.0 and len(s) == 0
    s[X0] = 0.0
    assert len(s) == 1
    s[X0] = 2.0
    assert s[X0] == 2.0
    s.add(X0, 1.0)
    assert s[X0] == 3.0
    s.add(term=Z0, coeff=1.0)
    s.add(Z0, -1.0)
    assert s[Z0] == 0.0 and len(s) == 2
    # Keys are compared by their masks only.
    assert s[P(1, 0, 9)] == 3.0
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del s[X0]
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del s[1]
    assert len(s) == 2
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(TypeError):
        X0 in s


def test_keys_differing_in_qubit_count_are_one_key():
    s = S()
    s.add(P(1, 0, 3), 1.0)
    s.add(P(1, 0, 5), 2.0)
    assert terms(s) == [((1, 0, 3), 3.0)]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.add(1, 1.0), TypeError, "argument 'term': 'int' object cannot be cast as 'PauliString'"),
        (lambda s: s.add(X0, "a"), TypeError, "argument 'coeff': must be real number, not str"),
        (lambda s: s.add(X0), TypeError, "PauliTermSum.add() missing 1 required positional argument: 'coeff'"),
        (lambda s: s.add(), TypeError,
         "PauliTermSum.add() missing 2 required positional arguments: 'term' and 'coeff'"),
        (lambda s: s.add(X0, 1.0, coeff=2.0), TypeError, "PauliTermSum.add() got multiple values for argument 'coeff'"),
        (lambda s: s.scale("a"), TypeError, "argument 'factor': must be real number, not str"),
        (lambda s: s.scale(1.0, 2.0), TypeError, "PauliTermSum.scale() takes 1 positional arguments but 2 were given"),
        (lambda s: s[1], TypeError, "argument 'term': 'int' object cannot be cast as 'PauliString'"),
        (lambda s: s.__setitem__(1, 1.0), TypeError, "argument 'term': 'int' object cannot be cast as 'PauliString'"),
        (lambda s: s.__setitem__(X0, None), TypeError, "argument 'coeff': must be real number, not NoneType"),
        (lambda s: s.merge(1), TypeError, "argument 'other': 'int' object cannot be cast as 'PauliTermSum'"),
        (lambda s: s.merge(s), RuntimeError, "Already mutably borrowed"),
        (lambda s: s.merge(S(dtype="float32")), ValueError, "cannot merge PauliTermSums with different dtypes"),
        (lambda s: s.apply_damping(None, -1), OverflowError, None),
        (lambda s: s.apply_damping(UniformNoiseModel(0.5), -1), OverflowError, None),
        (lambda s: s.apply_damping(None, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda s: s.apply_damping(None, "x"), TypeError, "argument 'active_modes': "),
        (lambda s: s.truncate(None), AttributeError, None),
        (lambda s: s.apply_damping(None, 0), AttributeError, None),
        (lambda s: s.items(1), TypeError, "PauliTermSum.items() takes 0 positional arguments but 1 was given"),
        (lambda s: s.add(P(1 << 64, 0, 10), 1.0), ValueError, None),
    ],
)
def test_member_errors_leave_the_sum_unchanged(call, exc, message):
    s = S({X0: 1.0, P(3, 0, 2): 2.0})
    before = terms(s)
    with pytest.raises(exc) as info:
        call(s)
    if message:
        assert str(info.value).startswith(message)
    assert terms(s) == before


def test_float32_rounds_once_and_computes_in_float32():
    s = S(dtype="float32")
    s.add(X0, 0.1)
    assert s[X0] == 0.10000000149011612
    expected = np.float32(0.1)
    for v in (0.2, 1e-8, 3.3):
        s.add(X0, v)
        expected = np.float32(np.float32(v) + expected)
    assert s[X0] == float(expected)
    s.scale(0.7)
    expected = np.float32(expected * np.float32(0.7))
    assert s[X0] == float(expected)
    s[Z0] = 1 / 3
    assert s[Z0] == float(np.float32(1 / 3))
    assert s.norm_squared() == float(expected) ** 2 + float(np.float32(1 / 3)) ** 2
    s.apply_damping(UniformNoiseModel(0.3), 0)
    assert s[X0] == float(expected * np.float32(math.exp(-0.3)))
    assert S({X0: 0.1}, "float32")[X0] == 0.10000000149011612


def test_scale_and_norm_squared_float64():
    s = S({X0: 1.5, Z0: -2.0, P(3, 3, 2): 0.25})
    assert s.norm_squared() == 1.5**2 + 4.0 + 0.25**2
    s.scale(3)
    assert [c for _, c in s.items()] == [4.5, -6.0, 0.75]
    s.scale(0.0)
    assert len(s) == 3 and s.norm_squared() == 0.0


def test_merge():
    a = S({X0: 1.0, Z0: 2.0})
    b = S({P(0, 1, 4): 0.5, P(0, 0, 4): 3.0, P(1, 1, 4): 4.0})
    a.merge(b)
    assert terms(a) == [((1, 0, 1), 1.0), ((0, 1, 1), 2.5), ((0, 0, 1), 3.0), ((1, 1, 1), 4.0)]
    assert terms(b) == [((0, 1, 4), 0.5), ((0, 0, 4), 3.0), ((1, 1, 4), 4.0)]
    empty = S()
    empty.merge(b)
    assert terms(empty) == terms(b)
    before = terms(a)
    a.merge(S())
    assert terms(a) == before
    f = S({X0: 0.1}, "float32")
    f.merge(S({X0: 0.2}, "float32"))
    assert f[X0] == float(np.float32(0.1) + np.float32(0.2))


def test_merge_stops_at_a_term_too_wide_and_keeps_the_ones_before():
    a = S({X0: 1.0})  # laid out for 1 qubit: one word per plane
    b = S({P(2, 0, 100): 1.0, P(1 << 80, 0, 100): 2.0, P(4, 0, 100): 3.0})
    with pytest.raises(ValueError):
        a.merge(b)
    assert terms(a) == [((1, 0, 1), 1.0), ((2, 0, 1), 1.0)]


def test_layout_rule_of_an_empty_sum():
    s = S({P(1, 0, 10): 1.0})
    s.add(P(8, 0, 200), 1.0)  # fits the 10-qubit store: read back with n 10
    assert terms(s)[1] == ((8, 0, 10), 1.0)
    with pytest.raises(ValueError):
        s.add(P(1 << 64, 0, 200), 1.0)
    assert len(s) == 2
    s.truncate(TruncationPolicy(coeff_cutoff=10.0))
    assert len(s) == 0
    # An emptied sum is laid out anew for the next key's qubit count.
    s.add(P(8, 0, 200), 1.0)
    s.add(P(1 << 150, 0, 3), 2.0)
    assert terms(s) == [((8, 0, 200), 1.0), ((1 << 150, 0, 200), 2.0)]


@pytest.mark.parametrize("n", [2**31 + 1, 2**40, 2**63 + 1, 2**64 - 1])
def test_huge_qubit_counts_are_value_errors(n):
    with pytest.raises(ValueError):
        S({P(1, 0, n): 1.0})
    s = S()
    with pytest.raises(ValueError):
        s.add(P(1, 0, n), 1.0)
    with pytest.raises(ValueError):
        s[P(1, 0, n)] = 1.0
    s.add(X0, 1.0)
    assert terms(s) == [((1, 0, 1), 1.0)]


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


def test_items_and_copy_are_independent():
    s = S({X0: 1.0})
    a, b = s.items(), s.items()
    assert a == b and a[0][0] is not b[0][0]
    c = s.copy()
    c.add(X0, 1.0)
    c.add(Z0, 1.0)
    assert terms(s) == [((1, 0, 1), 1.0)]
    assert terms(c) == [((1, 0, 1), 2.0), ((0, 1, 1), 1.0)]
    assert c.dtype == "float64" and S(dtype="float32").copy().dtype == "float32"


def test_subclass():
    class Mine(PauliTermSum):
        pass

    m = Mine({X0: 1.0}, dtype="float32")
    assert type(m) is Mine and m.dtype == "float32" and m[X0] == 1.0
    assert type(m.copy()) is PauliTermSum
    other = S(dtype="float32")
    other.merge(m)
    assert other[X0] == 1.0


XX, Y_0 = P(3, 0, 2), P(1, 1, 2)


@pytest.mark.parametrize(
    "policy, kept",
    [
        (TruncationPolicy(), [XX, Y_0, P(0, 2, 2)]),
        (TruncationPolicy(weight_cutoff=1), [Y_0, P(0, 2, 2)]),
        (TruncationPolicy(weight_cutoff=0), []),
        (TruncationPolicy(coeff_cutoff=0.5), [XX, P(0, 2, 2)]),
        (TruncationPolicy(coeff_cutoff=0.5, min_terms=10), [XX, P(0, 2, 2)]),
        (TruncationPolicy(coeff_cutoff=float("nan")), []),
    ],
)
def test_truncate_by_policy_fields(policy, kept):
    s = S({XX: 1.0, Y_0: 0.25, P(0, 2, 2): 0.5})
    s.truncate(policy)
    assert [p for p, _ in s.items()] == kept
    for p in kept:
        s.add(p, 0.0)  # the lookup was rebuilt: keys find their new rows
    assert len(s) == len(kept)
    assert s[XX] == (1.0 if XX in kept else 0.0)


def test_truncate_drops_nan_and_keeps_zero_with_defaults():
    s = S({X0: 0.0, Z0: float("nan"), Y0: 1.0})
    s.truncate(TruncationPolicy())
    assert terms(s) == [((1, 0, 1), 0.0), ((1, 1, 1), 1.0)]
    s.truncate(TruncationPolicy(coeff_cutoff=1e-300))
    assert terms(s) == [((1, 1, 1), 1.0)]


def test_truncate_with_a_python_policy():
    calls = []

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            calls.append((weight, abs_coeff))
            return weight > 1

    s = S({XX: -1.0, Y_0: -0.25}, dtype="float32")
    s.truncate(Policy())
    assert calls == [(2, 1.0), (1, 0.25)] and all(type(w) is int for w, _ in calls)
    assert terms(s) == [((1, 1, 2), -0.25)]
    assert s.dtype == "float32"
    empty = S()
    empty.truncate(None)
    empty.apply_damping(None, 0)


@pytest.mark.parametrize(
    "result, exc",
    [(1, TypeError), (None, TypeError), (np.bool_(True), None), (np.bool_(False), None)],
)
def test_truncate_result_must_be_a_bool(result, exc):
    class Policy:
        def should_truncate(self, weight, abs_coeff):
            return result

    s = S({XX: 1.0, Y_0: 2.0})
    if exc:
        with pytest.raises(exc):
            s.truncate(Policy())
        assert len(s) == 2
    else:
        s.truncate(Policy())
        assert len(s) == (0 if result else 2)


@pytest.mark.parametrize(
    "touch, message",
    [(lambda s: len(s), "Already mutably borrowed"), (lambda s: s.add(X0, 1.0), "Already borrowed"),
     (lambda s: s.items(), "Already mutably borrowed"), (lambda s: s.scale(2.0), "Already borrowed"),
     (lambda s: s[X0], "Already mutably borrowed"), (lambda s: s.__setitem__(X0, 1.0), "Already borrowed"),
     (lambda s: s.dtype, "Already mutably borrowed"), (lambda s: s.sparse_key_bytes, "Already mutably borrowed"),
     (lambda s: s.norm_squared(), "Already mutably borrowed"), (lambda s: s.copy(), "Already mutably borrowed"),
     (lambda s: s.save("/nonexistent-dir/x.bin"), "Already mutably borrowed"),
     (lambda s: S().merge(s), "Already mutably borrowed"), (lambda s: s.merge(S()), "Already borrowed"),
     (lambda s: s.truncate(TruncationPolicy()), "Already borrowed"),
     (lambda s: s.apply_damping(UniformNoiseModel(0.1), 0), "Already borrowed")],
)
def test_callbacks_that_touch_the_sum_get_the_borrow_error(touch, message):
    s = S({XX: 1.0, Y_0: 2.0})

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            touch(s)
            return False

    class Noise:
        def damping_factor(self, weight, active_modes):
            touch(s)
            return 0.5

    for call in (lambda: s.truncate(Policy()), lambda: s.apply_damping(Noise(), 0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
        assert terms(s) == [((3, 0, 2), 1.0), ((1, 1, 2), 2.0)]


def test_apply_damping_uniform_and_python():
    s = S({XX: 1.0, Y_0: 2.0, P(0, 0, 2): 3.0})
    s.apply_damping(UniformNoiseModel(0.5), 7)
    assert [c for _, c in s.items()] == [math.exp(-1.0), 2.0 * math.exp(-0.5), 3.0]

    calls = []

    class Noise:
        def damping_factor(self, weight, active_modes):
            calls.append((weight, active_modes))
            if len(calls) == 3:
                raise KeyError("third")
            return 0.5

    t = S({XX: 1.0, Y_0: 2.0, P(0, 0, 2): 3.0, Z0: 4.0})
    with pytest.raises(KeyError):
        t.apply_damping(Noise(), 5)
    assert calls == [(2, 5), (1, 5), (0, 5)]
    assert [c for _, c in t.items()] == [0.5, 1.0, 3.0, 4.0]

    class Bad:
        def damping_factor(self, weight, active_modes):
            return "x"

    with pytest.raises(TypeError):
        t.apply_damping(Bad(), 0)

    class Subclass(UniformNoiseModel):
        def damping_factor(self, weight, active_modes):
            raise AssertionError("the rate is read directly")

    u = S({XX: 1.0})
    u.apply_damping(Subclass(1.0), 0)
    assert u[XX] == math.exp(-2.0)


def test_noise_apply_noise_damps_a_term_sum():
    s = S({XX: 1.0})
    assert UniformNoiseModel(0.25).apply_noise(s) is None
    assert s[XX] == math.exp(-0.5)


def test_docstrings():
    assert S.__text_signature__ == "(terms=None, dtype=None)"
    assert S.__doc__.startswith("A mutable, weighted sum of Pauli strings with real coefficients.")
    assert S.dtype.__doc__ == 'Coefficient precision: "float64" or "float32".'
    assert S.sparse_key_bytes.__doc__ == (
        "Bytes of resident sparse key storage held by this term sum.\n\n"
        "Keys only: coefficients and merge metadata are excluded.")
    cases = {
        "add": ("($self, term, coeff)",
                "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."),
        "scale": ("($self, factor)", "Multiply every coefficient by *factor* in-place."),
        "merge": ("($self, other)",
                  "Add all terms from *other* into this sum. Both sums must share the same dtype."),
        "truncate": ("($self, policy)", None),
        "apply_damping": ("($self, noise, active_modes)", "Apply noise damping to every coefficient."),
        "norm_squared": ("($self)", "Return the sum of |coefficient|^2 over all terms."),
        "items": ("($self)", "Return all (monomial, coefficient) pairs."),
        "copy": ("($self)", "Return a shallow copy of this term sum."),
        "save": ("($self, path)", None),
        "merge_from_file": ("($self, streamer)", None),
        "from_file": ("(path)", None),
    }
    for name, (sig, doc) in cases.items():
        member = getattr(S, name)
        assert member.__text_signature__ == sig, name
        if doc is not None:
            assert member.__doc__ == doc, name
    assert S.truncate.__doc__ is None
