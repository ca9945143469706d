"""Both displays come up at boot, and `./tavrik ctl DIR screenshot SHOTS` shows them as a person would."""
import os
import subprocess
import time

from conftest import ctl, read_png, wait_for


def test_screenshot_shows_both_displays_after_boot(firmware, data_dir, tmp_path):
    console = tmp_path / "console.txt"
    with open(console, "wb") as out:
        device = subprocess.Popen([firmware, "--data", str(data_dir), "--for", "30"], stdout=out, stderr=subprocess.STDOUT)
        try:
            started = wait_for(lambda: b"Front Display Service started" in console.read_bytes()
                               and os.path.exists(data_dir / "control.sock"), 20)
            assert started, console.read_text(errors="replace")
            shots = tmp_path / "shots"
            # The warm-up frames take about 70 ms after the start line; the rows then stay on.
            time.sleep(0.5)
            result = ctl(data_dir, "screenshot", str(shots))
            assert result.returncode == 0, result.stderr.decode()
            assert str(shots / "front.png") in result.stdout.decode()

            width, height, channels, rows = read_png(shots / "front.png")
            assert (width, height, channels) == (72 * 8, 16 * 8, 3)
            assert all(row == bytes(len(row)) for row in rows), "nothing drawn yet: a black matrix"
            width, height, channels, rows = read_png(shots / "back.png")
            assert (width, height, channels) == (160, 80, 1)
            assert all(row == bytes(len(row)) for row in rows), "the cleared panel"

            bad = ctl(data_dir, "screenshot")
            assert bad.returncode == 1
            assert "usage: screenshot DIR" in bad.stderr.decode()
            bad = ctl(data_dir, "screenshot", str(tmp_path / "missing" / "deeper"))
            assert bad.returncode == 1
        finally:
            device.terminate()
            device.wait(timeout=30)
    text = console.read_text(errors="replace")
    for tag in ("FrontDisplaySrv", "FrontDisplayDriver", "BackDisplaySrv"):
        assert f"[E][{tag}]" not in text, text
