"""Qiskit circuits and observables for the propagators.

Qiskit's qubit order throughout: qubit i of a circuit is bit i of the
PauliString masks, and a label's rightmost character acts on qubit 0.

- `circuit_from_qiskit(qc)`: a `QuantumCircuit` as a `vantor.Circuit` of
  rotations exp(-i theta P / 2), each `Gate` with `qiskit_gate_idx` the index
  of its instruction in `qc.data`.
- `term_sum_from_sparse_pauli_op(op)` and `to_sparse_pauli_op(term_sum)`:
  observables both ways, exact for real coefficients, as whole arrays.
- `expectation_value(observable, qc, **propagator_options)`: <b| U^dagger O U |b>
  on a basis state |b> (all zeros by default), for one observable or an
  array of them.
- `build_surrogate(observable, qc, **options)`: a surrogate model of a
  parameterised circuit, evaluated at values of `qc.parameters`.
- `Estimator(**propagator_options)`: Qiskit's `BaseEstimatorV2` over the
  propagators (module vantor.estimator).

The modules behind these names, each importing only those before it:
vantor._qiskit_support (Qiskit itself and what all share),
_qiskit_observables, _qiskit_circuits, _qiskit_expectation,
_qiskit_surrogates and vantor.estimator.

Needs Qiskit (pip install 'vantor[qiskit]').
"""
from vantor._qiskit_support import QuantumCircuit  # noqa: F401 - raises ImportError naming the extra first

from vantor._qiskit_circuits import circuit_from_qiskit
from vantor._qiskit_expectation import expectation_value
from vantor._qiskit_observables import IMAGINARY_TOLERANCE, term_sum_from_sparse_pauli_op, to_sparse_pauli_op
from vantor._qiskit_surrogates import SurrogateModel, build_surrogate
from vantor.estimator import Estimator

__all__ = ["circuit_from_qiskit", "term_sum_from_sparse_pauli_op", "to_sparse_pauli_op", "expectation_value",
           "build_surrogate", "SurrogateModel", "Estimator", "IMAGINARY_TOLERANCE"]
