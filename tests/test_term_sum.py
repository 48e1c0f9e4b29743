"""PauliTermSum and MajoranaTermSum, one class template run over both
algebras: construction, the mapping surface, arithmetic, unit counts and
widths, truncation, damping, borrows and the shared docstrings.  What only
one algebra has lives in test_pauli_term_sum.py / test_majorana_term_sum.py."""
import gzip
import math
import random
import pathlib

import numpy as np
import pytest

from algebra_support import WEIGHTS, alg  # noqa: F401  (alg is a fixture)
from term_file_support import content
from vantor._kiln_core import TruncationPolicy, UniformNoiseModel


# ---- construction ----

def test_empty_sum(alg):
    S = alg.sum_class
    s = S()
    assert len(s) == 0 and s.dtype == "float64" and s.sparse_key_bytes == 8 and s.items() == []
    n = s.norm_squared()
    assert n == 0.0 and math.copysign(1.0, n) == -1.0
    assert S(None, None).dtype == "float64" and S(dtype="float32").dtype == "float32"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (lambda a: {"dtype": "float16"}, ValueError, "unknown dtype: float16"),
        (lambda a: {"dtype": "Float64"}, ValueError, "unknown dtype: Float64"),
        (lambda a: {"dtype": "FLOAT64"}, ValueError, "unknown dtype: FLOAT64"),
        (lambda a: {"dtype": " float32"}, ValueError, "unknown dtype:  float32"),
        (lambda a: {"dtype": 64}, TypeError, "argument 'dtype': 'int' object cannot be converted to 'PyString'"),
        (lambda a: {"terms": [], "dtype": "bad"}, TypeError,
         "argument 'terms': 'list' object cannot be converted to 'PyDict'"),
        (lambda a: {"terms": {1: 1.0}}, TypeError, "'int' object cannot be cast as '{key}'"),
        (lambda a: {"terms": {a.small[0]: "a"}}, TypeError, "must be real number, not str"),
        (lambda a: {"extra": 1}, TypeError, "{sum}.__new__() got an unexpected keyword argument 'extra'"),
        (lambda a: {"terms": {a.unit_key(70, 8): 1.0}}, ValueError,
         "term with {unit_at} 70 does not fit this term sum, which holds {unit}s below 64"),
    ],
)
def test_constructor_errors(alg, kwargs, exc, message):
    with pytest.raises(exc) as info:
        alg.sum_class(**kwargs(alg))
    assert str(info.value) == alg.format(message)
    with pytest.raises(TypeError, match="takes from 0 to 2 positional arguments but 3 were given"):
        alg.sum_class(None, None, None)


def test_constructor_from_dict_keeps_dict_order_and_unit_count(alg):
    class Half:
        def __float__(self):
            return 0.5

    k = alg.unit_key
    d = {k(1, 5): 1, k(0, 5): Half(), k(4, 5): 2.5}
    s = alg.sum_class(d)
    assert alg.terms(s) == [(alg.fields(k(1, 5)), 1.0), (alg.fields(k(0, 5)), 0.5), (alg.fields(k(4, 5)), 2.5)]
    identity = alg.identity(0)
    assert alg.terms(alg.sum_class({identity: 1.0})) == [(alg.fields(identity), 1.0)]

    class Dict(dict):
        pass

    assert len(alg.sum_class(Dict(d))) == 3


def _large_dict(alg, n, units):
    """n distinct random keys on `units` units (the low word of each plane), in insertion order."""
    rng = random.Random(5)
    d = {}
    while len(d) < n:
        x, z = rng.getrandbits(min(units, 64)), rng.getrandbits(min(units, 64))
        key = alg.key_class(x, z, units) if alg.name == "Pauli" else alg.key_class(x, units)
        d[key] = 0.25 + len(d)
    return d


def test_constructor_from_a_large_dict_indexes_every_row_in_dict_order(alg):
    # Above the size from which indexing is spread over the pool.
    big = _large_dict(alg, 40000, 90)
    s = alg.sum_class(big)
    assert len(s) == len(big)
    assert alg.terms(s) == [(alg.fields(k), c) for k, c in big.items()]
    assert all(s[k] == c for k, c in big.items())


