"""Qiskit's Estimator primitive over the propagators: `Estimator` implements
`BaseEstimatorV2`, its PUBs handled and broadcast as Qiskit's
`StatevectorEstimator` handles them.

>>> from qiskit import QuantumCircuit
>>> from vantor.qiskit import Estimator
>>> bell = QuantumCircuit(2)
>>> _ = bell.h(0)
>>> _ = bell.cx(0, 1)
>>> print(Estimator().run([(bell, ["ZZ", "XX", "ZI"])]).result()[0].data.evs)
[1. 1. 0.]

Needs Qiskit (pip install 'vantor[qiskit]').
"""
import json
import math
import numbers
import operator
import os
import resource
import tempfile

import numpy as np

from vantor._qiskit_support import check_circuit, checked_options

from qiskit.primitives import BaseEstimatorV2, DataBin, PrimitiveResult, PubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.primitive_job import PrimitiveJob
from qiskit.quantum_info import SparsePauliOp

from vantor import _kiln_core as _core
from vantor._qiskit_circuits import convert, bind_circuit
from vantor._qiskit_observables import term_sum
from vantor._qiskit_surrogates import build_model

__all__ = ["Estimator"]

# Options of PauliPropagator that the surrogate propagator takes too, and
# those that only a numerical run has.
_SHARED_OPTIONS = {"n_threads", "progress_bar", "progress_every"}
_NUMERICAL_ONLY = {"pin_threads"}
_OWN_OPTIONS = ("default_precision", "layers", "surrogate", "surrogate_from")

# The automatic road's estimates, from the direct run that decides: its term updates U (terms times
# gates) and peak terms T, and from the engine's figures of that run its branches E (terms a gate
# split) and merges H (branches that met a term already there); p is the run's partitions, which is
# also the thread count of the model's pool.  A model's tape has a part per partition, and a part
# repeats every node that terms of other partitions share with its own; merges are what make terms
# share, so the tape is bounded per merge and partition.  In term updates of that run:
#   a direct run: U, plus _GATE_COST per gate and _RUN_COST for binding and the call;
#   the build: _BUILD_COST direct runs, plus _SHARED_COST per merge and partition;
#   evaluating the model: _EVALUATION_COST per merge, partition and set.
# In bytes, the larger of the build (_NODE_BYTES per branch, _TAPE_BYTES per merge and partition,
# _TERM_BYTES per peak term) and the evaluation (the tape, _TAPE_BYTES, and each thread's slots,
# _SLOT_BYTES, per merge and partition), plus _THREAD_BYTES of address space for each thread the
# pool may have to start (stack and malloc arena).  Measured on QAOA (p = 1-3, 12-200 qubits),
# efficient_su2 and real_amplitudes (4-14 qubits, 1-160 reps) and t-V chains: builds take 1.5 to 12
# direct runs, beyond 8 up to 135 per merge and partition (deep circuits on few qubits, whose builds
# take up to 245 runs); evaluations up to 1.5 per merge, partition and set; the build's peak up to
# 0.92 of its bytes, the evaluation's up to 0.83, the address space with the threads up to 1.0.
_BUILD_COST = 8
_SHARED_COST = 256
_EVALUATION_COST = 2
_GATE_COST = 100
_RUN_COST = 3000
_NODE_BYTES = 320
_TAPE_BYTES = 256
_SLOT_BYTES = 32
_TERM_BYTES = 768
_THREAD_BYTES = 69 << 20
# What stays free for the rest of the process under an address-space limit.
_RESERVE_BYTES = 512 << 20


