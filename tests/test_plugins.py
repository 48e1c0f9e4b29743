import gc
import math
import os
import pathlib
import struct

import pytest

import vantor._kiln_core as core
from probe_support import PLUGIN_DIR, is_mapped, plugin, plugin_probe, probe

KINDS = {
    # class, kind word, export prefix, decision export
    "truncator": (core.NativeTruncator, "vt_trunc", "vantor_truncator", "vantor_truncator_keep"),
    "noise": (core.NativeNoiseModel, "vt_noise", "vantor_noise", "vantor_noise_factor"),
}


def refusal(cls, path):
    with pytest.raises(Exception) as info:
        cls(path)
    return info.type, str(info.value)


@pytest.mark.parametrize("kind", KINDS)
def test_refusal_messages(kind):
    cls, stem, prefix, decision = KINDS[kind]
    p = plugin(f"{stem}_abi2")
    assert refusal(cls, p) == (ValueError, f"{kind} plugin '{p}' targets ABI version 2, expected 1")
    p = plugin(f"{stem}_d4")
    assert refusal(cls, p) == (
        ValueError,
        f"{kind} plugin '{p}' declares unknown dependency bits 0x4 (this build understands 0x3); "
        "it was likely built against a newer vantor")
    p = plugin(f"{stem}_createonly")
    assert refusal(cls, p) == (
        ValueError, f"{kind} plugin '{p}' must export both {prefix}_create and {prefix}_destroy, or neither")
    missing = plugin("vt_trunc_nokeep" if kind == "truncator" else "vt_noise_nofactor")
    err, text = refusal(cls, missing)
    assert err is ValueError and text.startswith(f"{kind} plugin '{missing}' does not export {decision}: {missing}: ")
    assert decision in text[len(f"{kind} plugin '{missing}' does not export {decision}: "):]  # the loader's text
    absent = str(PLUGIN_DIR / "no_such_plugin.so")
    err, text = refusal(cls, absent)
    assert err is OSError and text.startswith(f"failed to load {kind} plugin '{absent}': ")
    assert "No such file" in text
    # A library of the other kind has no ABI export of this kind.
    other = plugin("vt_noise" if kind == "truncator" else "vt_trunc")
    err, text = refusal(cls, other)
    assert err is ValueError and text.startswith(f"{kind} plugin '{other}' does not export {prefix}_abi_version: ")


def test_missing_abi_export_and_non_library(tmp_path):
    p = plugin("vt_trunc_noabi")
    err, text = refusal(core.NativeTruncator, p)
    assert err is ValueError
    assert text.startswith(f"truncator plugin '{p}' does not export vantor_truncator_abi_version: ")
    junk = tmp_path / "junk.so"
    junk.write_text("not a library")
    err, text = refusal(core.NativeNoiseModel, str(junk))
    assert err is OSError and text.startswith(f"failed to load noise plugin '{junk}': {junk}: ")  # the loader's text


# Plug-ins loaded in a child, under an address-space limit of 1 GiB above
# what the child holds once imported: a loader that maps missing pages dies of
# SIGBUS there, and one that waits or reads without bound fails the test
# instead of the test run.  The code given runs with load(class name, path),
# which returns "loaded" or the exception's type and message on two lines.
CHILD = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
import vantor._kiln_core as core
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
soft = held + 2**30 if hard == resource.RLIM_INFINITY else min(held + 2**30, hard)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def load(cls, path):
    try:
        getattr(core, cls)(path)
        return "loaded"
    except Exception as e:
        return f"{type(e).__name__}\n{e}"

