"""Dense-matrix reference for small systems (n <= 10), independent of the engine.

Pauli key (x, z masks): the operator i^popcount(x & z) X^x Z^z, so a qubit with
both bits is Y = iXZ.  Qubit q is bit q of a basis-state index (qubit 0 the
least significant bit).

Majorana key (mode mask over 2*n_sites modes), through Jordan-Wigner:
gamma_{2k} = Z_0...Z_{k-1} X_k, gamma_{2k+1} = Z_0...Z_{k-1} Y_k; a monomial with
modes a1 < ... < ak is i^(bit 1 of k) gamma_a1 ... gamma_ak (Hermitian).
"""
from __future__ import annotations

import functools

import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)


def kron_qubits(ops):
    """Tensor product with ops[q] acting on qubit q (qubit 0 = least significant bit)."""
    out = np.eye(1, dtype=complex)
    for op in ops:
        out = np.kron(op, out)
    return out


def pauli_matrix(x: int, z: int, n: int) -> np.ndarray:
    """The 2^n matrix of the Pauli key (x, z)."""
    ops = []
    for q in range(n):
        xb, zb = (x >> q) & 1, (z >> q) & 1
        ops.append(Y if xb and zb else X if xb else Z if zb else I2)
    if (x | z) >> n:
        raise ValueError("mask has bits beyond n")
    return kron_qubits(ops)


def pauli_label_matrix(label: str) -> np.ndarray:
    """Matrix of a label such as 'XIZY' where character q acts on qubit q."""
    table = {"I": I2, "X": X, "Y": Y, "Z": Z}
    return kron_qubits([table[c] for c in label])


def gamma(mode: int, n_sites: int) -> np.ndarray:
    """Jordan-Wigner Majorana operator gamma_mode on n_sites qubits."""
    k, odd = divmod(mode, 2)
    ops = [Z] * k + [Y if odd else X] + [I2] * (n_sites - k - 1)
    return kron_qubits(ops)


def majorana_matrix(modes: int, n_modes: int) -> np.ndarray:
    """The matrix of the monomial with the given mode mask (n_modes even)."""
    n_sites = n_modes // 2
    if modes >> n_modes:
        raise ValueError("mask has modes beyond n_modes")
    out = np.eye(2**n_sites, dtype=complex)
    degree = 0
    for a in range(n_modes):
        if (modes >> a) & 1:
            out = out @ gamma(a, n_sites)
            degree += 1
    if (degree >> 1) & 1:
        out = 1j * out
    return out


def rotation(generator: np.ndarray, theta: float) -> np.ndarray:
    """exp(-i theta G / 2) for a Hermitian involution G (G @ G = 1)."""
    dim = generator.shape[0]
    return np.cos(theta / 2) * np.eye(dim) - 1j * np.sin(theta / 2) * generator


def heisenberg(observable: np.ndarray, gates) -> np.ndarray:
    """U^dagger O U for the circuit U = G_last ... G_first, gates in circuit order."""
    dim = observable.shape[0]
    u = np.eye(dim, dtype=complex)
    for g in gates:
        u = g @ u
    return u.conj().T @ observable @ u


def damped_heisenberg(h: np.ndarray, layers, decompose, compose, factor=None) -> np.ndarray:
    """Back-propagation of h layer by layer, the circuit's last layer first;
    each layer is a list of unitaries in circuit order.  Before each layer (k
    = 0 for the last one) every component c_key of decompose(h) becomes
    c_key * factor(key, k) and compose turns the components back into a matrix."""
    for k, layer in enumerate(reversed(layers)):
        if factor is not None:
            h = compose({key: c * factor(key, k) for key, c in decompose(h).items()})
        h = heisenberg(h, layer)
    return h


def jordan_wigner_masks(modes: int) -> tuple[int, int]:
    """The (x, z) masks of the Pauli string a monomial maps to (up to phase):
    gamma_2k adds x on qubit k, gamma_2k+1 adds x and z on k, and both add z
    on every qubit below k."""
    x = z = 0
    m, mode = modes, 0
    while m:
        if m & 1:
            k, odd = divmod(mode, 2)
            x ^= 1 << k
            z ^= ((1 << k) - 1) | (odd << k)
        m >>= 1
        mode += 1
    return x, z


def jordan_wigner_weight(modes: int) -> int:
    """Qubits the Jordan-Wigner image of the monomial acts on."""
    x, z = jordan_wigner_masks(modes)
    return bin(x | z).count("1")


def basis_expectation(op: np.ndarray, state_bits: int) -> complex:
    """<b|op|b> for the computational basis state whose qubit q is bit q of state_bits."""
    return op[state_bits, state_bits]


def pauli_decompose(op: np.ndarray, n: int) -> dict[tuple[int, int], complex]:
    """Coefficients c_(x,z) with op = sum c P(x,z), dropping |c| < 1e-12."""
    out = {}
    dim = 2**n
    for x in range(dim):
        for z in range(dim):
            p = pauli_matrix(x, z, n)
            c = np.trace(p.conj().T @ op) / dim
            if abs(c) > 1e-12:
                out[(x, z)] = c
    return out


def majorana_decompose(op: np.ndarray, n_modes: int) -> dict[int, complex]:
    """Coefficients c_m with op = sum c M(m) over mode masks m, dropping |c| < 1e-12."""
    out = {}
    dim = 2 ** (n_modes // 2)
    for m in range(2**n_modes):
        mm = majorana_matrix(m, n_modes)
        c = np.trace(mm.conj().T @ op) / dim
        if abs(c) > 1e-12:
            out[m] = c
    return out


def parameterised_value(terms, gates, params, matrix, state_bits):
    """<b| U^dagger O U |b> for O = sum c matrix(key) over terms, and the circuit
    of (key, param_index, angle) layers in circuit order, each gate a rotation
    by params[param_index], or by angle when param_index is None."""
    h = sum(c * matrix(key) for key, c in terms.items())
    unitaries = [rotation(matrix(key), angle if k is None else params[k]) for layer in gates
                 for key, k, angle in layer]
    return basis_expectation(heisenberg(h, unitaries), state_bits).real


@functools.lru_cache(maxsize=None)
def majorana_matrices(n_modes: int) -> dict[int, np.ndarray]:
    """Every monomial matrix on n_modes modes, by mode mask."""
    return {m: majorana_matrix(m, n_modes) for m in range(2**n_modes)}


class MajoranaTerms:
    """Mode masks on n_modes modes as the term-by-term references take them
    (commutes, product, weight, folds, value), through the matrices."""

    def __init__(self, n_modes: int):
        self.n_modes = n_modes

    def commutes(self, g: int, m: int) -> bool:
        a, b = majorana_matrices(self.n_modes)[g], majorana_matrices(self.n_modes)[m]
        return np.allclose(a @ b, b @ a)

    def product(self, g: int, m: int) -> tuple[complex, int]:
        """M(g) M(m) = phase M(g xor m); (phase, g xor m)."""
        mats = majorana_matrices(self.n_modes)
        return np.trace(mats[g ^ m] @ mats[g] @ mats[m]) / mats[g].shape[0], g ^ m

    def weight(self, m: int) -> int:
        return jordan_wigner_weight(m)

    def folds(self, g: int) -> bool:
        # A rotation whose Jordan-Wigner image acts on one qubit keeps every weight.
        return jordan_wigner_weight(g) <= 1

    def value(self, m: int, state_bits: int) -> float:
        """<b|M(m)|b> on the Fock state b."""
        return basis_expectation(majorana_matrices(self.n_modes)[m], state_bits).real
