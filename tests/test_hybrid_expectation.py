"""hybrid_expectation: a Pauli term sum on a matrix-product state, checked
against a state vector contracted in NumPy and the dense Pauli matrices of
tests/oracle.py."""
import math
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import vantor._kiln_core as core
from oracle import pauli_matrix
from pauli_circuits import Circuit, Gate
from term_file_support import run_capped

P = core.PauliString
S = core.PauliTermSum
hybrid = core.hybrid_expectation

# From this many terms the sum is spread over the shared worker pool.
PARALLEL_TERMS = 512


def random_mps(rng, n, max_bond):
    return mps_with_bonds(rng, [1] + [int(b) for b in rng.integers(1, max_bond + 1, size=n - 1)] + [1])


def mps_with_bonds(rng, bonds):
    return [rng.normal(size=(bonds[q], 2, bonds[q + 1])) + 1j * rng.normal(size=(bonds[q], 2, bonds[q + 1]))
            for q in range(len(bonds) - 1)]


def state_vector(arrays):
    """|psi> with qubit q as bit q of the basis index."""
    psi = np.ones((1,), dtype=complex)
    for a in arrays:
        psi = np.tensordot(psi, a, axes=([-1], [0]))
    psi = psi.reshape(psi.shape[:-1])  # drop the right boundary bond
    n = len(arrays)
    return psi.transpose(range(n - 1, -1, -1)).reshape(-1) if n else psi


def oracle(terms, arrays):
    """sum c <psi|P|psi> / <psi|psi> over terms {(x, z): c}."""
    psi = state_vector(arrays)
    n = len(arrays)
    # einsum rather than @: a threaded BLAS is needlessly slow on these small products.
    total = sum(c * np.vdot(psi, np.einsum("ij,j->i", pauli_matrix(x, z, n), psi)) for (x, z), c in terms.items())
    return (total / np.vdot(psi, psi)).real


def random_terms(rng, n, count):
    keys = set()
    while len(keys) < count:
        keys.add((int(rng.integers(2**n)), int(rng.integers(2**n))))
    return {k: float(rng.normal()) for k in sorted(keys)}


def term_sum(terms, n, dtype="float64"):
    return S({P(x, z, n): c for (x, z), c in terms.items()}, dtype=dtype)


def product_state(amplitudes):
    return [np.array(a, dtype=complex).reshape(1, 2, 1) for a in amplitudes]


CASES = [(n, bond, min(4**n, 24), "float64") for n in range(1, 7) for bond in (1, 2, 4)] + [
    (3, 3, 20, "float32"),
    (5, 3, PARALLEL_TERMS - 1, "float64"),
    (5, 3, PARALLEL_TERMS, "float64"),
    (6, 4, 700, "float64"),
    (6, 1, 600, "float32"),
]


@pytest.mark.parametrize("n, max_bond, n_terms, dtype", CASES)
def test_random_state_against_the_state_vector(n, max_bond, n_terms, dtype):
    rng = np.random.default_rng(1000 * n + 10 * max_bond + n_terms)
    arrays = random_mps(rng, n, max_bond)
    terms = random_terms(rng, n, n_terms)
    if dtype == "float32":
        terms = {k: float(np.float32(c)) for k, c in terms.items()}
    value = hybrid(term_sum(terms, n, dtype), arrays)
    assert type(value) is float
    assert value == pytest.approx(oracle(terms, arrays), abs=1e-10 * max(1.0, sum(map(abs, terms.values()))))


def test_parallel_sum_does_not_depend_on_the_run():
    rng = np.random.default_rng(7)
    arrays = random_mps(rng, 6, 4)
    obs = term_sum(random_terms(rng, 6, 2000), 6)
    assert len({hybrid(obs, arrays) for _ in range(5)}) == 1


@pytest.mark.parametrize(
    "amplitudes, x, z, expected",
    [([(1, 1j)], 1, 1, 1.0),  # Y on (|0> + i|1>)/sqrt 2
     ([(0.6, 0.8)], 0, 1, 0.6**2 - 0.8**2), ([(0.6, 0.8)], 1, 0, 2 * 0.6 * 0.8),
     ([(3, 4j)], 0, 0, 1.0),  # the identity, normalised
     # X0 Z2 on a product state: site 1 is stepped through without an operator.
     ([(1, 1), (2, 1j), (1, 2)], 0b001, 0b100, 1.0 * (1 - 4) / 5)],
)
def test_closed_forms(amplitudes, x, z, expected):
    n = len(amplitudes)
    assert hybrid(S({P(x, z, n): 1.0}), product_state(amplitudes)) == pytest.approx(expected, abs=1e-14)


