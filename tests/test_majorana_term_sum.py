"""What only MajoranaTermSum has: parity prefixes recomputed for the sum's
mode count, number preservation, weights checked against matrices, and its
term files and docstrings.  The class template both term sums share is
tested over both algebras in test_term_sum.py."""
import gzip
import zlib

import numpy as np
import pytest

from oracle import majorana_matrix, pauli_decompose
from term_file_support import content, write
from vantor._kiln_core import (
    MajoranaMonomial,
    MajoranaTermStreamer,
    MajoranaTermSum,
    PauliString,
    PauliTermSum,
    TruncationPolicy,
)

M = MajoranaMonomial
S = MajoranaTermSum
T = MajoranaTermStreamer


def terms(pairs):
    return [((m.modes, m.n_modes), c) for m, c in pairs]


class Recorder:
    """A Python policy / noise model that records the weights it is shown."""

    def __init__(self):
        self.weights = []

    def should_truncate(self, weight, magnitude):
        self.weights.append(weight)
        return False

    def damping_factor(self, weight, active_modes):
        self.weights.append(weight)
        return 1.0


# ---------------------------------------------------------------------------
# Parity prefixes and weights


def test_terms_of_another_mode_count_take_the_sums_count():
    # A term's parity prefix is recomputed for the sum's mode count, so its
    # weight, read back from the row and used by truncation, is that of the
    # sum's count.
    s = S({M(0b11, 8): 1.0})
    with pytest.raises(ValueError, match="term with mode 70 does not fit"):
        s.add(M(1 << 70, 128), 1.0)
    assert len(s) == 1
    s.add(M(1, 128), 2.0)
    s.add(M(1, 2), 3.0)  # same modes: accumulates into the row above
    s[M(0b100, 2)] = 4.0
    got = [(m.modes, m.n_modes, m.weight) for m, _ in s.items()]
    assert got == [(0b11, 8, 1), (1, 8, 1), (0b100, 8, 2)]
    assert s[M(1, 8)] == 5.0
    rec = Recorder()
    s.truncate(rec)
    assert rec.weights == [1, 1, 2]
    s.truncate(TruncationPolicy(weight_cutoff=1))
    assert [m.modes for m, _ in s.items()] == [0b11, 1]


def _merge_sum(s, other, tmp_path):
    s.merge(other)


def _merge_file(s, other, tmp_path):
    path = str(tmp_path / "m.bin")
    other.save(path)
    s.merge_from_file(T.from_file(path))


@pytest.mark.parametrize("route", [_merge_sum, _merge_file])
def test_merged_terms_take_the_receiving_sums_mode_count(route, tmp_path):
    # Rows arriving from a sum or file on 4 modes get the parity prefix of the
    # receiver's 8 modes: a stale prefix would give gamma_2 weight 4, not 2.
    s = S({M(1, 8): 1.0})
    route(s, S({M(0b100, 4): 1.0, M(0b1110, 4): 2.0}), tmp_path)
    rec = Recorder()
    s.truncate(rec)
    expected = [M(m, 8).weight for m in (1, 0b100, 0b1110)]
    assert rec.weights == expected == [1, 2, 2]
    assert [(m.n_modes, m.weight) for m, _ in s.items()] == [(8, w) for w in expected]


def test_items_compute_number_preservation():
    (m, c), = S({M(0b01, 2): 1.0}).items()
    assert m.is_number_preserving is False and c == 1.0
    assert S({M(0b11, 2, False): 1.0}).items()[0][0].is_number_preserving is True


