import math

import pytest

import vantor._kiln_core as core
from probe_support import Claimed, plugin, probe

U32_MSG = "out of range integral type conversion attempted"

FIELD_CLASSES = [
    # class, field, a valid value, its repr text
    (core.TermBudget, "min_terms", 2**64 - 1, "18446744073709551615"),
    (core.FrequencyTruncator, "frequency", 7, "7"),
    (core.WeightTruncator, "weight", 2**32 - 1, "4294967295"),
    (core.CoefficientTruncator, "coefficient", 1e-10, "0.0000000001"),
]


@pytest.mark.parametrize("cls, field, value, text", FIELD_CLASSES)
def test_optional_field_classes(cls, field, value, text):
    name = cls.__name__
    empty = cls()
    assert getattr(empty, field) is None
    assert repr(empty) == f"{name}({field}=None)"
    obj = cls(value)
    assert getattr(obj, field) == value and repr(obj) == f"{name}({field}={text})"
    assert getattr(cls(**{field: value}), field) == value
    setattr(obj, field, None)
    assert getattr(obj, field) is None
    setattr(obj, field, value)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, field)
    assert getattr(obj, field) == value
    with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        cls(1, 2)
    with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) got an unexpected keyword argument 'x'$"):
        cls(x=1)
    # A subclass is accepted and keeps the base's behaviour.
    sub = type("Sub", (cls,), {})(value)
    assert getattr(sub, field) == value


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: core.TermBudget(-1), OverflowError, None),
        (lambda: core.TermBudget(2**64), OverflowError, None),
        (lambda: core.TermBudget(1.0), TypeError, "^argument 'min_terms': "),
        (lambda: core.WeightTruncator(2**32), OverflowError, f"^{U32_MSG}$"),
        (lambda: core.WeightTruncator(2.5), TypeError, "^argument 'weight': "),
        (lambda: core.FrequencyTruncator("3"), TypeError, "^argument 'frequency': "),
        (lambda: core.CoefficientTruncator("x"), TypeError, "^argument 'coefficient': "),
        (lambda: core.Simplify(1), TypeError, "^argument 'enabled': "),
        (lambda: core.Simplify(None), TypeError, "^argument 'enabled': "),
        (lambda: core.TruncationPolicy(coeff_cutoff=None), TypeError, "^argument 'coeff_cutoff': "),
        (lambda: core.TruncationPolicy(weight_cutoff=2**32), OverflowError, f"^{U32_MSG}$"),
        (lambda: core.TruncationPolicy(min_terms=-5), OverflowError, None),
    ],
)
def test_conversion_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


class Index:
    def __index__(self):
        return 4


def test_conversions_accept_index_and_float_forms():
    assert core.WeightTruncator(Index()).weight == 4
    assert core.TermBudget(True).min_terms == 1
    c = core.CoefficientTruncator(1)
    assert c.coefficient == 1.0 and type(c.coefficient) is float and repr(c) == "CoefficientTruncator(coefficient=1)"
    assert core.CoefficientTruncator(Index()).coefficient == 4.0