def test_zero_norm_gives_nan_and_an_empty_observable_zero():
    assert math.isnan(hybrid(S({P(0, 1, 1): 1.0}), [np.zeros((1, 2, 1), complex)]))
    bond0 = [np.ones((1, 2, 0), complex), np.ones((0, 2, 1), complex)]
    assert math.isnan(hybrid(S({P(0, 1, 2): 1.0}), bond0))
    empty = S({P(0, 1, 3): 1.0})
    empty.truncate(core.TruncationPolicy(coeff_cutoff=10.0))
    assert len(empty) == 0
    assert hybrid(empty, product_state([(1, 0)] * 3)) == 0.0


@pytest.mark.parametrize("scales", [[1e200] * 8, [1e-200] * 8, [1e300, 1e-300] * 4, [1e-250, 1e-250, 1e300] * 2 + [1, 1]])
@pytest.mark.parametrize("n_terms", [40, PARALLEL_TERMS + 88])
def test_scaled_states_keep_the_normalised_value(scales, n_terms):
    # Scaling a site leaves the normalised value as it is; the products of
    # these scales lie far outside the range of a double.
    rng = np.random.default_rng(len(scales) + n_terms)
    arrays = random_mps(rng, 8, 4)
    terms = random_terms(rng, 8, n_terms)
    terms[(0, 0)] = 0.75  # the identity term: <psi|psi> itself
    scaled = [a * s for a, s in zip(arrays, scales)]
    assert hybrid(term_sum(terms, 8), scaled) == pytest.approx(oracle(terms, arrays), abs=1e-12)


@pytest.mark.parametrize("amplitude, coeff", [((1, 1), 1e300), ((0.5, 0.5), 1e-300), ((1, 1), -1e300), ((1, 1), 5e-324)])
def test_extreme_coefficients_on_long_states(amplitude, coeff):
    # <X0> = 1: the value is the coefficient itself, which the unnormalised
    # contraction (2^100 or 2^-100) would push beyond the range of a double.
    assert hybrid(S({P(1, 0, 100): coeff}), product_state([amplitude] * 100)) == pytest.approx(coeff, rel=1e-12)


def site_value(amplitude, code):
    """<P> of one site in the state a|0> + b|1>, P by code I, X, Y or Z."""
    a, b = (complex(v) for v in amplitude)
    norm = abs(a) ** 2 + abs(b) ** 2
    return {"I": norm, "X": 2 * (a.conjugate() * b).real, "Y": 2 * (a.conjugate() * b).imag,
            "Z": abs(a) ** 2 - abs(b) ** 2}[code] / norm


@pytest.mark.parametrize("n", [600, 1024, 3000])
@pytest.mark.parametrize("cycle", [[(1, 1)], [(1, 1), (2, 1j), (0.6, -0.8), (3e10, 4e10j), (1e-9, 1e-9)]])
def test_long_product_states_against_the_closed_form(n, cycle):
    amplitudes = [cycle[q % len(cycle)] for q in range(n)]
    state = product_state(amplitudes)
    mid = n // 2 + 1
    for factors in [{0: "X"}, {0: "Z"}, {n - 1: "X"}, {mid: "Y"}, {0: "X", mid: "Z", n - 1: "Y"},
                    {q: "X" for q in range(n)}, {}]:
        x = sum(1 << q for q, c in factors.items() if c in "XY")
        z = sum(1 << q for q, c in factors.items() if c in "YZ")
        expected = 1.0
        for q, c in factors.items():
            expected *= site_value(amplitudes[q], c)
        assert hybrid(S({P(x, z, n): 1.0}), state) == pytest.approx(expected, abs=1e-12), factors


# Views of a contiguous array a, holding the same values in another layout.
def fortran(a):
    return np.asfortranarray(a)


def transposed(a):
    return np.ascontiguousarray(a.transpose(2, 1, 0)).transpose(2, 1, 0)


def reversed_steps(a):
    return np.ascontiguousarray(a[::-1, ::-1, ::-1])[::-1, ::-1, ::-1]