def _memory_room():
    """Bytes a model build may take: half of what the system has available and, under an address-space
    limit, what is left below it (the address space the process has mapped, reserved or used, counts)
    less _RESERVE_BYTES (4 GiB when neither can be read)."""
    room = []
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    room.append(int(line.split()[1]) * 1024 // 2)
                    break
    except (OSError, ValueError):
        pass
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/status", encoding="ascii") as status:
                used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        except (OSError, ValueError, StopIteration):
            used = 0
        room.append(max(0, limit - used - _RESERVE_BYTES))
    return min(room) if room else 4 << 30


def _model_pays(run, figures, n_gates, n_like, n_sets):
    """Whether a model of the observable, evaluated at n_sets parameter sets, fits in memory and is
    cheaper than the direct runs that one (`run`, a PropagationResult, with the engine's `figures` of
    it) leaves at the n_like sets like its own (itself among them).  The other sets are counted as
    free: an angle that folds or vanishes there can make their runs far cheaper than this one."""
    n_terms = np.asarray(run.n_terms, dtype=np.float64)
    updates = float(np.sum(n_terms))
    peak = float(np.max(n_terms, initial=0.0))
    parts = max(1, int(figures["partitions"]))
    shared = float(figures["exchange_hits"]) * parts
    build_bytes = _NODE_BYTES * float(figures["emitted"]) + _TAPE_BYTES * shared + _TERM_BYTES * peak
    evaluation_bytes = (_TAPE_BYTES + _SLOT_BYTES * parts) * shared
    if max(build_bytes, evaluation_bytes) + _THREAD_BYTES * parts > _memory_room():
        return False
    direct = updates + _GATE_COST * n_gates + _RUN_COST
    model = _BUILD_COST * direct + _SHARED_COST * shared + _EVALUATION_COST * shared * n_sets
    return model <= (n_like - 1) * direct


def _log_path():
    """The path of a new, empty event log file of the Estimator's own in the temporary directory."""
    handle, path = tempfile.mkstemp(prefix="vantor_estimator_", suffix=".jsonl")
    os.close(handle)
    return path


def _logged(options):
    """A propagator of the given options that logs its runs to a new file of its own, and that file's
    path: the run's figures come from `_figures`.  Without a temporary directory to write to, the
    propagator logs nothing and the path is None: the run has no figures, and the sets run directly."""
    try:
        path = _log_path()
    except OSError:
        return _core.PauliPropagator(**options), None
    try:
        # The first gate's events and the closing figures only.
        return _core.PauliPropagator(**options, logger=_core.Logger(path, log_every=2 ** 64 - 1)), path
    except BaseException:
        os.unlink(path)
        raise


def _figures(path):
    """The engine's figures of the run logged to path (its "engine_phases" event), the file removed; None
    when the run wrote none."""
    if path is None:
        return None
    try:
        with open(path, encoding="utf-8") as log:
            lines = log.read().splitlines()
        figures = json.loads(lines[-1]) if lines else {}
        return figures if figures.get("event") == "engine_phases" else None
    finally:
        os.unlink(path)


def _parameterised(circuit):
    """The model parameters that angles of the converted circuit take, in increasing order."""
    return sorted({g.param_index for layer in circuit.layers for g in layer if g.param_index is not None})


def _special(angles):
    """Whether each angle is a multiple of pi/2 (up to rounding): a rotation there folds into the Clifford
    frame, scales or is the identity, so a run at it makes fewer terms than at other angles."""
    angles = np.asarray(angles, dtype=np.float64)
    rest = np.remainder(angles, math.pi / 2)
    return np.minimum(rest, math.pi / 2 - rest) <= 1e-9 * (1.0 + np.abs(angles))


def _generic_sets(circuit, values, distinct):
    """Those of the distinct sets at which no parameterised angle is special: a direct run at one makes
    the terms that a model of the circuit keeps."""
    used = _parameterised(circuit)
    return distinct[~_special(values[np.ix_(distinct, used)]).any(axis=1)]


def _precision(value):
    """default_precision as a float: a real number of 0 or more, as Qiskit takes a precision (NaN included),
    or the error in the Estimator's words."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"vantor.Estimator: default_precision is a number, not {value!r}")
    if value < 0:
        raise ValueError(f"vantor.Estimator: default_precision is a number, 0 or more, not {value!r}")
    return float(value)


def _surrogate_from(value):
    """surrogate_from as an int: an integer (NumPy's too, not a bool) of 0 or more, or the error in the
    Estimator's words."""
    what = "vantor.Estimator: surrogate_from is a count of parameter sets"
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}, not {value!r}")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{what}, not {value!r}") from None
    if count < 0:
        raise ValueError(f"{what}, 0 or more, not {count}")
    return count


def _road(surrogate):
    """surrogate as "auto", True or False (a NumPy bool as its bool), or the error in the Estimator's words:
    1, 0 and 1.0 equal True or False but are none of them."""
    if isinstance(surrogate, np.bool_):
        return bool(surrogate)
    if surrogate is True or surrogate is False or (isinstance(surrogate, str) and surrogate == "auto"):
        return surrogate
    raise ValueError(f"vantor.Estimator: surrogate is 'auto', True or False, not {surrogate!r}")


