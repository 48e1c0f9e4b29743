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
           if target in {"Python.h", "numpy/arrayobject.h"} or target.startswith(("ext/", "py/"))
           if not (path.stem.endswith("_py") or path.stem.endswith("_py.test"))]
    assert bad == []


# ---- folder notes: every README.md under src/ states what its folder may include ----
#
# The "May include:" line is a list of clauses separated by "; ":
#   ITEMS                        what every file of the folder may include;
#   SCOPE also ITEMS             more for some files: "the *_py files", "the tests",
#                                or one file by name ("worker_pool.cpp");
#   never ITEMS                  what no file of the folder includes.
# ITEMS are separated by ", ", " and " or " or "; an item is a folder ("core/run/",
# the whole subtree), a file ("core/errors.hpp"), a pattern whose "*" stays within
# one folder ("core/*"), or a library named in LIBRARIES.  Text in parentheses is
# commentary.  Besides the note, a file may always include its own folder, the
# system headers outside LIBRARIES, and in a test, GoogleTest.

LIBRARIES = {
    "the standard library": (),
    "Python.h": ("Python.h",),
    "NumPy": ("numpy/",),
    "zlib": ("zlib.h",),
    "oneTBB": ("oneapi/tbb/", "tbb/"),
    "Eigen": ("Eigen/",),
    "GoogleTest": ("gtest/", "gmock/"),
}
LIBRARY_PREFIXES = tuple(p for prefixes in LIBRARIES.values() for p in prefixes)
INCLUDE_FORM = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE_SUFFIXES = {".hpp", ".cpp", ".inl", ".h", ".c"}


def parse_items(text, note):
    items = [t.strip() for t in re.split(r",\s*|\s+and\s+|\s+or\s+", text) if t.strip()]
    for item in items:
        assert item in LIBRARIES or "/" in item or "." in item, f"{note}: unknown item {item!r}"
    return items


def parse_note(note):
    """(allowed for every file, {scope: more allowed}, never) from a note's "May include:" line."""
    lines = [line for line in note.read_text().splitlines() if line.startswith("May include:")]
    assert len(lines) == 1, f"{note}: expected one line starting 'May include:'"
    text = re.sub(r"\s*\([^)]*\)", "", lines[0][len("May include:"):]).strip().rstrip(".")
    allowed, scoped, never = None, {}, []
    for clause in (c.strip() for c in text.split(";")):
        if clause.startswith("never "):
            never += parse_items(clause[len("never "):], note)
        elif " also " in clause:
            scope, rest = clause.split(" also ", 1)
            scoped[scope.strip()] = parse_items(rest, note)
        else:
            assert allowed is None, f"{note}: more than one unscoped clause"
            allowed = parse_items(clause, note)
    assert allowed is not None, f"{note}: no unscoped clause"
    for scope in scoped:
        assert scope in {"the *_py files", "the tests"} or (note.parent / scope).exists(), \
            f"{note}: scope {scope!r} names no file"
    return allowed, scoped, never


def in_scope(scope, path):
    if scope == "the *_py files":
        return path.stem.endswith("_py")
    if scope == "the tests":
        return ".test." in path.name
    return path.name == scope


def matches(item, quoted, target):
    if item in LIBRARIES:
        return target.startswith(LIBRARIES[item]) if LIBRARIES[item] else False
    if not quoted and not target.startswith(LIBRARY_PREFIXES):
        return False
    if "*" in item:
        return re.fullmatch(re.escape(item).replace(r"\*", "[^/]*"), target) is not None
    return target.startswith(item) if item.endswith("/") else target == item


def folder_files(folder):
    return sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def source_folders():
    return sorted({p.parent for p in SRC.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES})


NOTES = sorted(SRC.rglob("README.md"))


def test_every_source_folder_has_a_note():
    assert [str(f.relative_to(SRC)) for f in source_folders() if not (f / "README.md").exists()] == []