def test_row_weights_against_matrices():
    n = 6
    s = S({M(m, n): 1.0 + m for m in range(2**n)})
    rec = Recorder()
    s.truncate(rec)
    for m, w in zip(range(2**n), rec.weights):
        ((x, z),) = pauli_decompose(majorana_matrix(m, n), n // 2).keys()
        assert w == bin(x | z).count("1"), m
    rec = Recorder()
    s.apply_damping(rec, 0)
    assert rec.weights == [M(m, n).weight for m in range(2**n)]
    assert [m.weight for m, _ in s.items()] == [M(m, n).weight for m in range(2**n)]


# ---------------------------------------------------------------------------
# Term files


def test_exact_bytes_of_a_small_file(tmp_path):
    path = tmp_path / "t.bin"
    S({M(0b101, 10): 0.5}).save(str(path))
    raw = path.read_bytes()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert gzip.decompress(raw) == content(1, 2, 10, [(b"\x05\x00", 0.5)])
    # zlib's own gzip member at level 6, with the operating-system byte 255.
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    expected = z.compress(content(1, 2, 10, [(b"\x05\x00", 0.5)])) + z.flush()
    assert raw == expected[:9] + b"\xff" + expected[10:]
    again = tmp_path / "u.bin"
    S({M(0b101, 10): 0.5}).save(path=str(again))
    assert again.read_bytes() == raw




@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_round_trip(tmp_path, dtype):
    path = str(tmp_path / "r.bin")
    s = S({M(0b1, 70): 0.1, M(1 << 69 | 1 << 64, 70): -2.5, M(0, 70): 3.0, M(0b0110, 70): 1e-300}, dtype)
    s.save(path)
    loaded = S.from_file(path)
    assert type(loaded) is S and loaded.dtype == "float64"
    assert terms(loaded.items()) == terms(s.items())
    assert [m.weight for m, _ in loaded.items()] == [m.weight for m, _ in s.items()]
    if dtype == "float32":
        assert loaded[M(1, 70)] == float(np.float32(0.1))
    assert terms(T.from_file(path)) == terms(s.items())


def test_save_refuses_modes_beyond_the_mode_count(tmp_path):
    path = tmp_path / "x.bin"
    s = S({M(0b1, 10): 1.0})
    s.add(M(1 << 12, 16), 2.0)  # fits the planes, but not the file's 2-byte keys
    with pytest.raises(ValueError, match="cannot save a term with mode 12: the file of a sum on 10 modes"):
        s.save(str(path))
    assert not path.exists()
    S({M(1, 10): 1.0}).save(str(path))
    before = path.read_bytes()
    with pytest.raises(ValueError):
        s.save(str(path))
    assert path.read_bytes() == before
    s2 = S({M(1 << 9, 10): 1.0})  # mode 9 < 10 is kept
    s2.save(str(path))
    assert terms(S.from_file(str(path)).items()) == [((1 << 9, 10), 1.0)]


def test_streamer_single_pass_and_merge(tmp_path):
    path = write(tmp_path / "d.bin", content(3, 1, 4, [(b"\x01", 1.0), (b"\x0c", 5.0), (b"\x01", 2.0)]))
    assert terms(S.from_file(path).items()) == [((1, 4), 2.0), ((0b1100, 4), 5.0)]
    s = S()
    s.merge_from_file(T.from_file(path))
    assert terms(s.items()) == [((1, 4), 3.0), ((0b1100, 4), 5.0)]
    st = T.from_file(path)
    assert iter(st) is st
    first = next(st)
    assert type(first) is tuple and first[1] == 1.0 and first[0].weight == 1 and first[0].n_modes == 4
    assert len(list(st)) == 2 and list(st) == []
    s.merge_from_file(st)
    assert s[M(1, 4)] == 3.0
    f32 = S(dtype="float32")
    f32.merge_from_file(T.from_file(write(tmp_path / "f.bin", content(2, 1, 2, [(b"\x01", 0.1), (b"\x01", 0.2)]))))
    assert f32[M(1, 2)] == float(np.float32(np.float32(0.1) + np.float32(0.2)))
    with pytest.raises(TypeError, match="argument 'streamer'"):
        s.merge_from_file(path)


def test_pauli_file_read_as_majorana_keys(tmp_path):
    path = str(tmp_path / "p.bin")
    PauliTermSum({PauliString(1, 2, 3): 1.5}).save(path)
    (m, c), = list(T.from_file(path))
    assert (m.modes, m.n_modes, c) == (0x0201, 3, 1.5)




def test_cut_and_corrupt_files(tmp_path):
    good = content(2, 1, 4, [(b"\x01", 1.0), (b"\x02", 2.0)])
    cut = write(tmp_path / "c.bin", good[:-3])
    st = T.from_file(cut)
    assert next(st)[1] == 1.0
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        next(st)
    s = S()
    with pytest.raises(OSError):
        s.merge_from_file(T.from_file(cut))
    assert terms(s.items()) == [((1, 4), 1.0)]
    # A wrong CRC-32 in the trailer is an error, never a quiet end: reading
    # through to the end of the member checks it.
    many = content(3000, 1, 8, [(bytes([k % 256]), float(k)) for k in range(3000)])
    raw = bytearray(gzip.compress(many, mtime=0))
    raw[-8] ^= 0xFF
    bad = tmp_path / "b.bin"
    bad.write_bytes(bytes(raw))
    with pytest.raises(OSError, match="incorrect data check"):
        list(T.from_file(str(bad)))
    with pytest.raises(OSError, match="incorrect data check"):
        S.from_file(str(bad))
    with pytest.raises(OSError, match="incorrect data check"):
        S().merge_from_file(T.from_file(str(bad)))
    raw[-8] ^= 0xFF
    bad.write_bytes(bytes(raw))
    assert len(list(T.from_file(str(bad)))) == 3000
    # A key size that the modes can take but the data does not back runs out
    # of data; one beyond both planes of the width is refused with the header.
    unbacked = write(tmp_path / "k.bin", content(1, 16, 4, [(b"\x01", 1.0)]))
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        next(T.from_file(unbacked))
    huge = write(tmp_path / "h.bin", content(1, 2**60, 4, [(b"\x01", 1.0)]))
    with pytest.raises(OSError, match=r"^term file keys of 1152921504606846976 bytes are too long for 4 modes "
                                      r"\(at most 16\)$"):
        T.from_file(huge)




def test_class_surface():
    assert S.__text_signature__ == "(terms=None, dtype=None)"
    assert S.__doc__.startswith("A mutable, weighted sum of Majorana monomials with real coefficients.")
    assert S.add.__doc__ == "Add *coeff* * *term* to the sum, accumulating if the monomial is already present."
    assert S.truncate.__doc__ == "Deduplicate and remove terms according to *policy*."
    assert "MajoranaTermStreamer.from_file()" in S.merge_from_file.__doc__
    assert "`MajoranaTermSum.save()`" in T.from_file.__doc__
    assert T.__doc__ is None
    assert S.save.__text_signature__ == "($self, path)"