exec(sys.argv[2])
"""


def run_child(code, env=None):
    """The standard output of CHILD running code."""
    import subprocess
    import sys
    package = pathlib.Path(core.__file__).resolve().parent.parent
    child = subprocess.run([sys.executable, "-c", CHILD, str(package), code], capture_output=True, text=True,
                           timeout=300, env=env)
    assert child.returncode == 0, child.stderr
    return child.stdout


def load_in_child(cls, path, before="", env=None):
    """("loaded", "") or (exception type, message) of loading path in a child,
    after the code `before`."""
    out = run_child(f"{before}\nprint(load({cls.__name__!r}, {str(path)!r}))", env)
    outcome, _, text = out.rstrip("\n").partition("\n")
    return outcome, text


def elf_cut_points(data):
    """Lengths to cut an ELF64 file to: its file header alone, just past the
    program headers, half of it, and one byte short."""
    phoff = int.from_bytes(data[32:40], "little")
    phentsize, phnum = (int.from_bytes(data[i:i + 2], "little") for i in (54, 56))
    return {"file header": 64, "past the program headers": phoff + phentsize * phnum,
            "half": len(data) // 2, "one byte short": len(data) - 1}


@pytest.mark.parametrize("cut", ["file header", "past the program headers", "half", "one byte short"])
@pytest.mark.parametrize("kind", KINDS)
def test_truncated_library_is_refused(kind, cut, tmp_path):
    cls, stem, _, _ = KINDS[kind]
    data = pathlib.Path(plugin(stem)).read_bytes()
    cut_copy = tmp_path / f"{stem}.so"
    cut_copy.write_bytes(data[:elf_cut_points(data)[cut]])
    err, text = load_in_child(cls, cut_copy)
    assert err == "OSError"
    assert text.startswith(f"failed to load {kind} plugin '{cut_copy}': {cut_copy}: file is truncated")


# Crafted ELF64 files made from a test plug-in.  A program header: p_type,
# p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align.
PHDR = struct.Struct("<IIQQQQQQ")
PT_LOAD, PT_NOTE, PT_PHDR, PT_GNU_EH_FRAME = 1, 4, 6, 0x6474e550
PAGE = os.sysconf("SC_PAGE_SIZE")


def program_headers(data):
    """(file offset, fields) of each program header."""
    phoff = int.from_bytes(data[32:40], "little")
    return [(phoff + PHDR.size * i, list(PHDR.unpack_from(data, phoff + PHDR.size * i)))
            for i in range(int.from_bytes(data[56:58], "little"))]


def with_empty_segment(data, offset_in_page):
    """The unwind-table (or note) header made a writable loadable segment of
    16 bytes with no file bytes, after the others in memory, at
    offset_in_page into the first page past the end of the file."""
    headers = program_headers(data)
    top = max(h[3] + h[6] for _, h in headers if h[0] == PT_LOAD)
    types = [h[0] for _, h in headers]
    at = headers[types.index(PT_GNU_EH_FRAME if PT_GNU_EH_FRAME in types else PT_NOTE)][0]
    past = -(-len(data) // PAGE) * PAGE + offset_in_page
    vaddr = -(-top // PAGE) * PAGE + offset_in_page
    PHDR.pack_into(data, at, PT_LOAD, 6, past, vaddr, vaddr, 0, 16, PAGE)
    return data, None


def without_section_headers_cut_after_the_segments(data):
    """No section header table, and the file cut after its last segment byte
    (inside a page)."""
    data[40:48], data[60:64] = bytes(8), bytes(4)
    return data[:max(h[2] + h[5] for _, h in program_headers(data))], None


def with_field(offset, value):
    """data with the 8-byte field at offset set to value."""
    def shape(data):
        data[offset:offset + 8] = value.to_bytes(8, "little")
        return data, None
    return shape


def with_wrapping_segment(data):
    """The first loadable segment at an offset its bytes run past 2^64 from."""
    at = next(at for at, h in program_headers(data) if h[0] == PT_LOAD and h[5])
    data[at + 8:at + 16] = (2**64 - 1).to_bytes(8, "little")
    return data, None


def with_extended_count(data):
    """Program headers moved to the end and counted as PN_XNUM, with section
    header 0 giving 2^25 of them (sh_info) and the file as long as that many
    (sparse): the loader, which has no extended numbering, reads 65535
    headers, the real ones and then zeros."""
    at = -(-len(data) // 8) * 8
    table = b"".join(PHDR.pack(*([0] * 8 if h[0] == PT_PHDR else h)) for _, h in program_headers(data))
    data = data + bytes(at - len(data)) + table
    data[32:40], data[56:58] = at.to_bytes(8, "little"), (0xffff).to_bytes(2, "little")
    shoff = int.from_bytes(data[40:48], "little")
    data[shoff + 44:shoff + 48] = (2**25).to_bytes(4, "little")
    return data, at + PHDR.size * 2**25


@pytest.mark.parametrize(
    "kind, shape, expected",
    [
        ("truncator", lambda d: with_empty_segment(d, 16), "truncated"),
        ("noise", lambda d: with_empty_segment(d, 0), "loaded"),
        ("truncator", without_section_headers_cut_after_the_segments, "loaded"),
        ("noise", with_field(40, 2**64 - 64), "loaded"),  # section header offset wraps
        ("truncator", with_wrapping_segment, "corrupt"),
        ("noise", with_field(32, 2**64 - 8), "corrupt"),  # program header offset wraps
        ("truncator", with_extended_count, "loaded"),
    ],
    ids=["segment page past the end", "empty segment on a page boundary past the end",
         "no section headers, cut in the last page", "section header offset wraps", "segment offset wraps",
         "program header offset wraps", "extended program header count"],
)
def test_crafted_headers(kind, shape, expected, tmp_path):
    """The check refuses what the loader would map past the end of the file
    (truncated) and ranges no file can hold (corrupt), and loads whatever the
    loader maps whole, section headers aside, at the loader's cost."""
    cls, stem, _, _ = KINDS[kind]
    data, size = shape(bytearray(pathlib.Path(plugin(stem)).read_bytes()))
    path = tmp_path / f"{stem}.so"
    path.write_bytes(data)
    if size is not None:
        os.truncate(path, size)
    err, text = load_in_child(cls, path)
    if expected == "loaded":
        assert (err, text) == ("loaded", "")
    else:
        assert err == "OSError"
        assert text.startswith(f"failed to load {kind} plugin '{path}': {path}: file is {expected}: ")


