"""PauliSurrogateModel / MajoranaSurrogateModel on hand-written model files:
evaluation against the closed form of the hand-made expression, argument
messages, the file's exact bytes, round trips, and every refusal of the loader."""
import concurrent.futures
import math
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import vantor._kiln_core as core
from model_file_support import (add, const, cos, gz, model_bytes, model_file, read_sections, scale, section, sin,
                                tape_content, term_content, write_model, zero_bomb)
from probe_support import Claimed
from term_file_support import run_capped

MODELS = [core.PauliSurrogateModel, core.MajoranaSurrogateModel]
FORMAT = "unrecognized or outdated surrogate model file (format changed); rebuild the model"
SHORT = "failed to fill whole buffer"

# E(t) = 2 * 0.5 cos t0 - (2 - 1.5 cos t0 sin t1) + 0.25 * 2 sin t2 + 1.5 (2 - 1.5 cos t0 sin t1)
OPS = [const(0.5), cos(0, 0), sin(1, 1), scale(-3.0, 2), const(2.0), add(3, 4), sin(2, 4)]
TERMS = [(2.0, 1), (-1.0, 5), (0.25, 6), (7.0, -1), (1.5, 5)]


def closed_form(t):
    c0s1 = math.cos(t[0]) * math.sin(t[1])
    return math.cos(t[0]) - (2 - 1.5 * c0s1) + 0.5 * math.sin(t[2]) + 1.5 * (2 - 1.5 * c0s1)


def run_child(code, *args):
    """Runs code in a fresh interpreter that imports this build of the module."""
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(core.__file__).resolve().parent.parent)}
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env)


def bits(x):
    return struct.pack("<d", x)


@pytest.fixture(params=MODELS, ids=lambda c: c.__name__)
def cls(request):
    return request.param


@pytest.fixture
def model(cls, tmp_path):
    return cls.load(write_model(tmp_path / "m.vtsm", 3, OPS, TERMS))


@pytest.mark.parametrize("theta", [[0.0, 0.0, 0.0], [0.3, -1.2, 2.5], [math.pi / 2, math.pi, -7.0], [1e-8, 3.0, 1e3]])
def test_values_match_the_closed_form(model, theta):
    assert model.evaluate(theta) == pytest.approx(closed_form(theta), rel=1e-14, abs=1e-15)
    # Longer lists are accepted: the extra entries are never read.
    assert bits(model.evaluate(theta + [9.9])) == bits(model.evaluate(theta))
    assert bits(model.evaluate(params=tuple(theta))) == bits(model.evaluate(np.array(theta)))


def test_batch_values(model):
    sets = [[0.1 * j, -0.2 * j, 0.05 * j * j] for j in range(50)]
    values = model.evaluate_batch(sets)
    assert isinstance(values, list) and len(values) == 50
    assert values == pytest.approx([closed_form(t) for t in sets], rel=1e-14, abs=1e-15)
    assert model.evaluate_batch(param_sets=[]) == []
    assert model.evaluate_batch((range(3),)) == [model.evaluate([0, 1, 2])]
    # Several Python threads may evaluate one model at once.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(model.evaluate_batch, [sets] * 8))
    assert all([bits(v) for v in r] == [bits(v) for v in values] for r in results)


@pytest.mark.parametrize(
    "n_params, ops, terms, params, expected",
    [
        (1, [const(0.5), cos(0, 0)], [(2.0, 1)], [0.0], "1.0"),
        (1, [const(0.5), cos(0, 0)], [(2.0, 1)], [math.pi / 2], "6.123233995736766e-17"),
        (0, [], [], [], "-0.0"),  # no terms: the sum's -0.0
        (0, [const(1.0)], [(1.0, -1), (-3.0, -1)], [], "0.0"),  # slot -1 adds +0.0
        (1, [const(1.0), sin(0, 0)], [(0.0, 1)], [float("nan")], "nan"),  # NaN passes even weight 0
        (1, [const(1.0), cos(0, 0)], [(1.0, 1)], [float("inf")], "nan"),
        (0, [const(-2.5)], [(True, 0)], [], "-2.5"),
    ],
)
def test_worked_values(cls, tmp_path, n_params, ops, terms, params, expected):
    m = cls.load(write_model(tmp_path / "m.vtsm", n_params, ops, terms))
    assert repr(m.evaluate(params)) == expected
    assert repr(m.evaluate_batch([params, params])) == f"[{expected}, {expected}]"