@pytest.mark.parametrize("bad", ["key", "value", "width"])
def test_constructor_error_in_the_middle_of_a_dict(alg, bad):
    # The error of the bad entry alone, raised however many good entries come before it.
    d = _large_dict(alg, 500, 40)
    entry = {"key": ("not a key", 1.0), "value": (alg.unit_key(41, 42), "x"),
             "width": (alg.unit_key(70, 80), 1.0)}[bad]
    with pytest.raises((TypeError, ValueError)) as alone:
        alg.sum_class({alg.unit_key(0, 40): 1.0, entry[0]: entry[1]})
    items = list(d.items())
    middle = dict(items[:250] + [entry] + items[250:])
    with pytest.raises(type(alone.value)) as info:
        alg.sum_class(middle)
    assert str(info.value) == str(alone.value)


def test_constructor_refuses_a_dict_changed_during_the_walk(alg):
    d = {}

    class Grow:
        def __float__(self):
            d[alg.unit_key(2, 3)] = 1.0
            return 1.0

    d[alg.small[0]] = Grow()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        alg.sum_class(d)


# ---- the mapping surface ----

def test_mapping_protocol(alg):
    a, b, _ = alg.small
    s = alg.sum_class()
    assert s[a] == 0.0 and len(s) == 0
    s[a] = 0.0
    assert len(s) == 1
    s[a] = 2.0
    s[a] = 3.0
    assert s[a] == 3.0
    s.add(a, 1.0)
    assert s[a] == 4.0
    s.add(term=b, coeff=1.0)
    s.add(b, -1.0)
    assert s[b] == 0.0 and len(s) == 2
    # Keys are compared by what they act on only, not by their unit count.
    assert s[alg.unit_key(0, 9)] == 4.0
    for key in (a, alg.unit_key(5, 8), 1):
        with pytest.raises(NotImplementedError, match="can't delete item"):
            del s[key]
    assert len(s) == 2
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(TypeError):
        a in s


def test_keys_of_another_unit_count_take_the_sums_count(alg):
    s = alg.sum_class()
    s.add(alg.unit_key(0, 4), 1.0)
    s.add(alg.unit_key(0, 128), 2.0)
    s[alg.unit_key(1, 2)] = 4.0
    assert alg.terms(s) == [(alg.fields(alg.unit_key(0, 4)), 3.0), (alg.fields(alg.unit_key(1, 4)), 4.0)]
    assert s[alg.unit_key(0, 4)] == 3.0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda a, s: s.add(1, 1.0), TypeError, "argument 'term': 'int' object cannot be cast as '{key}'"),
        (lambda a, s: s.add(a.small[0], "a"), TypeError, "argument 'coeff': must be real number, not str"),
        (lambda a, s: s.add(a.small[0]), TypeError, "{sum}.add() missing 1 required positional argument: 'coeff'"),
        (lambda a, s: s.add(), TypeError,
         "{sum}.add() missing 2 required positional arguments: 'term' and 'coeff'"),
        (lambda a, s: s.add(a.small[0], 1.0, coeff=2.0), TypeError,
         "{sum}.add() got multiple values for argument 'coeff'"),
        (lambda a, s: s.scale("a"), TypeError, "argument 'factor': must be real number, not str"),
        (lambda a, s: s.scale(1.0, 2.0), TypeError, "{sum}.scale() takes 1 positional arguments but 2 were given"),
        (lambda a, s: s[1], TypeError, "argument 'term': 'int' object cannot be cast as '{key}'"),
        (lambda a, s: s[3], TypeError, "argument 'term': 'int' object cannot be cast as '{key}'"),
        (lambda a, s: s.__setitem__(1, 1.0), TypeError, "argument 'term': 'int' object cannot be cast as '{key}'"),
        (lambda a, s: s.__setitem__(a.small[0], None), TypeError,
         "argument 'coeff': must be real number, not NoneType"),
        (lambda a, s: s.merge(1), TypeError, "argument 'other': 'int' object cannot be cast as '{sum}'"),
        (lambda a, s: s.merge(s), RuntimeError, "Already mutably borrowed"),
        (lambda a, s: s.merge(a.sum_class(dtype="float32")), ValueError,
         "cannot merge {sum}s with different dtypes"),
        (lambda a, s: s.apply_damping(None, -1), OverflowError, None),
        (lambda a, s: s.apply_damping(UniformNoiseModel(0.5), -1), OverflowError, None),
        (lambda a, s: s.apply_damping(None, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda a, s: s.apply_damping(UniformNoiseModel(0.5), 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda a, s: s.apply_damping(None, "x"), TypeError, "argument 'active_modes': "),
        (lambda a, s: s.truncate(None), AttributeError, None),
        (lambda a, s: s.apply_damping(None, 0), AttributeError, None),
        (lambda a, s: s.items(1), TypeError, "{sum}.items() takes 0 positional arguments but 1 was given"),
        (lambda a, s: s.add(a.unit_key(64, 10), 1.0), ValueError,
         "term with {unit_at} 64 does not fit this term sum, which holds {unit}s below 64"),
    ],
)
def test_member_errors_leave_the_sum_unchanged(alg, call, exc, message):
    s = alg.sum_class({alg.small[0]: 1.0, alg.unit_key(1, 2): 2.0})
    before = alg.terms(s)
    with pytest.raises(exc) as info:
        call(alg, s)
    if message:
        assert str(info.value).startswith(alg.format(message))
    assert alg.terms(s) == before


