"""The examples of the README and of the Python layer's docstrings run as they stand and print what
they show (doctest), and every Python example of the README is written so that they do."""
import doctest
import importlib
import io
import pathlib
import re

import pytest

import vantor

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = pathlib.Path(vantor.__file__).parent
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

# The layer's modules that need Qiskit.
WITH_QISKIT = {"vantor.qiskit", "vantor.estimator"}


def run(tests):
    """(examples tried, doctest's report of the failures) of DocTests."""
    out = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    for test in tests:
        runner.run(test, out=out.write)
    return runner.tries, out.getvalue()


def readme():
    return (ROOT / "README.md").read_text(encoding="utf-8")


def test_the_readme_examples_print_what_they_show():
    pytest.importorskip("qiskit", reason="the README's Qiskit examples need Qiskit")
    test = doctest.DocTestParser().get_doctest(readme(), {}, "README.md", str(ROOT / "README.md"), 0)
    tried, report = run([test])
    assert tried >= 20 and not report, report


def test_every_python_example_of_the_readme_is_one_that_runs():
    """An indented block that imports is an example, and must be written as a session (>>>)."""
    for block in re.findall(r"(?m)(?:^    .*\n)+", readme()):
        if re.search(r"(?m)^    (?:>>> )?(?:import|from) \w", block):
            assert block.startswith("    >>> ") and not re.search(r"(?m)^    (?:import|from) \w", block), block


def layer_modules():
    return ["vantor"] + sorted(f"vantor.{p.stem}" for p in PACKAGE.glob("*.py") if p.stem != "__init__")


@pytest.mark.parametrize("name", layer_modules())
def test_the_layer_docstring_examples_print_what_they_show(name):
    if name in WITH_QISKIT or name.startswith("vantor._qiskit"):
        pytest.importorskip("qiskit", reason=f"{name} needs Qiskit")
    module = importlib.import_module(name)
    tests = [t for t in doctest.DocTestFinder().find(module, name) if t.examples]
    tried, report = run(tests)
    assert not report, report
    if name == "vantor.estimator":
        assert tried >= 10
