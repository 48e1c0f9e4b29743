"""vantor.qiskit's surrogate models of Qiskit circuits (angles affine in one parameter, as
Qiskit's library and transpiler write them) and the Estimator primitive, against Qiskit
itself: Statevector of bound circuits and StatevectorEstimator on the same PUBs."""
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="vantor.qiskit needs Qiskit (make deps installs it)")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit import library as lib  # noqa: E402
from qiskit.primitives import BaseEstimatorV2, StatevectorEstimator  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

import vantor  # noqa: E402
from vantor.qiskit import Estimator, build_surrogate, circuit_from_qiskit, expectation_value  # noqa: E402

TOL = 1e-12


def bound_value(qc, obs, values):
    """The value of the bound circuit, its evolution gates by their product formulas (as decompose() gives
    them; Statevector would take their exact exponentials)."""
    bound = qc.assign_parameters(dict(zip(qc.parameters, values))).decompose(gates_to_decompose=["PauliEvolution"])
    return Statevector(bound).expectation_value(obs).real


def ring(n):
    return [(q, (q + 1) % n) for q in range(n)]


def qaoa():
    cost = SparsePauliOp.from_sparse_list([("ZZ", list(e), 1.0) for e in ring(5)], 5)
    return lib.qaoa_ansatz(cost, reps=2)


def su2_in(basis):
    return transpile(lib.efficient_su2(4, reps=2), basis_gates=basis, optimization_level=1, seed_transpiler=3)


def hand_written():
    """crx and cp (+-theta/2 in their definitions), rx(-theta), a parameterised evolution time."""
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(3)
    qc.h(range(3))
    qc.crx(a, 0, 1)
    qc.cp(b, 1, 2)
    qc.rx(-a, 2)
    qc.rz(0.5 * b - 1.25, 0)
    qc.append(lib.PauliEvolutionGate(SparsePauliOp(["XX", "ZZ"], [0.3, -0.2]), time=2 * a), [0, 2])
    qc.ryy(b, 0, 1)
    return qc


def trotter_tfim():
    t = Parameter("t")
    h = SparsePauliOp.from_sparse_list([("ZZ", [q, q + 1], 1.0) for q in range(3)] +
                                       [("X", [q], 0.8) for q in range(4)], 4)
    qc = QuantumCircuit(4)
    qc.append(lib.PauliEvolutionGate(h, time=t, synthesis=qiskit.synthesis.SuzukiTrotter(order=2, reps=2)),
              range(4))
    return qc


CIRCUITS = {"qaoa_ansatz": qaoa, "efficient_su2 in rz sx cx": lambda: su2_in(["rz", "sx", "cx"]),
            "efficient_su2 in rx ry rz cz": lambda: su2_in(["rx", "ry", "rz", "cz"]),
            "crx cp rx(-a) evolution": hand_written, "Trotterised TFIM": trotter_tfim}


@pytest.mark.parametrize("name", CIRCUITS)
def test_surrogate_of_affine_angles_matches_bound_circuits(name):
    qc = CIRCUITS[name]()
    n = qc.num_qubits
    obs = SparsePauliOp.from_sparse_list([("ZZ", [0, 1], 0.5), ("X", [n - 1], -1.0), ("Y", [1], 0.25)], n)
    model = build_surrogate(obs, qc, n_threads=2)
    assert isinstance(model.model, vantor.PauliSurrogateModel)
    rng = np.random.default_rng(len(name))
    sets = rng.uniform(-math.pi, math.pi, size=(4, qc.num_parameters))
    want = [bound_value(qc, obs, s) for s in sets]
    assert np.max(abs(np.array(model.evaluate_batch(sets)) - want)) <= TOL
    assert abs(model.evaluate(sets[1]) - want[1]) <= TOL
    assert abs(model.evaluate(dict(zip(qc.parameters, sets[2]))) - want[2]) <= TOL


def test_bare_parameters_keep_their_model_and_affine_ones_are_model_parameters_of_their_own():
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(2)
    qc.rx(a, 0)
    qc.rzz(2 * a, 0, 1)
    qc.ry(b + math.pi, 1)
    qc.rx(2 * a, 1)
    model = build_surrogate("ZZ", qc, n_threads=1)
    assert model.model.n_params == 4  # a, b, 2a, b + pi
    assert model.model_values([[0.5, -1.0]]).tolist() == [[0.5, -1.0, 1.0, -1.0 + math.pi]]
    with pytest.raises(ValueError, match="no value for the parameter b"):
        model.evaluate({a: 1.0})
    with pytest.raises(ValueError, match="2 parameter values are needed"):
        model.evaluate([1.0])


