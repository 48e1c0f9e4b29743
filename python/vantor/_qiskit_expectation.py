"""<b| U^dagger O U |b> of bound Qiskit circuits in one call, for one observable or an array of them."""
from vantor._qiskit_support import check_circuit, checked_options, basis_state

import numpy as np

from vantor import _kiln_core as _core
from vantor._qiskit_circuits import convert
from vantor._qiskit_observables import observable_array, term_sum


def expectation_value(observable, qc, *, layers="dag", dtype=None, initial_state=None, **propagator_options):
    """<b| U^dagger O U |b> for the observable O and the unitary U of the bound QuantumCircuit `qc`, by a
    PauliPropagator(**propagator_options), on the basis state |b> of `initial_state` (a bitstring label in
    Qiskit's order such as "0110", or an int whose bit q is qubit q; all zeros by default).

    The observable is a SparsePauliOp, SparseObservable, Pauli, label or PauliTermSum: the value is a
    float.  A list, tuple or NumPy array of observables gives a NumPy array of that shape, one value per
    observable, the circuit converted once.  `dtype` ("float64", "float32" or NumPy's types) is the
    coefficient precision (float64 by default, a PauliTermSum's own).
    """
    check_circuit(qc)
    propagator_options = checked_options(propagator_options, _core.PauliPropagator,
                                          "vantor.qiskit.expectation_value", ("layers", "dtype", "initial_state"))
    if qc.parameters:
        raise ValueError("vantor.qiskit: the circuit has unbound parameters; bind them (assign_parameters) or "
                         "build a surrogate model (build_surrogate)")
    shape, items = observable_array(observable)
    terms = [term_sum(item, qc.num_qubits, dtype) for item in items]
    state = basis_state(initial_state, qc.num_qubits)
    circuit, _, reset = convert(qc, layers)
    if state is not None and state & reset:
        state &= ~reset  # qubits reset before anything acts on them start in |0>
    prop = _core.PauliPropagator(**propagator_options)
    args = () if state is None else (state,)
    values = [prop.expectation_value(t, circuit, *args).expectation_value for t in terms]
    if shape is None:
        return values[0]
    return np.array(values, dtype=np.float64).reshape(shape)
