"""What the Qiskit modules of vantor share: Qiskit itself (or the message that names the optional
dependency), the name of an instruction in messages, the circuit check, basis states and the check of
propagator options."""
import inspect
import operator

try:
    import numpy as np  # noqa: F401 - the modules over this one need NumPy with Qiskit
    from qiskit.circuit import QuantumCircuit
except ImportError as error:
    raise ImportError("vantor.qiskit needs Qiskit, an optional dependency of vantor: "
                      "pip install 'vantor[qiskit]' (or pip install qiskit)") from error


def where_named(at):
    """The message prefix naming the instruction at = (index, operation), formed only for an error."""
    return f"vantor.qiskit: instruction {at[0]} ({at[1].name})"


def check_circuit(qc):
    if not isinstance(qc, QuantumCircuit):
        raise TypeError(f"vantor.qiskit: the circuit must be a qiskit QuantumCircuit, not {type(qc).__name__}")



def basis_state(state, n_qubits):
    """A basis state as the propagators read it (an int, bit q for qubit q): an int from 0 to 2**n_qubits - 1,
    or a bitstring label in Qiskit's order (its rightmost character is qubit 0)."""
    if state is None:
        return None
    if not isinstance(state, str):
        value = operator.index(state)
        if value < 0 or value >> n_qubits:
            raise ValueError(f"vantor.qiskit: the initial state {value} is not a basis state of {n_qubits} qubits (an "
                             f"int from 0 to 2**{n_qubits} - 1, bit q for qubit q)")
        return value
    if len(state) != n_qubits or not set(state) <= {"0", "1"}:
        raise ValueError(f"vantor.qiskit: the initial state {state!r} is not a bitstring of {n_qubits} characters "
                         "0 and 1")
    return int(state, 2) if state else 0



def _keywords(cls):
    """The keyword arguments a propagator's constructor takes, in its order."""
    return tuple(inspect.signature(cls).parameters)


def checked_options(options, cls, caller, own=()):
    """The options for a propagator of class `cls`, checked in the words of `caller` (the function or
    class the user called, whose own keyword arguments are `own`): an unknown name is a TypeError that
    lists what is taken, a negative count a ValueError naming it.  Anything else is for the constructor
    to judge."""
    taken = _keywords(cls)
    for name in options:
        if name not in taken:
            raise TypeError(f"{caller}: unknown option {name!r}; it takes {', '.join(tuple(own) + taken)}")
    for name in ("n_threads", "progress_every"):
        value = options.get(name)
        if value is None or isinstance(value, bool):
            continue
        try:
            count = operator.index(value)
        except TypeError:
            continue
        if count < 0:
            raise ValueError(f"{caller}: {name} is a count, 0 or more, not {count}")
    return dict(options)