def gen():
    yield 0.1


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda m: m.evaluate("abc"), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate({0: 1.0, 1: 2.0, 2: 3.0}), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate({0.1, 0.2, 0.3}), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate(gen()), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate(3), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate([0.1, "x", 0.3]), TypeError, "^argument 'params': "),
        (lambda m: m.evaluate([0.1, 10**400, 0.3]), OverflowError, None),
        (lambda m: m.evaluate([0.1, 0.2]), ValueError, r"^params has 2 elements but model requires 3$"),
        (lambda m: m.evaluate(Claimed([0.1], length=None)), ValueError, "^params has 1 elements but model requires 3$"),
        (lambda m: m.evaluate(), TypeError, "missing 1 required positional argument: 'params'"),
        (lambda m: m.evaluate([0.1] * 3, 1), TypeError, "takes 1 positional arguments? but 2 were given"),
        (lambda m: m.evaluate(theta=[0.1] * 3), TypeError, "unexpected keyword argument 'theta'"),
        (lambda m: m.evaluate_batch("ab"), TypeError, "^argument 'param_sets': "),
        (lambda m: m.evaluate_batch([[0.1] * 3, "ab"]), TypeError, "^argument 'param_sets': "),
        (lambda m: m.evaluate_batch([[0.1] * 3, [None] * 3]), TypeError, "^argument 'param_sets': "),
        (lambda m: m.evaluate_batch([[0.1, 0.2, 0.3], [0.1]]), ValueError,
         r"^param_sets\[1\] has 1 elements but model requires 3$"),
    ],
)
def test_argument_errors(model, call, error, match):
    with pytest.raises(error, match=match):
        call(model)


COMPLEX_MESSAGE = "must be real number, not complex"  # what a Python complex gets


