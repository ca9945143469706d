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
    # Each value set reads back as itself (53 and 59 were read as 52 and 58).
    for volume in [53, 59, 37]:
        assert curl(device, f"audio/volume?volume={volume}", "POST") == (200, '{"result":"OK"}\n')
        assert curl(device, "audio/volume") == (200, f'{{"volume":{volume}}}\n')
    for bad in ["101", "abc", "", "12345"]:
        assert curl(device, f"audio/volume?volume={bad}", "POST")[0] == 400, bad
    assert curl(device, "audio/volume") == (200, '{"volume":37}\n')
    # A sound that is not there is a failed play.
    assert curl(device, "audio/play?application_name=app&path=none.snd", "POST") == (400, '{"error":"Bad Request"}\n')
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


def test_bluetooth_on_status_with_the_phone_and_off(device):
    assert json.loads(curl(device, "ble/status")[1]) == {"status": "disabled"}
    assert curl(device, "ble/enable", "POST") == (200, '{"result":"OK"}\n')
    code, text = curl(device, "ble/status")
    # Printed by the JSON library in its indented form, without a trailing newline.
    assert (code, text) == (200, '{\n\t"status":\t"enabled"\n}'), text
    device.ctl("ble", "connect", "AA:BB:CC:DD:EE:01")
    assert wait_for(lambda: json.loads(curl(device, "ble/status")[1]).get("status") == "connected", 10)
    assert json.loads(curl(device, "ble/status")[1]) == {"status": "connected", "address": "AA:BB:CC:DD:EE:01"}
    assert curl(device, "ble/pairing", "DELETE") == (200, '{"result":"OK"}\n')
    assert curl(device, "ble/disable", "POST") == (200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "ble/status")[1]) == {"status": "disabled"}
    assert curl(device, "ble/status", "POST")[0] == 405
    assert curl(device, "ble/status/more")[0] == 404


def test_time_set_with_an_offset_zone_and_zone_list(device):
    # Plus two hours: the clock is set two hours earlier than the digits read.
    assert curl(device, "time/timestamp?timestamp=2031-05-06T12:30:00%2B02:00", "POST") == (200, '{"result":"OK"}\n')
    code, text = curl(device, "time")
    assert code == 200 and text.endswith("\n"), text
    stamp = json.loads(text)["timestamp"]
    assert re.fullmatch(r"2031-05-06T10:3[0-5]:\d\d\+00:00", stamp), stamp
    for bad in ["", "?timestamp=", "?timestamp=yesterday", "?timestamp=2031-13-06T12:30:00Z"]:
        assert curl(device, "time/timestamp" + bad, "POST") == (400, '{"error":"Bad Request"}\n'), bad
    assert device.wait_for("Error parsing timestamp: yesterday", timeout=10), device.console()[-3000:]
    assert curl(device, "time", "POST") == (405, '{"error":"Method Not Allowed"}\n')

    assert curl(device, "time/timezone?timezone=Berlin", "POST") == (200, '{"result":"OK"}\n')
    code, text = curl(device, "time/timezone")
    assert (code, json.loads(text)) == (200, {"name": "Berlin", "offset": "+02:00", "abbr": "CEST"}), text
    assert not text.endswith("\n")
    # Local time follows the zone: the same instant, two hours on.
    assert re.fullmatch(r"2031-05-06T12:3[0-5]:\d\d\+02:00", json.loads(curl(device, "time")[1])["timestamp"])
    for bad in ["Olympus", "berlin", ""]:
        assert curl(device, f"time/timezone?timezone={bad}", "POST")[0] == 400, bad
    assert json.loads(curl(device, "time/timezone")[1])["name"] == "Berlin"

    code, text = curl(device, "time/tzlist")
    assert code == 200 and not text.endswith("\n")
    zones = json.loads(text)["list"]
    assert len(zones) > 50
    by_name = {z["name"]: z for z in zones}
    assert by_name["Berlin"] == {"name": "Berlin", "offset": "+02:00", "abbr": "CEST"}
    assert by_name["New York"]["offset"] == "-04:00"
    assert curl(device, "time/tzlist/x")[0] == 404
