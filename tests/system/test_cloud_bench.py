"""The cloud bench's rig on its way out: when one device of a fleet does not come up, the set-up
fails naming that device, and every device it had started ends, with what each had started."""
import pathlib
import sys

import pytest

from conftest import ROOT, wait_for

sys.path.insert(0, str(ROOT / "bench"))
import cloud_bench  # noqa: E402

# A firmware that starts a child of its own, as the real one starts the co-processor's program,
# notes both, and comes up unless it is device 1.
FIRMWARE = """#!/bin/sh
sleep 600 &
echo $$ $! > "$RIG_PIDS/$(basename "$2")"
case "$2" in
  *device1) ;;
  *) echo "Web server on 127.0.0.1:9" ;;
esac
wait
"""


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_a_device_that_does_not_start_is_named_and_no_device_outlives_the_set_up(tmp_path, monkeypatch):
    firmware = tmp_path / "firmware"
    firmware.write_text(FIRMWARE)
    firmware.chmod(0o755)
    pids_dir = tmp_path / "pids"
    pids_dir.mkdir()
    monkeypatch.setenv("RIG_PIDS", str(pids_dir))
    with pytest.raises(cloud_bench.DeviceDidNotStart, match=r"^device 1 of 3 \(.*device1\) did not start: "
                                                            r"not up within 2 s; last console line: \(no console"):
        cloud_bench.Rig(str(firmware), 3, start_timeout=2)
    pids = [int(p) for f in pids_dir.iterdir() for p in f.read_text().split()]
    assert len(pids) == 6, pids
    assert wait_for(lambda: not any(alive(p) for p in pids), 10), [p for p in pids if alive(p)]
