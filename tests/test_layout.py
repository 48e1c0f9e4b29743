"""The source layers: the core names no algebra, and only binding files see Python."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def includes(folder):
    for path in sorted((SRC / folder).rglob("*")):
        if path.suffix in {".hpp", ".cpp", ".inl"}:
            for target in INCLUDE.findall(path.read_text()):
                yield path.relative_to(SRC), target


@pytest.mark.parametrize("folder, forbidden", [
    ("core", ("pauli/", "majorana/", "surrogate/", "hybrid/")),
    ("surrogate", ("hybrid/",)),
])
def test_lower_layers_do_not_include_higher_ones(folder, forbidden):
    bad = [f"{path}: {target}" for path, target in includes(folder) if target.startswith(forbidden)]
    assert bad == []


def test_python_headers_only_in_binding_files():
    bad = [f"{path}: {target}" for folder in ("core", "pauli", "majorana", "surrogate", "hybrid")
           for path, target in includes(folder)
           if target in {"Python.h", "numpy/arrayobject.h"} or target.startswith("ext/")
           if not (path.stem.endswith("_py") or path.stem.endswith("_py.test"))]
    assert bad == []
