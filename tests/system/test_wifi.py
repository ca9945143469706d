"""Wi-Fi as a person drives it: access points put in range of the simulated radio with
./tavrik ctl wifi, the saved network joined at boot, a lost link followed back, and an access
point away for longer than the radio keeps trying joined again by itself once it is back."""
import json
import os
import subprocess
import time

from conftest import ROOT, Device, wait_for

SUCCESS = "Connection success\r\n\tSSID:\t\thome\r\n\tIPv4 address:\t127.0.42.2"

SECRET = "correct-horse-battery"


def put_file(firmware, data_dir, text, path):
    local = data_dir / "wifi_settings.json"
    local.write_text(text)
    tool = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    result = subprocess.run(
        [str(ROOT / "tavrik"), "emmc", str(data_dir), "put", str(local), path],
        env={**os.environ, "TAVRIK_EMMC": tool},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr


def first_boot(firmware, data_dir):
    """Boots a fresh data folder once, so that its eMMC exists to put files on."""
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("Startup complete"), device.console()[-3000:]
    finally:
        device.stop()


def save_home(firmware, data_dir):
    settings = {
        "version": 1,
        "values": {
            "credentials": {"ssid": "home", "passphrase": SECRET, "security": "wpa2"},
            "ip_config": {"management": "dhcp", "type": "v4"},
        },
    }
    put_file(firmware, data_dir, json.dumps(settings), "/ext/apps_data/wifi/settings.json")


def test_a_saved_network_is_joined_at_boot_and_followed_through_a_loss(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("[WifiSrv] \x1b[0mNo SSID specified"), device.console()
        reply = device.ctl("wifi", "ap", "home", "wpa2", SECRET, "rssi", "-45")
        assert "access point home (wpa2) in range" in reply
        status = device.ctl("wifi")
        assert "ap home wpa2 rssi -45 channel 6 up dhcp on (pass-phrase set)" in status
        assert SECRET not in status
        bad = device.ctl_result("wifi", "ap", "home", "wpa2", "short")
        assert bad.returncode == 1 and "pass-phrase of 8 to 63" in bad.stderr
    finally:
        device.stop()

    save_home(firmware, data_dir)

    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("Connection success\r\n\tSSID:\t\thome\r\n\tIPv4 address:\t127.0.42.2"), device.console()
        assert "joined: home" in device.ctl("wifi")
        device.ctl("wifi", "down", "home")
        assert device.wait_for('Disconnected from "home", trying to reconnect'), device.console()
        device.ctl("wifi", "up", "home")
        assert device.wait_for('Reconnected to "home"'), device.console()
        assert SECRET not in device.console()
    finally:
        device.stop()


def test_an_access_point_that_goes_away_and_comes_back_is_joined_again_without_a_restart(firmware, data_dir):
    first_boot(firmware, data_dir)
    save_home(firmware, data_dir)
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=40)
    try:
        # Not in range at boot: the saved network's join fails and is tried again, the network kept.
        assert device.wait_for("Request type: 2 failed with status: 6"), device.console()[-4000:]
        assert device.wait_for("Offline, rejoining the saved network in 5 s"), device.console()[-4000:]
        assert "access point home (wpa2) in range" in device.ctl("wifi", "ap", "home", "wpa2", SECRET)
        assert device.wait_for(SUCCESS), device.console()[-4000:]

        # Gone for 14 s, longer than the radio's own ten tries: it gives up, this side does not.
        device.ctl("wifi", "down", "home")
        assert device.wait_for('The radio gave up on "home"'), device.console()[-4000:]
        time.sleep(4)
        device.ctl("wifi", "up", "home")
        assert wait_for(lambda: device.console().count(SUCCESS) == 2, 40), device.console()[-4000:]
        assert "joined: home" in device.ctl("wifi")
        assert SECRET not in device.console()
    finally:
        device.stop()
