import math
import pathlib

import pytest

import vantor._kiln_core as core
from probe_support import Claimed


def test_logger():
    log = core.Logger("events.jsonl")
    assert log.filename == "events.jsonl" and log.log_every == 1
    assert core.Logger("x", 0).log_every == 1
    assert core.Logger(filename="x", log_every=2**64 - 1).log_every == 2**64 - 1
    assert core.Logger.__text_signature__ == "(filename, log_every=1)"
    assert core.Logger.__doc__.startswith("Structured event logger for propagator runs, writing JSON Lines to a file.")
    assert repr(log).startswith("<vantor._kiln_core.Logger object at ")
    with pytest.raises(AttributeError):
        log.log_every = 3
    with pytest.raises(TypeError):
        type("Sub", (core.Logger,), {})


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((pathlib.Path("x"),), TypeError, "^argument 'filename': "),
        (("x", None), TypeError, "^argument 'log_every': "),
        (("x", -1), OverflowError, None),
        ((), TypeError, r"^Logger.__new__\(\) missing 1 required positional argument: 'filename'$"),
    ],
)
def test_logger_errors(args, error, match):
    with pytest.raises(error, match=match):
        core.Logger(*args)


def test_propagation_result():
    r = core.PropagationResult(0.5, [3, 2, 1], 4096)
    assert (r.expectation_value, r.n_terms, r.sparse_key_bytes, r.terms_below_cutoff) == (0.5, [3, 2, 1], 4096, 0)
    assert repr(r) == "PropagationResult(expectation_value=0.5, n_terms=[3 entries], sparse_key_bytes=4096, terms_below_cutoff=0)"
    first = r.n_terms
    first.append(9)
    assert r.n_terms == [3, 2, 1] and r.n_terms is not r.n_terms
    for seq in [(1, 2), [1, 2], range(1, 3), Claimed([1, 2]), Claimed([1, 2], 2**62)]:
        assert core.PropagationResult(1, seq).n_terms == [1, 2]
    r = core.PropagationResult(expectation_value=1.0, n_terms=[], sparse_key_bytes=0, terms_below_cutoff=7)
    assert repr(r) == "PropagationResult(expectation_value=1, n_terms=[0 entries], sparse_key_bytes=0, terms_below_cutoff=7)"
    assert core.PropagationResult.__text_signature__ == (
        "(expectation_value, n_terms, sparse_key_bytes=0, terms_below_cutoff=0)")
    assert core.PropagationResult.terms_below_cutoff.__doc__ == "Live terms whose magnitude is below the coefficient cutoff."
    assert core.PropagationResult.sparse_key_bytes.__doc__ == (
        "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run.")
    with pytest.raises(AttributeError):
        r.expectation_value = 2.0


@pytest.mark.parametrize("value, text", [(-0.0, "-0"), (1e-7, "0.0000001"), (math.nan, "NaN"), (-math.inf, "-inf"),
                                         (1e21, "1" + "0" * 21), (0.25, "0.25")])
def test_propagation_result_repr_floats(value, text):
    assert repr(core.PropagationResult(value, [])).startswith(f"PropagationResult(expectation_value={text}, ")


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((1.0, "123"), TypeError, "^argument 'n_terms': "),
        ((1.0, {1, 2}), TypeError, "^argument 'n_terms': "),
        ((1.0, [1, -2]), OverflowError, None),
        ((1.0, [1, 2.0]), TypeError, "^argument 'n_terms': "),
        (("x", []), TypeError, "^argument 'expectation_value': "),
        ((1.0, [], None), TypeError, "^argument 'sparse_key_bytes': "),
        ((1.0, [], 0, -1), OverflowError, None),
        ((1.0,), TypeError, r"missing 1 required positional argument: 'n_terms'$"),
    ],
)
def test_propagation_result_errors(args, error, match):
    with pytest.raises(error, match=match):
        core.PropagationResult(*args)


def test_conversion_type_error_keeps_its_cause():
    with pytest.raises(TypeError) as info:
        core.PropagationResult("x", [])
    assert isinstance(info.value.__cause__, TypeError)
