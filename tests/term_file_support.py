"""Building term-file contents by hand, for the file tests of both algebras."""
import gzip
import struct


def content(count, key_bytes, n, records):
    """The uncompressed file: header, then each (key bytes, coefficient)."""
    data = struct.pack("<QQQ", count, key_bytes, n)
    for key, c in records:
        data += key + struct.pack("<d", c)
    return data


def write(path, data):
    """Writes data as one gzip member (modification time 0); returns the path as str."""
    path.write_bytes(gzip.compress(data, mtime=0))
    return str(path)
