import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# VANTOR_PYTHONPATH names the directory holding the built `vantor` package
# (default: python/ of the source tree, where `make build` puts the module).
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, os.environ.get("VANTOR_PYTHONPATH", str(ROOT / "python")))
