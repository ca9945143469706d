"""The Mivo timer driven from afar as a client meets it over REST: a stop sent as a not-started
snapshot ends the run on the device (the snapshot it serves, the status lights, the Matter
switch), and a clock that ran ahead and was set back does not lock the remote timer out. Every
document the device drops is answered as dropped, never as taken."""
import datetime
import json
import re

import pytest

from conftest import Device, wait_for
from test_web_mivo_input import curl, get_json, put_json

WORK_LIGHT = "status lights: preset StaticColor colour #960000 alpha 255"
LIGHTS_OFF = "status lights: preset Off"
STALE_SNAPSHOT = (409, '{"error":"Snapshot is not newer than the device\'s"}\n')
STALE_PROFILE = (409, '{"error":"Profile is not newer than the device\'s"}\n')
OK = (200, '{"result":"OK"}\n')
DAY_MS = 86400 * 1000


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("remote_timer"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
    yield d
    d.stop()
    print(d.console()[-6000:])


def device_ms(device):
    """The device's clock, to the second."""
    code, text = curl(device, "time")
    assert code == 200, text
    return int(datetime.datetime.fromisoformat(json.loads(text)["timestamp"]).timestamp()) * 1000


def set_clock(device, ms):
    stamp = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    assert curl(device, f"time/timestamp?timestamp={stamp}%2B00:00", "POST") == OK


def run_snapshot(card, stamp):
    return {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": False, "time_left_ms": 600000,
                         "mivo_bar_settings": {"theme": "mivo", "show_work_phase_only": False,
                                               "trigger_smart_home": True}},
            "snapshot_timestamp_ms": stamp}


def stop_snapshot(stamp):
    return {"snapshot": {"type": "NOT_STARTED"}, "snapshot_timestamp_ms": stamp}


def next_stamp(device):
    """A stamp the device takes as newer, as the web page makes one."""
    return max(device_ms(device), get_json(device, "mivo/snapshot")["snapshot_timestamp_ms"] + 1)


def switch(device):
    return re.search(r"switch: (\w+)", device.ctl("matter")).group(1)


def test_a_remote_stop_ends_the_run_everywhere(device):
    card = get_json(device, "mivo/profiles/mivo")["id"]
    mark = len(device.console())
    assert put_json(device, "mivo/snapshot", run_snapshot(card, next_stamp(device))) == OK
    assert wait_for(lambda: WORK_LIGHT in device.console()[mark:], 30), device.console()[mark:]
    assert get_json(device, "mivo/snapshot")["snapshot"]["type"] == "SIMPLE"
    assert wait_for(lambda: switch(device) == "on", 30), device.ctl("matter")

    mark = len(device.console())
    stop = stop_snapshot(next_stamp(device))
    assert put_json(device, "mivo/snapshot", stop) == OK
    served = get_json(device, "mivo/snapshot")
    assert served["snapshot"]["type"] == "NOT_STARTED" and served["snapshot_timestamp_ms"] == stop["snapshot_timestamp_ms"]
    assert wait_for(lambda: LIGHTS_OFF in device.console()[mark:], 30), device.console()[mark:]
    assert wait_for(lambda: switch(device) == "off", 30), device.ctl("matter")
    assert "[MivoTimer] \x1b[0mStopped" in device.console()[mark:]

    # The same stop again, or a run stamped before the stop, is dropped and answered so.
    assert put_json(device, "mivo/snapshot", stop) == STALE_SNAPSHOT
    assert put_json(device, "mivo/snapshot", run_snapshot(card, stop["snapshot_timestamp_ms"] - 1)) == STALE_SNAPSHOT
    assert get_json(device, "mivo/snapshot") == served


@pytest.mark.parametrize("ahead_ms", [DAY_MS, 366 * DAY_MS, 5 * 366 * DAY_MS], ids=["day", "year", "five_years"])
def test_a_clock_set_back_does_not_lock_out_the_remote_timer(device, ahead_ms):
    right = device_ms(device)
    set_clock(device, right + ahead_ms)
    card = get_json(device, "mivo/profiles/mivo")["id"]
    ahead = device_ms(device)
    assert put_json(device, "mivo/snapshot", run_snapshot(card, next_stamp(device))) == OK
    custom = get_json(device, "mivo/profiles/custom")
    custom["title"] = "AHEAD"
    custom["profile_timestamp_ms"] = max(ahead, custom["profile_timestamp_ms"] + 1)
    assert put_json(device, "mivo/profiles/custom", custom) == OK

    set_clock(device, right)
    # What the device stamped while its clock ran ahead counts as the time it was set back to.
    served = get_json(device, "mivo/snapshot")
    assert served["snapshot"]["type"] == "SIMPLE"
    assert served["snapshot_timestamp_ms"] < right + ahead_ms // 2, served
    stored = get_json(device, "mivo/profiles/custom")
    assert stored["title"] == "AHEAD" and stored["profile_timestamp_ms"] < right + ahead_ms // 2, stored

    # So a stop stamped by the right clock is taken, and an older profile is refused as such.
    assert put_json(device, "mivo/snapshot", stop_snapshot(next_stamp(device))) == OK
    assert get_json(device, "mivo/snapshot")["snapshot"]["type"] == "NOT_STARTED"
    older = dict(stored, title="OLDER", profile_timestamp_ms=stored["profile_timestamp_ms"] - 1)
    assert put_json(device, "mivo/profiles/custom", older) == STALE_PROFILE
    newer = dict(stored, title="NEWER", profile_timestamp_ms=max(device_ms(device), stored["profile_timestamp_ms"] + 1))
    assert put_json(device, "mivo/profiles/custom", newer) == OK
    assert get_json(device, "mivo/profiles/custom")["title"] == "NEWER"


def test_a_profile_stamped_ahead_is_set_right_at_the_next_boot(firmware, tmp_path):
    """The stored profile keeps no stamp from a clock that ran ahead across a reboot: the boot
    after the clock was set back takes it for the new time, before anyone asks."""
    folder = tmp_path / "device"
    first = Device(firmware, folder)
    try:
        assert first.wait_for("Web server on 127.0.0.1:", timeout=60), first.console()[-3000:]
        first.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", first.console()).group(1))
        right = device_ms(first)
        set_clock(first, right + 366 * DAY_MS)
        custom = get_json(first, "mivo/profiles/custom")
        custom.update(title="AHEAD", profile_timestamp_ms=device_ms(first))
        assert put_json(first, "mivo/profiles/custom", custom) == OK
        set_clock(first, right)
    finally:
        first.stop()
    second = Device(firmware, folder)
    try:
        assert second.wait_for("Clock set back: custom profile timestamp", timeout=60), second.console()[-3000:]
        assert second.wait_for("Web server on 127.0.0.1:", timeout=60), second.console()[-3000:]
        second.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", second.console()).group(1))
        stored = get_json(second, "mivo/profiles/custom")
        assert stored["title"] == "AHEAD" and stored["profile_timestamp_ms"] < right + DAY_MS, stored
    finally:
        second.stop()
