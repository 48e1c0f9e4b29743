"""PauliSurrogatePropagator and MajoranaSurrogatePropagator: construction,
the truncation pipeline, docstrings, borrows, and the build entry's reading
and checking of its arguments (a build whose arguments pass returns its
model)."""
import gc
import sys
import types

import numpy as np
import pytest

import vantor._kiln_core as core
from pauli_circuits import ParamCircuit as Circuit
from pauli_circuits import ParamGate as Gate
from probe_support import plugin, probe

PS, MS = core.PauliSurrogatePropagator, core.MajoranaSurrogatePropagator
P, M = core.PauliString, core.MajoranaMonomial
NATIVE = ("^NativeTruncator only applies to numerical propagation, use it with "
          "PauliPropagator/MajoranaPropagator instead$")
PARSE_ERROR = ("^truncation must be a truncator \\(FrequencyTruncator/CoefficientTruncator/WeightTruncator/"
               "TermBudget/Simplify/NativeTruncator\\), a list of truncators, a TruncationPolicy, or None$")
SIGNATURE = "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)"


def ns(**attrs):
    return types.SimpleNamespace(**attrs)


# One observable and one generator per class, on 2 qubits / 4 modes (2 sites).
ALGEBRAS = {
    PS: (lambda: core.PauliTermSum({P(0, 1, 2): 1.0}), lambda: P(1, 0, 2)),
    MS: (lambda: core.MajoranaTermSum({M(0b0011, 4): 1.0}), lambda: M(0b0110, 4)),
}


@pytest.fixture(params=[PS, MS], ids=["Pauli", "Majorana"])
def cls(request):
    return request.param


def obs_of(cls):
    return ALGEBRAS[cls][0]()


def gen_of(cls):
    return ALGEBRAS[cls][1]()


def reprs(prop):
    return [repr(t) for t in prop.truncators]


def expect_build(cls, call):
    """Runs call(), a build whose arguments pass: it returns the algebra's model."""
    model = call()
    assert type(model) is (core.PauliSurrogateModel if cls is PS else core.MajoranaSurrogateModel)
    return model


# ---- the class surface ----

def lines(rows, end="\n"):
    """A docstring from (indent, text) rows, each row a line."""
    return "\n".join(" " * indent + text for indent, text in rows) + end


def test_docstrings_and_members():
    assert PS.__text_signature__ == MS.__text_signature__ == SIGNATURE
    assert PS.__doc__ == lines([
        (0, "Back-propagates Pauli observables symbolically, producing a compiled model"),
        (0, "that can be re-evaluated for any parameter assignment."),
        (0, ""),
        (0, "Arguments:"),
        (4, "truncation: A list of truncator objects"),
        (8, "(FrequencyTruncator, CoefficientTruncator, WeightTruncator,"),
        (8, "TermBudget) applied at each flush, a single such truncator, a"),
        (8, "legacy FrequencyTruncationPolicy (decomposed automatically), or None."),
        (4, "n_threads: Number of worker threads. Defaults to the system thread count."),
        (4, "logger: Optional Logger for verbose JSON Lines event logging."),
        (4, "progress_bar: Draw a tqdm bar over the build's gate loop."),
        (4, "progress_every: Gates between progress bar ticks. Defaults to 1."),
    ])
    assert MS.__doc__ == "Back-propagates Majorana observables symbolically."
    assert PS.build.__doc__ == lines([
        (0, "Compile the observable back-propagated through the circuit into a SurrogateModel."),
        (0, ""),
        (0, "Arguments:"),
        (4, "observable: The Pauli observable to back-propagate."),
        (4, "circuit: A SurrogatePauliCircuit."),
        (4, "initial_state: Fock state as a bitstring integer (default 0)."),
    ], end="")
    assert MS.build.__doc__ is None
    for c in (PS, MS):
        assert c.build.__text_signature__ == "($self, observable, circuit, initial_state=None)"
        assert c.set_truncation.__text_signature__ == "($self, truncation=None)"
        assert c.set_truncation.__doc__ == ("Replace the truncation pipeline (accepts the same forms as the\n"
                                            "constructor's `truncation`).")
        assert c.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
        assert set(vars(c)) - {"__doc__", "__new__", "__module__"} == {"build", "set_truncation", "truncators"}
        assert c.__repr__ is object.__repr__


