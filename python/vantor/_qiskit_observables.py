"""Qiskit observables as term sums and back: SparsePauliOp, SparseObservable, Pauli and labels, single
or in arrays, exact for real coefficients and converted as whole arrays."""
from vantor._qiskit_support import where_named

import numpy as np
from qiskit.quantum_info import Pauli, PauliList, SparsePauliOp

try:
    from qiskit.quantum_info import SparseObservable
except ImportError:  # Qiskit before 1.3
    SparseObservable = None

from vantor import _kiln_core as _core

# Imaginary parts of coefficients up to this share of the largest magnitude
# are rounding (what SparsePauliOp.simplify and products leave) and dropped;
# Qiskit chops at the same default atol.
IMAGINARY_TOLERANCE = 1e-8


def evolved_operator(operator, where):
    if isinstance(operator, SparsePauliOp):
        return operator
    if isinstance(operator, Pauli):
        return SparsePauliOp(operator)
    if SparseObservable is not None and isinstance(operator, SparseObservable):
        return SparsePauliOp.from_sparse_observable(operator)
    raise ValueError(f"{where_named(where)}: an evolution of a {type(operator).__name__} is not supported")


_LABEL_PHASE = np.array([1, -1j, -1, 1j])  # (-i)^k, exactly


def _label_coefficients(op):
    """The coefficients of op with the phases of its Pauli labels folded in (SparsePauliOp keeps them 0)."""
    phase = op.paulis.phase
    return op.coeffs * _LABEL_PHASE[phase % 4] if np.any(phase) else op.coeffs


def _beyond_tolerance(coeffs):
    """Indices of the coefficients whose imaginary part is not rounding: nonzero and above
    IMAGINARY_TOLERANCE times the largest magnitude (or not finite)."""
    imag = np.abs(coeffs.imag)
    nonzero = np.flatnonzero(imag != 0)
    if not nonzero.size:
        return nonzero
    bound = IMAGINARY_TOLERANCE * np.max(np.abs(coeffs))
    small = np.isfinite(imag[nonzero]) & (imag[nonzero] <= bound)
    return nonzero[~small]


def real_coefficients(op, where=None):
    """The coefficients of op (label phases folded in) as contiguous float64, imaginary rounding dropped;
    ValueError for a larger imaginary part."""
    coeffs = _label_coefficients(op)
    if coeffs.dtype.kind != "c":
        return np.ascontiguousarray(coeffs, dtype=np.float64)
    bad = _beyond_tolerance(coeffs)
    if bad.size:
        k = bad[0]
        if where is not None:
            raise ValueError(f"{where_named(where)}: its operator is not Hermitian (a coefficient has a nonzero "
                             f"imaginary part beyond {IMAGINARY_TOLERANCE:g} of the largest)")
        raise ValueError(f"vantor.qiskit: the coefficient {coeffs[k]} of {op.paulis[k].to_label()} has a nonzero "
                         f"imaginary part (beyond {IMAGINARY_TOLERANCE:g} times the largest coefficient); a term "
                         "sum holds real coefficients")
    return np.ascontiguousarray(coeffs.real)