def stepped_slice(a):
    big = np.zeros((2 * a.shape[0], 3 * a.shape[1], 2 * a.shape[2]), complex)
    big[::2, ::3, ::2] = a
    return big[::2, ::3, ::2]


def structured_field(a):
    # A complex field after one pad byte: strides of 17 bytes, unaligned data.
    rec = np.zeros(a.size, dtype=[("pad", "u1"), ("v", "c16")])
    rec["v"] = a.ravel()
    return rec["v"].reshape(a.shape)


def odd_byte_strides(a):
    # Elements 24 bytes apart, starting 3 bytes into the buffer.
    buf = np.zeros(24 * a.size + 16, np.uint8)
    first = buf[3:19].view(complex)
    d0, d1, d2 = a.shape
    view = as_strided(first, shape=a.shape, strides=(24 * d1 * d2, 24 * d2, 24))
    view[...] = a
    return view


def unaligned_contiguous(a):
    buf = bytearray(16 * a.size + 1)
    view = np.frombuffer(buf, dtype=complex, offset=1).reshape(a.shape)
    view[...] = a
    return view


def broadcast_bond(a):
    return np.broadcast_to(a[:, :, :1], a.shape)


@pytest.mark.parametrize("layout", [fortran, transposed, reversed_steps, stepped_slice, structured_field,
                                    odd_byte_strides, unaligned_contiguous, broadcast_bond])
def test_any_layout_reads_like_its_contiguous_copy(layout):
    rng = np.random.default_rng(3)
    arrays = mps_with_bonds(rng, [1, 3, 2, 3, 1])
    terms = random_terms(rng, 4, 30)
    obs = term_sum(terms, 4)
    views = [layout(a) for a in arrays]
    copies = [np.ascontiguousarray(v) for v in views]
    assert not all(v.flags.c_contiguous and v.flags.aligned for v in views)
    assert hybrid(obs, views) == hybrid(obs, copies)
    assert hybrid(obs, views) == pytest.approx(oracle(terms, copies), abs=1e-10)


def test_sequences_other_than_lists():
    arrays = product_state([(1, 2), (3j, 1)])
    obs = S({P(0b11, 0, 2): 1.0, P(0, 0b01, 2): 0.5})
    expected = oracle({(0b11, 0): 1.0, (0, 0b01): 0.5}, arrays)
    assert hybrid(obs, tuple(arrays)) == pytest.approx(expected, abs=1e-14)
    assert hybrid(obs, np.stack(arrays)) == pytest.approx(expected, abs=1e-14)  # 4-D: a sequence of sites
    assert hybrid(obs, mps_arrays=arrays) == pytest.approx(expected, abs=1e-14)


def ones(*shapes):
    return [np.ones(s, complex) for s in shapes]


class RaisingSequence:
    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        raise RuntimeError("ignored: the length only reserves room")

    def __getitem__(self, i):
        raise self.exc

    def __iter__(self):
        yield np.ones((1, 2, 1), complex)
        raise self.exc


ARG = "argument 'mps_arrays': "


@pytest.mark.parametrize(
    "n, arrays, exc, message",
    [(1, [], ValueError, "Mps must have at least one site"),
     (3, [], ValueError, "Mps must have at least one site"),
     (2, ones((2, 2, 1), (1, 2, 1)), ValueError, "left boundary bond must be 1, got 2"),
     (2, ones((1, 2, 1), (1, 2, 3)), ValueError, "right boundary bond must be 1, got 3"),
     (2, ones((1, 3, 1), (1, 2, 1)), ValueError, "site 0 has physical dimension 3, expected 2"),
     (3, ones((1, 2, 1), (1, 2, 1), (1, 1, 1)), ValueError, "site 2 has physical dimension 1, expected 2"),
     # The bond of (0, 1) is examined before the physical dimension of site 1.
     (2, ones((1, 2, 2), (3, 3, 1)), ValueError, "bond mismatch between site 0 (chi_r=2) and site 1 (chi_l=3)"),
     (4, ones((1, 2, 1), (1, 2, 1), (1, 2, 1)), ValueError,
      "mps_arrays has 3 sites but observable is defined on 4 qubits"),
     (1, [np.ones((1, 2, 1))], TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, [np.ones((1, 2, 1), np.complex64)], TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, [np.ones((1, 2, 1), ">c16")], TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, [np.ones((2, 1), complex)], TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, [np.ones((1, 2, 1, 1), complex)], TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, np.ones((1, 2, 1), complex), TypeError, ARG + "'ndarray' object cannot be cast as 'ndarray'"),
     (1, [[[[1]], [[0]]]], TypeError, ARG + "'list' object cannot be cast as 'ndarray'"),
     (1, {}, TypeError, ARG + "'dict' object cannot be cast as 'Sequence'"),
     (1, "ab", TypeError, ARG + "Can't extract `str` to `Vec`"),
     (1, RaisingSequence(TypeError("boom")), TypeError, ARG + "boom"),
     (1, RaisingSequence(KeyError("boom")), KeyError, "'boom'")],
)
def test_messages(n, arrays, exc, message):
    with pytest.raises(exc) as info:
        hybrid(S({P(0, 1, n): 1.0}), arrays)
    assert str(info.value) == message


