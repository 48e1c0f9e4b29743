"""vantor: Heisenberg-picture propagation of Pauli and Majorana observables.

`vantor.qiskit` (needs the optional dependency Qiskit: pip install 'vantor[qiskit]')
converts Qiskit circuits and SparsePauliOp observables.
"""
from vantor import _kiln_core
from vantor._kiln_core import *  # noqa: F401,F403
from vantor._circuit import Circuit, Gate, pauli

__all__ = list(_kiln_core.__all__) + ["Gate", "Circuit", "pauli"]
