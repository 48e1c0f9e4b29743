"""File paths are taken as given: a NUL character is refused, never cut off."""
import pytest

import vantor._kiln_core as core
from pauli_circuits import Circuit


@pytest.mark.parametrize(
    "call",
    [
        lambda p: core.PauliTermSum().save(p),
        lambda p: core.PauliTermSum.from_file(p),
        lambda p: core.PauliTermStreamer.from_file(p),
        lambda p: core.Logger(p),
        lambda p: core.NativeTruncator(p),
        lambda p: core.NativeNoiseModel(p),
        lambda p: core.PauliPropagator().propagate(
            core.PauliTermSum({core.PauliString(1, 0, 2): 1.0}), Circuit([]), p
        ),
    ],
    ids=["save", "from_file", "streamer", "logger", "native_truncator", "native_noise", "propagate"],
)
def test_embedded_nul_refused(tmp_path, call):
    target = tmp_path / "terms.bin"
    with pytest.raises(ValueError, match="embedded null byte"):
        call(str(target) + "\0.ignored")
    assert not target.exists()