def test_holds_no_python_objects(cls):
    truncation, logger = [core.FrequencyTruncator(3)], core.Logger("events.jsonl")
    before = sys.getrefcount(truncation), sys.getrefcount(truncation[0]), sys.getrefcount(logger)
    prop = cls(truncation=truncation, logger=logger)
    assert (sys.getrefcount(truncation), sys.getrefcount(truncation[0]), sys.getrefcount(logger)) == before
    assert not gc.is_tracked(prop)
    with pytest.raises(AttributeError):
        prop.truncators = []


# ---- construction ----

@pytest.mark.parametrize(
    "kwargs",
    [{}, {"n_threads": 0}, {"n_threads": 1}, {"n_threads": None}, {"progress_every": 0},
     {"progress_bar": True, "progress_every": 2**64 - 1}, {"progress_bar": np.bool_(False)},
     {"logger": core.Logger("events.jsonl", 3)}, {"logger": None}],
)
def test_constructor_accepts(cls, kwargs):
    assert cls(**kwargs).truncators == []


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {"n_threads": "2"}, TypeError, "^argument 'n_threads': "),
        ((), {"n_threads": 1.0}, TypeError, "^argument 'n_threads': "),
        ((), {"n_threads": -1}, OverflowError, None),
        ((), {"n_threads": 2**64}, OverflowError, None),
        ((), {"progress_bar": None}, TypeError, "^argument 'progress_bar': "),
        ((), {"progress_bar": 1}, TypeError, "^argument 'progress_bar': "),
        ((), {"progress_every": None}, TypeError, "^argument 'progress_every': "),
        ((), {"progress_every": -1}, OverflowError, None),
        ((), {"logger": "events.jsonl"}, TypeError, "^'str' object cannot be cast as 'Logger'$"),
        ((), {"truncation": 3}, TypeError, PARSE_ERROR),
        ((), {"truncation": [core.FrequencyTruncationPolicy(2)]}, TypeError, PARSE_ERROR),
        ((), {"pin_threads": True}, TypeError, "unexpected keyword argument 'pin_threads'"),
        ((), {"noise": None}, TypeError, "unexpected keyword argument 'noise'"),
        ((None,) * 6, {}, TypeError, "takes from 0 to 5 positional arguments but 6 were given"),
        # The first failing step wins: n_threads, ..., the truncation's form, NativeTruncator, logger.
        ((), {"native": True, "n_threads": "x"}, TypeError, "^argument 'n_threads': "),
        ((), {"native": True, "progress_every": None}, TypeError, "^argument 'progress_every': "),
        ((), {"native": True, "logger": "events.jsonl"}, ValueError, NATIVE),
        ((), {"truncation": 3, "logger": "events.jsonl"}, TypeError, PARSE_ERROR),
    ],
)
def test_constructor_errors(cls, args, kwargs, error, message):
    if kwargs.pop("native", False):
        kwargs["truncation"] = core.NativeTruncator(plugin("vt_trunc"))
    with pytest.raises(error, match=message):
        cls(*args, **kwargs)


# ---- the truncation pipeline ----

@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: None, []),
        (lambda: (), []),
        (lambda: core.FrequencyTruncationPolicy(max_frequency=4), ["FrequencyTruncator(frequency=4)"]),
        (lambda: core.FrequencyTruncationPolicy(min_terms=5, max_frequency=0, weight_cutoff=2),
         ["FrequencyTruncator(frequency=0)", "WeightTruncator(weight=2)", "TermBudget(min_terms=5)"]),
        (lambda: core.TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.0), ["WeightTruncator(weight=3)"]),
        (lambda: core.Simplify(), ["Simplify(enabled=true)"]),
        (lambda: [core.FrequencyTruncator(3), core.Simplify(False), core.CoefficientTruncator(1e-3),
                  core.FrequencyTruncator(5)],
         ["FrequencyTruncator(frequency=3)", "Simplify(enabled=false)", "CoefficientTruncator(coefficient=0.001)",
          "FrequencyTruncator(frequency=5)"]),
    ],
)
def test_truncation_round_trips(cls, make, expected):
    assert reprs(cls(truncation=make())) == expected
    prop = cls(truncation=core.TermBudget(1))
    assert prop.set_truncation(make()) is None
    assert reprs(prop) == expected


def test_truncators_are_copies(cls):
    given = core.FrequencyTruncator(3)
    prop = cls(truncation=[given])
    given.frequency = 9
    listed = prop.truncators
    assert listed[0] is not given and listed[0] is not prop.truncators[0]
    listed[0].frequency = 7
    listed.append(core.Simplify())
    assert reprs(prop) == ["FrequencyTruncator(frequency=3)"]