@pytest.mark.parametrize("angle, match", [
    (lambda a, b: a + b, "is an expression of parameters"),
    (lambda a, b: a * a, "is an expression of parameters"),
    (lambda a, b: a.sin(), "is an expression of parameters"),
    (lambda a, b: a.sign(), "is an expression of parameters"),
])
def test_expressions_that_are_not_affine_in_one_parameter_stay_refused(angle, match):
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(1)
    qc.rx(angle(a, b), 0)
    qc.ry(b, 0)
    with pytest.raises(ValueError, match=r"instruction 0 \(rx\): the angle .* " + match):
        build_surrogate("Z", qc)


def test_circuit_from_qiskit_refuses_affine_angles_and_names_the_road_that_takes_them():
    a = Parameter("a")
    qc = QuantumCircuit(1)
    qc.rx(2 * a, 0)
    with pytest.raises(ValueError, match="expression of parameters.*build_surrogate and the Estimator take"):
        circuit_from_qiskit(qc)


def expression_circuit():
    """Angles that are expressions of two parameters or not affine, directly and inside definitions."""
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(3)
    qc.h(range(3))
    qc.rx(a + b, 0)
    qc.rz(a * b, 1)
    qc.ry(a.sin(), 2)
    qc.crx(a * b - 0.5, 0, 1)
    qc.u(a + b, b.cos(), 2 * a, 2)
    qc.append(lib.PauliEvolutionGate(SparsePauliOp(["XX", "ZZ"], [0.3, -0.2]), time=a * b), [0, 2])
    qc.rzz(2 * a - 0.5, 1, 2)
    qc.cp(a.exp(), 2, 0)
    return qc


@pytest.mark.parametrize("call", [
    lambda qc: build_surrogate("ZZZ", qc),
    lambda qc: Estimator(surrogate=True, n_threads=1).run([(qc, "ZZZ", [0.1, 0.2])]).result(),
], ids=["build_surrogate", "Estimator(surrogate=True)"])
def test_surrogates_refuse_angles_not_affine_in_one_parameter_and_name_the_road_that_takes_them(call):
    with pytest.raises(ValueError, match=r"instruction 3 \(rx\): the angle a \+ b is an expression of parameters "
                                         r"that is not affine in one parameter.*direct runs \(surrogate=False"):
        call(expression_circuit())


def test_circuit_from_qiskit_names_the_roads_for_other_expressions():
    with pytest.raises(ValueError, match=r"the angle a \+ b is an expression of parameters, which "
                                         r"circuit_from_qiskit keeps only as the whole angle.*assign_parameters.*"
                                         r"Estimator"):
        circuit_from_qiskit(expression_circuit())


# ---- the Estimator ----

def pub_cases():
    qc = lib.efficient_su2(3, reps=1)
    rng = np.random.default_rng(5)
    p = qc.num_parameters
    obs_1d = [SparsePauliOp(["XXI", "IZZ"], [0.5, -0.3]), "ZII", qiskit.quantum_info.Pauli("IYX")]
    obs_2d = [[SparsePauliOp(["XXI", "IZZ"], [0.5, -0.3])], ["ZII"], ["IIX"]]
    fixed = QuantumCircuit(3)
    fixed.h(0)
    fixed.cx(0, 1)
    fixed.ry(0.3, 2)
    return {
        "0-d observable, no parameters": (fixed, "ZZI"),
        "1-d observables, no parameters": (fixed, obs_1d),
        "0-d observable, 1-d sets": (qc, "ZZZ", rng.uniform(-3, 3, size=(48, p))),
        "1-d observables, one set": (qc, obs_1d, rng.uniform(-3, 3, size=p)),
        "2-d against 1-d sets": (qc, obs_2d, rng.uniform(-3, 3, size=(50, p))),
        "2-d sets against 2-d observables": (qc, [["ZII", "IXI"]], rng.uniform(-3, 3, size=(3, 2, p))),
        "3-d sets, 0-d observable": (qc, SparsePauliOp("YYX"), rng.uniform(-3, 3, size=(2, 3, 8, p))),
    }


@pytest.mark.parametrize("surrogate", ["auto", True, False])
def test_estimator_agrees_with_statevector_estimator_on_every_pub_shape(surrogate):
    estimator = Estimator(surrogate=surrogate, n_threads=2)
    assert isinstance(estimator, BaseEstimatorV2)
    pubs = list(pub_cases().values())
    ours, want = estimator.run(pubs).result(), StatevectorEstimator().run(pubs).result()
    assert len(ours) == len(pubs)
    for name, a, b in zip(pub_cases(), ours, want):
        assert a.data.evs.shape == b.data.evs.shape == a.data.stds.shape, name
        assert np.max(abs(a.data.evs - b.data.evs), initial=0.0) <= TOL, name
        assert not np.any(a.data.stds), name
        assert a.metadata["n_terms"].shape == a.data.evs.shape
        used = a.metadata["surrogate"]
        parameterised = len(pubs[list(pub_cases()).index(name)]) == 3
        if surrogate is False or not parameterised:
            assert not used.any(), name
        elif surrogate is True:
            assert used.all(), name
    # auto: a model only for observables met at 8 or more parameter sets, here where it pays (48 or more).
    if surrogate == "auto":
        flags = [r.metadata["surrogate"].any() for r in ours]
        assert flags == [False, False, True, False, True, False, True]


