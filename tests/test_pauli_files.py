import gzip
import pathlib

import numpy as np
import pytest

from term_file_support import content, write
from vantor._kiln_core import PauliString, PauliTermStreamer, PauliTermSum

P = PauliString
S = PauliTermSum


def terms(s):
    return [((p.x, p.z, p.n_qubits), c) for p, c in s]


def test_exact_bytes_of_a_small_file(tmp_path):
    path = tmp_path / "t.bin"
    S({P(1, 4, 3): 0.5}).save(str(path))
    raw = path.read_bytes()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert gzip.decompress(raw) == content(1, 2, 3, [(b"\x01\x04", 0.5)])
    assert gzip.decompress(raw)[-8:] == bytes.fromhex("000000000000e03f")
    again = tmp_path / "u.bin"
    S({P(1, 4, 3): 0.5}).save(path=str(again))
    assert again.read_bytes() == raw


def test_empty_sum_round_trip(tmp_path):
    path = str(tmp_path / "e.bin")
    s = S()
    s.add(P(1, 0, 9), 1.0)
    s.truncate(type("Drop", (), {"should_truncate": lambda self, w, c: True})())
    s.save(path)
    assert gzip.decompress(pathlib.Path(path).read_bytes()) == bytes(24)
    loaded = S.from_file(path)
    assert len(loaded) == 0 and loaded.dtype == "float64"
    assert list(PauliTermStreamer.from_file(path)) == []


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_round_trip(tmp_path, dtype):
    path = str(tmp_path / "r.bin")
    s = S({P(1, 0, 70): 0.1, P(1 << 69, 1 << 65, 70): -2.5, P(0, 0, 70): 3.0}, dtype)
    s.save(path)
    loaded = S.from_file(path)
    assert loaded.dtype == "float64"
    assert terms(loaded.items()) == terms(s.items())
    if dtype == "float32":
        assert loaded[P(1, 0, 70)] == float(np.float32(0.1))
    assert terms(PauliTermStreamer.from_file(path)) == terms(s.items())


def test_a_key_named_twice(tmp_path):
    path = write(tmp_path / "d.bin", content(3, 2, 3, [(b"\x01\x00", 1.0), (b"\x02\x00", 5.0), (b"\x01\x00", 2.0)]))
    assert terms(S.from_file(path).items()) == [((1, 0, 3), 2.0), ((2, 0, 3), 5.0)]
    s = S()
    s.merge_from_file(PauliTermStreamer.from_file(path))
    assert terms(s.items()) == [((1, 0, 3), 3.0), ((2, 0, 3), 5.0)]


def test_streamer_items_and_single_pass(tmp_path):
    path = write(tmp_path / "s.bin", content(2, 4, 3, [(b"\x0f\x00\xaa\xbb", 1.5), (b"\x00\x05\x00\x00", -1.0)]))
    st = PauliTermStreamer.from_file(path)
    assert iter(st) is st
    first = next(st)
    assert type(first) is tuple and len(first) == 2
    key, c = first
    # Bits of the last byte at or above n are kept; bytes past the masks are ignored.
    assert (key.x, key.z, key.n_qubits, key.weight, c) == (15, 0, 3, 4, 1.5)
    assert terms([next(st)]) == [((0, 5, 3), -1.0)]
    with pytest.raises(StopIteration):
        next(st)
    assert list(st) == []


def test_zero_qubit_keys(tmp_path):
    path = write(tmp_path / "z.bin", content(1, 0, 0, [(b"", 4.0)]))
    assert terms(PauliTermStreamer.from_file(path)) == [((0, 0, 0), 4.0)]


def test_merge_from_file(tmp_path):
    path = str(tmp_path / "m.bin")
    S({P(1, 0, 5): 0.1, P(2, 0, 5): 0.2, P(4, 0, 5): 0.3}).save(path)
    f = S(dtype="float32")
    f.merge_from_file(PauliTermStreamer.from_file(path))
    assert f.dtype == "float32"
    assert terms(f.items()) == [((1, 0, 5), float(np.float32(0.1))), ((2, 0, 5), float(np.float32(0.2))),
                                ((4, 0, 5), float(np.float32(0.3)))]
    f.merge_from_file(streamer=PauliTermStreamer.from_file(path))
    assert f[P(1, 0, 5)] == float(np.float32(0.1) + np.float32(0.1))
    # A partly read streamer merges the rest, an exhausted one nothing.
    st = PauliTermStreamer.from_file(path)
    next(st)
    s = S()
    s.merge_from_file(st)
    assert len(s) == 2
    s.merge_from_file(st)
    assert len(s) == 2


def test_merge_from_file_of_a_term_too_wide_keeps_the_terms_before(tmp_path):
    key = lambda x: x.to_bytes(10, "little") + bytes(10)  # noqa: E731
    path = write(tmp_path / "w.bin", content(3, 20, 80, [(key(1), 1.0), (key(1 << 70), 2.0), (key(2), 3.0)]))
    s = S({P(4, 0, 3): 1.0})
    with pytest.raises(ValueError):
        s.merge_from_file(PauliTermStreamer.from_file(path))
    assert terms(s.items()) == [((4, 0, 3), 1.0), ((1, 0, 3), 1.0)]


def test_cut_file(tmp_path):
    records = [(bytes([i, 0]), float(i)) for i in range(1, 4)]
    path = write(tmp_path / "c.bin", content(5, 2, 3, records))
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        S.from_file(path)
    s = S()
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        s.merge_from_file(PauliTermStreamer.from_file(path))
    assert terms(s.items()) == [((i, 0, 3), float(i)) for i in range(1, 4)]


