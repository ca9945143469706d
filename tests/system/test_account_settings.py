"""The account settings on the running device against a real cloud link: mosquitto with TLS 1.3
and a cloud played by paho-mqtt. A person opens Account in the settings menu, asks for a pairing
code, the cloud links the account, and the person unlinks it again on the device."""
import datetime
import json
import re
import subprocess
import time

import pytest

from cloud import Broker, Cloud, device_authority, device_serial, free_port, join_wifi, put_ca_bundle
from conftest import Device, wait_for
from test_settings import ROWS, changes, settled, shot

PIN = "K3X9"
TOKEN = "tok-account-settings-secret"
# Where the back display's countdown starts in a screenshot (4 x 4 per pixel): what lies left of
# it stays as it is while the code is on show.
BACK_COUNTDOWN_LEFT = 90 * 4


def device_clock(port):
    """The device's own time: its simulated clock is not the host's unless it was synchronised."""
    result = subprocess.run(["curl", "-s", "-m", "30", f"http://127.0.0.1:{port}/api/time"],
                            capture_output=True, text=True, timeout=40)
    return int(datetime.datetime.fromisoformat(json.loads(result.stdout)["timestamp"]).timestamp())


def test_a_pairing_code_links_the_account_and_unlink_on_the_device_undoes_it(firmware, tmp_path):
    tls_port = free_port()
    device = Device(firmware, tmp_path / "device", "--cloud", f"mqtts://localhost:{tls_port}", "--for", "540",
                    wait_timeout=60)
    broker = cloud = None
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        broker = Broker([device_authority(device.data_dir)], tls_port=tls_port)
        cloud = Cloud(broker)
        join_wifi(device, port)
        put_ca_bundle(device, broker.ca_pem)
        assert device.wait_for("MQTT Connected", timeout=60), device.console()[-3000:]
        serial = device_serial(broker)

        card = settled(device, tmp_path / "card")
        device.ctl("key", "ok", "short")
        assert changes(device, tmp_path / "list", card), device.console()
        for _ in range([row for row, _, _ in ROWS].index("Account settings")):
            device.ctl("encoder", "1")
        device.ctl("key", "ok", "short")
        assert device.wait_for("Starting Account settings"), device.console()[-3000:]
        menu = settled(device, tmp_path / "not_linked")

        # "Get pairing code": one request to the cloud, and its code on show with a countdown.
        cloud.drain()
        device.ctl("key", "ok", "short")
        cloud.expect(f"devices/{serial}/up/v1/link/request", timeout=30)
        cloud.publish(f"devices/{serial}/down/v1/link/otp",
                      json.dumps({"code": PIN, "expires_at": device_clock(port) + 600}), qos=2)
        assert device.wait_for("Link PIN received"), device.console()[-3000:]
        assert changes(device, tmp_path / "code", menu), device.console()[-3000:]
        # The code is answered: no "Cannot connect" after the 3 s wait, no further request. The
        # countdown goes on meanwhile; the rest of the screen stays.
        code = settled(device, tmp_path / "code_drawn")
        time.sleep(4)
        later = shot(device, tmp_path / "code_later")[1]
        assert [row[:BACK_COUNTDOWN_LEFT] for row in later] == [row[:BACK_COUNTDOWN_LEFT] for row in code[1]]
        with pytest.raises(AssertionError, match="no message"):
            cloud.expect(f"devices/{serial}/up/v1/link/request", timeout=1)

        # The owner typed it on the web site: the cloud links, the device shows the account.
        cloud.publish(f"devices/{serial}/down/v1/link/token",
                      json.dumps({"session_id": "s-9", "token": TOKEN, "user_id": "u-9", "email": "ann@example.com"}),
                      qos=2)
        assert device.wait_for("Link done!"), device.console()[-3000:]
        assert wait_for(lambda: device.console().count("MQTT Connected") >= 2, 60), device.console()[-3000:]
        linked = settled(device, tmp_path / "linked")
        assert linked[1] != code[1]

        # Ok, "Unlink account", then Unlink (Cancel is chosen first).
        for words, folder in ((("key", "ok", "short"), "menu"), (("key", "ok", "short"), "question"),
                              (("encoder", "-1"), "unlink")):
            before = settled(device, tmp_path / f"{folder}_before")
            device.ctl(*words)
            assert changes(device, tmp_path / folder, before), device.console()[-3000:]
        menus = device.console().count("Starting Settings menu")
        device.ctl("key", "ok", "short")
        assert device.wait_for("Received unlink message from user"), device.console()[-3000:]
        assert wait_for(lambda: device.console().count("Starting Settings menu") > menus, 20), device.console()[-3000:]
        cloud.expect(r"sessions/s-9/up/v1/unlink", timeout=30)
    finally:
        device.stop()
        if cloud:
            cloud.close()
        if broker:
            broker.close()
    console = device.console()
    assert "CRASH" not in console, console[-3000:]
    for secret in (PIN, TOKEN):
        assert secret not in console