def test_estimator_with_truncation_bounds_its_error_by_stds():
    qc = lib.efficient_su2(6, reps=3)
    values = np.random.default_rng(2).uniform(-3, 3, size=(4, qc.num_parameters))
    obs = SparsePauliOp.from_sparse_list([("ZZ", [2, 3], 1.0), ("X", [0], 0.5)], 6)
    truncated = Estimator(truncation=vantor.CoefficientTruncator(2e-2), n_threads=2).run([(qc, obs, values)])
    exact = StatevectorEstimator().run([(qc, obs, values)]).result()[0].data.evs
    r = truncated.result()[0]
    assert not r.metadata["surrogate"].any()
    error = abs(r.data.evs - exact)
    assert np.all(r.data.stds > 0) and np.all(error <= r.data.stds)
    assert np.all(r.metadata["truncated_weight"] == r.data.stds)


def native_truncator():
    """The test plug-in that keeps the terms of magnitude 0.01 or more, as a coefficient cutoff does."""
    from probe_support import plugin

    return vantor.NativeTruncator(plugin("vt_trunc"), "threshold=0.01")


# Options of the Estimator (given a folder for files) and whether its stds bound the error: the event
# log counts the branches a coefficient cutoff (or a native truncator) declines, and nothing else.
STDS_CASES = {
    "exact": (lambda tmp: {}, "bound"),
    "exact, a model": (lambda tmp: {"surrogate": True}, "bound"),
    "coefficient cutoff": (lambda tmp: {"truncation": vantor.CoefficientTruncator(1e-2)}, "bound"),
    "coefficient cutoff, term budget": (
        lambda tmp: {"truncation": [vantor.CoefficientTruncator(1e-2), vantor.TermBudget(300)]}, "bound"),
    "policy of a coefficient cutoff": (
        lambda tmp: {"truncation": vantor.TruncationPolicy(coeff_cutoff=1e-2)}, "bound"),
    "weight cutoff of the qubit count": (lambda tmp: {"truncation": vantor.WeightTruncator(8)}, "bound"),
    "weight cutoff": (lambda tmp: {"truncation": vantor.WeightTruncator(2)}, "unknown"),
    "weight and coefficient cutoffs": (
        lambda tmp: {"truncation": [vantor.WeightTruncator(3), vantor.CoefficientTruncator(1e-3)]}, "unknown"),
    "policy of both cutoffs": (
        lambda tmp: {"truncation": vantor.TruncationPolicy(weight_cutoff=2, coeff_cutoff=1e-2)}, "unknown"),
    "weight cutoff undone by a later one": (
        lambda tmp: {"truncation": [vantor.WeightTruncator(2), vantor.WeightTruncator(None)]}, "bound"),
    "native truncator": (lambda tmp: {"truncation": native_truncator()}, "unknown"),
    "noise": (lambda tmp: {"noise": vantor.UniformNoiseModel(0.02)}, "bound"),
    "noise, coefficient cutoff": (
        lambda tmp: {"noise": vantor.UniformNoiseModel(0.02), "truncation": vantor.CoefficientTruncator(1e-2)},
        "unknown"),
    "coefficient cutoff, a logger that samples gates": (
        lambda tmp: {"truncation": vantor.CoefficientTruncator(1e-2),
                     "logger": vantor.Logger(str(tmp / "log.jsonl"), log_every=2)}, "unknown"),
}


@pytest.mark.parametrize("name", STDS_CASES)
def test_stds_bound_the_error_wherever_they_are_finite(name, tmp_path):
    """real_amplitudes on 8 qubits, where a weight cutoff of 2 moves the values by up to 0.38 and the event
    log counts none of it."""
    options, kind = STDS_CASES[name]
    options = options(tmp_path)
    qc = lib.real_amplitudes(8, reps=3)
    values = np.random.default_rng(1).uniform(-math.pi, math.pi, size=(3, qc.num_parameters))
    obs = SparsePauliOp.from_sparse_list([("ZZ", [3, 4], 1.0), ("X", [0], 0.5)], 8)
    r = Estimator(n_threads=2, **options).run([(qc, obs, values)]).result()[0]
    stds = r.data.stds
    if "noise" not in options:
        error = abs(r.data.evs - StatevectorEstimator().run([(qc, obs, values)]).result()[0].data.evs)
        finite = np.isfinite(stds)
        assert np.all(error[finite] <= stds[finite] + 1e-12), name
    assert r.metadata["stds_kind"] == kind
    assert np.all(np.isfinite(stds)) if kind == "bound" else np.all(np.isnan(stds))
    assert np.array_equal(r.metadata["truncated_weight"], stds, equal_nan=True)
    if "truncation" not in options:
        assert not np.any(stds)


