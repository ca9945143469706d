"""Power on the simulated board: the charger comes up at boot, ./tavrik ctl unplugs USB and
lowers the battery and the log shows what the power service makes of it; the battery-backed
record survives restarts until the battery is pulled with no USB."""
import struct
import time

from conftest import Device, boot, wait_for


def set_debug_flag(data_dir):
    """Sets the persistent debug flag in the stopped device's backup domain (flag 0 of the
    record at the start of the backup SRAM, which follows the file's 8-byte header)."""
    path = data_dir / "backup.bin"
    data = bytearray(path.read_bytes())
    assert data[:4] == b"TVBD"
    magic, version, flags = struct.unpack_from("<III", data, 8)
    assert (magic, version) == (0xB00B0005, 1)
    struct.pack_into("<I", data, 16, flags | 1)
    path.write_bytes(bytes(data))


def test_unplugging_usb_and_a_falling_battery_show_in_the_log(firmware, data_dir):
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    set_debug_flag(data_dir)

    device = Device(firmware, data_dir, "--for", "60")
    try:
        assert device.wait_for("[Power] \x1b[0mRunning event loop"), device.console()
        console = device.console()
        assert "[Power] \x1b[0mCharger is ready" in console
        assert "[Power] \x1b[0mBattery is present" in console
        assert device.wait_for("[Power] \x1b[0mUSB PD Mode: 9.000V 3.000A"), device.console()

        assert device.ctl("usb", "unplug").strip() == "USB unplugged"
        assert device.wait_for("[Power] \x1b[0m\tVbus present"), device.console()
        assert device.wait_for("[Power] \x1b[0mUSB PD Mode: 5.000V 0.500A"), device.console()

        device.ctl("battery", "voltage", "2500")
        assert device.wait_for("[Power] \x1b[0mBattery state transition: Normal -> Low"), device.console()
        assert device.wait_for("[Power] \x1b[0mBattery state transition: Low -> Critical"), device.console()
        assert "battery present, 2500 mV" in device.ctl("battery")
    finally:
        device.stop()


def test_the_record_survives_restarts_until_the_battery_goes(firmware, data_dir):
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert "[W][TizoHalNvm] \x1b[0mData was reset" in console, console
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert "Data was reset" not in console, console
    assert (data_dir / "backup.bin").exists()

    device = Device(firmware, data_dir, "--for", "60")
    try:
        assert device.wait_for("Startup complete"), device.console()
        # With USB still in, the board stays up without its battery.
        assert "USB keeps the board running" in device.ctl("battery", "remove")
        time.sleep(0.5)
        assert device.process.poll() is None
        device.ctl("usb", "unplug")
        device.process.wait(timeout=10)
        assert device.process.returncode == 0
        device.reader.join(timeout=5)
        assert "tavrik: power off: no battery and no USB" in device.console()
    finally:
        device.stop()
    assert not (data_dir / "backup.bin").exists()

    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert "Data was reset" in console, console


def test_bad_control_commands_are_refused(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "30")
    try:
        assert device.wait_for("Startup complete"), device.console()
        for words in (["battery", "voltage", "lots"], ["battery", "temp", "900"], ["usb", "wobble"], ["light", "-1"],
                      ["usb", "source", "5001:3000"], ["usb", "source", "answer", "maybe"],
                      ["charger", "fault", "bogus"]):
            result = device.ctl_result(*words)
            assert result.returncode == 1, words
            assert result.stderr.startswith("error: "), result.stderr
        assert device.process.poll() is None
    finally:
        device.stop()


def test_the_power_delivery_source_and_charger_faults_from_the_control_socket(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "60")
    try:
        assert device.wait_for("[Power] \x1b[0mUSB PD Mode: 9.000V 3.000A"), device.console()
        # A new offer reaches the firmware at once and it takes the best it may.
        assert device.ctl("usb", "source", "5000:3000", "9000:2000").strip() == \
            "source offers 5000:3000 9000:2000, answers requests with accept"
        assert device.wait_for("[Power] \x1b[0mUSB PD Mode: 9.000V 2.000A"), device.console()
        assert device.ctl("usb", "source", "answer", "reject").strip().endswith("answers requests with reject")

        # A cable without Power Delivery in place of this one: out, then in at the cable's current.
        before = device.console().count("USB PD Mode: 5.000V 0.500A")
        assert device.ctl("usb", "plug", "nopd").strip() == \
            "USB unplugged; plugged again without Power Delivery in 1 s"
        assert wait_for(lambda: device.console().count("USB PD Mode: 5.000V 0.500A") >= before + 2, 10), \
            device.console()
        assert device.ctl("usb").strip() == "USB plugged"

        assert device.ctl("charger", "fault", "ts_hot", "vbus_ovp").strip() == \
            "charger die at 35.0 C, faults: ts_hot vbus_ovp"
        assert device.ctl("charger").strip() == "charger die at 35.0 C, faults: ts_hot vbus_ovp"
        assert device.ctl("charger", "fault", "none").strip() == "charger die at 35.0 C, faults: none"
        assert device.process.poll() is None
    finally:
        device.stop()