def test_a_failed_read_never_yields_later_terms(tmp_path):
    # The stream ends inside the second record: a reader that went on would
    # decode the next bytes from a misaligned position.
    data = content(3, 2, 3, [(b"\x01\x00", 1.0)]) + b"\x02"
    path = write(tmp_path / "f.bin", data)
    st = PauliTermStreamer.from_file(path)
    assert terms([next(st)]) == [((1, 0, 3), 1.0)]
    for _ in range(3):
        with pytest.raises(OSError, match="failed to fill whole buffer"):
            next(st)
    s = S()
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        s.merge_from_file(st)
    assert len(s) == 0


def test_damaged_files(tmp_path):
    good = gzip.compress(content(2, 2, 3, [(b"\x01\x00", 1.0), (b"\x02\x00", 2.0)]), mtime=0)
    cut = tmp_path / "cut.bin"
    cut.write_bytes(good[: len(good) - 12])
    not_gzip = tmp_path / "plain.bin"
    not_gzip.write_bytes(content(0, 0, 0, []))
    for path in (cut, not_gzip):
        with pytest.raises(OSError):
            S.from_file(str(path))
        with pytest.raises(OSError):
            list(PauliTermStreamer.from_file(str(path)))


def test_paths(tmp_path):
    s = S({P(1, 0, 1): 1.0})
    for call in (lambda p: s.save(p), S.from_file, PauliTermStreamer.from_file):
        with pytest.raises(TypeError) as info:
            call(tmp_path / "x.bin")
        assert str(info.value).startswith("argument 'path': ")
    with pytest.raises(OSError):
        s.save(str(tmp_path / "missing" / "x.bin"))
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        S.from_file(str(tmp_path / "absent.bin"))
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        PauliTermStreamer.from_file(path=str(tmp_path / "absent.bin"))

    class Path(str):
        pass

    s.save(Path(tmp_path / "sub.bin"))
    assert len(S.from_file(Path(tmp_path / "sub.bin"))) == 1
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'path'"):
        S.from_file()


def test_streamer_class_surface(tmp_path):
    with pytest.raises(TypeError):
        PauliTermStreamer()
    with pytest.raises(TypeError):
        type("Derived", (PauliTermStreamer,), {})
    assert PauliTermStreamer.__doc__ is None
    assert PauliTermStreamer.from_file.__text_signature__ == "(path)"
    assert PauliTermStreamer.from_file.__doc__ == (
        "Open a gzip-compressed binary file for lazy streaming.\n\n"
        "Arguments:\n    path: Path to a file written by `PauliTermSum.save()`.")
    assert S.save.__doc__.startswith("Save this term sum to a gzip-compressed binary file. Coefficients are\n")
    assert S.from_file.__doc__.startswith("Load a PauliTermSum from a gzip-compressed binary file saved by")
    assert S.merge_from_file.__doc__.endswith(
        "streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().")
    with pytest.raises(TypeError) as info:
        S().merge_from_file(1)
    assert str(info.value) == "argument 'streamer': 'int' object cannot be cast as 'PauliTermStreamer'"


def test_a_failed_read_is_final_even_when_data_arrives_later(tmp_path):
    import zlib

    data = content(3, 2, 3, [(b"\x01\x00", 1.0), (b"\x02\x00", 2.0), (b"\x04\x00", 3.0)])
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    cut = 24 + 10 + 3  # inside the second record
    head = z.compress(data[:cut]) + z.flush(zlib.Z_SYNC_FLUSH)
    tail = z.compress(data[cut:]) + z.flush()
    path = tmp_path / "grow.bin"
    path.write_bytes(head)
    st = PauliTermStreamer.from_file(str(path))
    assert terms([next(st)]) == [((1, 0, 3), 1.0)]
    with pytest.raises(OSError):
        next(st)
    with path.open("ab") as f:
        f.write(tail)
    for _ in range(2):
        with pytest.raises(OSError):
            next(st)


@pytest.mark.parametrize("x, z", [(1 << 30, 0), (0, 1 << 24), (1 << 24, 1 << 24)])
def test_save_refuses_qubits_the_file_cannot_hold(tmp_path, x, z):
    # A 17-qubit file keeps 3 bytes per mask; higher qubits would be lost.
    terms = PauliTermSum({PauliString(1, 0, 17): 1.0})
    terms.add(PauliString(x, z, 31), 2.0)
    target = tmp_path / "t.bin"
    target.write_bytes(b"previous")
    with pytest.raises(ValueError, match=r"^cannot save a term with qubit \d+: the file of a sum on 17 qubits holds qubits below 24$"):
        terms.save(str(target))
    assert target.read_bytes() == b"previous"


def test_qubits_within_the_key_bytes_round_trip(tmp_path):
    # Qubits between n and the byte boundary are held by the file and survive.
    terms = PauliTermSum({PauliString(1, 0, 17): 1.0})
    terms.add(PauliString(1 << 23, 1 << 20, 24), 2.0)
    target = tmp_path / "t.bin"
    terms.save(str(target))
    back = PauliTermSum.from_file(str(target))
    assert sorted((p.x, p.z, c) for p, c in back.items()) == [(1, 0, 1.0), (1 << 23, 1 << 20, 2.0)]
