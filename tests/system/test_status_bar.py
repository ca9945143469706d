"""The status bar stands in the right 12 pixels of the back display over whatever runs: the sound
and USB indicators and the battery with its charge, as the simulated board reports them."""
from conftest import Device, read_png, wait_for

SCALE = 4  # the back display's screenshot is 4 x 4 per pixel
COLUMN = 148  # the first pixel column of the status bar


def lit_rows(rows, x0, x1):
    """The display rows (not screenshot rows) with a lit pixel between x0 and x1."""
    lit = set()
    for y, row in enumerate(rows):
        if any(row[x] for x in range(x0 * SCALE, x1 * SCALE)):
            lit.add(y // SCALE)
    return lit


def test_status_column_shows_over_the_power_on_screen(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("Starting Power On"), device.console()
        shots = tmp_path / "shots"

        def column_drawn():
            device.ctl("screenshot", str(shots))
            _, _, _, rows = read_png(shots / "back.png")
            # The battery outline (18 rows) and its charge below it reach the bottom part.
            return len(lit_rows(rows, COLUMN, 160) & set(range(50, 80))) >= 18
        assert wait_for(column_drawn, 20), device.console()
        _, _, _, rows = read_png(shots / "back.png")
        column = lit_rows(rows, COLUMN, 160)
        assert column & set(range(0, 30)), "the sound indicator at the top"
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