DAMPING = 0.05


@pytest.mark.parametrize("case", ["coefficient cutoff", "native truncator", "noise, coefficient cutoff"])
def test_stds_of_terms_dropped_where_no_branch_is_declined(case):
    """ry(0.3) on qubit 0 and h on qubit 1, the observable Z0 + c X1 (<X1> = 1): a truncation drops c X1
    as the run takes the observable in, or (below the cutoff once damped) between layers, and its
    branches all pass.  Damping scales each term of weight w by exp(-DAMPING w) before the one layer."""
    qc = QuantumCircuit(2)
    qc.ry(0.3, 0)
    qc.h(1)
    c, options, damped, kind = {
        "coefficient cutoff": (4e-3, {"truncation": vantor.CoefficientTruncator(1e-2)}, 1.0, "bound"),
        "native truncator": (4e-3, {"truncation": native_truncator()}, 1.0, "unknown"),
        "noise, coefficient cutoff": (1.05e-2, {"truncation": vantor.CoefficientTruncator(1e-2),
                                                "noise": vantor.UniformNoiseModel(DAMPING)},
                                      math.exp(-DAMPING), "unknown"),
    }[case]
    r = Estimator(n_threads=1, **options).run([(qc, SparsePauliOp(["IZ", "XI"], [1.0, c]))]).result()[0]
    assert abs(r.data.evs - damped * math.cos(0.3)) <= TOL  # c X1 is gone
    error = damped * c
    assert not error > r.data.stds + 1e-15  # NaN, or at least the error
    assert r.metadata["stds_kind"] == kind
    if kind == "bound":
        assert abs(r.data.stds - c) <= 1e-15


@pytest.mark.parametrize("magnitude", [1.2345674e-3, 9.9999994e-2, 3.3333333333e-5])
def test_stds_are_not_rounded_below_a_discard_the_log_prints_to_7_digits(magnitude):
    """ry(t) on |0>, the observable X: the cutoff declines the one branch, magnitude |sin t| Z, whose value
    is the whole error.  The log prints it to 7 digits, rounded down for these magnitudes."""
    qc = QuantumCircuit(1)
    qc.ry(math.asin(magnitude), 0)
    r = Estimator(n_threads=1, truncation=vantor.CoefficientTruncator(1e-1)).run([(qc, "X")]).result()[0]
    error = abs(float(r.data.evs) - math.sin(math.asin(magnitude)))
    assert float(r.data.evs) == 0.0 and error == pytest.approx(magnitude, rel=1e-15)
    assert error <= r.data.stds <= error * (1 + 1e-6)


def test_estimator_refuses_what_the_conversion_refuses_and_records_the_precision():
    qc = QuantumCircuit(1)
    qc.x(0)
    qc.reset(0)
    with pytest.raises(ValueError, match=r"instruction 1 \(reset\)"):
        Estimator(n_threads=1).run([(qc, "Z")]).result()
    a = Parameter("a")
    qc = QuantumCircuit(1)
    qc.rx(a, 0)
    with pytest.raises(ValueError, match=r"instruction 0 \(rx\): its angle nan"):
        Estimator(n_threads=1, surrogate=False).run([(qc, "Z", [math.nan])]).result()
    r = Estimator(n_threads=1).run([(qc, "Z", [0.3])], precision=0.01).result()[0]
    assert r.metadata["target_precision"] == 0.01 and abs(r.data.evs - math.cos(0.3)) <= TOL
    with pytest.raises(TypeError):
        Estimator(no_such_option=1)


def test_circuits_scheduled_for_a_backend_run_with_their_delays():
    from qiskit.providers.fake_provider import GenericBackendV2
    from qiskit.transpiler import generate_preset_pass_manager

    backend = GenericBackendV2(5, seed=7)
    manager = generate_preset_pass_manager(optimization_level=1, backend=backend, scheduling_method="alap",
                                           seed_transpiler=7)
    scheduled = manager.run(lib.efficient_su2(3, reps=1, entanglement="linear"))
    assert "delay" in {ci.operation.name for ci in scheduled.data}
    obs = SparsePauliOp.from_sparse_list([("ZZ", [0, 1], 1.0), ("X", [2], 0.5)], 3).apply_layout(scheduled.layout)
    sets = np.random.default_rng(8).uniform(-3, 3, size=(3, scheduled.num_parameters))
    pubs = [(scheduled, obs, sets)]
    ours = Estimator(n_threads=1).run(pubs).result()[0].data.evs
    assert np.max(abs(ours - StatevectorEstimator().run(pubs).result()[0].data.evs)) <= TOL


