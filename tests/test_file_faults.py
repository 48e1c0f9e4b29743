"""File I/O faults: pipes and signals, error types.

Every case that could hang (a FIFO nobody opens, a signal that is never
honoured) runs in a child interpreter with a timeout.
"""
import errno
import math
import os
import pathlib
import random
import subprocess
import sys
import textwrap

import pytest

import vantor._kiln_core as core
from model_file_support import const, cos, write_model

PRELUDE = """
import os, signal, sys, threading, time
import vantor._kiln_core as core

# SIGINT raises KeyboardInterrupt even when this interpreter inherited it
# ignored (started from a background job or under nohup).
signal.signal(signal.SIGINT, signal.default_int_handler)


class Gate:
    def __init__(self, generator, angle=0.0, param_index=None):
        self.generator, self.angle, self.param_index, self.qiskit_gate_idx = generator, angle, param_index, None


class Circuit:
    def __init__(self, layers, n_params=None):
        self.layers = layers
        if n_params is not None:
            self.n_params = n_params


X0, Z12 = core.PauliString(1, 0, 40), core.PauliString(0, 6, 40)


def key(k):
    return (k.x, k.z, k.n_qubits) if hasattr(k, "x") else (k.modes, k.n_modes)


def drain(path, into):
    # A reader of a FIFO on its own thread.
    def run():
        with open(path, "rb") as f:
            while chunk := f.read(65536):
                into.append(chunk)
    t = threading.Thread(target=run)
    t.start()
    return t


def feed(half_until=None):
    # A writer of the FIFO on its own thread, in pieces (the reader blocks
    # between them); with half_until, the second half waits for that event.
    data = open(src, "rb").read()
    cut = len(data) // 2 if half_until else len(data)
    def run():
        try:
            with open(path, "wb") as f:
                for i in range(0, cut, 8192):
                    f.write(data[i:min(i + 8192, cut)])
                    f.flush()
                if half_until:
                    half_until.wait()
                    f.write(data[cut:])
        except BrokenPipeError:  # the reader was interrupted
            pass
    t = threading.Thread(target=run)
    feeders.append(t)
    t.start()


feeders = []  # the writer threads feed() started
path, src = sys.argv[1], sys.argv[2]
os.mkfifo(path)
"""

# What a load returns, as comparable Python values; `p` names the file.
READERS = {
    "model": "core.PauliSurrogateModel.load(p).evaluate_batch([[0.3], [-1.1]])",
    "majorana_model": "core.MajoranaSurrogateModel.load(p).evaluate_batch([[0.7]])",
    "pauli_sum": "[(key(k), c) for k, c in core.PauliTermSum.from_file(p).items()]",
    "majorana_sum": "[(key(k), c) for k, c in core.MajoranaTermSum.from_file(p).items()]",
    "streamer": "[(key(k), c) for k, c in core.PauliTermStreamer.from_file(p)]",
    "merge": "(lambda s: (s.merge_from_file(core.MajoranaTermStreamer.from_file(p)),"
             " [(key(k), c) for k, c in s.items()])[1])(core.MajoranaTermSum())",
}
SOURCE = {"model": "model", "majorana_model": "model", "pauli_sum": "pauli", "streamer": "pauli",
          "majorana_sum": "majorana", "merge": "majorana"}

# Writes onto `p` of an object made from the file `src`.
WRITERS = {
    "model": "core.PauliSurrogateModel.load(src).save(p)",
    "pauli_sum": "core.PauliTermSum.from_file(src).save(p)",
    "majorana_sum": "core.MajoranaTermSum.from_file(src).save(p)",
    "propagate_file": "core.PauliPropagator(n_threads=2).propagate(core.PauliTermSum.from_file(src),"
                      " Circuit([[Gate(X0, 0.3)], [Gate(Z12, -0.2)]]), p)",
    "logger": "core.PauliPropagator(n_threads=2, logger=core.Logger(p)).propagate("
              "core.PauliTermSum.from_file(src), Circuit([[Gate(X0, 0.3)], [Gate(Z12, -0.2)]]))",
    "surrogate_logger": "core.PauliSurrogatePropagator(n_threads=2, logger=core.Logger(p)).build("
                        "core.PauliTermSum.from_file(src), Circuit([[Gate(X0, param_index=0)]], 1))",
}
WRITER_SOURCE = {"model": "model", "majorana_sum": "majorana"}


