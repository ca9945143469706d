"""Updates as a client makes them over the REST API with curl: the update area's replies, the
automatic update's window, and a bundle made by GNU tar uploaded, unpacked, prepared and applied
(the device restarts into the update). A bundle the device refuses leaves it as it was."""
import json
import re
import subprocess
import zlib

import pytest

from conftest import Device, wait_for

HW_TARGET = 40


def make_bundle(folder, name, **manifest):
    src = folder / ("src-" + name)
    src.mkdir()
    stage = b"stage program " + name.encode()
    (src / "stage.bin").write_bytes(stage)
    (src / "fw.dfu").write_bytes(b"firmware " + name.encode())
    fields = {"version": 1, "target": HW_TARGET, "updater_stage": "stage.bin",
              "updater_stage_crc32": zlib.crc32(stage), "updater_dfu": "fw.dfu", "update_name": name}
    fields.update(manifest)
    (src / "update.json").write_text(json.dumps(fields))
    bundle = folder / name
    subprocess.run(["tar", "-C", str(src), "-czf", str(bundle), "."], check=True)
    return bundle


def curl(device, path, method="GET", body=None, upload=None):
    args = ["curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    if upload is not None:
        args += ["--data-binary", "@" + str(upload), "-H", "Content-Type: application/octet-stream"]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/{path}"], capture_output=True, timeout=70)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def start(firmware, data_dir):
    d = Device(firmware, data_dir, wait_timeout=60)
    assert d.wait_for("Startup complete"), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    # The battery's charge is known once the power service has read the charger.
    wait_for(lambda: json.loads(curl(d, "update/status")[1])["install"]["is_allowed"], 30)
    return d


@pytest.fixture
def device(firmware, data_dir):
    d = start(firmware, data_dir)
    yield d
    d.stop()


def test_the_update_area_answers_and_keeps_the_window(device):
    assert curl(device, "update")[0] == 405
    assert curl(device, "update/unknown", "POST") == (400, '{"error":"Bad Request"}\n')
    assert curl(device, "update/check/more", "POST")[0] == 400
    code, text = curl(device, "update/status")
    assert code == 200 and text.endswith("\n"), text
    status = json.loads(text)
    assert status["install"]["is_allowed"] is True
    assert status["install"]["event"] == "none" and status["install"]["action"] == "none"
    assert set(status["install"]["download"]) == {"speed_bytes_per_sec", "received_bytes", "total_bytes"}
    assert status["check"] == {"available_version": "", "event": "none", "status": "none"}
    assert curl(device, "update/changelog") == (400, '{"error":"Version parameter missing"}\n')
    assert curl(device, "update/changelog?version=1.0") == (400, '{"error":"Update not available"}\n')
    assert curl(device, "update/install?version=1.0", "POST") == (400, '{"error":"Update not available"}\n')
    assert curl(device, "update/abort_download", "POST") == (200, '{"result":"OK"}\n')

    assert json.loads(curl(device, "update/autoupdate")[1]) == {
        "is_enabled": True, "interval_start": "02:00", "interval_end": "05:00"}
    for bad in ['{"interval_start":"24:00"}', '{"interval_end":"3:60"}', '{"is_enabled":"yes"}', "[1]", "x"]:
        assert curl(device, "update/autoupdate", "POST", bad) == (400, '{"error":"Bad Request"}\n'), bad
    assert json.loads(curl(device, "update/autoupdate")[1])["interval_start"] == "02:00", "a refusal saves nothing"
    assert curl(device, "update/autoupdate", "POST", '{"is_enabled":false,"interval_start":"23:0","interval_end":"1:30"}') == (
        200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "update/autoupdate")[1]) == {
        "is_enabled": False, "interval_start": "23:00", "interval_end": "01:30"}


def test_an_uploaded_bundle_is_installed_and_a_refused_one_changes_nothing(firmware, data_dir, tmp_path):
    wrong = make_bundle(tmp_path, "wrong.tgz", target=HW_TARGET + 1)
    good = make_bundle(tmp_path, "good.tgz")
    device = start(firmware, data_dir)
    try:
        code, text = curl(device, "update", "POST", upload=wrong)
        assert (code, text) == (400, '{"error":"Update installation preparation failed: Failed to validate manifest"}\n'), text
        assert "Target mismatch: manifest for '41', device is '40'" in device.console()
        assert curl(device, "storage/read?path=/ext/.sys_update.txt")[0] != 200, "nothing points at a refused bundle"

        code, text = curl(device, "update", "POST", upload=good)
        assert (code, text) == (200, '{"result":"OK","message":"Update accepted. System will reboot."}\n')
        assert "[HttpApiUpdate] \x1b[0mDevice will reboot..." in device.console()
        # The same process starts again, through the update boot path, and comes back up.
        wait_restart = lambda: device.console().count("Startup complete") >= 2
        wait_for(wait_restart, 60)
        assert wait_restart(), device.console()[-3000:]
    finally:
        device.stop()