@pytest.mark.parametrize(
    "kind, node, description",
    [
        ("truncator", "fifo", "not a regular file"),
        ("noise", "fifo", "not a regular file"),
        ("truncator", "socket", "cannot open shared object file: No such device or address"),
        ("noise", "device", "not a regular file"),
        ("truncator", "directory", "not a regular file"),
    ],
)
def test_a_path_that_is_not_a_regular_file_is_refused_at_once(kind, node, description, tmp_path):
    import socket
    cls = KINDS[kind][0]
    path, bound = tmp_path / "p.so", None
    if node == "fifo":
        os.mkfifo(path)  # no writer: a loader that opens it waits for good
    elif node == "socket":
        bound = socket.socket(socket.AF_UNIX)
        bound.bind(str(path))
    elif node == "device":
        path = pathlib.Path("/dev/zero")
    else:
        path = tmp_path
    try:
        assert load_in_child(cls, path) == ("OSError", f"failed to load {kind} plugin '{path}': {path}: {description}")
    finally:
        if bound:
            bound.close()


def test_a_plugin_renamed_over_while_it_loads_is_loaded_as_checked(tmp_path):
    """A copy cut short is renamed over the path after the check, when the
    loader first looks for a library (a loader audit module does it): the
    loader maps the file that was checked."""
    data = pathlib.Path(plugin("vt_trunc")).read_bytes()
    target, cut, armed = tmp_path / "vt_trunc.so", tmp_path / "cut.so", tmp_path / "armed.so"
    target.write_bytes(data)
    cut.write_bytes(data[:elf_cut_points(data)["past the program headers"]])
    env = dict(os.environ, LD_AUDIT=plugin("vt_audit_swap"), VT_SWAP_FROM=str(armed), VT_SWAP_TO=str(target))
    arm = f"open({str(armed)!r}, 'wb').write(open({str(cut)!r}, 'rb').read())"
    assert load_in_child(core.NativeTruncator, target, before=arm, env=env) == ("loaded", "")
    assert target.read_bytes() == cut.read_bytes()  # the rename took place


