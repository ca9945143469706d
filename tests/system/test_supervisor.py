"""The supervisor on the running device: a flash of the co-processor (held in its boot loader) is no
link error at all, the link stops and is taken up again after it, and nothing reboots."""
from conftest import Device, read_png


def lit(path):
    _, _, _, rows = read_png(path)
    return any(any(row) for row in rows)


def test_a_flash_is_no_link_error_and_the_link_comes_back_after_it(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "90", wait_timeout=30)
    try:
        assert device.wait_for("All partitions are OK"), device.console()
        assert device.wait_for("[Intercom] \x1b[0mIn sync with the other side"), device.console()
        assert device.ctl_result("coproc-flash", "begin").returncode == 0
        assert device.wait_for("The co-processor is being reset or flashed: the link waits for its firmware"), device.console()
        assert device.ctl_result("coproc-flash", "end").returncode == 0
        assert device.wait_for("The co-processor runs its firmware again: taking the link up"), device.console()
        assert device.wait_for("coproc: link: firmware ready: Input"), device.console()
        device.ctl("screenshot", str(tmp_path))
        assert lit(tmp_path / "front.png") and lit(tmp_path / "back.png")
        assert device.process.poll() is None, "the device is still running"
        assert device.ctl_result("coproc-flash", "sideways").returncode != 0
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
    assert "Rebooting..." not in text, text
    assert "Intercom error received" not in text, text


def test_critical_battery_powers_off_on_virtual_time(firmware, data_dir):
    """Without USB and with the battery below its critical level the countdown runs out and the
    charger's ship mode takes the supply away: the process ends as a board without power would,
    with no crash on the way (the switch comes as a board event in interrupt context)."""
    device = Device(firmware, data_dir, "--virtual", "--for", "600", wait_timeout=60)
    try:
        assert device.wait_for("All partitions are OK"), device.console()
        assert device.ctl("usb", "unplug").strip() == "USB unplugged"
        device.ctl("battery", "voltage", "2500")
        device.process.wait(timeout=60)
        device.reader.join(timeout=5)
    finally:
        device.stop()
    text = device.console()
    assert device.process.returncode == 0, text
    assert "Battery critical warning received" in text, text
    assert text.index("Battery critical timeout reached") < text.index("tavrik: power off: charger ship mode"), text
    assert "CRASH" not in text, text
