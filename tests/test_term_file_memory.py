"""Reading a term file costs what its keys need, never what its header claims.

Each read runs in a fresh interpreter under an address-space cap, so that a
reader sizing memory from the header fails with MemoryError there instead of
taking the machine's memory."""
import pytest

from term_file_support import content, run_capped, write, write_zero_padded

READS = """
    import sys
    path, sum_name, streamer_name = sys.argv[1:]
    Sum, Streamer = getattr(core, sum_name), getattr(core, streamer_name)
    def read(how):
        if how == "from_file":
            return list(Sum.from_file(path).items())
        if how == "merge_from_file":
            s = Sum()
            s.merge_from_file(Streamer.from_file(path))
            return list(s.items())
        return list(Streamer.from_file(path))
"""

WIDE = 2**31  # the widest mode count a sum takes: planes of 2^25 words (256 MiB)


@pytest.mark.parametrize("how", ["from_file", "merge_from_file", "streamer"])
@pytest.mark.parametrize(
    "n_modes, key, weight",
    [
        (WIDE, b"", 0),  # the identity: no key byte, no prefix bit
        (WIDE, b"\x03", 1),  # both modes of site 0 weigh 1; an even prefix stays empty
        # Mode 0 weighs 1 only with its prefix set on every one of the 2^25
        # sites (2^25 + 1 positions, a 256 MiB row); decoding a row at the
        # header's width would take another 512 MiB.
        (2**26, b"\x01", 1),
    ],
    ids=["identity", "even", "odd"],
)
def test_majorana_keys_on_many_modes_cost_their_rows(tmp_path, how, n_modes, key, weight):
    path = write(tmp_path / "m.bin", content(1, len(key), n_modes, [(key, 0.5)]))
    proc = run_capped(READS + f"""
    (m, c), = read({how!r})
    print(m.modes, m.n_modes, m.weight, c)
    """, 384 << 20, path, "MajoranaTermSum", "MajoranaTermStreamer")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(int.from_bytes(key, "little")), str(n_modes), str(weight), "0.5"]


@pytest.mark.parametrize(
    "algebra, n, unit, longest",
    [("Pauli", 4, "qubits", 16), ("Majorana", 4, "modes", 16), ("Majorana", 2**26, "modes", 2**24)],
)
def test_keys_longer_than_the_width_are_refused_before_reading(tmp_path, algebra, n, unit, longest):
    # 512 MiB of zeros behind the header: a reader that buffers a key of the
    # announced size grows with the stream until the cap stops it.
    key_bytes = 2**40
    path = write_zero_padded(tmp_path / "k.bin", content(1, key_bytes, n, []), 512 << 20)
    proc = run_capped(READS + """
    for how in ("from_file", "merge_from_file", "streamer"):
        try:
            read(how)
        except OSError as e:
            print(type(e).__name__, e)
    """, 256 << 20, path, algebra + "TermSum", algebra + "TermStreamer")
    assert proc.returncode == 0, proc.stderr
    message = f"OSError term file keys of {key_bytes} bytes are too long for {n} {unit} (at most {longest})"
    assert proc.stdout.splitlines() == [message] * 3
