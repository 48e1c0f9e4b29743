import math

import pytest

import vantor._kiln_core as core
from probe_support import plugin, plugin_probe, probe

U32_MSG = "out of range integral type conversion attempted"


def test_uniform_noise_model_surface():
    m = core.UniformNoiseModel(0.5)
    assert m.damping == 0.5 and core.UniformNoiseModel(damping=2).damping == 2.0
    m.damping = 0.25
    assert m.damping == 0.25
    with pytest.raises(TypeError, match="^argument 'damping': "):
        m.damping = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.damping
    assert m.damping == 0.25
    with pytest.raises(TypeError, match=r"^UniformNoiseModel.__new__\(\) missing 1 required positional argument: 'damping'$"):
        core.UniformNoiseModel()
    with pytest.raises(TypeError, match="^argument 'damping': "):
        core.UniformNoiseModel(None)
    assert repr(m).startswith("<vantor._kiln_core.UniformNoiseModel object at ")
    assert core.UniformNoiseModel.__text_signature__ == "(damping)"
    assert core.UniformNoiseModel.__doc__.startswith(
        "Exponential damping noise: each term of weight w is scaled by \\(\\exp(-\\gamma w)\\), where \\(w\\)")
    assert core.UniformNoiseModel.damping_factor.__text_signature__ == "($self, term_weight, active_modes)"
    assert core.UniformNoiseModel.apply_noise.__text_signature__ == "($self, term_sum)"


@pytest.mark.parametrize(
    "damping, weight, expected",
    [
        (0.5, 2, math.exp(-1.0)),
        (0.5, 0, 1.0),
        (3.0, 0, 1.0),
        (-1.0, 2, math.exp(2.0)),
        (math.inf, 1, 0.0),
        (math.inf, 0, math.nan),
        (math.nan, 3, math.nan),
    ],
)
def test_damping_factor(damping, weight, expected):
    f = core.UniformNoiseModel(damping).damping_factor(weight, 7)
    assert type(f) is float
    assert f == expected or (math.isnan(f) and math.isnan(expected))


@pytest.mark.parametrize("model", [core.UniformNoiseModel(0.5), core.GateNoiseModel()])
def test_damping_factor_conversions(model):
    with pytest.raises(OverflowError):
        model.damping_factor(-1, 0)
    with pytest.raises(OverflowError):
        model.damping_factor(1, -1)  # converted although not used
    with pytest.raises(OverflowError, match=f"^{U32_MSG}$"):
        model.damping_factor(2**32, 0)
    with pytest.raises(TypeError, match="^argument '"):
        model.damping_factor("a", 0)


def test_apply_noise_hands_a_plain_model_to_the_term_sum():
    calls = []

    class TermSum:
        def apply_damping(self, noise, active_modes):
            calls.append((type(noise), noise.damping, active_modes))
            return "ignored"

    Sub = type("Sub", (core.UniformNoiseModel,), {})
    assert Sub(0.75).apply_noise(TermSum()) is None
    assert calls == [(core.UniformNoiseModel, 0.75, 0)]
    with pytest.raises(AttributeError):
        core.UniformNoiseModel(0.1).apply_noise(object())


def test_apply_noise_holds_its_borrow():
    model = core.UniformNoiseModel(0.5)

    class TermSum:
        def apply_damping(self, noise, active_modes):
            model.damping = 2.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.apply_noise(TermSum())
    assert model.damping == 0.5


def test_gate_noise_model_base():
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x": 3})]:
        core.GateNoiseModel(*args, **kwargs)
    with pytest.raises(NotImplementedError, match="^GateNoiseModel.damping_factor must be overridden by a subclass$"):
        core.GateNoiseModel().damping_factor(1, 2)
    assert not hasattr(core.GateNoiseModel(), "damping_factor_term")
    assert core.GateNoiseModel.__text_signature__ == "(*_args, **_kwargs)"
    assert core.GateNoiseModel.damping_factor.__text_signature__ == "($self, _term_weight, _active_modes)"

    class Mine(core.GateNoiseModel):
        def __init__(self, rate):
            self.rate = rate

        def damping_factor(self, w, a):
            return self.rate * w

    assert Mine(0.5).damping_factor(4, 0) == 2.0


# ---- resolution of noise objects (through the probe) ----

def test_resolve_uniform_and_none():
    r = probe().resolve_noise
    assert r(None, 5) is None
    assert r(core.UniformNoiseModel(0.0), 3) == ("WeightTable", [1.0] * 4)
    assert r(core.UniformNoiseModel(0.5), 2) == ("WeightTable", [1.0, math.exp(-0.5), math.exp(-1.0)])
    assert r(core.UniformNoiseModel(0.5), 0) == ("WeightTable", [1.0])
    assert r(type("U", (core.UniformNoiseModel,), {})(-1.0), 1) == ("WeightTable", [1.0, math.e])


