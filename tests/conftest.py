import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# VANTOR_PYTHONPATH names the directory holding the built `vantor` package
# (default: python/ of the source tree, where `make build` puts the module).
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))

from progress_support import install_fake_tqdm  # noqa: E402  (found through the path above)


@pytest.fixture
def fake_tqdm(monkeypatch):
    """A tqdm.auto whose bars record their calls: (calls, the bar class)."""
    calls = []

    class Bar:
        fail_set_postfix = False

        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))

        def set_postfix(self, *args, **kwargs):
            calls.append(("set_postfix", tuple(dict(a) for a in args), kwargs))
            if Bar.fail_set_postfix:
                raise RuntimeError("broken bar")

        def update(self, n):
            calls.append(("update", n))

        def close(self):
            calls.append(("close",))

    install_fake_tqdm(monkeypatch, Bar)
    return calls, Bar
