"""vantor: Heisenberg-picture propagation of Pauli and Majorana observables."""
from vantor import _kiln_core
from vantor._kiln_core import *  # noqa: F401,F403

__all__ = list(_kiln_core.__all__)