# Starts the command after it with SIGINT ignored, as a shell's background
# job or nohup does (and Python keeps).
SIGINT_IGNORED = ["-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                        "os.execv(sys.executable, [sys.executable] + sys.argv[1:])"]


def run(code, *args, timeout=60, sigint_ignored=False):
    """Runs PRELUDE + code in a fresh interpreter (argv: fifo path, source file, args); its stdout."""
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(core.__file__).resolve().parent.parent)}
    out = subprocess.run([sys.executable, *(SIGINT_IGNORED if sigint_ignored else []), "-c",
                          PRELUDE + textwrap.dedent(code), *args], capture_output=True, text=True, timeout=timeout,
                         env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """A model and a term file of each algebra, each larger than a pipe's buffer."""
    d = tmp_path_factory.mktemp("sources")
    rng = random.Random(5)
    weights = [(rng.uniform(-1, 1), 1 + i % 2) for i in range(20000)]
    model = write_model(d / "m.vtsm", 1, [const(0.5), cos(0, 0), cos(0, 1)], weights)
    pauli = core.PauliTermSum({core.PauliString(rng.getrandbits(40), rng.getrandbits(40), 40): rng.random()
                               for _ in range(5000)})
    majorana = core.MajoranaTermSum({core.MajoranaMonomial(rng.getrandbits(60), 60): rng.random() for _ in range(5000)})
    pauli.save(str(d / "p.bin"))
    majorana.save(str(d / "f.bin"))
    return {"model": model, "pauli": str(d / "p.bin"), "majorana": str(d / "f.bin")}


# ---- pipes: I/O without the interpreter lock, interrupted by signals ----

@pytest.mark.parametrize("reader", READERS)
def test_a_pipe_fed_by_a_thread_of_the_same_process_loads(reader, sources, tmp_path):
    out = run(f"""
        feed()
        p = path
        got = {READERS[reader]}
        p = src
        print(got == {READERS[reader]}, len(got) > 0)
    """, str(tmp_path / "fifo"), sources[SOURCE[reader]])
    assert out == "True True\n"


@pytest.mark.parametrize("blocked_in", ["open", "read"])
@pytest.mark.parametrize("reader", ["model", "pauli_sum", "streamer", "merge"])
def test_sigint_ends_a_load_blocked_on_a_pipe(reader, blocked_in, sources, tmp_path):
    out = run(f"""
        done = threading.Event()
        if {blocked_in == "read"}:
            feed(done)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        p = path
        try:
            {READERS[reader]}
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        done.set()
        p = src
        print(len({READERS[reader]}) > 0)  # the module is usable after the interrupt
    """, str(tmp_path / "fifo"), sources[SOURCE[reader]])
    assert out == "KeyboardInterrupt\nTrue\n"


def test_sigint_ends_a_blocked_load_of_a_process_started_with_it_ignored(sources, tmp_path):
    out = run("""
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            core.PauliTermSum.from_file(path)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """, str(tmp_path / "fifo"), sources["pauli"], sigint_ignored=True)
    assert out == "KeyboardInterrupt\n"


def test_a_streamer_interrupted_mid_record_fails_from_then_on(sources, tmp_path):
    out = run("""
        import errno
        done = threading.Event()
        feed(done)
        st = core.PauliTermStreamer.from_file(path)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        n = 0
        try:
            for _ in st:
                n += 1
        except KeyboardInterrupt:
            print("KeyboardInterrupt", 0 < n < 5000)
        done.set()
        for _ in range(2):
            try:
                next(st)
            except OSError as e:
                print(type(e).__name__, e.errno == errno.EINTR, e)
    """, str(tmp_path / "fifo"), sources["pauli"])
    assert out == "KeyboardInterrupt True\n" + "InterruptedError True Interrupted system call (os error 4)\n" * 2


@pytest.mark.parametrize("reader", ["model", "pauli_sum"])
def test_a_signal_handler_decides_whether_a_blocked_load_goes_on(reader, sources, tmp_path):
    # A handler that returns lets the load wait on; one that raises stops it
    # with its own exception.
    out = run(f"""
        class Stop(Exception):
            pass
        ticks, raising = [], []
        def tick(*_):
            ticks.append(1)
            if raising:
                raise Stop("from the handler")
        signal.signal(signal.SIGALRM, tick)
        threading.Timer(0.3, feed).start()
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        p = path
        got = {READERS[reader]}
        p = src
        print(len(ticks) >= 3, got == {READERS[reader]})
        feeders[0].join()  # the writer may hold the pipe open a little after its last byte
        p = path  # nobody writes to it now
        try:
            raising.append(True)
            {READERS[reader]}
        except Stop as e:
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("Stop", e)
    """, str(tmp_path / "fifo"), sources[SOURCE[reader]])
    assert out == "True True\nStop from the handler\n"


@pytest.mark.parametrize("writer", WRITERS)
def test_writes_onto_a_pipe_with_a_reader_thread(writer, sources, tmp_path):
    out = run(f"""
        chunks = []
        t = drain(path, chunks)
        p = path
        {WRITERS[writer]}
        t.join()
        piped = b"".join(chunks)
        p = path + ".file"
        {WRITERS[writer]}
        regular = open(p, "rb").read()
        if {writer.endswith("logger")}:  # the seconds differ from run to run
            import json
            piped, regular = ([json.loads(l)["event"] for l in x.splitlines()] for x in (piped, regular))
        print(len(piped) > 0, piped == regular)
    """, str(tmp_path / "fifo"), sources[WRITER_SOURCE.get(writer, "pauli")])
    assert out == "True True\n"


@pytest.mark.parametrize("writer", ["model", "pauli_sum", "logger"])
def test_sigint_ends_a_write_onto_a_pipe_nobody_reads(writer, sources, tmp_path):
    out = run(f"""
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        p = path
        try:
            {WRITERS[writer]}
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """, str(tmp_path / "fifo"), sources[WRITER_SOURCE.get(writer, "pauli")])
    assert out == "KeyboardInterrupt\n"


@pytest.mark.parametrize("kind", ["model", "pauli_sum"])
def test_an_interrupted_save_keeps_the_previous_file(kind, tmp_path):
    # Saves interrupted at growing delays by a handler that raises: the target
    # is afterwards always either the old file or the whole new one, and no
    # temporary file is left.
    if kind == "model":
        path = write_model(tmp_path / "src", 1, [const(0.5), cos(0, 0)],
                           [(math.sin(i), i % 2) for i in range(200_000)])
        make = "core.PauliSurrogateModel.load(src)"
    else:
        path = str(tmp_path / "src")
        rng = random.Random(3)
        core.PauliTermSum({core.PauliString(rng.getrandbits(200), rng.getrandbits(200), 200): rng.random()
                           for _ in range(50_000)}).save(path)
        make = "core.PauliTermSum.from_file(src)"
    out = run(f"""
        obj = {make}
        folder = os.path.dirname(path)
        target = os.path.join(folder, "target")
        obj.save(os.path.join(folder, "whole"))
        new = open(os.path.join(folder, "whole"), "rb").read()
        class Stop(Exception):
            pass
        def stop(*_):
            raise Stop
        signal.signal(signal.SIGALRM, stop)
        outcomes = set()
        for i in range(60):
            with open(target, "wb") as f:
                f.write(b"old")
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.002 * (i + 1))
                obj.save(target)
                signal.setitimer(signal.ITIMER_REAL, 0)
                outcomes.add("saved")
            except Stop:
                outcomes.add("stopped")
            body = open(target, "rb").read()
            assert body in (b"old", new), len(body)
            assert sorted(os.listdir(folder)) == ["fifo", "src", "target", "whole"], os.listdir(folder)
            if outcomes == {"saved", "stopped"}:
                break
        print("stopped" in outcomes)
    """, str(tmp_path / "fifo"), path)
    assert out == "True\n"


# ---- file errors carry their error number ----

def _no_access(tmp_path):
    p = tmp_path / "locked.bin"
    core.PauliTermSum().save(str(p))
    p.chmod(0)
    return str(p)


ERROR_CASES = [
    pytest.param(lambda t: core.PauliSurrogateModel.load(str(t / "absent")), FileNotFoundError, errno.ENOENT,
                 id="load-missing"),
    pytest.param(lambda t: core.PauliTermSum().save(str(t / "no" / "x")), FileNotFoundError, errno.ENOENT,
                 id="save-into-a-missing-folder"),
    pytest.param(lambda t: core.PauliSurrogateModel.load(write_model(t / "m", 0, [const(1.0)], [(1.0, 0)])).save(str(t)),
                 IsADirectoryError, errno.EISDIR, id="save-onto-a-folder"),
    pytest.param(lambda t: core.MajoranaTermStreamer.from_file(str(t)), IsADirectoryError, errno.EISDIR,
                 id="stream-a-folder"),
    pytest.param(lambda t: core.MajoranaTermSum.from_file(write_model(t / "f", 0, [], []) + "/x"),
                 NotADirectoryError, errno.ENOTDIR, id="load-below-a-file"),
    pytest.param(lambda t: core.PauliTermSum({core.PauliString(1, 0, 1): 1.0}).save("/dev/full"), OSError,
                 errno.ENOSPC, id="device-full"),
    pytest.param(lambda t: core.PauliPropagator(logger=core.Logger(str(t / "no" / "l"))).propagate(
        core.PauliTermSum(), type("C", (), {"layers": []})()), FileNotFoundError, errno.ENOENT,
        id="logger-in-a-missing-folder"),
    pytest.param(lambda t: core.PauliTermSum.from_file(_no_access(t)), PermissionError, errno.EACCES,
                 id="no-permission", marks=pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")),
]


@pytest.mark.parametrize("call, error, number", ERROR_CASES)
def test_file_errors_are_the_oserror_subclass_of_their_number(call, error, number, tmp_path):
    with pytest.raises(OSError) as info:
        call(tmp_path)
    e = info.value
    message = f"{os.strerror(number)} (os error {number})"
    assert type(e) is error and e.errno == number
    assert e.args == (message,) and str(e) == message


def test_data_errors_stay_plain_oserror(tmp_path):
    path = tmp_path / "bad.vtsm"
    path.write_bytes(b"VTSM")
    with pytest.raises(OSError) as info:
        core.PauliSurrogateModel.load(str(path))
    assert type(info.value) is OSError and info.value.errno is None
    assert info.value.args == ("failed to fill whole buffer",) and str(info.value) == "failed to fill whole buffer"