def test_a_delay_after_a_final_measurement_is_skipped_with_it():
    """ASAP scheduling pads a qubit measured early with a delay up to the circuit's end."""
    from qiskit.providers.fake_provider import GenericBackendV2
    from qiskit.transpiler import generate_preset_pass_manager

    a = Parameter("a")
    qc = QuantumCircuit(3, 1)
    qc.h(0)
    qc.measure(0, 0)
    for _ in range(6):
        qc.cx(1, 2)
        qc.rx(a, 2)
        qc.ry(a, 1)
    manager = generate_preset_pass_manager(optimization_level=1, backend=GenericBackendV2(5, seed=7),
                                           scheduling_method="asap", seed_transpiler=7)
    scheduled = manager.run(qc)
    measured = scheduled.qubits[scheduled.layout.initial_index_layout()[0]]
    on_measured = [ci.operation.name for ci in scheduled.data if ci.qubits[0] == measured]
    assert on_measured[-2:] == ["measure", "delay"]
    obs = SparsePauliOp(["ZIZ", "IYI"])
    sets = [[0.4], [1.3]]
    ours = Estimator(n_threads=1).run([(scheduled, obs.apply_layout(scheduled.layout), sets)]).result()[0].data.evs
    want = StatevectorEstimator().run([(qc.remove_final_measurements(inplace=False), obs, sets)]).result()[0].data.evs
    assert np.max(abs(ours - want)) <= TOL


@pytest.mark.parametrize("surrogate", ["auto", False])
def test_direct_runs_bind_any_parameter_expression_at_each_set(surrogate):
    qc = expression_circuit()
    sets = np.random.default_rng(3).uniform(-2, 2, size=(9, 2))
    obs = [SparsePauliOp(["ZZI", "XIY"], [0.5, -1.0]), "IXZ", "YYY"]
    pubs = [(qc, [[o] for o in obs], sets)]
    ours = Estimator(surrogate=surrogate, n_threads=1).run(pubs).result()[0]
    want = StatevectorEstimator().run(pubs).result()[0].data.evs
    assert ours.data.evs.shape == want.shape == (3, 9)
    assert np.max(abs(ours.data.evs - want)) <= TOL
    assert not ours.metadata["surrogate"].any()


def test_an_expression_that_binds_to_a_complex_angle_is_refused():
    a = Parameter("a")
    qc = QuantumCircuit(1)
    qc.rx(a ** 0.5, 0)
    with pytest.raises(ValueError, match=r"instruction 0 \(rx\): its angle .* at these parameter values is .*not real"):
        Estimator(n_threads=1).run([(qc, "Z", [-1.0])]).result()


# ---- the automatic road ----

def zz_chain(n):
    return SparsePauliOp.from_sparse_list([("ZZ", [q, q + 1], 1.0) for q in range(n - 1)], n)


@pytest.mark.parametrize("first", ["random", "zeros", "multiples of pi/2 only"])
def test_the_automatic_road_runs_directly_where_a_model_outgrows_the_direct_runs(monkeypatch, first):
    """An ansatz whose exact model costs far more than eight direct runs (its build keeps every branch of
    every gate): a direct run shows it, and the other sets run directly too.  A set whose angles fold
    or vanish (all zeros, as a variational search may start) makes few terms, so it shows nothing; nor
    is a run at angles other than the sets' made, which could cost more than all of theirs."""
    qc = lib.efficient_su2(8, reps=2, entanglement="reverse_linear")
    sets = np.random.default_rng(12).uniform(-3, 3, size=(8, qc.num_parameters))
    if first == "zeros":
        sets[0] = 0.0
    elif first != "random":
        sets = math.pi / 2 * np.random.default_rng(12).integers(-4, 4, size=sets.shape)
    pubs = [(qc, zz_chain(8), sets)]
    estimator = Estimator(n_threads=2)
    monkeypatch.setattr(vantor._kiln_core, "PauliPropagator", CountingPropagator)
    CountingPropagator.runs = 0
    ours = estimator.run(pubs).result()[0]
    assert not ours.metadata["surrogate"].any() and CountingPropagator.runs == len(sets)
    assert np.max(abs(ours.data.evs - StatevectorEstimator().run(pubs).result()[0].data.evs)) <= TOL


class CountingPropagator:
    """A PauliPropagator that counts its runs."""
    runs = 0

    def __init__(self, **options):
        self.inner = vantor.PauliPropagator(**options)

    def expectation_value(self, *args):
        CountingPropagator.runs += 1
        return self.inner.expectation_value(*args)


def no_memory(*args):
    raise MemoryError("std::bad_alloc")


class ModelWithoutRoom:
    """A model whose evaluation runs out of memory."""
    n_terms = 1

    def evaluate_batch(self, value_sets):
        no_memory()


@pytest.mark.parametrize("fault", ["no room for the model", "the build fails for memory",
                                   "the evaluation fails for memory"])