def _cutoffs(truncators):
    """(coefficient cutoff or None, weight cutoff or None, whether a native truncator is set) of a
    propagator's truncator list, folded as a run folds it: the last entry of each kind wins."""
    coefficient = weight = None
    native = False
    for truncator in truncators:
        if isinstance(truncator, _core.CoefficientTruncator):
            coefficient = truncator.coefficient
        elif isinstance(truncator, _core.WeightTruncator):
            weight = truncator.weight
        elif isinstance(truncator, _core.NativeTruncator):
            native = True
    return coefficient, weight, native


def _upper_end(text):
    """The largest value that a figure of the event log, printed to 7 significant digits ("1.234567e-3"),
    can stand for, rounded up to a float: the printed digits and a 5 after them ("1.2345675e-3")."""
    if not isinstance(text, str):
        return float(text)  # an integral figure or NaN, printed exactly
    value = float(text)
    if value == 0 or not math.isfinite(value):
        return value
    mantissa, e, exponent = text.partition("e")
    return math.nextafter(float(f"{mantissa}{'' if '.' in mantissa else '.'}5{e}{exponent}"), math.inf)


class Estimator(BaseEstimatorV2):
    """Qiskit's `BaseEstimatorV2` by Heisenberg-picture propagation: `run(pubs, precision=None)` takes the
    PUBs `StatevectorEstimator` takes (a circuit, observables of any array shape, optional parameter
    values of any shape, broadcast as Qiskit broadcasts them) and returns a job whose `result()` is a
    `PrimitiveResult` of `PubResult`s.

    >>> from qiskit import QuantumCircuit
    >>> from qiskit.circuit import Parameter
    >>> from vantor.qiskit import Estimator
    >>> theta = Parameter("theta")
    >>> qc = QuantumCircuit(1)
    >>> _ = qc.rx(theta, 0)
    >>> pub = (qc, [["Z"], ["Y"]], [[0.0], [0.5], [1.0]])  # 2 observables x 3 values
    >>> result = Estimator(n_threads=1).run([pub]).result()
    >>> print(result[0].data.evs.round(6))  # cos(theta), -sin(theta)
    [[ 1.        0.877583  0.540302]
     [ 0.       -0.479426 -0.841471]]
    >>> print(result[0].data.evs.shape, result[0].metadata["surrogate"].any())
    (2, 3) False

    `propagator_options` go to `PauliPropagator` (truncation, noise,
    n_threads, ...).  Each PUB's circuit is converted once; each value is
    <0...0| U^dagger O U |0...0> of the bound circuit.  Angles may be any
    expression of the parameters that Qiskit binds.

    The road of each observable of a PUB: a direct run per parameter set, or
    one surrogate model evaluated at all of them (`surrogate`: False never
    builds one, True whenever the circuit has parameters and the runs are
    exact: no truncation, noise or logger; either way the values agree to
    rounding).  With "auto" (default) a model is considered only for exact
    runs of an observable at `surrogate_from` or more distinct sets whose
    angles are all affine in one parameter.  One set then runs directly: the
    first at which no parameterised angle is a multiple of pi/2 (there a
    rotation folds or vanishes and hides terms).  When every set has such an
    angle, all run directly: a run at other angles could cost far more than
    theirs.  The counts of that one run decide: its term updates U (terms
    times gates), peak terms, branches (terms a gate split) and merges
    (branches that met a term already there), over its p partitions (one per
    thread).  A model's tape has a part per partition, and each part repeats
    the nodes that its terms share with other partitions' terms, which
    merges make.  So, in term updates of that run, a build is estimated at 8
    direct runs plus 256 per merge and partition, and its evaluation at 2
    per merge, partition and set; its memory at 320 bytes per branch, 256
    per merge and partition and 768 per peak term (or, when more, 256 + 32 p
    per merge and partition for the evaluation: the tape and each thread's
    slots), plus 69 MiB of address space per thread.  Measured builds (QAOA
    of depth 1 to 3 at 12 to 200 qubits, efficient_su2 and real_amplitudes
    at 4 to 14 qubits and 1 to 160 reps, t-V chains) take 1.5 to 12 direct
    runs (deep circuits on few qubits up to 245, beyond 8 up to 135 term
    updates per merge and partition), evaluations up to 1.5 per merge,
    partition and set, and at most 0.92 of that memory: from 1 to 3 bytes
    per term update (QAOA at 100 to 127 qubits) to 450 (deep circuits on few
    qubits).  The model is built only when that memory is within half of
    what the system has available and, under an address-space limit, within
    what is left below it (the address space mapped, reserved or used) less
    512 MiB, and the build and evaluations cost no more than the direct runs
    still to do at the sets without such angles (the others are counted as
    free).  Otherwise, or when the build or the evaluation fails for memory,
    the other sets run directly too and that run's value is kept.  So the
    automatic road costs about one direct run per set at most, and it is the
    same from run to run.

    `data.evs` holds the values in the PUB's broadcast shape; `data.stds`
    the truncation's error bound where the runs count all they discard: the
    summed magnitude of the coefficients the run's truncation discarded
    (each discarded term changes the value by at most its magnitude; the
    event log's 7-digit figures are taken at the top of their rounding), 0
    for runs without truncation.  The runs count what a coefficient cutoff
    discards (the branch terms it declines and the observable's terms below
    it), not all that a weight cutoff below the qubit count or a native
    truncator drops, nor what noisy runs truncate between layers: with
    those, and when a logger of the caller's samples gates, `stds` is NaN,
    the error unknown.  Runs are deterministic: `precision` is recorded as
    the target precision and adds no sampling noise.  The metadata of each
    PubResult gives `stds_kind`, "bound" (`stds` bounds each value's error)
    or "unknown" (`stds` is NaN), and, in the broadcast shape: `n_terms`
    (live terms at the end of each run, or the model's terms),
    `terms_below_cutoff`, `truncated_weight` (as `stds`) and `surrogate`
    (whether the value came from a surrogate model).
    """

    def __init__(self, *, default_precision=0.0, layers="dag", surrogate="auto", surrogate_from=8,
                 **propagator_options):
        surrogate = _road(surrogate)
        if layers not in ("dag", "gate"):
            raise ValueError(f"vantor.Estimator: layers is 'dag' or 'gate', not {layers!r}")
        self._options = checked_options(propagator_options, _core.PauliPropagator, "vantor.Estimator",
                                         _OWN_OPTIONS)
        self._default_precision = _precision(default_precision)
        self._layers = layers
        self._surrogate = surrogate
        self._surrogate_from = _surrogate_from(surrogate_from)
        propagator = _core.PauliPropagator(**self._options)  # refuses wrong option values here, not at the first run
        self._exact = self._options.get("truncation") is None and self._options.get("noise") is None
        self._cutoffs = _cutoffs(() if self._options.get("truncation") is None else propagator.truncators)
        logger = self._options.get("logger")
        # The caller's logger as given: its file and sampling read once.
        self._log = None if logger is None else (logger.filename, logger.log_every)
        model_options = {k: v for k, v in self._options.items() if k not in _NUMERICAL_ONLY}
        self._model_options = model_options if self._exact and set(model_options) <= _SHARED_OPTIONS else None

    @property
    def default_precision(self):
        """The precision of PUBs that name none and of runs without `precision` (recorded only)."""
        return self._default_precision

    @property
    def options(self):
        """The PauliPropagator options of the runs (a copy)."""
        return dict(self._options)

    def run(self, pubs, *, precision=None):
        if precision is None:
            precision = self._default_precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        for pub in coerced:
            check_circuit(pub.circuit)
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        runner = _Runner(self)
        try:
            return PrimitiveResult([runner.pub_result(pub) for pub in pubs], metadata={"version": 2})
        finally:
            runner.close()