def anticommuting_pair(x, z):
    """Whether two rows of the boolean (terms, qubits) planes anticommute.  Rows meet only on shared
    qubits, so for operators of local terms the pairs are found qubit by qubit (work of the order of
    the nonzero letters times the most terms on one qubit); otherwise the rows are packed into words and
    compared all against all."""
    n_terms, n = x.shape
    if n_terms < 2:
        return False
    rows, cols = np.nonzero(x | z)
    on_qubit = np.bincount(cols, minlength=n)
    crowded = int(on_qubit.max()) if on_qubit.size else 0
    words = -(-n // 64)
    if crowded * rows.size <= n_terms * n_terms * words:
        letter = x[rows, cols].astype(np.int8) + 2 * z[rows, cols].astype(np.int8)
        order = np.lexsort((rows, cols))  # by qubit, then by term
        rows, cols, letter = rows[order], cols[order], letter[order]
        keys = []
        for d in range(1, crowded):
            i = np.flatnonzero((cols[d:] == cols[:-d]) & (letter[d:] != letter[:-d]))
            if i.size:
                keys.append(rows[i] * n_terms + rows[i + d])  # a pair of distinct letters on one qubit
        if not keys:
            return False
        _, count = np.unique(np.concatenate(keys), return_counts=True)
        return bool(np.any(count & 1))
    pad = 64 * words - n
    packed = [np.packbits(np.pad(p, ((0, 0), (0, pad))) if pad else p, axis=1, bitorder="little").view(np.uint64)
              for p in (x, z)]
    xw, zw = packed
    block = max(1, (1 << 22) // (n_terms * words))
    for start in range(0, n_terms, block):
        xi, zi = xw[start:start + block, None, :], zw[start:start + block, None, :]
        v = np.bitwise_xor.reduce((xi & zw[None]) ^ (zi & xw[None]), axis=2)
        for shift in (32, 16, 8, 4, 2, 1):
            v ^= v >> np.uint64(shift)
        if np.any(v & np.uint64(1)):
            return True
    return False



def _dtype_name(dtype):
    """A dtype as the term sums name it: a name passes as it is; NumPy's float64 and float32 (types or
    dtypes) by their names."""
    if isinstance(dtype, str):
        return dtype
    try:
        name = np.dtype(dtype).name
    except TypeError:
        name = None
    if name not in ("float64", "float32"):
        raise ValueError(f"vantor.qiskit: dtype is float64 or float32 (a name or NumPy's type), not {dtype!r}")
    return name


def _sparse_pauli_op(observable):
    """A Qiskit observable (SparsePauliOp, SparseObservable, Pauli, label, ...) as a SparsePauliOp."""
    if isinstance(observable, SparsePauliOp):
        return observable
    if SparseObservable is not None and isinstance(observable, SparseObservable):
        return SparsePauliOp.from_sparse_observable(observable)
    try:
        return SparsePauliOp(observable)
    except Exception as error:  # noqa: BLE001 - Qiskit's own message names neither kind
        raise TypeError(f"vantor.qiskit: an observable is a SparsePauliOp, SparseObservable, Pauli, Pauli label "
                        f"or vantor PauliTermSum, not {type(observable).__name__} ({observable!r:.80})") from error


def term_sum_from_sparse_pauli_op(op, dtype="float64"):
    """A SparsePauliOp (Hermitian: real coefficients) as a PauliTermSum of the given dtype ("float64",
    "float32" or NumPy's types); repeated strings are summed, terms in the order of first appearance.
    Imaginary parts up to IMAGINARY_TOLERANCE (1e-8) times the largest coefficient magnitude are rounding
    and dropped; a larger one raises ValueError.  A SparseObservable is taken too."""
    if not isinstance(op, SparsePauliOp):
        op = _sparse_pauli_op(op)
    if op.coeffs.dtype == object:
        raise ValueError("vantor.qiskit: the operator has parameters in its coefficients")
    coeffs = real_coefficients(op)
    x = np.ascontiguousarray(op.paulis.x, dtype=bool)
    z = np.ascontiguousarray(op.paulis.z, dtype=bool)
    return _core.PauliTermSum._from_planes(x, z, coeffs, op.num_qubits, _dtype_name(dtype))


def _plane_arrays(rows, n):
    """The arrays PauliTermSum._planes fills: (rows, n) bool planes and rows complex coefficients.  It
    writes every byte of the planes (each row cleared, then its ones set), so what they hold does not
    matter.  NumPy takes a large zeroed array from calloc as fresh pages, untouched until _planes faults
    them in range by range on its workers, so the zeros cost no pass of their own."""
    return np.zeros((rows, n), dtype=bool), np.zeros((rows, n), dtype=bool), np.empty(rows, dtype=complex)


def to_sparse_pauli_op(term_sum, n_qubits=None):
    """A PauliTermSum as a SparsePauliOp (complex coefficients with zero imaginary parts), in the order of
    `term_sum.items()`.  An empty sum gives the zero operator on `n_qubits`, which it then needs."""
    if not len(term_sum):
        if n_qubits is None:
            raise ValueError("vantor.qiskit: an empty term sum needs n_qubits")
        return SparsePauliOp("I" * n_qubits, coeffs=[0.0])
    n, x, z, coeffs = term_sum._planes(_plane_arrays)
    if n_qubits is not None and n_qubits != n:
        raise ValueError(f"vantor.qiskit: the term sum acts on {n} qubits, not {n_qubits}")
    # The list's labels carry no phase, so the operator's coefficients are ours times (-i)^0 = 1 + 0j,
    # the product SparsePauliOp would form (it would count the Y letters once more to find the phase).
    # _planes wrote that product, c + 0j, for every finite c; an infinite or NaN c takes NumPy's own
    # product (a NaN imaginary part, and NumPy's warning).
    if not np.isfinite(coeffs.real).all():
        coeffs = coeffs.real.astype(complex) * (1 + 0j)
    return SparsePauliOp(PauliList.from_symplectic(z, x), coeffs=coeffs, ignore_pauli_phase=True, copy=False)


def term_sum(observable, n_qubits, dtype):
    """One observable as a PauliTermSum on n_qubits: a PauliTermSum as it is (copied into `dtype` when one
    is given and differs), anything else through SparsePauliOp."""
    if isinstance(observable, _core.PauliTermSum):
        # Every key of a sum with terms acts on the qubits its rows are laid out for.
        if len(observable) and observable._n_units() != n_qubits:
            raise ValueError(f"vantor.qiskit: the observable acts on {observable._n_units()} qubits, the circuit "
                             f"on {n_qubits}")
        if dtype is None or _dtype_name(dtype) == observable.dtype:
            return observable
        return _core.PauliTermSum(dict(observable.items()), _dtype_name(dtype))
    op = _sparse_pauli_op(observable)
    if op.num_qubits != n_qubits:
        raise ValueError(f"vantor.qiskit: the observable acts on {op.num_qubits} qubits, the circuit on "
                         f"{n_qubits}")
    return term_sum_from_sparse_pauli_op(op, "float64" if dtype is None else dtype)


def observable_array(observable):
    """(shape, items): a list, tuple or NumPy array of observables (nested to any depth, as NumPy reads
    them) as its shape and its elements in C order; one observable as (None, [it])."""
    if isinstance(observable, np.ndarray):
        return observable.shape, list(observable.ravel()) if observable.dtype != object else \
            [observable[i] for i in np.ndindex(observable.shape)]
    if not isinstance(observable, (list, tuple)):
        return None, [observable]

    def shape_of(node):
        if isinstance(node, (list, tuple)):
            inner = [shape_of(item) for item in node]
            if any(s != inner[0] for s in inner[1:]):
                raise ValueError("vantor.qiskit: the observables do not form an array (ragged nesting)")
            return (len(node),) + (inner[0] if inner else ())
        if isinstance(node, np.ndarray):
            return node.shape
        return ()

    def flat(node, out):
        if isinstance(node, (list, tuple)):
            for item in node:
                flat(item, out)
        elif isinstance(node, np.ndarray):
            out.extend(node[i] for i in np.ndindex(node.shape))
        else:
            out.append(node)
        return out

    return shape_of(observable), flat(observable, [])