def test_the_automatic_road_falls_back_to_direct_runs_keeping_the_first(monkeypatch, fault):
    qc = lib.efficient_su2(3, reps=1)
    sets = np.random.default_rng(13).uniform(-3, 3, size=(48, qc.num_parameters))
    pubs = [(qc, [["ZZI"], ["XIY"]], sets)]
    estimator = Estimator(n_threads=1)
    assert estimator.run(pubs).result()[0].metadata["surrogate"].all()  # a model pays here
    direct = Estimator(surrogate=False, n_threads=1).run(pubs).result()[0].data.evs
    if fault == "no room for the model":
        monkeypatch.setattr(vantor.estimator, "_memory_room", lambda: 0)
    elif fault == "the build fails for memory":
        monkeypatch.setattr(vantor.estimator, "build_model", no_memory)
    else:
        monkeypatch.setattr(vantor.estimator, "build_model", lambda *args: ModelWithoutRoom())
    monkeypatch.setattr(vantor._kiln_core, "PauliPropagator", CountingPropagator)
    CountingPropagator.runs = 0
    ours = estimator.run(pubs).result()[0]
    assert not ours.metadata["surrogate"].any() and CountingPropagator.runs == 2 * 48
    assert np.array_equal(ours.data.evs, direct)
    assert np.max(abs(ours.data.evs - StatevectorEstimator().run(pubs).result()[0].data.evs)) <= TOL


def test_the_automatic_road_counts_the_sets_whose_angles_fold_as_free(monkeypatch):
    """One set of generic angles among sets at zeros, whose runs fold into the frame and cost next to
    nothing: a model that would pay were all sets like that one costs more than their direct runs."""
    qc = lib.efficient_su2(3, reps=1)
    sets = np.zeros((9, qc.num_parameters))
    sets[4] = np.random.default_rng(13).uniform(-3, 3, size=qc.num_parameters)
    pubs = [(qc, [["ZZI"], ["XIY"]], sets)]
    estimator = Estimator(n_threads=1)
    monkeypatch.setattr(vantor._kiln_core, "PauliPropagator", CountingPropagator)
    CountingPropagator.runs = 0
    ours = estimator.run(pubs).result()[0]
    assert not ours.metadata["surrogate"].any() and CountingPropagator.runs == 2 * 9
    assert np.max(abs(ours.data.evs - StatevectorEstimator().run(pubs).result()[0].data.evs)) <= TOL


def test_the_automatic_road_runs_directly_where_each_partition_would_repeat_a_deep_model(monkeypatch):
    """A deep ansatz on few qubits: every term soon merges into terms already there, the model's graph is
    shared by all terms, and each partition's part of its tape repeats it, so the build alone costs more
    than 40 direct runs and each evaluation about one.  At 48 sets the road runs directly."""
    qc = lib.efficient_su2(4, reps=20)
    sets = np.random.default_rng(14).uniform(-3, 3, size=(48, qc.num_parameters))
    pubs = [(qc, zz_chain(4), sets)]
    direct = Estimator(surrogate=False, n_threads=2).run(pubs).result()[0].data.evs
    estimator = Estimator(n_threads=2)
    monkeypatch.setattr(vantor._kiln_core, "PauliPropagator", CountingPropagator)
    CountingPropagator.runs = 0
    ours = estimator.run(pubs).result()[0]
    assert not ours.metadata["surrogate"].any() and CountingPropagator.runs == len(sets)
    assert np.array_equal(ours.data.evs, direct)
    assert np.max(abs(ours.data.evs - StatevectorEstimator().run(pubs).result()[0].data.evs)) <= TOL


ROAD_CHILD = """
    import json, math, random, resource, sys
    import numpy as np
    from qiskit.circuit import library as lib
    from qiskit.quantum_info import SparsePauliOp
    from vantor.qiskit import Estimator

    def regular_graph(n, seed):
        rng = random.Random(seed)
        while True:
            stubs = [v for v in range(n) for _ in range(3)]
            rng.shuffle(stubs)
            edges = {tuple(sorted(stubs[i:i + 2])) for i in range(0, len(stubs), 2)}
            if len(edges) == len(stubs) // 2 and all(u != v for u, v in edges):
                return sorted(edges)

    cost = SparsePauliOp.from_sparse_list([("ZZ", list(e), 1.0) for e in regular_graph(30, 1)], 30)
    qaoa = lib.qaoa_ansatz(cost, reps=2)  # parameters beta[0], beta[1], gamma[0], gamma[1]
    grid = [[[math.pi / 20 * j, 0.2, math.pi / 10 * i, 0.6] for j in range(10)] for i in range(10)]
    su2 = lib.efficient_su2(8, reps=2, entanglement="reverse_linear")
    chain = SparsePauliOp.from_sparse_list([("ZZ", [q, q + 1], 1.0) for q in range(7)], 8)
    pubs = {"qaoa": (qaoa, cost, grid),
            "efficient_su2": (su2, chain, np.random.default_rng(12).uniform(-3, 3, size=(8, su2.num_parameters)))}
    headroom = int(sys.argv[1])
    if headroom:
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.getrlimit(resource.RLIMIT_AS)[1]))
    out = {}
    for name, pub in pubs.items():
        out[name] = {str(road): (r.data.evs.tolist(), bool(r.metadata["surrogate"].any())) for road, r in (
            (road, Estimator(surrogate=road, n_threads=2).run([pub]).result()[0]) for road in ("auto", True, False)
            if not (road is True and name == "efficient_su2") and not (road is False and name == "qaoa"))}
    print(json.dumps(out))
"""


