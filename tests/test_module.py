import subprocess
import sys
import textwrap

import pytest

import vantor._kiln_core as core

CLASSES = [
    "MajoranaMonomial", "PauliString", "MajoranaTermSum", "MajoranaTermStreamer",
    "PauliTermSum", "PauliTermStreamer", "TruncationPolicy", "UniformNoiseModel",
    "GateNoiseModel", "NativeNoiseModel", "MajoranaPropagator", "PauliPropagator",
    "PropagationResult", "Logger", "FrequencyTruncationPolicy", "FrequencyTruncator",
    "CoefficientTruncator", "WeightTruncator", "TermBudget", "NativeTruncator", "Simplify",
    "PauliSurrogateModel", "MajoranaSurrogateModel", "PauliSurrogatePropagator",
    "MajoranaSurrogatePropagator",
]
SUBCLASSABLE = {
    "TermBudget", "TruncationPolicy", "Simplify", "FrequencyTruncator", "WeightTruncator",
    "CoefficientTruncator", "UniformNoiseModel", "GateNoiseModel", "NativeNoiseModel",
    "NativeTruncator", "PauliTermSum", "MajoranaTermSum",
}


def test_all_names_in_order():
    assert core.__all__ == ["kiln_available", *CLASSES, "hybrid_expectation"]
    assert core.__doc__ == ""
    assert core.__name__ == "vantor._kiln_core"
    public = {n for n in dir(core) if not n.startswith("__")}
    assert public == set(core.__all__)


def test_reimport_gives_same_module():
    before = list(core.__all__)
    del sys.modules["vantor._kiln_core"]
    import importlib

    again = importlib.import_module("vantor._kiln_core")
    assert again is core
    assert again.__all__ == before
    assert again.PauliString is core.PauliString


def test_kiln_available():
    assert core.kiln_available() is True
    assert core.kiln_available.__module__ == "vantor._kiln_core"
    assert core.kiln_available.__text_signature__ == "()"
    with pytest.raises(TypeError):
        core.kiln_available(1)


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity_and_subclassing(name):
    cls = getattr(core, name)
    assert type(cls) is type
    assert cls.__module__ == "vantor._kiln_core"
    assert cls.__name__ == name and cls.__qualname__ == name
    if name in SUBCLASSABLE:
        type("Derived", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


@pytest.mark.parametrize(
    "name", ["PauliTermStreamer", "MajoranaTermStreamer", "PauliSurrogateModel", "MajoranaSurrogateModel"]
)
def test_not_constructible(name):
    with pytest.raises(TypeError):
        getattr(core, name)()


def test_hybrid_expectation_signature():
    assert core.hybrid_expectation.__text_signature__ == "(observable, mps_arrays)"
    with pytest.raises(TypeError, match=r"^hybrid_expectation\(\) missing 2 required positional arguments: 'observable' and 'mps_arrays'$"):
        core.hybrid_expectation()
    with pytest.raises(TypeError, match=r"^hybrid_expectation\(\) takes 2 positional arguments but 3 were given$"):
        core.hybrid_expectation(1, 2, 3)
    with pytest.raises(TypeError, match=r"^hybrid_expectation\(\) got an unexpected keyword argument 'x'$"):
        core.hybrid_expectation(1, 2, x=3)
    with pytest.raises(TypeError, match=r"^hybrid_expectation\(\) got multiple values for argument 'observable'$"):
        core.hybrid_expectation(1, observable=2)


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
        env={"PYTHONPATH": str(__import__("pathlib").Path(core.__file__).parent.parent)},
    )


def test_subinterpreter_refused():
    proc = run_python(
        """
        import _xxsubinterpreters as interpreters
        import vantor._kiln_core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import vantor._kiln_core")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "refused:" in proc.stdout and "ImportError" in proc.stdout
    assert "subinterpreters" in proc.stdout