@pytest.mark.parametrize("how", ["alone", "in a list", "in a tuple"])
def test_native_truncator_refused(cls, how):
    native = core.NativeTruncator(plugin("vt_trunc"))
    truncation = {"alone": native, "in a list": [core.Simplify(), native], "in a tuple": (native,)}[how]
    with pytest.raises(ValueError, match=NATIVE):
        cls(truncation=truncation)
    prop = cls(truncation=core.FrequencyTruncator(2))
    with pytest.raises(ValueError, match=NATIVE):
        prop.set_truncation(truncation)
    with pytest.raises(TypeError, match=PARSE_ERROR):
        prop.set_truncation("abc")
    assert reprs(prop) == ["FrequencyTruncator(frequency=2)"]  # the previous list stays
    prop.set_truncation()
    assert prop.truncators == []


# ---- borrows ----

class Reentrant:
    """A circuit whose n_params calls back into the propagator building it."""

    layers = []

    def __init__(self, prop, obs):
        self.prop, self.obs, self.seen = prop, obs, []

    @property
    def n_params(self):
        for call in [lambda: self.prop.truncators, lambda: self.prop.set_truncation(None),
                     lambda: self.prop.build(self.obs, Circuit([])), lambda: self.obs.scale(2.0)]:
            try:
                call()
                self.seen.append("ok")
            except RuntimeError as e:
                self.seen.append(str(e))
        return 0


def test_borrows_during_a_build(cls):
    obs = obs_of(cls)
    prop = cls(truncation=core.FrequencyTruncator(2))
    circuit = Reentrant(prop, obs)
    expect_build(cls, lambda: prop.build(obs, circuit))
    assert circuit.seen == ["Already mutably borrowed", "Already borrowed", "Already borrowed", "Already borrowed"]
    # Every borrow is released whatever the outcome.
    with pytest.raises(AttributeError):
        prop.build(obs, object())
    prop.set_truncation(core.Simplify())
    obs.scale(1.0)
    assert reprs(prop) == ["Simplify(enabled=true)"]


# ---- build: arguments ----

@pytest.mark.parametrize(
    "make_circuit, initial_state",
    [
        (lambda g: Circuit([]), None),
        (lambda g: Circuit([[], []]), 0),
        (lambda g: Circuit([[Gate(g, 0)]], 1), 5),
        (lambda g: Circuit([[Gate(g, None, 0.25), Gate(g, 1)], [], [Gate(g, 2**32 - 1)]], 2**32), 1 << 300),
        (lambda g: Circuit(((Gate(g, True, qiskit_gate_idx=-1),),), np.uint64(2)), np.uint8(3)),
        (lambda g: Circuit([[ns(generator=g, param_index=0)]], 1), None),  # no angle needed with a param_index
        (lambda g: Circuit([[Gate(g, angle=0.5, qiskit_gate_idx=q) for q in [None, 2.5, "3", 2**64, 7]]]), None),
    ],
)
def test_valid_arguments_reach_the_loop(cls, make_circuit, initial_state):
    expect_build(cls, lambda: cls().build(obs_of(cls), make_circuit(gen_of(cls)), initial_state))


def test_empty_and_float32_observables_build(cls):
    empty = core.PauliTermSum() if cls is PS else core.MajoranaTermSum()
    expect_build(cls, lambda: cls().build(empty, Circuit([])))
    single = core.PauliTermSum({P(0, 1, 2): 0.5}, "float32") if cls is PS else \
        core.MajoranaTermSum({M(0b11, 4): 0.5}, "float32")
    expect_build(cls, lambda: cls().build(observable=single, circuit=Circuit([[Gate(gen_of(cls), 0)]], 1),
                                          initial_state=1))


DROP = object()


def bad_gate(g, **change):
    """Two layers of gates on generator g; the second layer's first gate is changed."""
    attrs = {"generator": g, "param_index": 0, "angle": 0.5, "qiskit_gate_idx": None}
    attrs.update(change)
    return Circuit([[Gate(g, 1)], [ns(**{k: v for k, v in attrs.items() if v is not DROP}), Gate(g, None, 0.5)]],
                   n_params=2)