@pytest.mark.parametrize("headroom", [0, 4 << 30], ids=["no limit", "4 GiB of address space left"])
def test_the_automatic_road_takes_the_model_where_a_qaoa_grid_fits_and_pays(headroom):
    """A 100-point QAOA grid at 30 qubits, whose build takes about 0.6 GB and a few direct runs: the model,
    also with 4 GiB of address space left (a process's thread pools and malloc arenas reserve much more
    than it uses, and the limit counts what is reserved); the ansatz whose model outgrows its runs stays
    direct there, and nothing runs out of memory.  Values as the road taken."""
    tests = pathlib.Path(__file__).resolve().parent
    package = os.environ.get("VANTOR_PYTHONPATH", str(tests.parent / "python"))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(ROAD_CHILD), str(headroom)], capture_output=True,
                           text=True, timeout=900, env={**os.environ, "PYTHONPATH": package})
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    (auto, modelled), (forced, _) = out["qaoa"]["auto"], out["qaoa"]["True"]
    assert modelled and auto == forced
    (auto, modelled), (direct, _) = out["efficient_su2"]["auto"], out["efficient_su2"]["False"]
    assert not modelled and auto == direct


def test_a_forced_model_is_built_whatever_it_costs_and_fails_for_memory_as_it_does(monkeypatch):
    qc = lib.efficient_su2(8, reps=2, entanglement="reverse_linear")
    pubs = [(qc, "ZZIIIIII", np.zeros((2, qc.num_parameters)))]
    monkeypatch.setattr(vantor.estimator, "_memory_room", lambda: 0)
    r = Estimator(surrogate=True, n_threads=2).run(pubs).result()[0]
    assert r.metadata["surrogate"].all() and np.max(abs(r.data.evs - 1.0)) <= TOL
    monkeypatch.setattr(vantor.estimator, "build_model", no_memory)
    with pytest.raises(MemoryError):
        Estimator(surrogate=True, n_threads=1).run(pubs).result()


# ---- options ----

@pytest.mark.parametrize("call, error, match", [
    (lambda: Estimator(options={"default_shots": 8}), TypeError,
     r"^vantor\.Estimator: unknown option 'options'; it takes default_precision, layers, surrogate, "
     r"surrogate_from, noise, truncation, n_threads, logger, pin_threads, progress_bar, progress_every$"),
    (lambda: Estimator(seed=1), TypeError, r"^vantor\.Estimator: unknown option 'seed'"),
    (lambda: Estimator(n_threads=-1), ValueError, r"^vantor\.Estimator: n_threads is a count, 0 or more, not -1$"),
    (lambda: Estimator(progress_every=np.int64(-3)), ValueError, r"progress_every is a count, 0 or more, not -3"),
    (lambda: Estimator(surrogate_from="many"), TypeError, r"^vantor\.Estimator: surrogate_from is a count of "
     r"parameter sets, not 'many'$"),
    (lambda: Estimator(default_precision=None), TypeError, r"^vantor\.Estimator: default_precision is a number"),
    (lambda: expectation_value("Z", QuantumCircuit(1), shots=10), TypeError,
     r"^vantor\.qiskit\.expectation_value: unknown option 'shots'; it takes layers, dtype, initial_state, noise"),
    (lambda: expectation_value("Z", QuantumCircuit(1), n_threads=-2), ValueError,
     r"^vantor\.qiskit\.expectation_value: n_threads is a count"),
    (lambda: build_surrogate("Z", QuantumCircuit(1), noise=None), TypeError,
     r"^vantor\.qiskit\.build_surrogate: unknown option 'noise'; it takes layers, dtype, initial_state, "
     r"truncation, n_threads"),
], ids=["options=", "seed=", "n_threads=-1", "progress_every=-3", "surrogate_from='many'", "default_precision=None",
        "expectation_value shots=", "expectation_value n_threads=-2", "build_surrogate noise="])