# ---- arithmetic ----

def test_float32_rounds_once_and_computes_in_float32(alg):
    a, b, _ = alg.small
    s = alg.sum_class(dtype="float32")
    s.add(a, 0.1)
    assert s[a] == 0.10000000149011612
    expected = np.float32(0.1)
    for v in (0.2, 1e-8, 3.3):
        s.add(a, v)
        expected = np.float32(np.float32(v) + expected)
    assert s[a] == float(expected)
    s.scale(0.7)
    expected = np.float32(expected * np.float32(0.7))
    assert s[a] == float(expected)
    s[b] = 1 / 3
    assert s[b] == float(np.float32(1 / 3))
    assert s.norm_squared() == float(expected) ** 2 + float(np.float32(1 / 3)) ** 2
    t = alg.sum_class({a: 0.1}, "float32")
    assert t[a] == 0.10000000149011612 and t.items()[0][1] == float(np.float32(0.1))
    t.scale(3.0)
    assert t[a] == float(np.float32(0.1) * np.float32(3.0))


def test_float32_damping(alg):
    # a has weight 2 in the weighted keys: damped by exp(-2 rate), rounded once.
    k = alg.weighted
    s = alg.sum_class({k[0]: 0.1, k[1]: 0.3}, "float32")
    s.apply_damping(UniformNoiseModel(0.3), 0)
    assert s[k[0]] == float(np.float32(0.1) * np.float32(math.exp(-0.6)))
    assert s[k[1]] == float(np.float32(0.3) * np.float32(math.exp(-0.3)))


def test_scale_and_norm_squared_float64(alg):
    a, b, c = alg.small
    s = alg.sum_class({a: 1.5, b: -2.0, c: 0.25})
    assert s.norm_squared() == 1.5**2 + 4.0 + 0.25**2
    s.scale(3)
    assert [c for _, c in s.items()] == [4.5, -6.0, 0.75]
    s.scale(0.0)
    assert len(s) == 3 and s.norm_squared() == 0.0
    assert alg.sum_class({a: 3.0, b: 4.0}).norm_squared() == 25.0


def test_merge(alg):
    k = alg.unit_key
    a = alg.sum_class({k(0, 2): 1.0, k(1, 2): 2.0})
    b = alg.sum_class({k(1, 4): 0.5, k(3, 4): 3.0, k(0, 4): 4.0})
    a.merge(b)  # b's keys take a's unit count
    assert alg.terms(a) == [(alg.fields(k(0, 2)), 5.0), (alg.fields(k(1, 2)), 2.5), (alg.fields(k(3, 2)), 3.0)]
    assert alg.terms(b) == [(alg.fields(k(1, 4)), 0.5), (alg.fields(k(3, 4)), 3.0), (alg.fields(k(0, 4)), 4.0)]
    empty = alg.sum_class()
    empty.merge(b)
    assert alg.terms(empty) == alg.terms(b)
    before = alg.terms(a)
    a.merge(alg.sum_class())
    assert alg.terms(a) == before
    f = alg.sum_class({k(0, 2): 0.1}, "float32")
    f.merge(alg.sum_class({k(0, 2): 0.2}, "float32"))
    assert f[k(0, 2)] == float(np.float32(0.1) + np.float32(0.2))


