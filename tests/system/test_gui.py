"""The GUI service comes up at boot with its themes on both displays: the back display shows the
back theme's black screen at 160 x 80, the front the 72 x 16 frame of the front theme. The
power-on screen's picture fills both (its own test is test_desktop), the back one under the
status column."""
import time

from conftest import Device, read_png


def test_gui_draws_both_themes_black_screens(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        # The themes are built once the font registry exists, right after "Startup complete";
        # then a few refresh periods of the GUI and frame periods of the panels.
        assert device.wait_for("Startup complete"), device.console()
        time.sleep(1.0)
        shots = tmp_path / "shots"
        device.ctl("screenshot", str(shots))

        width, height, channels, rows = read_png(shots / "back.png")
        assert (width, height, channels) == (160 * 4, 80 * 4, 1)
        assert any(any(row) for row in rows), "the power-on screen on the back display"
        width, height, channels, rows = read_png(shots / "front.png")
        assert (width, height, channels) == (72 * 8, 16 * 8, 3)
        assert any(any(row) for row in rows), "the power-on screen on the front display"
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    text = device.console()
    assert "[E][Gui]" not in text, text
    assert "CRASH" not in text, text