@pytest.mark.parametrize(
    "make_circuit, error, message",
    [
        (lambda g: object(), AttributeError, "n_params"),
        (lambda g: ns(n_params=1.5, layers=[]), TypeError, "^'float' object cannot be interpreted as an integer$"),
        (lambda g: ns(n_params=-1, layers=[]), OverflowError, None),
        (lambda g: ns(n_params=2**64, layers=[]), OverflowError, None),
        (lambda g: ns(n_params=0), AttributeError, "layers"),
        (lambda g: Circuit("ab"), TypeError, None),
        (lambda g: Circuit(["ab"]), TypeError, None),
        (lambda g: Circuit(5), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (lambda g: Circuit([5]), TypeError, "^'int' object cannot be cast as 'Sequence'$"),
        (lambda g: bad_gate(g, generator=DROP), AttributeError, "generator"),
        (lambda g: bad_gate(g, generator="X"), TypeError,
         "^'str' object cannot be cast as '(PauliString|MajoranaMonomial)'$"),
        (lambda g: bad_gate(g, param_index=DROP), AttributeError, "param_index"),
        (lambda g: bad_gate(g, param_index=None, angle=DROP), AttributeError, "angle"),
        (lambda g: bad_gate(g, param_index=None, angle="x"), TypeError, None),
        (lambda g: bad_gate(g, param_index="1"), TypeError, None),
        (lambda g: bad_gate(g, param_index=-1), OverflowError, None),
        (lambda g: bad_gate(g, param_index=2**32), OverflowError, "^out of range integral type conversion attempted$"),
        # Gate positions count from 0 in circuit order.
        (lambda g: bad_gate(g, param_index=2), ValueError,
         "^vantor: gate 0 of layer 1 has param_index 2, not below the circuit's n_params 2$"),
        (lambda g: Circuit([[], [Gate(g, 0), Gate(g, 0), Gate(g, 5)]], 5), ValueError,
         "^vantor: gate 2 of layer 1 has param_index 5, not below the circuit's n_params 5$"),
        (lambda g: Circuit([[Gate(g, 0)]], 0), ValueError, "has param_index 0, not below the circuit's n_params 0$"),
        # The last gate is read first: its fault is the one reported.
        (lambda g: Circuit([[Gate(g, 9)], [Gate("X", 0)]], 1), TypeError, "cannot be cast as"),
        (lambda g: Circuit([[Gate("X", 0)], [Gate(g, 9)]], 1), ValueError, "gate 0 of layer 1 has param_index 9"),
    ],
)
def test_circuit_errors(cls, make_circuit, error, message):
    with pytest.raises(error, match=message):
        cls().build(obs_of(cls), make_circuit(gen_of(cls)))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c, o: c().build(), TypeError, "missing 2 required positional arguments"),
        (lambda c, o: c().build(o), TypeError, "missing 1 required positional argument: 'circuit'"),
        (lambda c, o: c().build(o, Circuit([]), None, None), TypeError, "takes from 2 to 3 positional arguments"),
        (lambda c, o: c().build(o, Circuit([]), state=1), TypeError, "unexpected keyword argument 'state'"),
        (lambda c, o: c().build(3, Circuit([])), TypeError,
         "^argument 'observable': 'int' object cannot be cast as '(Pauli|Majorana)TermSum'$"),
        (lambda c, o: c().build(o, Circuit([]), -1), OverflowError, None),
        (lambda c, o: c().build(o, Circuit([]), 1.5), TypeError, "^argument 'initial_state': "),
    ],
)
def test_call_errors(cls, call, error, message):
    with pytest.raises(error, match=message):
        call(cls, obs_of(cls))


def test_observable_of_the_other_algebra_is_refused():
    with pytest.raises(TypeError, match="cannot be cast as 'PauliTermSum'"):
        PS().build(obs_of(MS), Circuit([]))
    with pytest.raises(TypeError, match="cannot be cast as 'MajoranaTermSum'"):
        MS().build(obs_of(PS), Circuit([]))