def test_merge_stops_at_a_term_too_wide_and_keeps_the_ones_before(alg):
    k = alg.unit_key
    a = alg.sum_class({k(0, 2): 1.0})  # laid out for 2 units: one word
    b = alg.sum_class({k(1, 100): 1.0, k(80, 100): 2.0, k(2, 100): 3.0})
    with pytest.raises(ValueError, match=alg.format("^term with {unit_at} 80 does not fit this term sum")):
        a.merge(b)
    assert alg.terms(a) == [(alg.fields(k(0, 2)), 1.0), (alg.fields(k(1, 2)), 1.0)]


def test_items_and_copy_are_independent(alg):
    x, y, _ = alg.small
    s = alg.sum_class({x: 1.0})
    a, b = s.items(), s.items()
    assert a == b and a[0][0] is not b[0][0]
    c = s.copy()
    c.add(x, 1.0)
    c.add(y, 1.0)
    c[x] = 9.0
    assert alg.terms(s) == [(alg.fields(x), 1.0)]
    assert alg.terms(c) == [(alg.fields(x), 9.0), (alg.fields(y), 1.0)]
    assert c.dtype == "float64" and alg.sum_class(dtype="float32").copy().dtype == "float32"


def test_subclass(alg):
    class Mine(alg.sum_class):
        pass

    x = alg.small[0]
    m = Mine({x: 1.0}, dtype="float32")
    assert type(m) is Mine and m.dtype == "float32" and m[x] == 1.0
    assert type(m.copy()) is alg.sum_class
    other = alg.sum_class(dtype="float32")
    other.merge(m)
    assert other[x] == 1.0


# ---- unit counts and widths ----

def test_layout_rule_of_an_empty_sum(alg):
    k = alg.unit_key
    s = alg.sum_class({k(0, 10): 1.0})
    s.add(k(3, 200), 1.0)  # fits the 10-unit store: read back with its count
    assert alg.terms(s)[1] == (alg.fields(k(3, 10)), 1.0)
    with pytest.raises(ValueError, match=alg.format("which holds {unit}s below 64$")):
        s.add(k(64, 200), 1.0)
    assert len(s) == 2
    s.truncate(TruncationPolicy(coeff_cutoff=10.0))
    assert len(s) == 0
    # An emptied sum is laid out anew for the next key's unit count.
    s.add(k(3, 200), 1.0)
    s.add(k(150, 3), 2.0)
    s.add(k(255, 8), 3.0)
    assert alg.terms(s) == [(alg.fields(k(3, 200)), 1.0), (alg.fields(k(150, 200)), 2.0),
                            (alg.fields(k(255, 200)), 3.0)]
    with pytest.raises(ValueError, match=alg.format("which holds {unit}s below 256$")):
        s.add(k(256, 8), 2.0)
    assert len(s) == 3


@pytest.mark.parametrize("n", [2**31 + 1, 2**40, 2**63 + 1, 2**64 - 1])
def test_huge_unit_counts_are_value_errors(alg, n):
    with pytest.raises(ValueError):
        alg.sum_class({alg.unit_key(0, n): 1.0})
    s = alg.sum_class()
    with pytest.raises(ValueError):
        s.add(alg.unit_key(0, n), 1.0)
    with pytest.raises(ValueError):
        s[alg.unit_key(0, n)] = 1.0
    s.add(alg.small[0], 1.0)
    assert alg.terms(s) == [(alg.fields(alg.small[0]), 1.0)]


# ---- truncation ----

# The weighted keys carry weights 2, 1, 1, 0, 1 and, in this sum, these coefficients.
COEFFS = (-1.0, 0.25, 0.5, 0.0, float("nan"))