def test_loads_leave_no_descriptor_open(tmp_path):
    """Refusals at every step, a contract violation after the load, a load
    and a check that would run out of memory close what they open."""
    data = pathlib.Path(plugin("vt_trunc")).read_bytes()
    files = {"cut": data[:elf_cut_points(data)["half"]], "junk": b"not a library"}
    files["corrupt"], _ = with_field(32, 2**64 - 8)(bytearray(data))
    files["extended"], size = with_extended_count(bytearray(data))
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    os.truncate(tmp_path / "extended", size)
    paths = [str(tmp_path / name) for name in files] + [str(tmp_path), plugin("vt_trunc_abi2"), plugin("vt_trunc")]
    out = run_child(f"""
count = lambda: len(os.listdir("/proc/self/fd"))
before = count()
outcomes = sorted({{load("NativeTruncator", p).split(chr(10))[0] for p in {paths!r} for _ in range(5)}})
print(repr((before, count(), outcomes)))
""")
    before, after, outcomes = eval(out)
    assert after == before
    assert outcomes == ["OSError", "ValueError", "loaded"]


def test_a_reused_descriptor_number_loads_the_new_file():
    """The loader knows a library by the name it was opened under for as long
    as anything holds it; the next plug-in, opened under the same descriptor
    number, is still loaded as itself."""
    held = plugin_probe("vt_trunc")  # keeps vt_trunc loaded after its truncators
    for _ in range(3):
        core.NativeTruncator(plugin("vt_trunc"))
    assert held and is_mapped(plugin("vt_trunc"))
    noise = core.NativeNoiseModel(plugin("vt_noise"))
    assert noise.depends == 1 and noise.factor_term(0, [], 1, 1) == 0.5


def test_paths_the_loader_expands():
    """$ORIGIN in a path is the loader's to expand (from the module's directory)."""
    origin = pathlib.Path(core.__file__).resolve().parent
    assert core.NativeTruncator(f"$ORIGIN/{os.path.relpath(plugin('vt_trunc_d3'), origin)}").depends == 3


@pytest.mark.parametrize("kind", KINDS)
def test_failed_loads_leave_nothing_loaded(kind):
    cls, stem, _, _ = KINDS[kind]
    for variant in ["abi2", "d4", "createonly"]:
        path = plugin(f"{stem}_{variant}")
        with pytest.raises(ValueError):
            cls(path)
        assert not is_mapped(path)


def test_unloaded_with_the_last_holder():
    path = plugin("vt_trunc_d3")
    t = core.NativeTruncator(path)
    copies = probe().parse_truncation([core.WeightTruncator(1), t])  # new objects sharing the plug-in
    assert type(copies[1]) is core.NativeTruncator and copies[1] is not t and copies[1].depends == 3
    del t
    gc.collect()
    assert is_mapped(path)
    del copies
    gc.collect()
    assert not is_mapped(path)
    path = plugin("vt_noise_d3")
    n = core.NativeNoiseModel(path)
    assert is_mapped(path)
    del n
    assert not is_mapped(path)


@pytest.mark.parametrize("kind", KINDS)
def test_create_and_destroy(kind):
    cls, stem, _, _ = KINDS[kind]
    lib = plugin_probe(stem)
    creates, destroys = lib.probe_creates(), lib.probe_destroys()
    obj = cls(plugin(stem), "{}")
    assert (lib.probe_creates() - creates, lib.probe_destroys() - destroys) == (1, 0)
    del obj
    assert (lib.probe_creates() - creates, lib.probe_destroys() - destroys) == (1, 1)


def test_config_reaches_create():
    lib = plugin_probe("vt_trunc")
    core.NativeTruncator(plugin("vt_trunc"))
    assert lib.probe_config_null() == 1
    core.NativeTruncator(plugin("vt_trunc"), "")
    assert lib.probe_config_null() == 0 and lib.probe_config() == b""  # an empty string, not null
    core.NativeTruncator(plugin("vt_trunc"), config='{"threshold=0.1": 1}')
    assert lib.probe_config() == b'{"threshold=0.1": 1}'
    with pytest.raises(ValueError, match="^nul byte found in provided data at position: 3$"):
        core.NativeTruncator(plugin("vt_trunc"), "abc\0def")
    # Without create and destroy the config is ignored, NUL bytes included.
    assert core.NativeTruncator(plugin("vt_trunc_plain"), "abc\0def").depends == 0


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((1,), TypeError, "^argument 'path': "),
        ((pathlib.Path("x.so"),), TypeError, "^argument 'path': "),
        (("x.so", 5), TypeError, "^argument 'config': "),
        ((), TypeError, r"missing 1 required positional argument: 'path'$"),
    ],
)
@pytest.mark.parametrize("cls", [core.NativeTruncator, core.NativeNoiseModel])
def test_constructor_argument_errors(cls, args, error, match):
    with pytest.raises(error, match=match):
        cls(*args)


