"""Run set-up: reading circuits, propagator configuration, the progress bar."""
import os
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pytest

import vantor._kiln_core as core
from pauli_circuits import Circuit, Gate
from probe_support import PLUGIN_DIR, Claimed, probe


def read(layers):
    return probe().read_gates(Circuit(layers))


# ---- gate reading ----

def test_layers_and_gates_are_read_last_first():
    g1, g2, g3 = Gate("g1", 0.1, qiskit_gate_idx=0), Gate("g2", 0.2, qiskit_gate_idx=1), Gate("g3", 0.3)
    assert read([[g1, g2], [g3]]) == [[(None, "g3", 0.3)], [(1, "g2", 0.2), (0, "g1", 0.1)]]
    assert read([[g1], [], [g3]]) == [[(None, "g3", 0.3)], [], [(0, "g1", 0.1)]]
    assert read([]) == []
    assert read(([g1, g2],)) == read([(g1, g2)]) == read([[g1, g2]])


@pytest.mark.parametrize("length", [None, sys.maxsize])
def test_length_of_layers_is_only_a_hint(length):
    g1, g2 = Gate("g1", 0.1), Gate("g2", 0.2)
    layers = Claimed([Claimed([g1, g2], length), Claimed([], length)], length)
    assert read(layers) == [[], [(None, "g2", 0.2), (None, "g1", 0.1)]]


@pytest.mark.parametrize(
    "idx, expected",
    [(5, 5), (None, None), (-1, None), (2.0, None), ("3", None), (True, 1), (2**64 - 1, 2**64 - 1),
     (2**64, None), (np.uint64(7), 7)],
)
def test_qiskit_gate_idx(idx, expected):
    assert read([[Gate("g", 0.5, qiskit_gate_idx=idx)]])[0][0][0] == expected


class RaisingIndex:
    def __init__(self, exc):
        self.generator, self.angle, self.exc = "g", 0.0, exc

    @property
    def qiskit_gate_idx(self):
        raise self.exc


def test_qiskit_gate_idx_read_errors():
    assert read([[types.SimpleNamespace(generator="g", angle=0.5)]])[0][0][0] is None  # no such attribute
    for exc in [AttributeError("a"), TypeError("t"), ValueError("v"), OverflowError("o")]:
        assert read([[RaisingIndex(exc)]])[0][0][0] is None
    # Anything else is not a missing index: it reaches the caller.
    for exc in [KeyboardInterrupt(), MemoryError(), RuntimeError("r")]:
        with pytest.raises(type(exc)):
            read([[RaisingIndex(exc)]])


class FloatSub(float):
    pass


@pytest.mark.parametrize("angle, expected", [(1, 1.0), (FloatSub(0.25), 0.25), (np.float64(0.75), 0.75),
                                             (np.float32(0.5), 0.5), (-1.0, -1.0), (float("inf"), float("inf"))])
def test_angles(angle, expected):
    assert read([[Gate("g", angle)]])[0][0][2] == expected


def test_nan_angle_passes_through():
    assert np.isnan(read([[Gate("g", float("nan"))]])[0][0][2])


@pytest.mark.parametrize(
    "layers, error",
    [
        ("ab", TypeError),
        (["ab"], TypeError),
        ((x for x in [[Gate("g", 0.5)]]), TypeError),
        ([iter([Gate("g", 0.5)])], TypeError),
        ([[Gate("g", "0.5")]], TypeError),
        ([[types.SimpleNamespace(generator="g")]], AttributeError),
        ([[types.SimpleNamespace(angle=0.5)]], AttributeError),
        (5, TypeError),
    ],
)
def test_reading_errors(layers, error):
    with pytest.raises(error):
        read(layers)


def test_circuit_without_layers():
    with pytest.raises(AttributeError):
        probe().read_gates(object())


def test_first_failure_wins_in_run_order():
    # The last gate is read first, so its error is the one reported.
    with pytest.raises(TypeError):
        read([[types.SimpleNamespace(angle=0.5)], [Gate("g", "bad")]])


# ---- propagator configuration ----

def test_pool_sizes():
    build = probe().build_config
    default = build()["threads"]
    assert default == len(os.sched_getaffinity(0))
    assert build(n_threads=None)["threads"] == build(n_threads=0)["threads"] == default
    assert build(n_threads=1)["threads"] == 1
    assert build(n_threads=100000)["threads"] == 65535