class Holder:
    class Inner:
        pass


def nameless(qualname):
    """An instance of a class whose type reports __qualname__ through qualname()."""
    class Meta(type):
        def __getattribute__(cls, name):
            return qualname() if name == "__qualname__" else super().__getattribute__(name)

    return Meta("Nameless", (), {})()


def raise_lookup():
    raise LookupError("no name")


@pytest.mark.parametrize("obj, name", [(Holder.Inner(), "Holder.Inner"),
                                       (nameless(raise_lookup), "<failed to extract type name>"),
                                       (nameless(lambda: 5), "<failed to extract type name>")])
def test_messages_name_the_qualified_type(obj, name):
    obs = S({P(0, 1, 1): 1.0})
    for call, message in [
        (lambda: hybrid(obj, []), f"argument 'observable': '{name}' object cannot be cast as 'PauliTermSum'"),
        (lambda: hybrid(obs, obj), ARG + f"'{name}' object cannot be cast as 'Sequence'"),
        (lambda: hybrid(obs, [obj]), ARG + f"'{name}' object cannot be cast as 'ndarray'"),
        (lambda: hybrid(obs, product_state([(1, 0)]) + [obj]), ARG + f"'{name}' object cannot be cast as 'ndarray'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_shapes_are_refused_before_their_data_is_copied():
    # Zero strides let 16 bytes claim 4 GiB: the refusal must come from the
    # shape, in an address space far smaller than the claim.
    proc = run_capped(
        """
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        big = 2**28
        def claim(shape):
            return as_strided(np.ones(1, complex), shape=shape, strides=(0, 0, 0))
        site = np.ones((1, 2, 1), complex)
        for arrays in ([claim((1, 2, big))], [claim((big, 2, 1))], [claim((1, 2, big)), claim((3, 2, 1))],
                       [site, claim((1, big, 1))]):
            try:
                core.hybrid_expectation(core.PauliTermSum({core.PauliString(0, 1, len(arrays)): 1.0}), arrays)
            except Exception as e:
                print(type(e).__name__, e)
        """,
        1 << 30,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"ValueError right boundary bond must be 1, got {2**28}",
        f"ValueError left boundary bond must be 1, got {2**28}",
        f"ValueError bond mismatch between site 0 (chi_r={2**28}) and site 1 (chi_l=3)",
        f"ValueError site 1 has physical dimension {2**28}, expected 2",
    ]


@pytest.mark.parametrize(
    "call, message",
    [(lambda: hybrid(S()), "hybrid_expectation() missing 1 required positional argument: 'mps_arrays'"),
     (lambda: hybrid(mps_arrays=[]), "hybrid_expectation() missing 1 required positional argument: 'observable'"),
     (lambda: hybrid(S(), [], mps_arrays=[]), "hybrid_expectation() got multiple values for argument 'mps_arrays'")],
)
def test_argument_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_observable_messages():
    with pytest.raises(TypeError) as info:
        hybrid(core.MajoranaTermSum(), [])
    assert str(info.value) == "argument 'observable': 'MajoranaTermSum' object cannot be cast as 'PauliTermSum'"
    s = S({P(0, 1, 1): 1.0})

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            hybrid(s, product_state([(1, 0)]))

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.truncate(Policy())


@pytest.mark.parametrize("x, z, qubit", [(0b10000, 0, 4), (0, 0b1000, 3), (0b10000, 0b1000, 3), (0b1000, 0b1000, 3)])
def test_a_term_beyond_the_sites_names_its_qubit(x, z, qubit):
    # A term added for more qubits than the sum was laid out for keeps the sum's count.
    s = S({P(0, 1, 3): 1.0})
    s.add(P(x, z, 5), 2.0)
    with pytest.raises(ValueError) as info:
        hybrid(s, product_state([(1, 0)] * 3))
    assert str(info.value) == f"observable acts on qubit {qubit}, outside the state's 3 sites"


def test_propagated_observable_on_a_basis_state():
    n = 4
    rng = np.random.default_rng(11)
    gens = [P(1, 0, n), P(0b0110, 0, n), P(0b0011, 0b0011, n), P(0, 0b1100, n), P(0b1000, 0, n), P(0b0101, 0b0100, n)]
    circuit = Circuit([[Gate(g, float(rng.uniform(-np.pi, np.pi))) for g in gens] for _ in range(3)])
    obs = S({P(0, 0b0001, n): 1.0, P(0b0110, 0b0100, n): 0.5, P(0b1000, 0b1001, n): -0.25})
    prop = core.PauliPropagator()
    evolved = prop.propagate(obs, circuit)
    assert len(evolved) > 10
    for bits in (0b0000, 0b0101, 0b1110):
        state = product_state([(0, 1) if (bits >> q) & 1 else (1, 0) for q in range(n)])
        expected = prop.expectation_value(obs, circuit, initial_state=bits).expectation_value
        assert hybrid(evolved, state) == pytest.approx(expected, abs=1e-10)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env={"PYTHONPATH": str(__import__("pathlib").Path(core.__file__).parent.parent)})


def test_module_imports_without_numpy():
    proc = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        import vantor._kiln_core as core
        obs = core.PauliTermSum({core.PauliString(0, 1, 1): 1.0})
        try:
            core.hybrid_expectation(obs, [])
        except ValueError as e:
            print("empty:", e)
        try:
            core.hybrid_expectation(obs, [object()])
        except ImportError as e:
            print("import:", e, "|", type(e.__cause__).__name__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "empty: Mps must have at least one site",
        "import: hybrid_expectation needs NumPy, which could not be imported | ModuleNotFoundError",
    ]


@pytest.mark.parametrize("n_terms, handler, raised", [
    (500, "signal.default_int_handler", "KeyboardInterrupt"),
    (20000, "stop", "Stop"),  # over the pool, in chunks; the handler's own exception
])
def test_sigint_ends_a_long_call(n_terms, handler, raised):
    # Each term spans 40 sites at bond 96: uninterrupted the call runs for
    # minutes.  The call holds the interpreter lock, so the signal comes from
    # this process, a second after the child starts the call.
    code = f"""
        import signal
        import numpy as np
        import vantor._kiln_core as core

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop()

        signal.signal(signal.SIGINT, {handler})
        n, chi = 40, 96
        rng = np.random.default_rng(0)
        bonds = [1] + [chi] * (n - 1) + [1]
        arrays = [rng.normal(size=(bonds[q], 2, bonds[q + 1])) + 0j for q in range(n)]
        obs = core.PauliTermSum({{core.PauliString(1 | (k << 1), 1 << (n - 1), n): 1.0 for k in range({n_terms})}})
        print("calling", flush=True)
        try:
            core.hybrid_expectation(obs, arrays)
            print("finished")
        except BaseException as e:
            print(type(e).__name__)
        plus = [np.array([1, 1], complex).reshape(1, 2, 1)] * 3
        print(core.hybrid_expectation(core.PauliTermSum({{core.PauliString(0b101, 0, 3): 2.0}}), plus))
        """
    env = {"PYTHONPATH": str(__import__("pathlib").Path(core.__file__).parent.parent)}
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline() == "calling\n"
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        after = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    assert out.splitlines() == [raised, "2.0"]
    assert after < 10.0  # generous: uninterrupted the call runs on for minutes


def test_process_exits_after_a_parallel_sum():
    proc = run_python(
        f"""
        import numpy as np
        import vantor._kiln_core as core
        n = 6
        obs = core.PauliTermSum({{core.PauliString(k % 64, k // 64, n): 1.0 for k in range({PARALLEL_TERMS + 100})}})
        arrays = [np.ones((1, 2, 1), complex)] * n
        print(core.hybrid_expectation(obs, arrays))
        """
    )
    assert proc.returncode == 0, proc.stderr
    # On |+>^n only the 64 terms without a z bit (the X strings) give 1.
    assert float(proc.stdout) == pytest.approx(64.0, abs=1e-12)