class _Cells:
    """A PUB broadcast: its observables (SparsePauliOp, flat), its parameter value sets (flat, or None
    without parameters) and, for each cell of the broadcast shape in C order, the flat index of its
    observable and of its set."""

    def __init__(self, pub):
        qc = pub.circuit
        self.shape = pub.shape
        observables = _observables(pub)
        self.observables = list(observables.ravel())
        n_params = len(qc.parameters)
        set_shape = pub.parameter_values.shape if n_params else ()
        self.sets = pub.parameter_values.as_array(qc.parameters).reshape(-1, n_params) if n_params else None
        self.observable_of = np.broadcast_to(np.arange(observables.size).reshape(observables.shape),
                                             self.shape).ravel()
        self.set_of = np.broadcast_to(np.arange(int(np.prod(set_shape, dtype=int))).reshape(set_shape),
                                      self.shape).ravel()
        self.size = self.observable_of.size

    def of_observable(self, j):
        """(cells, their sets, the distinct sets in increasing order) of observable j."""
        cells = np.flatnonzero(self.observable_of == j)
        sets = self.set_of[cells]
        return cells, sets, np.unique(sets)


def _observables(pub):
    """The PUB's observables as an object array of SparsePauliOp, in its own shape."""
    array = pub.observables
    if hasattr(array, "sparse_observables_array"):
        sparse = array.sparse_observables_array()
        out = np.empty(sparse.shape, dtype=object)
        for index in np.ndindex(sparse.shape):
            out[index] = SparsePauliOp.from_sparse_observable(sparse[index])
        return out
    dicts = np.asarray(array)
    out = np.empty(dicts.shape, dtype=object)
    for index in np.ndindex(dicts.shape):
        out[index] = SparsePauliOp.from_list(list(dicts[index].items()), num_qubits=pub.circuit.num_qubits)
    return out


