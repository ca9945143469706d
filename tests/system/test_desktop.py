"""The desktop follows the switch: at the first boot the power-on screen waits for Start, then
the application bound to the switch's position comes up; a position whose application the
build does not hold shows why on the message screen."""
import subprocess

from conftest import ROOT, Device, read_png, wait_for


def lit(path):
    _, _, _, rows = read_png(path)
    return any(any(row) for row in rows)


def test_switch_starts_the_bound_application(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        assert device.wait_for("Starting Power On"), device.console()
        # The switch is known at boot, so the first-boot screen waits for Start.
        device.ctl("switch", "off")
        device.ctl("key", "start", "short")
        assert device.wait_for("Starting Software Power Off"), device.console()

        device.ctl("switch", "apps")
        assert device.wait_for('Application "apps_menu" not found'), device.console()
        assert device.wait_for("Starting Message"), device.console()
        # The fade has ended and the message scrolls on the front display.
        assert wait_until_lit(device, tmp_path / "message"), device.console()

        # Back on the message screen ends it; the position's application follows again.
        before = device.console().count("Starting Message")
        device.ctl("key", "back", "short")
        assert device.wait_for("App returned: 0"), device.console()
        assert wait_for_count(device, "Starting Message", before + 1), device.console()
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
    assert "[E][Gui]" not in text, text
    # The first boot has been completed: its marker is on the eMMC now that the device is off.
    listing = subprocess.run([str(ROOT / "tavrik"), "emmc", str(data_dir), "ls", "/ext/apps_data/power_on"],
                             capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    assert "done.txt" in listing.stdout, listing.stdout


def wait_until_lit(device, shots):
    def front_lit():
        device.ctl("screenshot", str(shots))
        return lit(shots / "front.png")
    return wait_for(front_lit, 15)


def wait_for_count(device, text, count):
    return wait_for(lambda: device.console().count(text) >= count, 15)