@pytest.mark.parametrize(
    "policy, kept",
    [
        (TruncationPolicy(), [0, 1, 2, 3]),
        (TruncationPolicy(weight_cutoff=1), [1, 2, 3]),
        (TruncationPolicy(weight_cutoff=0), [3]),
        (TruncationPolicy(coeff_cutoff=0.5), [0, 2]),
        (TruncationPolicy(coeff_cutoff=0.4), [0, 2]),
        (TruncationPolicy(coeff_cutoff=0.5, min_terms=10), [0, 2]),
        (TruncationPolicy(coeff_cutoff=1.5, min_terms=10), []),
        (TruncationPolicy(coeff_cutoff=float("nan")), []),
    ],
)
def test_truncate_by_policy_fields(alg, policy, kept):
    keys = alg.weighted
    assert [k.weight for k in keys] == list(WEIGHTS)
    s = alg.sum_class(dict(zip(keys, COEFFS)))
    s.truncate(policy)
    assert [alg.fields(k) for k, _ in s.items()] == [alg.fields(keys[i]) for i in kept]
    for i in kept:
        s.add(keys[i], 0.0)  # the lookup was rebuilt: keys find their new rows
    assert len(s) == len(kept)
    assert s[keys[0]] == (-1.0 if 0 in kept else 0.0)
    assert s[keys[4]] == 0.0


def test_truncate_drops_nan_and_keeps_zero_with_defaults(alg):
    a, b, c = alg.small
    s = alg.sum_class({a: 0.0, b: float("nan"), c: 1.0})
    s.truncate(TruncationPolicy())
    assert alg.terms(s) == [(alg.fields(a), 0.0), (alg.fields(c), 1.0)]
    s.truncate(TruncationPolicy(coeff_cutoff=1e-300))
    assert alg.terms(s) == [(alg.fields(c), 1.0)]


def test_truncate_with_a_python_policy(alg):
    calls = []

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            calls.append((weight, abs_coeff))
            return weight > 1

    k = alg.weighted
    s = alg.sum_class({k[0]: -1.0, k[1]: -0.25}, dtype="float32")
    s.truncate(Policy())
    assert calls == [(2, 1.0), (1, 0.25)] and all(type(w) is int for w, _ in calls)
    assert alg.terms(s) == [(alg.fields(k[1]), -0.25)]
    assert s.dtype == "float32"

    class Drop:
        def should_truncate(self, w, c):
            return c < 2.5

    t = alg.sum_class({k[0]: 1.0, k[1]: 2.0, k[2]: 3.0})
    t.truncate(Drop())
    assert alg.terms(t) == [(alg.fields(k[2]), 3.0)] and t[k[0]] == 0.0
    empty = alg.sum_class()
    empty.truncate(None)
    empty.apply_damping(None, 0)


@pytest.mark.parametrize(
    "result, exc",
    [(1, TypeError), (None, TypeError), (np.bool_(True), None), (np.bool_(False), None)],
)
def test_truncate_result_must_be_a_bool(alg, result, exc):
    class Policy:
        def should_truncate(self, weight, abs_coeff):
            return result

    s = alg.sum_class({alg.weighted[0]: 1.0, alg.weighted[1]: 2.0})
    if exc:
        with pytest.raises(exc):
            s.truncate(Policy())
        assert len(s) == 2
    else:
        s.truncate(Policy())
        assert len(s) == (0 if result else 2)


