"""Rules of the binding layer that every class shares, seen through classes that use them."""
import gc
import weakref

import numpy as np
import pytest

import vantor._kiln_core as core
from pauli_circuits import Circuit

U32_MSG = "^out of range integral type conversion attempted$"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def set_weight(value):
    core.WeightTruncator(1).weight = value


def damp(value):
    core.PauliTermSum().apply_damping(core.UniformNoiseModel(0.1), value)


@pytest.mark.parametrize("call", [core.WeightTruncator, set_weight, damp])
@pytest.mark.parametrize("value", [2**32, 2**63, 2**64, 2**200, Index(2**64)])
def test_u32_above_range_has_one_message(call, value):
    with pytest.raises(OverflowError, match=U32_MSG):
        call(value)


@pytest.mark.parametrize("value", [-1, -(2**64), Index(-3)])
def test_u32_negative_is_overflow(value):
    with pytest.raises(OverflowError):
        core.WeightTruncator(value)


def test_u32_accepts_full_range_and_index():
    assert core.WeightTruncator(2**32 - 1).weight == 2**32 - 1
    assert core.WeightTruncator(Index(0)).weight == 0


# ---- bit masks and basis states: any integer, through __index__ ----

P, M = core.PauliString, core.MajoranaMonomial


def z_parity_run(state):
    """<state| Z0 Z1 Z2 |state> from a run without gates."""
    obs = core.PauliTermSum({P(0, 0b111, 3): 1.0})
    return core.PauliPropagator().expectation_value(obs, Circuit([]), state).expectation_value


def z_parity(i):
    return (-1.0) ** bin(i & 0b111).count("1")


# Every argument read as a bit mask or basis state: the call, the parameter's
# name, and the result expected for the integer value (closed forms: Z on each
# qubit gives (-1)^bit; gamma0 gamma1 on a Fock state is -1 unless site 0 is filled).
MASK_ARGUMENTS = {
    "PauliString x": (lambda v: P(v, 0, 80).x, "x", lambda i: i),
    "PauliString z": (lambda v: P(0, v, 80).z, "z", lambda i: i),
    "MajoranaMonomial modes": (lambda v: M(v, 80).modes, "modes", lambda i: i),
    "PauliString diag_state": (lambda v: P(0, 0b111, 3).trace_with_diag_state(v), "diag_state", z_parity),
    "MajoranaMonomial diag_state": (lambda v: M(0b11, 4).trace_with_diag_state(v), "diag_state",
                                    lambda i: 1.0 if i & 1 else -1.0),
    "initial_state": (z_parity_run, "initial_state", z_parity),
}


@pytest.mark.parametrize("where", MASK_ARGUMENTS)
@pytest.mark.parametrize(
    "value, integer",
    [(np.int64(5), 5), (np.uint64(2**64 - 1), 2**64 - 1), (np.int8(3), 3), (Index(6), 6),
     (Index(2**70 + 1), 2**70 + 1), (True, 1), (False, 0), (2**200 + 4, 2**200 + 4)],
    ids=["int64", "uint64 max", "int8", "index", "wide index", "True", "False", "wide int"],
)
def test_masks_take_any_integer(where, value, integer):
    call, _, expected = MASK_ARGUMENTS[where]
    assert call(value) == expected(integer)


NON_INTEGERS = [1.0, np.float64(5.0), "5", b"\x01", np.bool_(True), None]


def qualified_type_name(value):
    t = type(value)
    return t.__name__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__name__}"


@pytest.mark.parametrize(
    "where, value",
    # None is the default state of expectation_value, so it is no error there.
    [(w, v) for w in MASK_ARGUMENTS for v in NON_INTEGERS if not (v is None and w == "initial_state")],
)
def test_masks_refuse_non_integers_with_the_argument_type_error(where, value):
    call, name, _ = MASK_ARGUMENTS[where]
    message = f"argument '{name}': '{qualified_type_name(value)}' object cannot be interpreted as an integer"
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == message


@pytest.mark.parametrize("where", MASK_ARGUMENTS)
@pytest.mark.parametrize("value", [-1, np.int64(-1), Index(-(2**70))])
def test_negative_masks_are_overflow(where, value):
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        MASK_ARGUMENTS[where][0](value)


@pytest.mark.parametrize("base, args", [
    (core.PauliTermSum, ()), (core.MajoranaTermSum, ()), (core.GateNoiseModel, ()),
    (core.UniformNoiseModel, (0.5,)), (core.TruncationPolicy, ()), (core.WeightTruncator, (3,)),
])
def test_subclass_instances_in_cycles_are_collected(base, args):
    obj = type("Derived", (base,), {})(*args)
    obj.me = obj
    alive = weakref.ref(obj)
    del obj
    gc.collect()
    assert alive() is None
