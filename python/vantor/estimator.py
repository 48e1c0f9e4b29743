"""Qiskit's Estimator primitive over the propagators: `Estimator` implements
`BaseEstimatorV2`, its PUBs handled and broadcast as Qiskit's
`StatevectorEstimator` handles them.

    from vantor.qiskit import Estimator

    result = Estimator().run([(qc, observables, parameter_values)]).result()
    print(result[0].data.evs)

Needs Qiskit (pip install 'vantor[qiskit]').
"""
import json
import math
import os
import tempfile

import numpy as np

from vantor._qiskit_support import _check_circuit

from qiskit.primitives import BaseEstimatorV2, DataBin, PrimitiveResult, PubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.primitive_job import PrimitiveJob
from qiskit.quantum_info import SparsePauliOp

from vantor import _kiln_core as _core
from vantor._qiskit_circuits import _convert, bind_circuit
from vantor._qiskit_observables import _term_sum

__all__ = ["Estimator"]

# Options of PauliPropagator that the surrogate propagator takes too, and
# those that only a numerical run has.
_SHARED_OPTIONS = {"n_threads", "progress_bar", "progress_every"}
_NUMERICAL_ONLY = {"pin_threads"}


class Estimator(BaseEstimatorV2):
    """Qiskit's `BaseEstimatorV2` by Heisenberg-picture propagation: `run(pubs, precision=None)` takes the
    PUBs `StatevectorEstimator` takes (a circuit, observables of any array shape, optional parameter
    values of any shape, broadcast as Qiskit broadcasts them) and returns a job whose `result()` is a
    `PrimitiveResult` of `PubResult`s.

        from vantor.qiskit import Estimator

        result = Estimator().run([(qc, observables, parameter_values)]).result()
        print(result[0].data.evs)

    `propagator_options` go to `PauliPropagator` (truncation, noise,
    n_threads, ...).  Each PUB's circuit is converted once; each value is
    <0...0| U^dagger O U |0...0> of the bound circuit.  An exact run (no
    truncation, no noise) of an observable at many parameter sets builds one
    surrogate model of it and evaluates all sets in one batch instead
    (`surrogate`: "auto" from `surrogate_from` sets on, True whenever the
    circuit has parameters, False never); either way the values agree with
    one propagation per set to rounding.

    `data.evs` holds the values in the PUB's broadcast shape; `data.stds`
    the truncation's error bound: the summed magnitude of the coefficients
    the run's truncation discarded (each discarded term changes the value
    by at most its magnitude), 0 for runs without truncation.  Runs are
    deterministic: `precision` is recorded as the target precision and adds
    no sampling noise.  The metadata of each PubResult gives, in the
    broadcast shape: `n_terms` (live terms at the end of each run, or the
    model's terms), `terms_below_cutoff`, `truncated_weight` (as `stds`;
    NaN when a logger of the caller's samples gates) and `surrogate`
    (whether the value came from a surrogate model).
    """

    def __init__(self, *, default_precision=0.0, layers="dag", surrogate="auto", surrogate_from=8,
                 **propagator_options):
        if surrogate not in ("auto", True, False):
            raise ValueError(f"vantor.Estimator: surrogate is 'auto', True or False, not {surrogate!r}")
        if layers not in ("dag", "gate"):
            raise ValueError(f"vantor.Estimator: layers is 'dag' or 'gate', not {layers!r}")
        self._default_precision = float(default_precision)
        self._layers = layers
        self._surrogate = surrogate
        self._surrogate_from = int(surrogate_from)
        self._options = dict(propagator_options)
        _core.PauliPropagator(**self._options)  # refuses unknown options here, not at the first run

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
            _check_circuit(pub.circuit)
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        runner = _Runner(self)
        try:
            return PrimitiveResult([runner.pub_result(pub) for pub in pubs], metadata={"version": 2})
        finally:
            runner.close()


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
        self.exact = options.get("truncation") is None and options.get("noise") is None
        self.log_path = None
        self.log_every = 1
        if not self.exact:
            logger = options.get("logger")
            if logger is None:
                handle, self.log_path = tempfile.mkstemp(prefix="vantor_estimator_", suffix=".jsonl")
                os.close(handle)
                options["logger"] = _core.Logger(self.log_path)
            else:
                self.log_path, self.log_every = logger.filename, logger.log_every
        self.options = options
        self._propagator = None

    def propagator(self):
        if self._propagator is None:
            self._propagator = _core.PauliPropagator(**self.options)
        return self._propagator

    def truncated_weight(self):
        """The summed magnitude the last run's truncation discarded, from its event log."""
        if self.exact:
            return 0.0
        if self.log_every != 1:
            return math.nan
        total = 0.0
        with open(self.log_path, encoding="utf-8") as log:
            for line in log:
                event = json.loads(line)
                if event.get("event") == "truncation":
                    total += float(event["discarded_coeff_l1"])
        return total

    def surrogate_options(self):
        options = {k: v for k, v in self.estimator._options.items() if k not in _NUMERICAL_ONLY}
        return options if self.exact and set(options) <= _SHARED_OPTIONS else None

    def close(self):
        """Removes the job's own event log."""
        if self.log_path is not None and self.estimator._options.get("logger") is None:
            try:
                os.unlink(self.log_path)
            except OSError:
                pass

    def pub_result(self, pub):
        qc = pub.circuit
        n = qc.num_qubits
        observables = _observables(pub)
        n_params = len(qc.parameters)
        sets = pub.parameter_values.as_array(qc.parameters) if n_params else None
        set_shape = pub.parameter_values.shape if n_params else ()
        shape = pub.shape
        # Each cell of the broadcast shape: its observable and its parameter set, as flat indices.
        obs_of = np.broadcast_to(np.arange(observables.size).reshape(observables.shape), shape).ravel()
        set_of = np.broadcast_to(np.arange(int(np.prod(set_shape, dtype=int))).reshape(set_shape), shape).ravel()
        circuit, table, _ = _convert(qc, self.estimator._layers, "affine" if self.estimator._surrogate is True else "any")
        model_values = None
        if n_params:
            model_values = table.model_values(sets.reshape(-1, n_params))
        size = obs_of.size
        evs, stds = np.zeros(size, dtype=np.float64), np.zeros(size, dtype=np.float64)
        n_terms, below = np.zeros(size, dtype=np.int64), np.zeros(size, dtype=np.int64)
        surrogate = np.zeros(size, dtype=bool)
        flat_obs = observables.ravel()
        bound = {}
        surrogate_options = self.surrogate_options() if n_params else None
        for j in range(flat_obs.size):
            cells = np.flatnonzero(obs_of == j)
            if not cells.size:
                continue
            terms = _term_sum(flat_obs[j], n, None)
            wanted = set_of[cells]
            distinct = np.unique(wanted)
            use_model = surrogate_options is not None and not table.expressions and self.estimator._surrogate is not False and (
                self.estimator._surrogate is True or distinct.size >= self.estimator._surrogate_from)
            if use_model:
                model = _core.PauliSurrogatePropagator(**surrogate_options).build(terms, circuit)
                values = np.array(model.evaluate_batch(model_values[distinct].tolist()), dtype=np.float64)
                evs[cells] = values[np.searchsorted(distinct, wanted)]
                n_terms[cells] = model.n_terms
                surrogate[cells] = True
                continue
            for i in distinct.tolist():
                if i not in bound:
                    bound[i] = bind_circuit(circuit, model_values[i], qc) if n_params else circuit
                r = self.propagator().expectation_value(terms, bound[i])
                same = cells[wanted == i]
                evs[same] = r.expectation_value
                n_terms[same] = r.n_terms[-1] if len(r.n_terms) else len(terms)
                below[same] = r.terms_below_cutoff
                stds[same] = self.truncated_weight()
        evs, stds, n_terms, below, surrogate = (a.reshape(shape) for a in (evs, stds, n_terms, below, surrogate))
        data = DataBin(evs=evs, stds=stds, shape=shape)
        metadata = {"target_precision": pub.precision, "circuit_metadata": qc.metadata, "n_terms": n_terms,
                    "terms_below_cutoff": below, "truncated_weight": stds.copy(), "surrogate": surrogate}
        return PubResult(data, metadata=metadata)
