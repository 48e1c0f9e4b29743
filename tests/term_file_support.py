"""Building term-file contents by hand, for the file tests of both algebras."""
import gzip
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import zlib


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


def write_zero_padded(path, data, n_zeros):
    """Writes data followed by n_zeros zero bytes as one gzip member whose
    deflate stream repeats one fully flushed block of zeros, so that a
    stream of hundreds of MiB is built in a few KiB.  The member has no end
    block and no trailer: a reader only runs out of data.  Returns the path as str."""
    chunk = 1 << 20
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    head = z.compress(data) + z.flush(zlib.Z_FULL_FLUSH)
    block = z.compress(bytes(chunk)) + z.flush(zlib.Z_FULL_FLUSH)
    path.write_bytes(head + block * (n_zeros // chunk))
    return str(path)


def run_capped(code, headroom, *args):
    """Runs code in a fresh interpreter whose address space is capped, once the
    module is loaded, at its size then plus headroom bytes: an allocation beyond
    that fails there with MemoryError instead of taking the machine's memory.
    The code sees the module as `core` and args as sys.argv[1:]; returns the
    completed process."""
    package_root = os.environ.get("VANTOR_PYTHONPATH", str(pathlib.Path(__file__).resolve().parent.parent / "python"))
    prelude = textwrap.dedent(f"""
        import resource
        import vantor._kiln_core as core
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + {int(headroom)}, resource.RLIM_INFINITY))
    """)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": package_root})
