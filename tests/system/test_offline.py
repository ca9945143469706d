"""A simulated device contacts only the addresses a person gave it: joined to Wi-Fi with no
broker and no update server given, it waits for them, says so once, and reaches nothing beyond
loopback in 25 simulated minutes. The conftest's check (the firmware's network layer records every
lookup and connect beyond loopback under TAVRIK_NET_AUDIT) fails the test otherwise; this test also
shows that the check sees what the firmware tries."""
import json
import os
import re

from cloud import join_wifi
from conftest import Device, _audit_lines, boot, wait_for
from test_wifi import first_boot, put_file

NO_BROKER = "No cloud broker address given"
NO_UPDATE_SERVER = "No update server address given"


def test_a_device_given_no_address_waits_and_reaches_nothing_beyond_loopback(firmware, data_dir):
    device = Device(firmware, data_dir, wait_timeout=60)
    try:
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        join_wifi(device, port)
        assert device.wait_for(NO_BROKER), device.console()[-3000:]
    finally:
        device.stop()
    # The saved network is joined again at boot; 25 minutes on virtual time hold the cloud link's
    # back-off many times over and the update checks' first round.
    status, console = boot(firmware, data_dir, "--for", "1500", "--virtual", timeout=600)
    assert status == 0, console[-3000:]
    assert console.count(NO_BROKER) == 1, console[-3000:]
    assert console.count(NO_UPDATE_SERVER) == 1, console[-3000:]
    assert "MQTT Connection closed" not in console and "Failed to download directory file" not in console


def test_the_check_sees_a_lookup_beyond_loopback(firmware, data_dir):
    """The firmware's lookup paths record the name, and refuse it, when asked for one: the
    network layer's (the cloud link's broker) and the time service's own (its SNTP server)."""
    first_boot(firmware, data_dir)
    time_settings = {"version": 1, "values": {"is_enabled": True, "server_address": "udp://time.tavrik-audit.invalid:123"}}
    put_file(firmware, data_dir, json.dumps(time_settings), "/ext/apps_data/time/settings.json")
    before = len(_audit_lines())
    names = ("mqtt.tavrik-audit.invalid", "time.tavrik-audit.invalid")

    def seen():
        return all(any(line.startswith(f"lookup {name} ") for line in _audit_lines()[before:]) for name in names)

    device = Device(firmware, data_dir, "--cloud", "mqtts://mqtt.tavrik-audit.invalid:8883", wait_timeout=60)
    try:
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        join_wifi(device, port)
        assert wait_for(seen, 30), (_audit_lines()[before:], device.console()[-3000:])
        assert device.wait_for("TIME error: cannot resolve the server"), device.console()[-3000:]
    finally:
        device.stop()
    found = _audit_lines()[before:]
    assert all(any(line.startswith(f"lookup {name} ") for name in names) for line in found), found
    # What this test planted is its own: taken back, so that the check of every test stays sharp.
    audit = os.environ["TAVRIK_NET_AUDIT"]
    lines = _audit_lines()[:before]
    with open(audit, "w") as f:
        f.write("".join(line + "\n" for line in lines))