@pytest.mark.parametrize("name, variant", [("vt_noise", "NativePerTerm"), ("vt_noise_d3", "NativePerTerm"),
                                           ("vt_noise_d2", "NativePerLayer")])
def test_resolve_native_handles(name, variant):
    model = core.NativeNoiseModel(plugin(name))
    assert probe().resolve_noise(model, 4) == (variant, model.depends)


def test_resolve_native_weight_table_calls_the_plugin_once_per_weight():
    lib = plugin_probe("vt_noise_d0")
    model = core.NativeNoiseModel(plugin("vt_noise_d0"), "scale=2")
    before = lib.probe_factor_calls()
    assert probe().resolve_noise(model, 3, 1) == ("WeightTable", [2.0, 1.0, 2 / 3, 0.5])
    assert lib.probe_factor_calls() - before == 4
    assert lib.probe_words_null() == 1 and lib.probe_n_words() == 0
    assert (lib.probe_layer_index(), lib.probe_n_layers(), lib.probe_basis_kind(), lib.probe_n_units()) == (0, 0, 1, 3)
    # The run itself never calls it: its factors come from the table.
    before = lib.probe_factor_calls()
    assert probe().term_factors(model, [([1], 2), ([2], 9)], 3) == [2 / 3, 0.5]
    assert lib.probe_factor_calls() - before == 4  # only the resolution inside term_factors


def test_resolve_python_objects():
    r = probe().resolve_noise

    class Both:
        def damping_factor(self, w, a):
            raise AssertionError("never called")

        def damping_factor_term(self, *args):
            return 1.0

    class TableOnly(core.GateNoiseModel):
        def damping_factor(self, w, a):
            assert a == 0
            return w  # an int goes through float()

    class Raising:
        @property
        def damping_factor_term(self):
            raise ValueError("broken property")

    class Missing:
        @property
        def damping_factor_term(self):
            raise AttributeError("not here")

        def damping_factor(self, w, a):
            return 0.5

    class Text:
        def damping_factor(self, w, a):
            return "0.5"

    class Third:
        def damping_factor(self, w, a):
            if w == 2:
                raise KeyError("third call")
            return 1.0

    assert r(Both(), 3) == ("PythonPerTerm", None)
    assert r(TableOnly(), 2) == ("WeightTable", [0.0, 1.0, 2.0])
    with pytest.raises(ValueError, match="^broken property$"):
        r(Raising(), 2)
    assert r(Missing(), 1) == ("WeightTable", [0.5, 0.5])
    with pytest.raises(TypeError):
        r(Text(), 1)
    with pytest.raises(KeyError):
        r(Third(), 4)
    with pytest.raises(NotImplementedError):
        r(core.GateNoiseModel(), 1)
    with pytest.raises(AttributeError):
        r(object(), 1)
    instance_attr = type("Plain", (), {})()
    instance_attr.damping_factor_term = lambda *a: 1.0
    assert r(instance_attr, 1) == ("PythonPerTerm", None)


def test_python_per_term_factors_from_a_worker_thread():
    seen = []

    class PerTerm(core.GateNoiseModel):
        def damping_factor_term(self, basis_kind, words, n_units, weight):
            seen.append((basis_kind, words, n_units, weight))
            return weight / 4 if weight != 3 else 1  # an int result is converted

    factors = probe().term_factors(PerTerm(), [([5, 0], 2), ([2**64 - 1, 7], 3)], 6, 1)
    assert factors == [0.5, 1.0]
    assert seen == [(1, [5, 0], 6, 2), (1, [2**64 - 1, 7], 6, 3)]


@pytest.mark.parametrize(
    "result, error",
    [(ValueError("from the model"), ValueError), (None, TypeError), ("x", TypeError), ([1.0], TypeError)],
)
def test_python_per_term_errors_reach_the_caller(result, error):
    class PerTerm:
        def damping_factor_term(self, *args):
            if isinstance(result, Exception):
                raise result
            return result

    with pytest.raises(error):
        probe().term_factors(PerTerm(), [([1], 1)], 2)


def test_native_per_term_and_per_layer_factors():
    per_term = core.NativeNoiseModel(plugin("vt_noise"))
    terms = [([9, 3], 1), ([0, 4], 3)]
    assert probe().term_factors(per_term, terms, 5, 0, 2, 7) == [0.5 + 2 + 3000, 0.25 + 2 + 4000]
    per_layer = core.NativeNoiseModel(plugin("vt_noise_d2"))
    assert probe().term_factors(per_layer, terms, 5, 0, 2, 7) == [2.5, 2.25]  # no key words
    refused = core.NativeNoiseModel(plugin("vt_noise_batchfail"))
    assert probe().term_factors(refused, terms, 5, 0, 1, 7) == [0.5 + 1 + 3000, 0.25 + 1 + 4000]
