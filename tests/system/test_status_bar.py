"""The status bar stands in the right 12 pixels of the back display over whatever runs: the sound
and USB indicators and the battery with its charge, as the simulated board reports them, and the
Wi-Fi indicator following the simulated radio."""
import json
import os
import subprocess

from conftest import ROOT, Device, read_png, wait_for

SCALE = 4  # the back display's screenshot is 4 x 4 per pixel
COLUMN = 148  # the first pixel column of the status bar
TOP_SLOT = range(0, 12)  # display rows of the column's first indicator (the Bluetooth LE one is hidden)
GOLDEN = ROOT / "applications" / "services" / "status_bar" / "tests" / "golden"
SECRET = "correct-horse-battery"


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


def top_slot(rows, scale):
    """The column's first indicator, display pixel by display pixel, in the panel's 16 grey levels
    (the screenshot shows what the panel was sent; the tests' frames keep 256)."""
    return [bytes(rows[y * scale][x * scale] >> 4 for x in range(COLUMN, 160)) for y in TOP_SLOT]


def golden_slot(picture):
    """The first indicator as the status bar's own tests picture it with the real Wi-Fi service."""
    _, _, _, rows = read_png(GOLDEN / f"{picture}.png")
    return top_slot(rows, 1)


def put_wifi_settings(firmware, data_dir):
    settings = {
        "version": 1,
        "values": {
            "credentials": {"ssid": "home", "passphrase": SECRET, "security": "wpa2"},
            "ip_config": {"management": "dhcp", "type": "v4"},
        },
    }
    local = data_dir / "wifi_settings.json"
    local.write_text(json.dumps(settings))
    result = subprocess.run(
        [str(ROOT / "tavrik"), "emmc", str(data_dir), "put", str(local), "/ext/apps_data/wifi/settings.json"],
        env={**os.environ, "TAVRIK_EMMC": os.path.join(os.path.dirname(firmware), "tavrik-emmc")},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr


def test_wifi_indicator_follows_the_radio(firmware, data_dir, tmp_path):
    shots = tmp_path / "shots"
    expected = {
        "disconnected": golden_slot("status_bar_wifi_disconnected_back"),
        "connecting": golden_slot("status_bar_wifi_connecting_back"),
        "connected": golden_slot("status_bar_wifi_back"),
    }
    assert len({tuple(slot) for slot in expected.values()}) == 3, "three different pictures"

    def shows(device, name):
        def drawn():
            device.ctl("screenshot", str(shots))
            _, _, _, rows = read_png(shots / "back.png")
            return top_slot(rows, SCALE) == expected[name]
        return wait_for(drawn, 20)

    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("No SSID specified"), device.console()
        assert shows(device, "disconnected"), device.console()
        device.ctl("wifi", "ap", "home", "wpa2", SECRET)
    finally:
        device.stop()

    put_wifi_settings(firmware, data_dir)
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("Connection success"), device.console()
        assert shows(device, "connected"), device.console()
        device.ctl("wifi", "down", "home")
        assert device.wait_for("trying to reconnect"), device.console()
        assert shows(device, "connecting"), device.console()
        device.ctl("wifi", "up", "home")
        assert device.wait_for("Reconnected to"), device.console()
        assert shows(device, "connected"), device.console()
    finally:
        device.stop()
    assert "CRASH" not in device.console()
