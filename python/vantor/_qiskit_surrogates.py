"""Surrogate models of parameterised Qiskit circuits, evaluated at values of the circuit's parameters."""
from collections.abc import Mapping

from vantor._qiskit_support import check_circuit, checked_options, basis_state

import numpy as np

from vantor import _kiln_core as _core
from vantor._qiskit_circuits import AngleTable, convert
from vantor._qiskit_observables import observable_array, term_sum


class SurrogateModel:
    """A surrogate model of a Qiskit circuit (`build_surrogate`): `evaluate` and `evaluate_batch` take values
    of the circuit's parameters, `model` is the PauliSurrogateModel over its angles.

    Angles a * theta + b of the circuit are model parameters of their own,
    computed from the values given; the model's first `len(parameters)`
    parameters are `parameters` themselves.
    """

    __slots__ = ("model", "parameters", "_table")

    def __init__(self, model, parameters, table):
        self.model = model
        self.parameters = tuple(parameters)
        self._table = table if isinstance(table, AngleTable) else AngleTable(self.parameters, table)

    def model_values(self, value_sets):
        """The model's parameters for value sets of the circuit's: a (sets, len(parameters)) array in; a
        (sets, model.n_params) array out."""
        return self._table.model_values(value_sets)

    def _values(self, values):
        """One set of values (a sequence in the order of `parameters`, or a {Parameter: value} mapping) as
        an array."""
        if isinstance(values, Mapping):
            missing = [p for p in self.parameters if p not in values]
            if missing:
                raise ValueError(f"vantor.qiskit: no value for the parameter {missing[0]}")
            extra = [p for p in values if p not in set(self.parameters)]
            if extra:
                raise ValueError(f"vantor.qiskit: {extra[0]} is not a parameter of the circuit")
            return np.array([float(values[p]) for p in self.parameters], dtype=np.float64)
        out = np.asarray(values, dtype=np.float64)
        if out.shape != (len(self.parameters),):
            raise ValueError(f"vantor.qiskit: {len(self.parameters)} parameter values are needed, in the order of "
                             f"the circuit's parameters, not an array of shape {out.shape}")
        return out

    def evaluate(self, values):
        """The model's value at one set of values of the circuit's parameters: a float."""
        return self.model.evaluate(self.model_values(self._values(values)[None, :])[0].tolist())

    def evaluate_batch(self, value_sets):
        """The model's values at several sets (each as `evaluate` takes it), in the model's batch (on all
        its threads): a list of floats."""
        rows = [self._values(v) for v in value_sets]
        if not rows:
            return []
        return self.model.evaluate_batch(self.model_values(np.stack(rows)).tolist())

    def __repr__(self):
        return (f"SurrogateModel({len(self.parameters)} parameters, {self.model.n_params} model parameters, "
                f"{self.model.n_terms} terms)")


def build_surrogate(observable, qc, *, layers="dag", dtype=None, initial_state=None, **options):
    """A SurrogateModel of <b| U(theta)^dagger O U(theta) |b> for the parameterised QuantumCircuit `qc`, built
    once by a PauliSurrogatePropagator(**options); evaluate it at values of `qc.parameters` (in that order,
    or as a {Parameter: value} mapping).

    Angles may be a parameter or affine in one parameter (2 * gamma as in qaoa_ansatz, theta + pi as
    transpile writes, +-theta / 2 inside crx and cp); expressions of several parameters, or of other
    forms, are refused (the Estimator's direct runs bind them at each parameter set).  The observable
    is one of those `expectation_value` takes; `initial_state` too.
    """
    check_circuit(qc)
    options = checked_options(options, _core.PauliSurrogatePropagator, "vantor.qiskit.build_surrogate",
                               ("layers", "dtype", "initial_state"))
    shape, items = observable_array(observable)
    if shape is not None:
        raise TypeError("vantor.qiskit: build_surrogate takes one observable; build a model per observable")
    terms = term_sum(items[0], qc.num_qubits, dtype)
    state = basis_state(initial_state, qc.num_qubits)
    circuit, table, reset = convert(qc, layers, "affine")
    if state is not None and state & reset:
        state &= ~reset  # qubits reset before anything acts on them start in |0>
    args = () if state is None else (state,)
    return SurrogateModel(build_model(terms, circuit, options, *args), qc.parameters, table)


def build_model(terms, circuit, options, *state):
    """The PauliSurrogateModel of a term sum through a converted circuit, by a PauliSurrogatePropagator of
    the given options."""
    return _core.PauliSurrogatePropagator(**options).build(terms, circuit, *state)