@pytest.mark.parametrize(
    "value, text",
    [(-0.0, "-0"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"), (1e21, "1" + "0" * 21), (0.0, "0"),
     (2.5, "2.5")],
)
def test_coefficient_repr_floats(value, text):
    assert repr(core.CoefficientTruncator(value)) == f"CoefficientTruncator(coefficient={text})"


def test_simplify():
    assert repr(core.Simplify()) == "Simplify(enabled=true)"
    assert repr(core.Simplify(False)) == "Simplify(enabled=false)"
    s = core.Simplify()
    s.enabled = False
    assert s.enabled is False
    with pytest.raises(TypeError, match="^argument 'enabled': "):
        s.enabled = None
    assert s.enabled is False


def test_docstrings_and_signatures():
    assert core.TermBudget.__text_signature__ == "(min_terms=None)"
    assert core.TermBudget.__doc__ == "Term-count floor, below which truncation is suppressed."
    assert core.TruncationPolicy.__text_signature__ == "(weight_cutoff=None, coeff_cutoff=0.0, min_terms=None)"
    assert core.TruncationPolicy.__doc__.startswith("Controls when and how terms are discarded during propagation.\n\n")
    assert core.Simplify.__text_signature__ == "(enabled=True)" and core.Simplify.__doc__ == ""
    assert core.WeightTruncator.__doc__.endswith("truncation criterion for larger circuits!\n")
    assert "`weight`" in core.WeightTruncator.__doc__
    assert core.TruncationPolicy.should_truncate.__text_signature__ == "($self, weight, abs_coeff)"


def test_truncation_policy_fields():
    p = core.TruncationPolicy()
    assert (p.weight_cutoff, p.coeff_cutoff, p.min_terms) == (None, 0.0, None)
    assert repr(p).startswith("<vantor._kiln_core.TruncationPolicy object at ")
    p = core.TruncationPolicy(3, 0.5, 10)
    assert (p.weight_cutoff, p.coeff_cutoff, p.min_terms) == (3, 0.5, 10)
    p.coeff_cutoff = 2
    assert p.coeff_cutoff == 2.0
    with pytest.raises(TypeError):
        p.coeff_cutoff = None
    p.weight_cutoff = None
    p.min_terms = None
    assert p.weight_cutoff is None and p.min_terms is None


@pytest.mark.parametrize(
    "policy, weight, abs_coeff, expected",
    [
        ((), 10**6, 0.0, False),
        ((), 0, -1e-300, True),
        ((3,), 3, 1.0, False),
        ((3,), 4, 1.0, True),
        ((None, 0.5), 0, 0.5, False),
        ((None, 0.5), 0, 0.4999, True),
        ((None, 0.5), 0, math.nan, False),
        ((None, math.nan), 0, -1.0, False),
        ((2, 0.5, 1), 5, 1.0, True),  # min_terms is not consulted
    ],
)
def test_should_truncate(policy, weight, abs_coeff, expected):
    assert core.TruncationPolicy(*policy).should_truncate(weight, abs_coeff) is expected
    assert core.TruncationPolicy(*policy).should_truncate(weight=weight, abs_coeff=abs_coeff) is expected


def test_should_truncate_errors():
    p = core.TruncationPolicy()
    with pytest.raises(OverflowError):
        p.should_truncate(-1, 0.0)
    with pytest.raises(OverflowError, match=f"^{U32_MSG}$"):
        p.should_truncate(2**32, 0.0)
    with pytest.raises(TypeError, match="^argument 'weight': "):
        p.should_truncate("a", 0.0)
    with pytest.raises(TypeError, match="^argument 'abs_coeff': "):
        p.should_truncate(1, "a")
    with pytest.raises(TypeError, match=r"^TruncationPolicy.should_truncate\(\) missing 1 required positional argument: 'abs_coeff'$"):
        p.should_truncate(1)


def test_borrow_is_exclusive_while_a_setter_converts():
    p = core.TruncationPolicy()

    class Sneaky:
        def __index__(self):
            return p.weight_cutoff or 1  # reads the policy while its setter holds it

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.weight_cutoff = Sneaky()
    assert p.weight_cutoff is None


# ---- the truncator union (through the probe) ----

def entries(obj):
    return [repr(t) for t in probe().parse_truncation(obj)]


@pytest.mark.parametrize(
    "truncation",
    [None, [], (), core.TruncationPolicy(), core.TruncationPolicy(None, -1.0), core.TruncationPolicy(None, math.nan)],
)
def test_parse_empty_forms(truncation):
    assert probe().parse_truncation(truncation) == []
    assert probe().parse_truncation() == []


def test_parse_policy_and_sequences():
    assert entries(core.TruncationPolicy(3, 1e-6, 100)) == [
        "WeightTruncator(weight=3)", "CoefficientTruncator(coefficient=0.000001)", "TermBudget(min_terms=100)"]
    w = core.WeightTruncator(2)
    assert entries(w) == entries((w,)) == entries([w]) == ["WeightTruncator(weight=2)"]
    mixed = [core.FrequencyTruncator(1), core.CoefficientTruncator(0.1), w, core.TermBudget(5), core.Simplify(False)]
    assert entries(mixed) == [repr(t) for t in mixed]
    # A subclass instance becomes a plain entry of its base class.
    sub = type("MyWeight", (core.WeightTruncator,), {})(7)
    out = probe().parse_truncation([sub])
    assert type(out[0]) is core.WeightTruncator and out[0].weight == 7


@pytest.mark.parametrize("length", [None, 2**62])
def test_parse_sequence_length_is_only_a_hint(length):
    assert entries(Claimed([core.WeightTruncator(2), core.TermBudget(1)], length)) == [
        "WeightTruncator(weight=2)", "TermBudget(min_terms=1)"]


def test_parsed_entries_are_copies():
    w = core.WeightTruncator(2)
    out = probe().parse_truncation([w])
    w.weight = 9
    assert out[0].weight == 2 and out[0] is not w
    out[0].weight = 5
    assert entries([core.WeightTruncator(2)]) == ["WeightTruncator(weight=2)"]


PARSE_ERROR = (
    r"^truncation must be a truncator \(FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
    r"Simplify/NativeTruncator\), a list of truncators, a TruncationPolicy, or None$"
)


@pytest.mark.parametrize(
    "bad",
    [
        "WeightTruncator",
        3,
        {core.WeightTruncator(1)},
        (t for t in [core.WeightTruncator(1)]),
        [core.WeightTruncator(1), 3],
        [core.WeightTruncator(1), core.TruncationPolicy()],
        {"a": core.WeightTruncator(1)},
    ],
)
def test_parse_errors(bad):
    with pytest.raises(TypeError, match=PARSE_ERROR) as info:
        probe().parse_truncation(bad)
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_fold_last_entry_wins():
    fold = probe().fold
    assert fold([core.CoefficientTruncator(0.1), core.CoefficientTruncator()])["coeff_cutoff"] is None
    assert fold([core.WeightTruncator(3), core.WeightTruncator()])["weight_cutoff"] is None
    assert fold([core.Simplify(True), core.Simplify(False)])["simplify"] is False
    assert fold([core.Simplify()])["simplify"] is True
    s = fold([core.FrequencyTruncator(4), core.TermBudget(9), core.WeightTruncator(1), core.WeightTruncator(6)])
    assert s == {"frequency": 4, "coeff_cutoff": None, "min_terms": 9, "weight_cutoff": 6, "native": None,
                 "simplify": False}
    first = core.NativeTruncator(plugin("vt_trunc_d3"))
    second = core.NativeTruncator(plugin("vt_trunc_d0"))
    assert fold([first, second])["native"] == 0
    assert fold([second, first])["native"] == 3


@pytest.mark.parametrize(
    "truncation, weight, magnitude, keep",
    [
        (core.WeightTruncator(3), 3, 1.0, True),
        (core.WeightTruncator(3), 4, 1.0, False),
        (core.CoefficientTruncator(0.5), 0, 0.5, True),
        (core.CoefficientTruncator(0.5), 0, 0.49, False),
        (core.CoefficientTruncator(0.5), 0, math.nan, False),
        (None, 0, math.nan, True),
        (core.TruncationPolicy(2, 0.5), 2, 0.6, True),
        (core.TruncationPolicy(2, 0.5), 3, 0.6, False),
    ],
)
def test_keep_test(truncation, weight, magnitude, keep):
    assert probe().keep(truncation, weight, magnitude) is keep


def test_keep_test_with_native_truncator():
    native = core.NativeTruncator(plugin("vt_trunc"), "threshold=0.25")
    cutoffs = [core.WeightTruncator(1), core.CoefficientTruncator(0.9), native]
    # The plug-in alone decides: far over the weight cutoff, below the coefficient cutoff, kept.
    assert probe().keep(cutoffs, 50, 0.3, words=[1, 2]) is True
    assert probe().keep(cutoffs, 0, 0.2, words=[1, 2]) is False