class _Runner:
    """The runs of one job: one propagator for all its PUBs, the truncation figures from its event log."""

    def __init__(self, estimator):
        self.estimator = estimator
        options = dict(estimator._options)
        self.log_path, self.log_every, self.own_log = None, 1, False
        if not estimator._exact:
            if estimator._log is None:
                self.log_path = _log_path()
                options["logger"] = _core.Logger(self.log_path)
                self.own_log = True
            else:
                self.log_path, self.log_every = estimator._log
        self.options = options
        self._propagator = None
        self._dropped = None  # (term sum, the magnitude its ingest drops)

    def propagator(self):
        if self._propagator is None:
            self._propagator = _core.PauliPropagator(**self.options)
        return self._propagator

    def counts_discards(self, n_qubits):
        """Whether runs on n_qubits qubits count every term they discard, in a log of every gate.  Their
        event log counts the branches that a coefficient cutoff or a native truncator declines, and
        truncated_weight adds the observable's terms below a coefficient cutoff; nothing counts the
        branches and terms over a weight cutoff, the observable's terms a native truncator drops, nor the
        terms noisy runs truncate between layers.  A weight cutoff of n_qubits or more drops nothing."""
        estimator = self.estimator
        if estimator._exact:
            return True
        coefficient, weight, native = estimator._cutoffs
        if self.log_every != 1 or native or (weight is not None and weight < n_qubits):
            return False
        return coefficient is None or estimator._options.get("noise") is None

    def truncated_weight(self, terms):
        """The summed magnitude the last run, of the term sum `terms`, discarded (of a run that counts its
        discards): the declined branches of its event log and the terms its ingest dropped."""
        if self.estimator._exact:
            return 0.0
        parts = [self.dropped_at_ingest(terms)]
        with open(self.log_path, encoding="utf-8") as log:
            for line in log:
                event = json.loads(line, parse_float=str)
                if event.get("event") == "truncation":
                    parts.append(_upper_end(event["discarded_coeff_l1"]))
        total = math.fsum(parts)
        # fsum rounds to nearest: one step up keeps the sum at or above the exact sum of its parts.
        return math.nextafter(total, math.inf) if total > 0 else total

    def dropped_at_ingest(self, terms):
        """The summed magnitude of the terms of `terms` that a run's coefficient cutoff drops as it takes
        them in (|c| < cutoff, or NaN), 0.0 without a cutoff."""
        cutoff = self.estimator._cutoffs[0]
        if cutoff is None:
            return 0.0
        if self._dropped is None or self._dropped[0] is not terms:
            magnitudes = np.abs(np.fromiter((c for _, c in terms.items()), dtype=np.float64, count=len(terms)))
            self._dropped = (terms, float(np.sum(magnitudes[~(magnitudes >= cutoff)])))
        return self._dropped[1]

    def close(self):
        """Removes the job's own event log."""
        if self.own_log:
            try:
                os.unlink(self.log_path)
            except OSError:
                pass

    def pub_result(self, pub):
        estimator = self.estimator
        qc = pub.circuit
        cells = _Cells(pub)
        angles = "affine" if estimator._surrogate is True else "any"
        circuit, table, _ = convert(qc, estimator._layers, angles)
        values = table.model_values(cells.sets) if cells.sets is not None else None
        modelled = values is not None and not table.expressions and estimator._model_options is not None
        counted = self.counts_discards(qc.num_qubits)
        out = _Values(cells.size)
        bound = {}

        def direct(terms, cells_j, sets_j, i):
            if i not in bound:
                bound[i] = bind_circuit(circuit, values[i], qc) if values is not None else circuit
            r = self.propagator().expectation_value(terms, bound[i])
            out.direct(cells_j[sets_j == i], r, len(terms), self.truncated_weight(terms) if counted else math.nan)
            return r

        for j, observable in enumerate(cells.observables):
            cells_j, sets_j, distinct = cells.of_observable(j)
            if not cells_j.size:
                continue
            terms = term_sum(observable, qc.num_qubits, None)
            done = None  # the set the first direct run took
            if modelled and estimator._surrogate is not False and (
                    estimator._surrogate is True or distinct.size >= estimator._surrogate_from):
                pays = True
                if estimator._surrogate is not True:
                    # A set where an angle folds or vanishes shows fewer terms than the model keeps, and a
                    # run at angles of none could cost far more than all the runs asked for: without a
                    # set of none, every set runs directly.
                    generic = _generic_sets(circuit, values, distinct)
                    pays = False
                    if generic.size:
                        done = int(generic[0])
                        # That run logs the engine's figures; afterwards neither its propagator nor the
                        # one before holds threads or memory that the build could take.
                        self._propagator, log = _logged(self.options)
                        try:
                            run = direct(terms, cells_j, sets_j, done)
                        finally:
                            self._propagator = None
                            figures = _figures(log)
                        pays = figures is not None and _model_pays(run, figures, circuit.n_gates, generic.size,
                                                                   distinct.size)
                evs = None
                if pays:
                    try:
                        model = build_model(terms, circuit, estimator._model_options)
                        evs = np.array(model.evaluate_batch(values[distinct].tolist()), dtype=np.float64)
                    except MemoryError:
                        if estimator._surrogate is True:
                            raise
                if evs is not None:
                    out.modelled(cells_j, evs[np.searchsorted(distinct, sets_j)], model.n_terms)
                    continue
            for i in distinct.tolist():
                if i != done:
                    direct(terms, cells_j, sets_j, i)
        return out.result(pub, cells.shape, counted)