@pytest.mark.parametrize("cpus", [1, 2])
def test_default_pool_size_counts_the_affinity_set(cpus):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus:
        pytest.skip(f"needs {cpus} CPUs")
    code = textwrap.dedent(
        f"""
        import os, sys
        sys.path.insert(0, {str(PLUGIN_DIR)!r})
        os.sched_setaffinity(0, {set(allowed[-cpus:])!r})
        import _vantor_probe as probe
        print(probe.build_config()["threads"], probe.build_config(n_threads=5)["threads"])
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": str(PLUGIN_DIR.parent)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(cpus), "5"]


def test_config_fields():
    log = core.Logger("events.jsonl", 4)
    noise = core.UniformNoiseModel(0.1)
    c = probe().build_config(noise, [core.WeightTruncator(2), core.TermBudget(3)], 2, log, True, 0)
    assert c == {"threads": 2, "truncators": 2, "logger": ("events.jsonl", 4), "noise": noise,
                 "progress_every": 1, "progress_bar": True}
    assert probe().build_config(logger=None)["logger"] is None
    assert probe().build_config(noise=None)["noise"] is None


def test_logger_must_be_a_logger():
    with pytest.raises(TypeError, match="^'str' object cannot be cast as 'Logger'$"):
        probe().build_config(logger="events.jsonl")


# ---- progress bar, with a fake tqdm.auto recording its calls (conftest.fake_tqdm) ----

def test_bar_is_opened_ticked_and_closed(fake_tqdm):
    calls, _ = fake_tqdm
    probe().run_gates(5, True, 10, 2)  # progress_every above the gate count: one tick at the end
    assert calls == [
        ("init", (), {"total": 5, "desc": "Propagating", "unit": "gate"}),
        ("set_postfix", ({"terms": 50},), {"refresh": False}),
        ("update", 5),
        ("close",),
    ]


def test_first_tick_refreshes_and_the_total_is_reached(fake_tqdm):
    calls, _ = fake_tqdm
    start = time.monotonic()
    probe().run_gates(1000, True, 1, 3)
    elapsed = time.monotonic() - start
    assert calls[1] == ("set_postfix", ({"terms": 10},), {"refresh": False})
    assert calls[2] == ("update", 1)
    assert calls[-1] == ("close",)
    updates = [c[1] for c in calls if c[0] == "update"]
    assert sum(updates) == 1000  # what the throttle held back comes with the close
    refreshes = len([c for c in calls if c[0] == "set_postfix"])
    assert refreshes <= len(updates)
    assert refreshes <= 2 + elapsed / 0.1  # the first tick, then at most one per 100 ms


def test_empty_circuit_bar(fake_tqdm):
    calls, _ = fake_tqdm
    probe().run_gates(0, True)
    assert calls == [("init", (), {"total": 0, "desc": "Propagating", "unit": "gate"}), ("close",)]


def test_broken_bar_does_not_stop_the_run(fake_tqdm):
    calls, bar = fake_tqdm
    bar.fail_set_postfix = True
    probe().run_gates(1, True)
    assert [c[0] for c in calls] == ["init", "set_postfix", "close"]


def test_bar_creation_errors_reach_the_caller(fake_tqdm):
    _, bar = fake_tqdm

    def refuse(self, **kwargs):
        raise ValueError("no terminal")

    bar.__init__ = refuse
    with pytest.raises(ValueError, match="^no terminal$"):
        probe().run_gates(3, True)


def test_no_bar_imports_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # importing it would fail
    assert probe().run_gates(20, False, 1, 2) == 2
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError):
        probe().run_gates(1, True)


def test_real_tqdm_bar(capsys):
    pytest.importorskip("tqdm")
    probe().run_gates(30, True, 7, 2)
    assert "Propagating" in capsys.readouterr().err


# ---- the interpreter exits cleanly after pools have run ----

def test_interpreter_exits_cleanly_after_pool_work():
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(PLUGIN_DIR)!r})
        import _vantor_probe as probe
        import vantor._kiln_core as core
        assert probe.run_gates(200, False, 1, 4) == 4
        assert probe.run_gates(50, False, 1, 64) == 64
        config = probe.build_config(n_threads=3)
        keep = core.NativeTruncator({str(PLUGIN_DIR / "vt_trunc.so")!r})
        print("done")
        """
    )
    package_root = str(PLUGIN_DIR.parent)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert proc.stderr == ""