@pytest.mark.parametrize(
    "kind, name, depends",
    [("truncator", "vt_trunc_d0", 0), ("truncator", "vt_trunc", 1), ("truncator", "vt_trunc_d3", 3),
     ("truncator", "vt_trunc_plain", 0), ("noise", "vt_noise_d2", 2), ("noise", "vt_noise_plain", 0),
     ("truncator", "vt_trunc_origin", 2)],  # its dependency value from a library found through $ORIGIN
)
def test_getters_and_repr(kind, name, depends):
    cls = KINDS[kind][0]
    obj = cls(plugin(name))
    assert obj.abi_version == 1 and obj.depends == depends
    assert repr(obj) == f"{cls.__name__}(<native plugin, depends={depends}>)"
    with pytest.raises(AttributeError):
        obj.depends = 2
    sub = type("Sub", (cls,), {})(plugin(name))
    assert sub.depends == depends


def test_docstrings():
    assert core.NativeTruncator.__text_signature__ == "(path, config=None)"
    assert core.NativeNoiseModel.__text_signature__ == "(path, config=None)"
    assert core.NativeTruncator.keep_term.__text_signature__ == (
        "($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, n_layers=0)")
    assert core.NativeNoiseModel.factor_term.__text_signature__ == (
        "($self, basis_kind, words, n_units, weight, layer_index=0, n_layers=0)")
    assert core.NativeTruncator.abi_version.__doc__ == "The ABI version the loaded plugin declared."
    assert core.NativeTruncator.depends.__doc__ == (
        "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
        "2 = reads the layer index. 0 means weight and magnitude alone.")
    assert core.NativeNoiseModel.depends.__doc__.endswith("0 means a function of weight alone.")


def test_keep_term():
    lib = plugin_probe("vt_trunc")
    t = core.NativeTruncator(plugin("vt_trunc"), "threshold=0.25")
    assert t.keep_term(1, [3, 2**64 - 1], 10, 4, 0.25, layer_index=2, n_layers=9) is True
    assert (lib.probe_basis_kind(), lib.probe_n_units(), lib.probe_weight(), lib.probe_layer_index(),
            lib.probe_n_layers()) == (1, 10, 4, 2, 9)
    assert lib.probe_words_null() == 0 and lib.probe_n_words() == 2 and lib.probe_last_word() == 2**64 - 1
    assert lib.probe_magnitude() == 0.25
    assert t.keep_term(0, (), 10, 4, 0.2) is False
    assert (lib.probe_layer_index(), lib.probe_n_layers(), lib.probe_words_null()) == (0, 0, 1)
    assert t.keep_term(0, [], 0, 0, math.nan) is False  # NaN reaches the plug-in unchanged
    assert math.isnan(lib.probe_magnitude())


def test_keep_term_without_key_dependency_passes_no_words():
    lib = plugin_probe("vt_trunc_d0")
    t = core.NativeTruncator(plugin("vt_trunc_d0"))
    assert t.keep_term(0, [1, 2, 3], 4, 1, 1.0) is True
    assert lib.probe_words_null() == 1 and lib.probe_n_words() == 0
    with pytest.raises(TypeError, match="^argument 'words': "):
        t.keep_term(0, [1, "2"], 4, 1, 1.0)  # still a sequence of ints


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((2, [], 1, 1, 1.0), ValueError, "^basis_kind must be 0 \\(Pauli\\) or 1 \\(Majorana\\), got 2$"),
        ((0, "ab", 1, 1, 1.0), TypeError, "^argument 'words': "),
        ((0, [-1], 1, 1, 1.0), OverflowError, None),
        ((0, [2**64], 1, 1, 1.0), OverflowError, None),
        ((0, 5, 1, 1, 1.0), TypeError, "^argument 'words': "),
        ((0, [], 2**32 + 5, 1, 1.0), OverflowError, "^out of range integral type conversion attempted$"),
        ((0, [], -1, 1, 1.0), OverflowError, None),
        ((0, [], 1, 2**32, 1.0), OverflowError, "^out of range integral type conversion attempted$"),
        ((0, [], 1, 1, "x"), TypeError, "^argument 'coeff_magnitude': "),
        ((2**32, [], 1, 1, 1.0), OverflowError, None),
        ((0, [], 1, 1, 1.0, -1), OverflowError, None),
        ((0, [], 1, 1), TypeError, "missing 1 required positional argument: 'coeff_magnitude'$"),
    ],
)
def test_keep_term_errors(args, error, match):
    t = core.NativeTruncator(plugin("vt_trunc"))
    with pytest.raises(error, match=match):
        t.keep_term(*args)


