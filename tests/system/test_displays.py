"""Both displays come up at boot, and `./tavrik ctl DIR screenshot SHOTS` shows them as a person would."""
import time

from conftest import Device, read_png, wait_for


def test_screenshot_shows_both_displays_after_boot(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        started = wait_for(lambda: "Front Display Service started" in device.console()
                           and (data_dir / "control.sock").exists(), 20)
        assert started, device.console()
        shots = tmp_path / "shots"
        # The warm-up frames take about 70 ms after the start line; the rows then stay on.
        time.sleep(0.5)
        assert str(shots / "front.png") in device.ctl("screenshot", str(shots))

        width, height, channels, rows = read_png(shots / "front.png")
        assert (width, height, channels) == (72 * 8, 16 * 8, 3)
        assert all(row == bytes(len(row)) for row in rows), "nothing drawn yet: a black matrix"
        width, height, channels, rows = read_png(shots / "back.png")
        assert (width, height, channels) == (160, 80, 1)
        assert all(row == bytes(len(row)) for row in rows), "the cleared panel"

        bad = device.ctl_result("screenshot")
        assert bad.returncode == 1
        assert "usage: screenshot DIR" in bad.stderr
        bad = device.ctl_result("screenshot", str(tmp_path / "missing" / "deeper"))
        assert bad.returncode == 1
    finally:
        device.stop()
    text = device.console()
    for tag in ("FrontDisplaySrv", "FrontDisplayDriver", "BackDisplaySrv"):
        assert f"[E][{tag}]" not in text, text
