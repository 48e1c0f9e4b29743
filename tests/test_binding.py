"""Rules of the binding layer that every class shares, seen through classes that use them."""
import gc
import weakref

import pytest

import vantor._kiln_core as core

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
