"""The device control areas as a remote client uses them with curl: the name, the volume, and the
smart-home pairing and switch answered by the simulated co-processor's Matter back end."""
import json
import re
import subprocess

import pytest

from conftest import Device, wait_for


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("control"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
    assert d.wait_for("[Matter] \x1b[0mBackend ready", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    yield d
    d.stop()


def curl(device, path, method="GET", body=None):
    args = ["curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/{path}"], capture_output=True, timeout=40)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def test_name_read_set_and_refused(device):
    assert curl(device, "name") == (200, '{"name":"MIVO Bar"}\n')
    assert curl(device, "name", "POST", '{"name":"Desk \\"7\\""}') == (200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "name")[1]) == {"name": 'Desk "7"'}
    for body, error in [('{"name":""}', "Name is empty"), ('{"name":"' + "x" * 21 + '"}', "Name is too long"),
                        ('{"name":"caf\\u00e9"}', "Name contains disallowed character"),
                        ('{"name":"   "}', "Name consists of only spaces"), ('{"title":"x"}', "Bad Request"),
                        ("nonsense", "Bad Request")]:
        code, text = curl(device, "name", "POST", body)
        assert (code, json.loads(text)) == (400, {"error": error}), body
    assert json.loads(curl(device, "name")[1]) == {"name": 'Desk "7"'}
    assert curl(device, "name", "DELETE")[0] == 405
    assert curl(device, "name/more")[0] == 404


def test_volume(device):
    assert curl(device, "audio/volume?volume=37", "POST") == (200, '{"result":"OK"}\n')
    assert curl(device, "audio/volume") == (200, '{"volume":37}\n')
    for bad in ["101", "abc", "", "12345"]:
        assert curl(device, f"audio/volume?volume={bad}", "POST")[0] == 400, bad
    assert curl(device, "audio/volume") == (200, '{"volume":37}\n')
    assert curl(device, "audio/play?application_name=..&path=x.snd", "POST")[0] == 400
    assert curl(device, "audio/play?application_name=app&path=../../sounds/x.snd", "POST")[0] == 400
    assert curl(device, "audio/play", "DELETE") == (200, '{"result":"OK"}\n')


def test_smart_home_pairing_and_switch(device):
    code, text = curl(device, "smart_home/pairing")
    assert code == 200, text
    pairing = json.loads(text)
    assert pairing["fabric_count"] == 0 and pairing["latest_pairing_status"]["value"] == "never_started"
    code, text = curl(device, "smart_home/pairing", "POST")
    assert code == 200, text
    window = json.loads(text)
    assert window["manual_code"] and window["qr_code"].startswith("MT:")
    assert int(window["available_until"]) > 1_600_000_000_000
    device.ctl("matter", "commission", window["manual_code"])
    assert wait_for(lambda: json.loads(curl(device, "smart_home/pairing")[1])["fabric_count"] == 1, 20)
    latest = json.loads(curl(device, "smart_home/pairing")[1])["latest_pairing_status"]
    assert latest["value"] == "completed_successfully" and latest["timestamp"] > 1_600_000_000
    assert curl(device, "smart_home/switch", "POST", '{"state":true}') == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: curl(device, "smart_home/switch") == (200, '{"state":true}'), 10)
    assert device.ctl("matter", "read").strip() == "switch: on"
    assert curl(device, "smart_home/switch", "POST", '{"state":false}') == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: curl(device, "smart_home/switch") == (200, '{"state":false}'), 10)
    assert curl(device, "smart_home/switch", "POST", '{"startup":"sideways"}') == (200, '{"result":"OK"}\n')
    assert curl(device, "smart_home/switch", "POST", '{}') == (400, '{"error":"Bad Request"}\n')
