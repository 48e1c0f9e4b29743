"""Sanity of the dense reference itself: the algebra every engine test relies on."""
import itertools

import numpy as np
import pytest

from oracle import (X, Y, Z, gamma, heisenberg, jordan_wigner_masks, majorana_matrix, pauli_decompose, pauli_matrix,
                    rotation)


def test_pauli_y_convention():
    assert np.allclose(pauli_matrix(1, 1, 1), Y)
    # qubit 0 is the least significant factor: x=0b10, z=0b11 is Z on qubit 0, Y on qubit 1
    assert np.allclose(pauli_matrix(0b10, 0b11, 2), np.kron(Y, Z))


@pytest.mark.parametrize("n_sites", [1, 2, 3])
def test_majoranas_anticommute_and_are_hermitian(n_sites):
    n_modes = 2 * n_sites
    for a, b in itertools.product(range(n_modes), repeat=2):
        ga, gb = gamma(a, n_sites), gamma(b, n_sites)
        expected = 2 * np.eye(2**n_sites) if a == b else np.zeros((2**n_sites,) * 2)
        assert np.allclose(ga @ gb + gb @ ga, expected)
    for m in range(2**n_modes):
        mm = majorana_matrix(m, n_modes)
        assert np.allclose(mm, mm.conj().T)
        assert np.allclose(mm @ mm, np.eye(2**n_sites))


def test_rotation_conjugation_closed_form():
    # U = exp(-i t Z/2): U^dagger X U = cos t X - sin t Y
    t = 0.37
    out = heisenberg(X, [rotation(Z, t)])
    assert np.allclose(out, np.cos(t) * X - np.sin(t) * Y)


@pytest.mark.parametrize("n_sites", [1, 2, 3])
def test_jordan_wigner_masks_match_the_matrices(n_sites):
    for m in range(4**n_sites):
        assert pauli_decompose(majorana_matrix(m, 2 * n_sites), n_sites).keys() == {jordan_wigner_masks(m)}