def test_factor_term():
    lib = plugin_probe("vt_noise")
    n = core.NativeNoiseModel(plugin("vt_noise"), "scale=2")
    assert n.factor_term(1, [7, 3], 6, 1, 2, 5) == 2 * (0.5 + 2 + 3000)
    assert (lib.probe_basis_kind(), lib.probe_n_units(), lib.probe_weight(), lib.probe_layer_index(),
            lib.probe_n_layers(), lib.probe_n_words()) == (1, 6, 1, 2, 5, 2)
    d2 = core.NativeNoiseModel(plugin("vt_noise_d2"))
    assert d2.factor_term(0, [7, 3], 6, 3, layer_index=1) == 1.25  # no words for a plug-in that does not read them
    with pytest.raises(ValueError, match="got 5$"):
        n.factor_term(5, [], 1, 1)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        n.factor_term(0, [], 2**32 + 5, 1)
    with pytest.raises(TypeError, match=r"^NativeNoiseModel.factor_term\(\) takes from 4 to 6 positional arguments"):
        n.factor_term(0, [], 1, 1, 0, 0, 0)


# A run whose truncation plug-in takes the interpreter lock itself
# (PyGILState_Ensure, the run having released it) and calls Python code that
# runs a second propagator with a progress bar.  The second run's bar closes
# with the lock held by the plug-in: a guard that took the lock again there
# waited for itself for good.  Run in a child with a generous timeout, so that
# a hang fails the test.
PLUGIN_TAKES_THE_LOCK = r"""
import sys, types
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import vantor._kiln_core as core
from pauli_circuits import Circuit, Gate

class Bar:
    closed = 0
    def __init__(self, *args, **kwargs): pass
    def set_postfix(self, *args, **kwargs): pass
    def update(self, n): pass
    def close(self): Bar.closed += 1

auto = types.ModuleType("tqdm.auto")
auto.tqdm = Bar
sys.modules["tqdm"] = types.ModuleType("tqdm")
sys.modules["tqdm"].auto = auto
sys.modules["tqdm.auto"] = auto

n = 6
observable = core.PauliTermSum({core.PauliString(0, 1 << q, n): 1.0 / (q + 1) for q in range(n)})
circuit = Circuit([[Gate(core.PauliString(1 << q, 0, n), 0.1 * (q + 1)) for q in range(n)],
                   [Gate(core.PauliString(0, 3 << q, n), 0.2) for q in range(n - 1)]])
inner = []
hook = types.ModuleType("plugin_hook")
hook.run = lambda: inner.append(core.PauliPropagator(n_threads=1, progress_bar=True)
                                .expectation_value(observable, circuit).expectation_value)
sys.modules["plugin_hook"] = hook

plain = core.PauliPropagator(n_threads=1).expectation_value(observable, circuit).expectation_value
truncation = core.NativeTruncator(sys.argv[3], "module=plugin_hook")
outer = core.PauliPropagator(n_threads=1, truncation=truncation).expectation_value(observable, circuit)
print(repr((outer.expectation_value, inner, plain, Bar.closed)))
"""


def test_a_plugin_that_takes_the_lock_runs_python_inside_a_run():
    import subprocess
    import sys
    tests = pathlib.Path(__file__).resolve().parent
    package = pathlib.Path(core.__file__).resolve().parent.parent
    child = subprocess.run([sys.executable, "-c", PLUGIN_TAKES_THE_LOCK, str(package), str(tests),
                            plugin("vt_trunc_python")], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    outer, inner, plain, closed = eval(child.stdout)
    # Every term kept: both runs give the plain run's value, bit for bit.
    assert inner == [plain] and outer == plain and closed == 1
