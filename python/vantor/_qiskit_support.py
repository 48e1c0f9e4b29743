"""What the Qiskit modules of vantor share: Qiskit itself (or the message that names the optional
dependency), the name of an instruction in messages, the circuit check and basis states."""
import operator

try:
    import numpy as np  # noqa: F401 - the modules over this one need NumPy with Qiskit
    from qiskit.circuit import QuantumCircuit
except ImportError as error:
    raise ImportError("vantor.qiskit needs Qiskit, an optional dependency of vantor: "
                      "pip install 'vantor[qiskit]' (or pip install qiskit)") from error


def _where(at):
    """The message prefix naming the instruction at = (index, operation), formed only for an error."""
    return f"vantor.qiskit: instruction {at[0]} ({at[1].name})"


def _check_circuit(qc):
    if not isinstance(qc, QuantumCircuit):
        raise TypeError(f"vantor.qiskit: the circuit must be a qiskit QuantumCircuit, not {type(qc).__name__}")



def _initial_state(state, n_qubits):
    """A basis state as the propagators read it (an int, bit q for qubit q): an int, or a bitstring label in
    Qiskit's order (its rightmost character is qubit 0)."""
    if state is None or not isinstance(state, str):
        return state if state is None else operator.index(state)
    if len(state) != n_qubits or not set(state) <= {"0", "1"}:
        raise ValueError(f"vantor.qiskit: the initial state {state!r} is not a bitstring of {n_qubits} characters "
                         "0 and 1")
    return int(state, 2) if state else 0

