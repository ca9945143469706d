"""The Wi-Fi area as a remote client drives it with curl: a scan, a join of an access point put in
range with ./tavrik ctl wifi, the status, a disconnect, and the connect body's errors. The
pass-phrase never comes back in a reply nor shows in the log."""
import json
import re
import subprocess

import pytest

from conftest import Device

SECRET = "hunter2-battery-staple"


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("wifi_api"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    d.ctl("wifi", "ap", "office", "wpa2", SECRET, "rssi", "-50")
    d.ctl("wifi", "ap", "cafe", "open", "rssi", "-70")
    yield d
    d.stop()
    assert SECRET not in d.console()


def curl(device, path, method="GET", body=None):
    args = ["curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/wifi/{path}"], capture_output=True, timeout=40)
    text, _, code = result.stdout.decode().rpartition("\n")
    assert SECRET not in text
    return int(code), text


def connect_body(**overrides):
    body = {"ssid": "office", "password": SECRET, "security": "WPA2", "ip_config": {"ip_method": "dhcp"}}
    body.update(overrides)
    return json.dumps(body)


def test_scan_join_status_and_leave(device):
    code, text = curl(device, "networks")
    assert code == 200, text
    scan = json.loads(text)
    found = {n["ssid"]: n for n in scan["networks"]}
    assert scan["count"] == len(scan["networks"])
    assert found["office"]["security"] == "WPA2" and found["cafe"]["security"] == "Open"

    code, text = curl(device, "connect", "POST", connect_body(password="wrong-password-1"))
    assert (code, json.loads(text)) == (400, {"error": "Authentication failed"})

    code, text = curl(device, "connect", "POST", connect_body())
    assert (code, text) == (200, '{"result":"OK"}\n'), text
    code, text = curl(device, "status")
    status = json.loads(text)
    assert status["state"] == "connected" and status["ssid"] == "office" and status["security"] == "WPA2"
    assert re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}", status["bssid"])
    assert status["ip_config"]["ip_method"] == "dhcp" and status["ip_config"]["ip_type"] == "ipv4"
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", status["ip_config"]["address"])

    code, text = curl(device, "networks")
    assert (code, json.loads(text)) == (400, {"error": "Scan not possible when connected"})
    assert curl(device, "connect", "POST", connect_body())[0] == 400

    assert curl(device, "disconnect", "POST") == (200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "status")[1]) == {"state": "disconnected"}
    assert curl(device, "disconnect", "POST") == (400, '{"error":"Already disconnected"}\n')


def test_errors_of_the_connect_body_and_the_routes(device):
    code, text = curl(device, "connect", "POST", connect_body(security="Unsupported"))
    assert (code, json.loads(text)) == (400, {"error": "Unsupported is not valid security mode"})
    # The client's words come back escaped: a quote opens no member of its own, a newline or a
    # byte that is not UTF-8 breaks no JSON.
    for security, said in [('","admin":true,"x":"', '","admin":true,"x":"'), ("a\nb\\c", "a\nb\\c"),
                           ("BYTE", "\ufffd")]:
        body = connect_body(security=security).encode().replace(b"BYTE", b"\xff")
        code, text = curl(device, "connect", "POST", body)
        assert (code, json.loads(text)) == (400, {"error": f"{said} is not valid security mode"}), text
    code, text = curl(device, "connect", "POST", connect_body(ip_config={"ip_method": "x\"y"}))
    assert (code, json.loads(text)) == (400, {"error": 'x"y is not valid ip_method'}), text
    code, text = curl(device, "connect", "POST", connect_body(ip_config={"ip_method": "static", "ip_type": "ipv4",
                                                                         "address": "10.0.0.9", "mask": "::1"}))
    assert (code, json.loads(text)) == (400, {"error": "Address mask is not IPv4"})
    assert curl(device, "status", "POST")[0] == 405
    assert curl(device, "networks/more")[0] == 404
