"""Surrogate model files written byte by byte, for the model tests.

A file is "VTSM", u32 version, u64 n_params, then the tape section and the
term section; a section is u64 count, the blob lengths, the blobs.  A tape
blob holds u64 K and K tagged operations, a term blob 16-byte (f64 weight,
i64 slot) records; every blob is one gzip member.
"""
import gzip
import struct
import zlib

HEADER = bytes.fromhex("1f8b08000000000000ff")  # the writer's fixed gzip header


def const(value):
    return struct.pack("<Bd", 0, value)


def add(a, b):
    return struct.pack("<BQQ", 1, a, b)


def scale(c, b):
    return struct.pack("<BdQ", 2, c, b)


def cos(p, a):
    return struct.pack("<BIQ", 3, p, a)


def sin(p, a):
    return struct.pack("<BIQ", 4, p, a)


def gz(content):
    """One gzip member as the writer makes it: the fixed header, raw deflate at
    level 6, CRC-32 and length."""
    return HEADER + zlib.compress(content, 6, wbits=-15) + struct.pack("<II", zlib.crc32(content), len(content) & 0xFFFFFFFF)


def tape_content(ops, count=None):
    return struct.pack("<Q", len(ops) if count is None else count) + b"".join(ops)


def term_content(terms):
    return b"".join(struct.pack("<dq", w, s) for w, s in terms)


def section(blobs):
    return struct.pack("<Q", len(blobs)) + b"".join(struct.pack("<Q", len(b)) for b in blobs) + b"".join(blobs)


def model_bytes(n_params, tape_blobs, term_blobs, magic=b"VTSM", version=9):
    """A file from already compressed blobs."""
    return magic + struct.pack("<IQ", version, n_params) + section(tape_blobs) + section(term_blobs)


def model_file(n_params, ops, terms):
    """The file of a model as one tape blob and one term blob (none for an empty list)."""
    return model_bytes(n_params, [gz(tape_content(ops))] if ops else [], [gz(term_content(terms))] if terms else [])


def write_model(path, n_params, ops, terms):
    """Writes model_file(...) to path; returns the path as str."""
    path.write_bytes(model_file(n_params, ops, terms))
    return str(path)


def read_sections(data):
    """(n_params, tape blob contents, term blob contents) of a file, every blob
    decompressed with zlib and checked to start with the fixed header."""
    assert data[:8] == b"VTSM" + struct.pack("<I", 9)
    (n_params,) = struct.unpack_from("<Q", data, 8)
    at, sections = 16, []
    for _ in range(2):
        (count,) = struct.unpack_from("<Q", data, at)
        lengths = struct.unpack_from(f"<{count}Q", data, at + 8)
        at += 8 + 8 * count
        blobs = []
        for n in lengths:
            assert data[at:at + 10] == HEADER
            blobs.append(gzip.decompress(data[at:at + n]))
            at += n
        sections.append(blobs)
    assert at == len(data)
    return n_params, sections[0], sections[1]


def zero_bomb(mib, prefix=b""):
    """A gzip member start whose deflate stream yields prefix, then `mib` MiB
    of zero bytes from about 1 KiB per MiB (one fully flushed block, repeated),
    without an end: only a reader that stops early gets through it."""
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    head = z.compress(prefix) + z.flush(zlib.Z_FULL_FLUSH)
    block = z.compress(bytes(1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
    return head + block * mib
