"""A co-processor that fails the firmware holds nothing that does not need it: a silent Wi-Fi radio
holds no other REST request, and a leave it never answered is followed until the radio says; a
short flash and a reset from the power service leave the link working; a co-processor that never
synchronises still lets the web server, the Mivo timer and the status-light commands run."""
import json
import re
import subprocess
import time

from conftest import Device, wait_for
from test_cli import PROMPT, tcp_session

SECRET = "cable-lantern-orbit"


def boot(firmware, data_dir, *lines):
    device = Device(firmware, data_dir, wait_timeout=60)
    try:
        for line in ("Web server on 127.0.0.1:", "Startup complete", *lines):
            assert device.wait_for(line), device.console()[-3000:]
        device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        device.cli_port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        return device
    except BaseException:
        device.stop()
        raise


def curl_args(device, path, method, body):
    args = ["curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    return args + [f"http://127.0.0.1:{device.port}{path}"]


def reply_of(stdout):
    text, _, code = stdout.decode().rpartition("\n")
    assert SECRET not in text
    return int(code), text


def curl(device, path, method="GET", body=None):
    return reply_of(subprocess.run(curl_args(device, path, method, body), capture_output=True, timeout=70).stdout)


def start_curl(device, path, method="GET", body=None):
    return subprocess.Popen(curl_args(device, path, method, body), stdout=subprocess.PIPE)


def wifi_state(device):
    return json.loads(curl(device, "/api/wifi/status")[1])["state"]


def test_a_silent_radio_holds_no_other_request_and_an_unanswered_leave_is_followed_through(firmware, data_dir):
    device = boot(firmware, data_dir)
    try:
        device.ctl("wifi", "ap", "office", "wpa2", SECRET)
        # The radio initialised first (its Init comes once every service has started).
        assert wait_for(lambda: wifi_state(device) == "disconnected", 30)
        device.ctl("wifi", "mute", "on")
        # A scan the radio never answers: the other APIs answer meanwhile.
        scan = start_curl(device, "/api/wifi/networks")
        assert device.wait_for("coproc: wifi: request of 100 bytes (type 1) ignored"), device.console()[-3000:]
        assert curl(device, "/api/version")[0] == 200
        assert wifi_state(device) == "disconnected"
        assert scan.poll() is None, "the scan is still waiting for the radio"
        code, text = reply_of(scan.communicate(timeout=70)[0])
        assert (code, json.loads(text)) == (400, {"error": "Command timed out"})

        device.ctl("wifi", "mute", "off")
        body = json.dumps({"ssid": "office", "password": SECRET, "security": "WPA2", "ip_config": {"ip_method": "dhcp"}})
        assert curl(device, "/api/wifi/connect", "POST", body) == (200, '{"result":"OK"}\n')

        # A leave the radio never hears: the device does not say "disconnected" while it is joined.
        device.ctl("wifi", "mute", "on")
        leave = start_curl(device, "/api/wifi/disconnect", "POST")
        assert device.wait_for("coproc: wifi: request of 100 bytes (type 3) ignored"), device.console()[-3000:]
        assert curl(device, "/api/version")[0] == 200
        assert leave.poll() is None, "the disconnect is still waiting for the radio"
        assert reply_of(leave.communicate(timeout=70)[0]) == (400, '{"error":"Command timed out"}\n')
        assert wifi_state(device) == "disconnecting"
        assert "joined: office" in device.ctl("wifi")
        device.ctl("wifi", "mute", "off")
        assert device.wait_for('The radio is still joined to "office": leaving again', timeout=90), device.console()[-3000:]
        assert wait_for(lambda: wifi_state(device) == "disconnected", 30)
        assert "joined: none" in device.ctl("wifi")
    finally:
        device.stop()
    assert "CRASH" not in device.console()


def heartbeats(device):
    return int(re.search(r"heartbeats received: (\d+)", device.ctl("coproc", "status")).group(1))


def test_a_short_flash_and_a_power_service_reset_leave_the_link_working(firmware, data_dir):
    device = boot(firmware, data_dir, "[Intercom] \x1b[0mIn sync with the other side")
    try:
        connection, session = tcp_session(device.cli_port)
        session.until(PROMPT)
        taken_up = "The co-processor runs its firmware again: taking the link up"
        lights_ready = "coproc: link: firmware ready: StatusLights"
        # The link is in sync before every service has opened its channel: the flash comes once
        # the lights' channel of this boot is open, so that each step adds one opening.
        assert wait_for(lambda: device.console().count(lights_ready) == 1, 30), device.console()[-3000:]
        # A flash far shorter than a frame's time-out, then the power service's reset.
        for step, action in enumerate(("flash", "reset"), start=1):
            if action == "flash":
                assert device.ctl_result("coproc-flash", "begin").returncode == 0
                assert device.ctl_result("coproc-flash", "end").returncode == 0
            else:
                assert session.run(b"power reboot 917") == b""
            assert wait_for(lambda: device.console().count(taken_up) == step, 30), device.console()[-3000:]
            assert wait_for(lambda: device.console().count(lights_ready) == step + 1, 30), device.console()[-3000:]
            # The link carries both ways: a key in, a light command out.
            presses = device.console().count("InputKeyOk InputTypeRelease")
            device.ctl("key", "ok", "short")
            assert wait_for(lambda: device.console().count("InputKeyOk InputTypeRelease") > presses, 10), action
            session.run(b"status_lights 0 0 %d" % (100 + step))
            assert wait_for(lambda: f"colour #0000{100 + step:02x}" in device.ctl("coproc", "lights"), 10), action
        # Past the silence that tells a restart nobody took up: heartbeats go on.
        before = heartbeats(device)
        assert wait_for(lambda: heartbeats(device) >= before + 3, 30)
        assert "link: linked" in device.ctl("coproc", "status")
        connection.close()
    finally:
        device.stop()
    text = device.console()
    for line in ("Corrupt frame received", "The other side restarted", "Intercom error received"):
        assert line not in text, line


def test_a_coprocessor_that_never_synchronises_stops_only_what_needs_it(firmware, data_dir):
    (data_dir / "coproc").mkdir(parents=True)
    (data_dir / "coproc" / "boot_fault.txt").write_text("silent\n")
    device = boot(firmware, data_dir, "No presence signal from the other side", "Intercom error received: 0x2")
    try:
        assert curl(device, "/api/version")[0] == 200
        assert json.loads(curl(device, "/api/wifi/status")[1]) == {"state": "unknown"}
        # Every radio call says the radio is not there, at once.
        radio_calls = [("/api/wifi/networks", "GET", None), ("/api/wifi/disconnect", "POST", None),
                       ("/api/ble/status", "GET", None), ("/api/ble/enable", "POST", None),
                       ("/api/ble/pairing", "DELETE", None), ("/api/smart_home/pairing", "GET", None),
                       ("/api/smart_home/pairing", "DELETE", None), ("/api/smart_home/switch", "GET", None),
                       ("/api/smart_home/switch", "POST", '{"state":true,"startup":"on"}')]
        for path, method, body in radio_calls:
            started = time.monotonic()
            assert curl(device, path, method, body) == (503, '{"error":"Radio not ready"}\n'), (path, method)
            assert time.monotonic() - started < 1.0, (path, method)
        code, text = curl(device, "/api/mivo/snapshot")
        assert code == 200 and json.loads(text)["snapshot"]["type"] == "NOT_STARTED", text
        connection, session = tcp_session(device.cli_port)
        session.until(PROMPT)
        # More than the status lights' queue holds: each answers, none waits for the link.
        for i in range(20):
            assert session.run(b"status_lights %d 0 0" % i) == b""
        connection.close()
        assert device.process.poll() is None
    finally:
        device.stop()
    assert "Rebooting..." not in device.console()
