"""The GUI service comes up at boot with its themes on both displays: the back display shows the
back theme's black screen at 160 x 80, the front the 72 x 16 frame of the front theme."""
import subprocess

from conftest import ctl, read_png, wait_for


def test_gui_draws_both_themes_black_screens(firmware, data_dir, tmp_path):
    console = tmp_path / "console.txt"
    with open(console, "wb") as out:
        device = subprocess.Popen([firmware, "--data", str(data_dir), "--for", "30"], stdout=out, stderr=subprocess.STDOUT)
        try:
            # The themes are built once the font registry exists, right after "Startup complete";
            # then a few refresh periods of the GUI and frame periods of the panels.
            assert wait_for(lambda: b"Startup complete" in console.read_bytes(), 20), console.read_text(errors="replace")
            wait_for(lambda: False, 1.0)
            shots = tmp_path / "shots"
            result = ctl(data_dir, "screenshot", str(shots))
            assert result.returncode == 0, result.stderr.decode()

            width, height, channels, rows = read_png(shots / "back.png")
            assert (width, height, channels) == (160, 80, 1)
            assert all(row == bytes(len(row)) for row in rows)
            width, height, channels, rows = read_png(shots / "front.png")
            assert (width, height, channels) == (72 * 8, 16 * 8, 3)
            assert all(row == bytes(len(row)) for row in rows)
            assert device.poll() is None, "the device is still running"
        finally:
            device.terminate()
            device.wait(timeout=30)
    text = console.read_text(errors="replace")
    assert "[E][Gui]" not in text, text
    assert "CRASH" not in text, text