def test_options_are_checked_in_the_words_of_the_call(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("options, error, match", [
    ({"default_precision": -1}, ValueError, r"^vantor\.Estimator: default_precision is a number, 0 or more, not -1$"),
    ({"default_precision": np.float64(-0.5)}, ValueError, r"default_precision is a number, 0 or more"),
    ({"default_precision": "0.1"}, TypeError, r"^vantor\.Estimator: default_precision is a number, not '0\.1'$"),
    ({"surrogate_from": 2.9}, TypeError, r"^vantor\.Estimator: surrogate_from is a count of parameter sets, not 2\.9$"),
    ({"surrogate_from": 8.0}, TypeError, r"surrogate_from is a count of parameter sets, not 8\.0$"),
    ({"surrogate_from": True}, TypeError, r"surrogate_from is a count of parameter sets, not True$"),
    ({"surrogate_from": np.True_}, TypeError, r"surrogate_from is a count of parameter sets, not "),
    ({"surrogate_from": "8"}, TypeError, r"surrogate_from is a count of parameter sets, not '8'$"),
    ({"surrogate_from": -5}, ValueError, r"^vantor\.Estimator: surrogate_from is a count of parameter sets, 0 or "
     r"more, not -5$"),
    ({"surrogate_from": np.int32(-1)}, ValueError, r"surrogate_from is a count of parameter sets, 0 or more, not -1$"),
    ({"surrogate": 1}, ValueError, r"^vantor\.Estimator: surrogate is 'auto', True or False, not 1$"),
    ({"surrogate": 0}, ValueError, r"surrogate is 'auto', True or False, not 0$"),
    ({"surrogate": 1.0}, ValueError, r"surrogate is 'auto', True or False, not 1\.0$"),
], ids=["default_precision=-1", "default_precision=float64 -0.5", "default_precision='0.1'", "surrogate_from=2.9",
        "surrogate_from=8.0", "surrogate_from=True", "surrogate_from=numpy True", "surrogate_from='8'",
        "surrogate_from=-5", "surrogate_from=int32 -1", "surrogate=1", "surrogate=0", "surrogate=1.0"])
def test_estimator_options_are_refused_where_they_are_given_not_coerced(options, error, match):
    with pytest.raises(error, match=match):
        Estimator(**options)


def test_estimator_options_of_numpy_kinds_are_taken_as_they_are_meant():
    """A NumPy count and bool, and a precision Qiskit takes, work as their Python values do: True forces
    a model even at two sets (an equal 1 or 0 silently ran the automatic road)."""
    a = Parameter("a")
    qc = QuantumCircuit(1)
    qc.rx(a, 0)
    estimator = Estimator(surrogate=np.True_, surrogate_from=np.int64(3), default_precision=np.float32(0.5),
                          n_threads=1)
    r = estimator.run([(qc, "Z", [[0.3], [0.4]])]).result()[0]
    assert r.metadata["surrogate"].all() and r.metadata["target_precision"] == 0.5
    assert np.max(abs(r.data.evs - np.cos([0.3, 0.4]))) <= TOL
    assert Estimator(default_precision=0).default_precision == 0.0
    assert math.isnan(Estimator(default_precision=math.nan).default_precision)  # as Qiskit takes it


@pytest.mark.parametrize("state", [8, 15, 1 << 70, -1, np.int64(-3)], ids=["8", "15", "2**70", "-1", "int64 -3"])
@pytest.mark.parametrize("call", [expectation_value, build_surrogate], ids=["expectation_value", "build_surrogate"])
def test_initial_state_ints_beyond_the_circuits_qubits_are_refused(call, state):
    """An int from 0 to 2**3 - 1 on 3 qubits, as a bitstring has 3 characters: bit 3 is no qubit of
    the circuit, and a negative int no basis state."""
    qc = QuantumCircuit(3)
    qc.rx(0.3, 0)
    with pytest.raises(ValueError, match=rf"^vantor\.qiskit: the initial state {int(state)} is not a basis state of "
                                         r"3 qubits \(an int from 0 to 2\*\*3 - 1, bit q for qubit q\)$"):
        call("ZZZ", qc, initial_state=state)
    top = call("ZZZ", qc, initial_state=7)  # the largest, every qubit set
    want = -math.cos(0.3)
    assert abs((top if call is expectation_value else top.evaluate([])) - want) <= TOL


def test_the_automatic_road_runs_directly_without_a_temporary_directory(monkeypatch, tmp_path):
    """The deciding run's figures come through a temporary log: with nowhere to write it, every set runs
    directly, with the values of the direct road."""
    qc = lib.efficient_su2(3, reps=1)
    pubs = [(qc, "ZZI", np.random.default_rng(13).uniform(-3, 3, size=(48, qc.num_parameters)))]
    assert Estimator(n_threads=1).run(pubs).result()[0].metadata["surrogate"].all()  # a model pays here
    direct = Estimator(surrogate=False, n_threads=1).run(pubs).result()[0].data.evs
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    ours = Estimator(n_threads=1).run(pubs).result()[0]
    assert not ours.metadata["surrogate"].any() and np.array_equal(ours.data.evs, direct)
