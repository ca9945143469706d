"""Bluetooth LE as a person drives it: the simulated radio's phone with ./tavrik ctl ble, the
device's name in what it advertises, advertising restored at boot from the saved setting, and a
phone that connects and pairs."""
import json

from conftest import Device
from test_wifi import put_file

PHONE = "5A:0B:0C:0D:0E:0F"


def test_the_radio_advertises_the_device_name_after_a_boot_with_it_enabled(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("[BleSrv] \x1b[0mReady"), device.console()
        status = device.ctl("ble")
        assert 'radio: disabled, name "MIVO Bar"' in status, status
        refused = device.ctl_result("ble", "connect")
        assert refused.returncode == 1 and "not advertising" in refused.stderr
    finally:
        device.stop()

    put_file(firmware, data_dir, json.dumps({"version": 1, "values": {"enabled": True}}), "/ext/apps_data/ble/settings.json")

    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for('coproc: ble: advertising as "MIVO Bar"'), device.console()
        assert "connected (not bonded)" in device.ctl("ble", "connect", PHONE)
        assert "paired and bonded" in device.ctl("ble", "pair")
        assert f"phone: {PHONE} bonded" in device.ctl("ble")
        assert "disconnected" in device.ctl("ble", "disconnect")
        assert "bonds: 1" in device.ctl("ble")
    finally:
        device.stop()
