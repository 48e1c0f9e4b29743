"""No address-space limit ends the process: the first use of a worker pool
(a propagator's, or the shared one) under RLIMIT_AS = VmSize + headroom either
gives the value of the unlimited run, bit for bit, or raises MemoryError or
RuntimeError, which the child prints itself; no child dies by a signal.

Each case runs tests/limit_child.py in child processes, several at a time.
The headrooms are fine where thread starts fail (the first tens of MiB) and
coarser above; each workload sees its own offsets within the coarse steps, so
that together they cover the range in small steps.
"""
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

import pytest

import limit_child

CHILD = pathlib.Path(__file__).resolve().parent / "limit_child.py"
TIMEOUT_S = 120
PARALLEL = max(2, min(8, os.cpu_count() or 2))


def run_child(kind, headroom, path):
    out = subprocess.run([sys.executable, str(CHILD), kind, str(headroom), str(path)], capture_output=True,
                         text=True, timeout=TIMEOUT_S)
    return out.returncode, out.stdout, out.stderr


def headrooms(offset):
    return sorted(set(range(4 * (offset % 2), 64, 8)) | set(range(64 + 5 * offset, 513, 48)) | {0, 512})


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("limits") / "model.vtsm"
    limit_child.model().save(str(path))
    return path


@pytest.mark.parametrize("offset, kind", enumerate(limit_child.WORKLOADS))
def test_first_use_under_an_address_space_limit(kind, offset, model_file, tmp_path):
    def path(name):
        return model_file if kind == "load" else tmp_path / name

    code, out, err = run_child(kind, "none", path("out.vtsm"))
    assert code == 0, err
    expected = json.loads(out)
    assert expected["outcome"] == "ok"
    sweep = headrooms(offset)
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as ex:
        runs = list(ex.map(lambda h: run_child(kind, h, path(f"out{h}.vtsm")), sweep))
    for headroom, (code, out, err) in zip(sweep, runs):
        assert code in (0, 1), f"headroom {headroom} MiB: exit {code}\n{err[-2000:]}"
        assert out.strip(), f"headroom {headroom} MiB: no result\n{err[-2000:]}"
        result = json.loads(out.strip().splitlines()[-1])
        if code == 0:
            assert result == expected, f"headroom {headroom} MiB"
        else:
            assert result["outcome"] in ("MemoryError", "RuntimeError"), f"headroom {headroom} MiB"