@pytest.mark.parametrize(
    "call, name",
    [(lambda m: m.evaluate([0.1, 0.2j, 0.3]), "params"),
     (lambda m: m.evaluate([0.1, np.complex128(0.2), 0.3]), "params"),
     (lambda m: m.evaluate([np.complex64(0.1), 0.2, 0.3]), "params"),
     (lambda m: m.evaluate([0.1, 0.2, np.clongdouble(0.3)]), "params"),
     (lambda m: m.evaluate(np.array([0.1, 0.2, 0.3], complex)), "params"),
     (lambda m: m.evaluate_batch([[0.1] * 3, [0.1, np.complex128(0.2), 0.3]]), "param_sets"),
     (lambda m: m.evaluate_batch(np.array([[0.1] * 3, [0.2] * 3], complex)), "param_sets"),
     (lambda m: m.evaluate_batch([np.zeros(3), np.zeros(3, np.complex64)]), "param_sets")],
)
def test_complex_parameters_are_refused_without_a_warning(model, call, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as info:
            call(model)
    assert str(info.value) == f"argument '{name}': {COMPLEX_MESSAGE}"


def test_real_numpy_parameters_are_read_as_floats(model):
    theta = [0.3, -1.2, 2.5]
    expected = model.evaluate(theta)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for params in (np.array(theta), [np.float64(t) for t in theta], [np.float32(0.5), np.int64(2), np.float16(1.0)]):
            assert model.evaluate(params) == model.evaluate([float(t) for t in params])
        assert model.evaluate_batch(np.array([theta, theta])) == [expected, expected]


def test_class_surface(cls, model):
    pauli = cls is core.PauliSurrogateModel
    assert repr(model) == f"{cls.__name__}(n_terms=5, n_params=3)"
    assert (model.n_params, model.n_terms, model.n_monomials) == (3, 5, 1 + 2 + 1 + 2)
    assert cls.__doc__ == f"Compiled surrogate model for {'Pauli' if pauli else 'Majorana'} observables."
    signatures = {"evaluate": "($self, params)", "evaluate_batch": "($self, param_sets)", "save": "($self, path)",
                  "load": "(path)"}
    for name, sig in signatures.items():
        assert getattr(cls, name).__text_signature__ == sig
    docs = {
        "evaluate": None if pauli else
        "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`.",
        "evaluate_batch": None,
        "save": "Save to a gzip-compressed binary file." if pauli else None,
        "load": "Load a model from a file produced by `save`." if pauli else None,
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
    assert cls.n_params.__doc__ == ("Number of parameter indices used by this model." if pauli else None)
    assert cls.n_terms.__doc__ == ("Number of compiled terms." if pauli else None)
    assert cls.n_monomials.__doc__ is None
    for attr in ("n_params", "n_terms", "n_monomials"):
        with pytest.raises(AttributeError):
            setattr(model, attr, 1)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(model)


def test_monomial_counts_are_exact_and_saturate(cls, tmp_path):
    doubling = [const(1.0)] + [add(i, i) for i in range(129)]  # slot i: 2^i monomials
    m = cls.load(write_model(tmp_path / "d.vtsm", 0, doubling, [(1.0, 65), (1.0, 1), (1.0, -1)]))
    assert m.n_monomials == 2**65 + 2
    assert cls.load(write_model(tmp_path / "s.vtsm", 0, doubling, [(1.0, 128), (1.0, 0)])).n_monomials == 2**128 - 1
    assert cls.load(write_model(tmp_path / "t.vtsm", 0, doubling, [(1.0, 129)])).n_monomials == 2**128 - 1
    assert cls.load(write_model(tmp_path / "e.vtsm", 7, [], [])).__repr__() == f"{cls.__name__}(n_terms=0, n_params=7)"


def test_exact_bytes_and_round_trips(tmp_path):
    # One entry per list gives one blob per section on any machine.
    assert tape_content([const(1.5)]) == bytes.fromhex("0100000000000000" "00" "000000000000f83f")
    assert cos(2, 7) == bytes.fromhex("03" "02000000" "0700000000000000")
    hand = model_file(2, [const(1.5)], [(-0.75, 0)])
    src = tmp_path / "hand.vtsm"
    src.write_bytes(hand)
    m = core.PauliSurrogateModel.load(str(src))
    assert m.evaluate([0.0, 0.0]) == -1.125
    m.save(str(tmp_path / "out.vtsm"))
    assert (tmp_path / "out.vtsm").read_bytes() == hand

    empty = core.MajoranaSurrogateModel.load(write_model(tmp_path / "empty.vtsm", 0, [], []))
    empty.save(str(tmp_path / "empty2.vtsm"))
    assert (tmp_path / "empty2.vtsm").read_bytes() == b"VTSM" + bytes([9]) + bytes(27)
    assert repr(empty.evaluate([])) == "-0.0"


def test_larger_models_round_trip_bit_identically(tmp_path):
    ops = [const(0.5)] + [cos(i % 3, i - 1) if i % 3 else add(i - 1, i // 2) for i in range(1, 400)]
    terms = [((-1.0) ** t * (1 + t / 7), t % 400 if t % 5 else -1) for t in range(300)]
    m = core.PauliSurrogateModel.load(write_model(tmp_path / "a.vtsm", 3, ops, terms))
    m.save(str(tmp_path / "b.vtsm"))
    # Whatever the chunking, the blobs hold the records in order.
    data = (tmp_path / "b.vtsm").read_bytes()
    n_params, tape, term_blobs = read_sections(data)
    assert n_params == 3
    assert sum(struct.unpack_from("<Q", b)[0] for b in tape) == len(ops)
    assert b"".join(b[8:] for b in tape) == b"".join(ops)
    assert b"".join(term_blobs) == term_content(terms)
    # Either class loads the file; values are bit-identical.
    back = core.MajoranaSurrogateModel.load(path=str(tmp_path / "b.vtsm"))
    assert type(back) is core.MajoranaSurrogateModel
    assert (back.n_params, back.n_terms, back.n_monomials) == (m.n_params, m.n_terms, m.n_monomials)
    sets = [[0.3 * j, 1.1 - j, 0.01 * j] for j in range(20)]
    assert [bits(v) for v in back.evaluate_batch(sets)] == [bits(v) for v in m.evaluate_batch(sets)]
    assert [bits(back.evaluate(s)) for s in sets] == [bits(m.evaluate(s)) for s in sets]
    back.save(str(tmp_path / "c.vtsm"))
    assert (tmp_path / "c.vtsm").read_bytes() == data
    # load on an instance makes a new object of that class.
    again = m.load(str(tmp_path / "c.vtsm"))
    assert type(again) is core.PauliSurrogateModel and again is not m and m.n_terms == 300


def test_paths_and_save_errors(cls, model, tmp_path):
    for call in (model.save, cls.load):
        with pytest.raises(TypeError, match="^argument 'path': "):
            call(tmp_path / "x.vtsm")
        with pytest.raises(TypeError, match="^argument 'path': "):
            call(b"x.vtsm")
    model.save(str(tmp_path / "x.vtsm"))
    assert cls.load(str(tmp_path / "x.vtsm")).n_terms == 5
    with pytest.raises(OSError) as info:
        cls.load(str(tmp_path / "absent.vtsm"))
    assert info.value.args == ("No such file or directory (os error 2)",) and info.value.errno == 2
    assert type(info.value) is FileNotFoundError
    cases = [(str(tmp_path / "missing" / "m.vtsm"), "No such file or directory (os error 2)"),
             (str(tmp_path), "Is a directory (os error 21)"),
             ("/dev/full", "No space left on device (os error 28)")]
    for path, message in cases:
        with pytest.raises(OSError) as info:
            model.save(path)
        assert info.value.args == (message,)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.vtsm", "x.vtsm"]


def test_a_failed_save_keeps_the_previous_file(tmp_path):
    # In a child process: files may not grow beyond 4 KiB there.
    big = write_model(tmp_path / "big.vtsm", 0, [const(1.0)], [(math.sin(t) * 1e10, 0) for t in range(2000)])
    target = write_model(tmp_path / "target.vtsm", 0, [], [])
    before = pathlib.Path(target).read_bytes()
    code = textwrap.dedent("""
        import resource, signal, sys
        import vantor._kiln_core as core
        m = core.PauliSurrogateModel.load(sys.argv[1])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            m.save(sys.argv[2])
        except OSError as e:
            print(e)
    """)
    out = run_child(code, big, target)
    assert out.stdout == "File too large (os error 27)\n"
    assert pathlib.Path(target).read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.vtsm", "target.vtsm"]


U64 = 2**64 - 1
GOOD_TAPE = gz(tape_content([const(1.0)]))
GOOD_TERMS = gz(term_content([(1.0, 0)]))
GOOD = model_bytes(0, [GOOD_TAPE], [GOOD_TERMS])


def corrupt_crc(member):
    return member[:-8] + bytes([member[-8] ^ 1]) + member[-7:]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", SHORT),
        (b"VTSM\x09", SHORT),  # the version is read before the magic is checked
        (b"XXXX\x09", SHORT),
        (b"VTSN" + GOOD[4:], FORMAT),
        (b"VTSM\x08\0\0\0" + GOOD[8:], FORMAT),
        (b"VTSM\x0a\0\0\0" + GOOD[8:], FORMAT),
        (GOOD[:12], SHORT),
        (GOOD[:30], SHORT),  # inside the tape blob lengths
        (GOOD[:40], SHORT),  # inside the tape blob
        (GOOD[:-1], SHORT),  # inside the last term blob
        (b"VTSM\x09\0\0\0" + struct.pack("<QQ", 0, U64), SHORT),  # T = 2^64 - 1
        (b"VTSM\x09\0\0\0" + struct.pack("<QQ", 0, 2**61), SHORT),
        (b"VTSM\x09\0\0\0" + struct.pack("<QQQ", 0, 1, 2**63) + GOOD_TAPE, SHORT),  # blob length 2^63
        (b"VTSM\x09\0\0\0" + bytes(8) + section([GOOD_TAPE]) + struct.pack("<QQ", 1, U64), SHORT),
        (model_bytes(0, [gz(tape_content([const(1.0)], count=U64))], []),
         "corrupt CompiledCoeff tape: blob 0 ends inside operation 1 of 18446744073709551615"),
        (model_bytes(0, [GOOD_TAPE, gz(tape_content([const(1.0)])[:-1])], []),
         "corrupt CompiledCoeff tape: blob 1 ends inside operation 0 of 1"),
        (model_bytes(0, [gz(b"\1\0\0\0\0\0\0\0\0")], []), "corrupt CompiledCoeff tape: blob 0 ends inside operation 0 of 1"),
        (model_bytes(0, [gz(b"\1\0\0\0\0\0\0")], []), "corrupt CompiledCoeff tape: blob 0 ends before its operation count"),
        (model_bytes(0, [gz(tape_content([const(1.0), b"\x07" + bytes(16)]))], []),
         "corrupt CompiledCoeff tape: unknown op tag 7"),
        (model_bytes(0, [GOOD_TAPE], [GOOD_TERMS, gz(bytes(17))]),
         "corrupt surrogate model terms: blob 1 holds 17 bytes, not a whole number of 16-byte terms"),
        (model_bytes(0, [GOOD_TAPE], [GOOD_TERMS[:-9]]), "unexpected end of file"),  # member cut inside its blob
        # Validation of the decoded model, in check order.
        (model_file(1, [const(1.0), add(0, 1)], []),
         "corrupt CompiledCoeff tape: operation 1 reads slot 1, which is not an earlier operation"),
        (model_file(1, [const(1.0), add(2, 0), const(1.0)], []),
         "corrupt CompiledCoeff tape: operation 1 reads slot 2, which is not an earlier operation"),
        (model_file(1, [scale(2.0, 0)], []),
         "corrupt CompiledCoeff tape: operation 0 reads slot 0, which is not an earlier operation"),
        (model_bytes(1, [GOOD_TAPE, gz(tape_content([cos(0, 1)]))], []),  # slots are global: blob 1's op is slot 1
         "corrupt CompiledCoeff tape: operation 1 reads slot 1, which is not an earlier operation"),
        (model_file(2, [const(1.0), sin(2, 0)], []),
         "corrupt CompiledCoeff tape: operation 1 uses parameter 2 but the model has n_params 2"),
        (model_file(0, [const(1.0), cos(0, 0)], [(1.0, 1)]),
         "corrupt CompiledCoeff tape: operation 1 uses parameter 0 but the model has n_params 0"),
        (model_file(0, [const(1.0)], [(1.0, 0), (1.0, 1)]),
         "corrupt surrogate model: term 1 has slot 1 outside the tape of 1 operations"),
        (model_file(0, [const(1.0)], [(1.0, -2)]),
         "corrupt surrogate model: term 0 has slot -2 outside the tape of 1 operations"),
        (model_file(0, [], [(1.0, 0)]), "corrupt surrogate model: term 0 has slot 0 outside the tape of 0 operations"),
    ],
)
def test_load_refusals(cls, tmp_path, data, message):
    path = tmp_path / "bad.vtsm"
    path.write_bytes(data)
    with pytest.raises(OSError) as info:
        cls.load(str(path))
    assert info.value.args == (message,) and info.value.errno is None


@pytest.mark.parametrize(
    "data",
    [
        model_bytes(0, [b"not gzip at all"], []),
        model_bytes(0, [corrupt_crc(GOOD_TAPE)], []),
        model_bytes(0, [GOOD_TAPE], [GOOD_TERMS[:10] + bytes([GOOD_TERMS[10] ^ 0xff]) + GOOD_TERMS[11:]]),
        model_bytes(0, [b""], []),
    ],
)
def test_invalid_members_carry_the_decompressors_message(tmp_path, data):
    path = tmp_path / "bad.vtsm"
    path.write_bytes(data)
    with pytest.raises(OSError) as info:
        core.PauliSurrogateModel.load(str(path))
    assert len(info.value.args) == 1 and info.value.args[0] and info.value.errno is None


def test_what_the_reader_ignores(tmp_path):
    extra_member = GOOD_TERMS + gz(term_content([(5.0, 0)]))
    tape = gz(tape_content([const(1.0)]) + b"\xff" * 40) + b"trailing"  # bytes after the K-th record, after the member
    path = tmp_path / "m.vtsm"
    path.write_bytes(model_bytes(0, [tape], [extra_member]) + b"junk after the last blob")
    m = core.PauliSurrogateModel.load(str(path))
    assert (m.n_terms, m.evaluate([])) == (1, 1.0)


# A bomb's ratio is within deflate's own, so no bound refuses it early: its
# buffers grow only as its content arrives, and it ends in the member's cut
# end, or in MemoryError once the content outgrows the address-space cap.
OUT_OF_ROOM = "MemoryError out of memory: no room for the call's working memory within the process's address-space limit"


@pytest.mark.parametrize("section, prefix, outcome", [
    ("terms", b"", OUT_OF_ROOM),
    ("tape", struct.pack("<Q", 0), "OSError unexpected end of file"),
    ("tape", struct.pack("<Q", U64), OUT_OF_ROOM),
])
def test_gzip_bombs_are_refused_within_bounded_memory(tmp_path, section, prefix, outcome):
    bomb = zero_bomb(1024, prefix)  # about 1 MiB that would inflate to 1 GiB
    blobs = ([bomb], []) if section == "tape" else ([GOOD_TAPE], [bomb])
    path = tmp_path / "bomb.vtsm"
    path.write_bytes(model_bytes(0, *blobs))
    out = run_capped("""
        import sys
        try:
            core.PauliSurrogateModel.load(sys.argv[1])
        except (OSError, MemoryError) as e:
            print(type(e).__name__, e)
    """, 1 << 30, str(path))
    assert out.returncode == 0, out.stderr
    got = out.stdout.strip()
    assert got.startswith(outcome) if outcome == OUT_OF_ROOM else got == outcome


def test_a_model_that_compresses_far_beyond_64_to_1_round_trips(tmp_path):
    # 3.2M identical Cos operations: a 42 MB tape in a blob of about 80 KB, beyond
    # the old bound of 64 times the blob plus 32 MiB.
    k = 3_200_000
    path = tmp_path / "big.vtsm"
    tape = tape_content([], k + 1) + const(0.5) + cos(0, 0) * k
    path.write_bytes(model_bytes(1, [gz(tape)], [gz(term_content([(2.0, k), (-1.0, 0), (0.25, 1)]))]))
    assert 64 * path.stat().st_size + (32 << 20) < len(tape)
    expected = [2.0 * 0.5 * math.cos(t) - 0.5 + 0.25 * 0.5 * math.cos(t) for t in (0.4, 2.0)]
    m = core.PauliSurrogateModel.load(str(path))
    assert m.evaluate_batch([[0.4], [2.0]]) == pytest.approx(expected, abs=1e-14)
    m.save(str(tmp_path / "again.vtsm"))
    del m
    again = core.PauliSurrogateModel.load(str(tmp_path / "again.vtsm"))
    assert again.n_terms == 3 and again.evaluate_batch([[0.4], [2.0]]) == pytest.approx(expected, abs=1e-14)


def test_the_interpreter_exits_cleanly_after_evaluation(model, tmp_path):
    path = write_model(tmp_path / "m.vtsm", 3, OPS, TERMS)
    code = "import sys, vantor._kiln_core as core\nm = core.PauliSurrogateModel.load(sys.argv[1])\n" \
           "print(m.evaluate([0.1, 0.2, 0.3]), len(m.evaluate_batch([[0.1] * 3] * 100)))\nm.save(sys.argv[1])\n"
    out = run_child(code, path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{model.evaluate([0.1, 0.2, 0.3])!r} 100\n"