@pytest.mark.parametrize(
    "touch, message",
    [(lambda a, s: len(s), "Already mutably borrowed"), (lambda a, s: s.add(a.small[0], 1.0), "Already borrowed"),
     (lambda a, s: s.items(), "Already mutably borrowed"), (lambda a, s: s.scale(2.0), "Already borrowed"),
     (lambda a, s: s[a.small[0]], "Already mutably borrowed"),
     (lambda a, s: s.__setitem__(a.small[0], 1.0), "Already borrowed"),
     (lambda a, s: s.dtype, "Already mutably borrowed"), (lambda a, s: s.sparse_key_bytes, "Already mutably borrowed"),
     (lambda a, s: s.norm_squared(), "Already mutably borrowed"), (lambda a, s: s.copy(), "Already mutably borrowed"),
     (lambda a, s: s.save("/nonexistent-dir/x.bin"), "Already mutably borrowed"),
     (lambda a, s: a.sum_class().merge(s), "Already mutably borrowed"),
     (lambda a, s: s.merge(a.sum_class()), "Already borrowed"),
     (lambda a, s: s.truncate(TruncationPolicy()), "Already borrowed"),
     (lambda a, s: s.apply_damping(UniformNoiseModel(0.1), 0), "Already borrowed")],
)
def test_callbacks_that_touch_the_sum_get_the_borrow_error(alg, touch, message):
    k = alg.weighted
    s = alg.sum_class({k[0]: 1.0, k[1]: 2.0})

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            touch(alg, s)
            return False

    class Noise:
        def damping_factor(self, weight, active_modes):
            touch(alg, s)
            return 0.5

    for call in (lambda: s.truncate(Policy()), lambda: s.apply_damping(Noise(), 0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
        assert alg.terms(s) == [(alg.fields(k[0]), 1.0), (alg.fields(k[1]), 2.0)]


# ---- damping ----

def test_apply_damping_uniform_and_python(alg):
    k = alg.weighted
    s = alg.sum_class({k[0]: 1.0, k[1]: 2.0, k[3]: 3.0})
    s.apply_damping(UniformNoiseModel(0.5), 7)
    assert [c for _, c in s.items()] == [math.exp(-1.0), 2.0 * math.exp(-0.5), 3.0]

    calls = []

    class Noise:
        def damping_factor(self, weight, active_modes):
            calls.append((weight, active_modes))
            if len(calls) == 3:
                raise KeyError("third")
            return 0.5

    t = alg.sum_class({k[0]: 1.0, k[1]: 2.0, k[3]: 3.0, k[2]: 4.0})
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

    u = alg.sum_class({k[0]: 1.0})
    u.apply_damping(Subclass(1.0), 0)
    assert u[k[0]] == math.exp(-2.0)


def test_noise_apply_noise_damps_a_term_sum(alg):
    s = alg.sum_class({alg.weighted[0]: 1.0})
    assert UniformNoiseModel(0.25).apply_noise(s) is None
    assert s[alg.weighted[0]] == math.exp(-0.5)


# ---- term files: what does not depend on the key layout ----

def test_empty_sum_file(alg, tmp_path):
    S, T = alg.sum_class, alg.streamer_class
    path = str(tmp_path / "e.bin")
    S().save(path)
    assert gzip.decompress(pathlib.Path(path).read_bytes()) == bytes(24)
    loaded = S.from_file(path)
    assert type(loaded) is S and len(loaded) == 0 and loaded.dtype == "float64"
    assert list(T.from_file(path)) == []


@pytest.mark.parametrize(
    "data, message",
    [
        (b"not gzip at all", "incorrect header check"),
        (gzip.compress(content(1, 1, 4, [])[:20], mtime=0), "failed to fill whole buffer"),
        (gzip.compress(content(1, 1, 2**40, [(b"\x01", 1.0)]), mtime=0), "units, more than"),
    ],
)
def test_unreadable_headers(alg, tmp_path, data, message):
    path = tmp_path / "h.bin"
    path.write_bytes(data)
    for open_file in (alg.streamer_class.from_file, alg.sum_class.from_file):
        with pytest.raises(OSError) as info:
            open_file(str(path))
        assert message in str(info.value)


def test_path_must_be_str(alg, tmp_path):
    S, T = alg.sum_class, alg.streamer_class
    p = tmp_path / "x.bin"
    for call in (lambda: S().save(p), lambda: S.from_file(p), lambda: T.from_file(p)):
        with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object cannot be converted to 'PyString'$"):
            call()
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        T.from_file(str(tmp_path / "missing.bin"))
    with pytest.raises(TypeError):
        T()


# ---- docstrings shared by both classes ----

def test_shared_docstrings(alg):
    S = alg.sum_class
    assert S.__text_signature__ == "(terms=None, dtype=None)"
    assert S.__doc__.startswith(f"A mutable, weighted sum of {alg.name} ")
    assert S.dtype.__doc__ == 'Coefficient precision: "float64" or "float32".'
    assert S.sparse_key_bytes.__doc__ == (
        "Bytes of resident sparse key storage held by this term sum.\n\n"
        "Keys only: coefficients and merge metadata are excluded.")
    cases = {
        "add": ("($self, term, coeff)", None),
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
    assert alg.streamer_class.__doc__ is None
    for name, (sig, doc) in cases.items():
        member = getattr(S, name)
        assert member.__text_signature__ == sig, name
        if doc is not None:
            assert member.__doc__ == doc, name