class _Values:
    """The values and figures of a PUB's cells as its runs fill them."""

    def __init__(self, size):
        self.evs, self.stds = np.zeros(size, dtype=np.float64), np.zeros(size, dtype=np.float64)
        self.n_terms, self.below = np.zeros(size, dtype=np.int64), np.zeros(size, dtype=np.int64)
        self.surrogate = np.zeros(size, dtype=bool)

    def direct(self, cells, run, n_observable_terms, truncated_weight):
        self.evs[cells] = run.expectation_value
        self.n_terms[cells] = run.n_terms[-1] if len(run.n_terms) else n_observable_terms
        self.below[cells] = run.terms_below_cutoff
        self.stds[cells] = truncated_weight
        self.surrogate[cells] = False

    def modelled(self, cells, evs, n_terms):
        self.evs[cells] = evs
        self.n_terms[cells] = n_terms
        self.below[cells] = 0
        self.stds[cells] = 0.0
        self.surrogate[cells] = True

    def result(self, pub, shape, counted):
        evs, stds, n_terms, below, surrogate = (a.reshape(shape) for a in (
            self.evs, self.stds, self.n_terms, self.below, self.surrogate))
        data = DataBin(evs=evs, stds=stds, shape=shape)
        metadata = {"target_precision": pub.precision, "circuit_metadata": pub.circuit.metadata,
                    "n_terms": n_terms, "terms_below_cutoff": below, "truncated_weight": stds.copy(),
                    "surrogate": surrogate, "stds_kind": "bound" if counted else "unknown"}
        return PubResult(data, metadata=metadata)