@pytest.mark.parametrize(
    "cls, observable, generator, message",
    [
        # Sizes are refused before the circuit's gates are read (the circuit has no layers).
        (PS, lambda: core.PauliTermSum({P(1, 0, 2049): 1.0}), None,
         "^vantor: 2049 qubits exceeds the engine's maximum of 2048$"),
        (MS, lambda: core.MajoranaTermSum({M(1, 4098): 1.0}), None,
         "^vantor: 4098 modes exceeds the engine's maximum of 4096$"),
        (MS, lambda: core.MajoranaTermSum({M(0b11, 65): 1.0}), None,
         "^vantor: 65 modes is odd; the engine needs an even mode count$"),
        (PS, lambda: core.PauliTermSum({P(0b10000, 0, 3): 1.0}), None,
         "^vantor: observable term acts on qubit 4, outside the observable's 3 qubits$"),
        (PS, lambda: core.PauliTermSum({P(0, 1, 2): 1.0}), lambda: P(0b100, 0, 3),
         "^vantor: gate generator acts on qubit 2, outside the observable's 2 qubits$"),
        (PS, lambda: core.PauliTermSum(), lambda: P(1, 0, 40),
         "^vantor: gate generator acts on qubit 0, outside the observable's 0 qubits$"),
        (MS, lambda: core.MajoranaTermSum({M(0b11, 64): 1.0}), lambda: M(1 << 64, 65),
         "^vantor: gate generator acts on mode 64, outside the observable's 64 modes$"),
    ],
)
def test_size_limits(cls, observable, generator, message):
    circuit = ns(n_params=0) if generator is None else Circuit([[Gate(generator(), None, 0.5)]])
    with pytest.raises(ValueError, match=message):
        cls().build(observable(), circuit)


def test_largest_sizes_pass():
    expect_build(PS, lambda: PS().build(core.PauliTermSum({P(1 << 2047, 0, 2048): 1.0}),
                                        Circuit([[Gate(P(0, 1 << 2047, 2048), 0)]], 1)))
    expect_build(MS, lambda: MS().build(core.MajoranaTermSum({M(3 << 4094, 4096): 1.0}),
                                        Circuit([[Gate(M(3 << 4094, 4096), 0)]], 1)))


@pytest.fixture
def fake_tqdm(monkeypatch):
    made = []
    module = types.ModuleType("tqdm.auto")
    module.tqdm = lambda **kwargs: made.append(kwargs)
    package = types.ModuleType("tqdm")
    package.auto = module
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    return made


def test_nothing_is_opened_or_written_before_the_loop(cls, tmp_path, fake_tqdm):
    log = tmp_path / "events.jsonl"
    log.write_text("previous\n")
    prop = cls(logger=core.Logger(str(log)), progress_bar=True)
    with pytest.raises(ValueError):
        prop.build(obs_of(cls), Circuit([[Gate(gen_of(cls), 1)]], 1))
    assert fake_tqdm == [] and log.read_text() == "previous\n"
    expect_build(cls, lambda: prop.build(obs_of(cls), Circuit([[Gate(gen_of(cls), 0)]], 1)))
    assert fake_tqdm == [{"total": 1, "desc": "Propagating", "unit": "gate"}]
    assert [line[:16] for line in log.read_text().splitlines()] == ['{"event":"gate",',
                                                                    '{"event":"surrog', '{"event":"engine']


# ---- the gate reading of a build (through the probe) ----

def read(layers, n_params=8):
    return probe().read_surrogate_gates(Circuit(layers, n_params))


def test_gates_are_read_last_first_with_their_parameters():
    a, b = Gate("a", 3, qiskit_gate_idx=0), Gate("b", None, 0.25, qiskit_gate_idx=1)
    c = ns(generator="c", param_index=0, qiskit_gate_idx=np.uint64(9))  # no angle: not read
    assert read([[a, b], [], [c]]) == (8, [[(9, ("param", 0), "c")], [],
                                           [(1, ("angle", 0.25), "b"), (0, ("param", 3), "a")]])
    assert read([]) == (8, [])


@pytest.mark.parametrize(
    "param_index, angle, expected",
    [(True, None, ("param", 1)), (np.uint32(7), None, ("param", 7)), (2**32 - 1, None, ("param", 2**32 - 1)),
     (None, 1, ("angle", 1.0)), (None, np.float32(0.5), ("angle", 0.5)), (None, -1.0, ("angle", -1.0))],
)
def test_parameter_forms(param_index, angle, expected):
    assert read([[Gate("g", param_index, angle)]], 2**32)[1][0][0][1] == expected


@pytest.mark.parametrize("idx, expected", [(5, 5), (None, None), (-1, None), ("3", None), (2**64, None)])
def test_qiskit_gate_idx_is_read_leniently(idx, expected):
    assert read([[Gate("g", 0, qiskit_gate_idx=idx)]])[1][0][0][0] == expected
