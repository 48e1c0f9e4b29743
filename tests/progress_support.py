"""A fake tqdm.auto for the progress-bar tests."""
import sys
import types


def install_fake_tqdm(monkeypatch, bar):
    """Makes `bar` the tqdm.auto.tqdm the module imports, for one test."""
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = bar
    package = types.ModuleType("tqdm")
    package.auto = auto
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
