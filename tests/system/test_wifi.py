"""Wi-Fi as a person drives it: access points put in range of the simulated radio with
./tavrik ctl wifi, the saved network joined at boot, a lost link followed back."""
import json
import os
import subprocess

from conftest import ROOT, Device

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

    settings = {
        "version": 1,
        "values": {
            "credentials": {"ssid": "home", "passphrase": SECRET, "security": "wpa2"},
            "ip_config": {"management": "dhcp", "type": "v4"},
        },
    }
    put_file(firmware, data_dir, json.dumps(settings), "/ext/apps_data/wifi/settings.json")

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
