"""Locates the test plug-ins and the probe extension built beside the package.

The build puts them into ``test_plugins/`` next to the ``vantor`` package
directory (``python/test_plugins`` for ``make build``).
"""
import ctypes
import importlib
import pathlib
import sys

import vantor

PLUGIN_DIR = pathlib.Path(vantor.__file__).resolve().parent.parent / "test_plugins"


def plugin(name):
    """The absolute path of a compiled test plug-in, e.g. plugin("vt_trunc")."""
    path = PLUGIN_DIR / f"{name}.so"
    assert path.exists(), f"test plug-in {path} is missing: build the project with its tests"
    return str(path)


def plugin_probe(name):
    """A ctypes handle on a plug-in, for reading its probe_ exports (keeps it mapped)."""
    lib = ctypes.CDLL(plugin(name))
    for fn, restype in [("probe_config", ctypes.c_char_p), ("probe_magnitude", ctypes.c_double),
                        ("probe_last_word", ctypes.c_uint64)]:
        if hasattr(lib, fn):
            getattr(lib, fn).restype = restype
    return lib


def probe():
    """The _vantor_probe extension module."""
    if str(PLUGIN_DIR) not in sys.path:
        sys.path.insert(0, str(PLUGIN_DIR))
    return importlib.import_module("_vantor_probe")


def is_mapped(path):
    """True when the shared library at path is mapped into this process."""
    real = str(pathlib.Path(path).resolve())
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(real) for line in maps)


class Claimed:
    """A sequence (not a list) whose length query fails (length None) or
    claims `length` items: a length is only ever a capacity hint."""

    def __init__(self, items, length=None):
        self.items, self.length = items, length

    def __len__(self):
        if self.length is None:
            raise ValueError("no length")
        return self.length

    def __getitem__(self, i):
        return self.items[i]