@pytest.mark.parametrize("note", NOTES, ids=lambda n: str(n.parent.relative_to(SRC)))
def test_includes_follow_the_folder_note(note):
    allowed, scoped, never = parse_note(note)
    own = str(note.parent.relative_to(SRC)) + "/"
    bad = []
    for path in folder_files(note.parent):
        items = allowed + [i for scope, more in scoped.items() if in_scope(scope, path) for i in more]
        for quoted, target in INCLUDE_FORM.findall(path.read_text()):
            quoted = quoted == '"'
            if any(matches(i, quoted, target) for i in never):
                bad.append(f"{path.name}: {target} (never)")
            elif quoted and target.startswith(own) and "/" not in target[len(own):]:
                continue
            elif ".test." in path.name and target.startswith(LIBRARIES["GoogleTest"]):
                continue
            elif not quoted and not target.startswith(LIBRARY_PREFIXES):
                continue
            elif not any(matches(i, quoted, target) for i in items):
                bad.append(f"{path.name}: {target}")
    assert bad == []


@pytest.mark.parametrize("line, expected", [
    ("May include: core/errors.hpp and core/policy/; the *_py files also py/ and Python.h; never pauli/.",
     (["core/errors.hpp", "core/policy/"], {"the *_py files": ["py/", "Python.h"]}, ["pauli/"])),
    ("May include: core/ (the engine), zlib or NumPy; the tests also core/engine/.",
     (["core/", "zlib", "NumPy"], {"the tests": ["core/engine/"]}, [])),
])
def test_note_parser(tmp_path, line, expected):
    note = tmp_path / "README.md"
    note.write_text(f"# x\nWhat it is.\n{line}\n")
    assert parse_note(note) == expected


@pytest.mark.parametrize("line", [
    "It may include core/.",                          # no "May include:" line
    "May include: core/ and the whole world.",         # an item that is neither path nor library
    "May include: core/; py/.",                        # two unscoped clauses
])
def test_note_parser_refuses_loose_notes(tmp_path, line):
    note = tmp_path / "README.md"
    note.write_text(f"# x\n{line}\n")
    with pytest.raises(AssertionError):
        parse_note(note)


def folder_graph():
    """Folder -> folders its library and module files include (tests sit above every layer)."""
    graph = {}
    for folder in source_folders():
        name = str(folder.relative_to(SRC))
        targets = graph.setdefault(name, set())
        for path in folder_files(folder):
            if ".test." in path.name:
                continue
            for quoted, target in INCLUDE_FORM.findall(path.read_text()):
                if quoted == '"' and "/" in target and target.rsplit("/", 1)[0] != name:
                    targets.add(target.rsplit("/", 1)[0])
    return graph


def find_cycle(graph):
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state and (cycle := visit(nxt)):
                return cycle
        state[node] = "done"
        stack.pop()
        return None

    for node in sorted(graph):
        if node not in state and (cycle := visit(node)):
            return cycle
    return None


def test_folder_includes_form_no_cycle():
    assert find_cycle(folder_graph()) is None


@pytest.mark.parametrize("graph, has_cycle", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, False),
    ({"a": {"b"}, "b": {"a"}}, True),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, True),
])
def test_find_cycle(graph, has_cycle):
    assert (find_cycle(graph) is not None) == has_cycle


PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "python" / "vantor"


def package_graph():
    """{module: the vantor modules it imports anywhere in its text (lazy imports too)} of the Python layer."""
    import ast

    graph = {}
    for path in sorted(PACKAGE.glob("*.py")):
        name = "vantor" if path.stem == "__init__" else f"vantor.{path.stem}"
        found = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("vantor"):
                found.add(node.module)
                found.update(f"{node.module}.{a.name}" for a in node.names if node.module == "vantor")
            elif isinstance(node, ast.Import):
                found.update(a.name for a in node.names if a.name.startswith("vantor"))
        graph[name] = {m for m in found if m != name and (m == "vantor" or (PACKAGE / f"{m[7:]}.py").exists())}
    return graph


def test_the_python_layer_imports_one_way():
    """No module of the layer imports one that imports it back, and vantor.qiskit, which only gathers the
    public names, is imported by none of them."""
    graph = package_graph()
    assert find_cycle(graph) is None
    assert [m for m, imported in graph.items() if "vantor.qiskit" in imported] == []
