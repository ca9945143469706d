"""Every socket the firmware opens is watched, its own applications' included: a device joined to
Wi-Fi with a static address beyond loopback runs each debug application that uses the network,
and nothing it does reaches past loopback unless the network layer's audit records (and refuses)
it. The applications come from the code (the debug sources that give a thread the network's
state, and the debug table's row of each entry they define), so one added later is run here
without anyone listing it. The device keeps an audit file of its own, so that what it does here on
purpose fails nothing around it: the one attempt expected, the adaptive test's datagrams to the
neighbour ending in .50, which nobody gave, must be in it, and nothing else."""
import json
import re
import subprocess

from conftest import ROOT, Device, wait_for
from test_cli import PROMPT, tcp_session

ADDRESS, NEIGHBOUR = "192.168.77.20", "192.168.77.50"


def debug_apps_that_use_the_network():
    table = (ROOT / "lib" / "firmware_applications_u5" / "applications.cpp").read_text()
    rows = re.search(r"TAVRIK_DEBUG_APPS\[\] = \{(.*?)\n\};", table, re.S).group(1)
    names = dict(re.findall(r"\{(\w+), \"([^\"]+)\"", rows))
    found = []
    for source in sorted((ROOT / "applications" / "debug").rglob("*.cpp")):
        if {"tests", "fuzz"} & set(source.parts):
            continue
        text = source.read_text()
        if "network_init_current_thread" in text:
            found += [names[entry] for entry in re.findall(r"int32_t (\w+)\(void\* \w+\) \{", text) if entry in names]
    return found


def test_the_debug_applications_reach_nothing_beyond_loopback_unseen(firmware, tmp_path):
    apps = debug_apps_that_use_the_network()
    assert {"WiFi Adaptive Test", "HTTPS Test"} <= set(apps), apps
    audit = tmp_path / "audit.log"
    device = Device(firmware, tmp_path / "device", wait_timeout=60, env={"TAVRIK_NET_AUDIT": str(audit)})
    try:
        assert device.wait_for("firmware ready: WifiData"), device.console()[-3000:]
        device.leave_power_on()
        web = re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1)
        cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        device.ctl("wifi", "ap", "lab", "wpa2", "lab-passphrase")
        body = json.dumps({"ssid": "lab", "password": "lab-passphrase", "security": "WPA2", "ip_config": {
            "ip_method": "static", "ip_type": "ipv4", "address": ADDRESS, "mask": "255.255.255.0",
            "gateway": "192.168.77.1"}})
        joined = subprocess.run(["curl", "-s", "-m", "30", "--data-binary", body, f"http://127.0.0.1:{web}/api/wifi/connect"],
                                capture_output=True, text=True, timeout=40)
        assert joined.stdout == '{"result":"OK"}\n', joined.stdout
        status = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{web}/api/wifi/status"],
                                capture_output=True, text=True, timeout=20).stdout
        assert json.loads(status)["ip_config"]["address"] == ADDRESS, status

        connection, session = tcp_session(cli)
        session.until(PROMPT)
        for app in apps:
            began = len(device.console())

            def since(text):
                return wait_for(lambda: text in device.console()[began:], 15)
            session.run(f'loader open "{app}"'.encode())
            assert since(f"Starting {app}"), device.console()[began:]
            # Each has tried its first datagram or connection by the time it logs its first line
            # after the start; then it is stopped, as Back would.
            assert since("Worker stopped" if app == "WiFi Adaptive Test" else "[HttpsTest]"), device.console()[began:]
            session.run(b"loader kill")
            assert since("App returned"), device.console()[began:]
        connection.close()
        # The datagram was refused, and the application said so and stopped sending.
        assert "UDP tx error: Network is unreachable" in device.console(), device.console()[-3000:]
        recorded = [re.sub(r" \(pid \d+\)$", "", line) for line in audit.read_text().splitlines()] \
            if audit.exists() else []
        assert set(recorded) == {f"send {NEIGHBOUR}:5000"}, recorded
    finally:
        device.stop()
