"""FrequencyTruncationPolicy: construction, attributes, repr, and the truncator
list the surrogate propagators read from their `truncation` argument."""
import pytest

import vantor._kiln_core as core
from probe_support import plugin, probe

P = core.FrequencyTruncationPolicy
U32_MSG = "out of range integral type conversion attempted"
PARSE_ERROR = ("truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
               "Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None")
FIELDS = ["max_frequency", "weight_cutoff", "min_terms"]


def entries(truncation):
    return [repr(t) for t in probe().surrogate_truncation(truncation)]


def test_class_surface():
    assert P.__text_signature__ == "(max_frequency=None, weight_cutoff=None, min_terms=None)"
    assert P.__doc__ == ""
    docs = ["Drop monomials with more than this many trig factors (None = no limit).",
            "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit).",
            "Live-term floor below which truncation is suppressed entirely."]
    assert [getattr(P, f).__doc__ for f in FIELDS] == docs
    with pytest.raises(TypeError):
        type("Sub", (P,), {})
    p = P()
    assert p == p and p != P() and hash(p) == hash(p)  # identity semantics
    assert not hasattr(p, "__dict__")


@pytest.mark.parametrize(
    "args, kwargs, values, text",
    [
        ((), {}, (None, None, None), "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, min_terms=None)"),
        ((6,), {"min_terms": 100}, (6, None, 100),
         "FrequencyTruncationPolicy(max_frequency=6, weight_cutoff=None, min_terms=100)"),
        ((), {"min_terms": 5, "max_frequency": 3, "weight_cutoff": 2}, (3, 2, 5),
         "FrequencyTruncationPolicy(max_frequency=3, weight_cutoff=2, min_terms=5)"),
        ((2**64 - 1, 2**32 - 1, 2**64 - 1), {}, (2**64 - 1, 2**32 - 1, 2**64 - 1),
         "FrequencyTruncationPolicy(max_frequency=18446744073709551615, weight_cutoff=4294967295, "
         "min_terms=18446744073709551615)"),
        ((True, None, 0), {}, (1, None, 0), "FrequencyTruncationPolicy(max_frequency=1, weight_cutoff=None, min_terms=0)"),
    ],
)
def test_values_and_repr(args, kwargs, values, text):
    p = P(*args, **kwargs)
    assert tuple(getattr(p, f) for f in FIELDS) == values
    assert repr(p) == text
    assert all(type(v) is int for v in values if v is not None)


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((1.5,), {}, TypeError, "^argument 'max_frequency': "),
        ((-1,), {}, OverflowError, None),
        ((2**64,), {}, OverflowError, None),
        ((None, 2**32), {}, OverflowError, f"^{U32_MSG}$"),
        ((None, -1), {}, OverflowError, None),
        ((None, "2"), {}, TypeError, "^argument 'weight_cutoff': "),
        ((None, None, 1.0), {}, TypeError, "^argument 'min_terms': "),
        ((1.5, "x"), {}, TypeError, "^argument 'max_frequency': "),  # the first failure stops the call
        ((1, 2, 3, 4), {}, TypeError, r"^FrequencyTruncationPolicy.__new__\(\) takes from 0 to 3 positional arguments"),
        ((1,), {"max_frequency": 1}, TypeError, "multiple values for argument 'max_frequency'"),
        ((), {"frequency": 1}, TypeError, "unexpected keyword argument 'frequency'"),
    ],
)
def test_constructor_errors(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        P(*args, **kwargs)


class Index:
    def __init__(self, policy):
        self.policy = policy

    def __index__(self):
        # Reading the policy while its setter converts this value.
        return self.policy.min_terms + 1


def test_setters():
    p = P(3, 2, 5)
    p.max_frequency = None
    p.weight_cutoff = 2**32 - 1
    p.min_terms = Index(p)  # conversion runs before the setter borrows the policy
    assert (p.max_frequency, p.weight_cutoff, p.min_terms) == (None, 2**32 - 1, 6)
    for field, value, error, match in [("max_frequency", 1.5, TypeError, "^argument 'max_frequency': "),
                                       ("weight_cutoff", 2**32, OverflowError, f"^{U32_MSG}$"),
                                       ("min_terms", -1, OverflowError, None)]:
        with pytest.raises(error, match=match):
            setattr(p, field, value)
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(p, field)
    assert (p.max_frequency, p.weight_cutoff, p.min_terms) == (None, 2**32 - 1, 6)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: None, []),
        (lambda: P(), []),
        (lambda: P(0), ["FrequencyTruncator(frequency=0)"]),
        (lambda: P(min_terms=5, max_frequency=3, weight_cutoff=2),
         ["FrequencyTruncator(frequency=3)", "WeightTruncator(weight=2)", "TermBudget(min_terms=5)"]),
        (lambda: P(None, 7), ["WeightTruncator(weight=7)"]),
        (lambda: [], []),
        (lambda: (), []),
        (lambda: (core.Simplify(), core.FrequencyTruncator(2), core.FrequencyTruncator(4)),
         ["Simplify(enabled=true)", "FrequencyTruncator(frequency=2)", "FrequencyTruncator(frequency=4)"]),
        (lambda: core.TruncationPolicy(3, 0.5, 10),
         ["WeightTruncator(weight=3)", "CoefficientTruncator(coefficient=0.5)", "TermBudget(min_terms=10)"]),
        (lambda: core.CoefficientTruncator(1e-3), ["CoefficientTruncator(coefficient=0.001)"]),
    ],
)
def test_surrogate_truncation_lists(make, expected):
    assert entries(make()) == expected


def test_native_entries_pass_and_lists_are_copies():
    native = core.NativeTruncator(plugin("vt_trunc"))
    assert [type(t) for t in probe().surrogate_truncation([native, core.Simplify()])] == [core.NativeTruncator,
                                                                                          core.Simplify]
    p = P(4)
    listed = probe().surrogate_truncation(p)
    p.max_frequency = 9
    assert repr(listed[0]) == "FrequencyTruncator(frequency=4)"
    assert probe().surrogate_truncation(truncation=None) == []


@pytest.mark.parametrize(
    "bad",
    [[P(3)], "abc", {"a": 1}, 5, [core.Simplify(), object()], [core.TruncationPolicy()], P, object()],
)
def test_unsupported_forms(bad):
    with pytest.raises(TypeError) as info:
        probe().surrogate_truncation(bad)
    assert str(info.value) == PARSE_ERROR
