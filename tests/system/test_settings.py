"""The settings menu on the running device: the switch's Settings position brings its card, Ok
opens the list of settings applications, each row starts its application, and Back there comes
back to the menu with that row selected."""
import json
import re
import subprocess
import time

from conftest import Device, read_png, wait_for
from test_cli import PROMPT, tcp_session


def shot(device, folder):
    device.ctl("screenshot", str(folder))
    return read_png(folder / "front.png")[3], read_png(folder / "back.png")[3]


def settled(device, folder):
    """The displays once two shots a quarter of a second apart agree: the first frames after a
    start may be drawn half, and a screen that fades in takes keys only once it is up."""
    last = shot(device, folder)
    for _ in range(100):
        time.sleep(0.25)
        now = shot(device, folder)
        if now == last:
            return now
        last = now
    return last


def changes(device, folder, before):
    """Whether the displays come to show something else than before, and settle there."""
    return wait_for(lambda: shot(device, folder) != before, 10) and settled(device, folder) != before


def command(device, line):
    """One command line on the local command-line port; what it printed."""
    found = re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console())
    assert found, device.console()
    connection, session = tcp_session(int(found.group(1)))
    try:
        session.until(PROMPT)
        return session.run(line)
    finally:
        connection.close()


def test_the_menu_opens_and_back_returns_to_its_card(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        card = settled(device, tmp_path / "card")
        device.ctl("key", "ok", "short")
        assert changes(device, tmp_path / "list", card), device.console()
        device.ctl("key", "back", "short")
        assert wait_for(lambda: shot(device, tmp_path / "again")[1] == card[1], 10), device.console()
        # Back on the card keeps the menu.
        device.ctl("key", "back", "short")
        assert device.console().count("Starting Settings menu") == 1
        assert device.process.poll() is None
    finally:
        device.stop()
    assert "CRASH" not in device.console(), device.console()


# The rows in menu order: the application each starts, the one it hands over to on a fresh
# device (the smart-home and account settings need Wi-Fi, which a fresh device has not), and how
# many rows down the next one lies from the row the menu selects on return.
ROWS = [
    ("Ble settings", None, 1),
    ("Wifi settings", None, 1),
    ("Matter settings", "Wifi settings", 2),
    ("Account settings", "Wifi settings", 3),
    ("Sound settings", None, 1),
    ("Brightness settings", None, 1),
    ("Time settings", None, 1),
    ("Firmware Settings", None, 1),
    ("System Settings", None, 1),
    ("About", None, 1),
    ("Debug app list", None, 1),
]


def test_every_row_starts_its_application_and_back_returns_to_its_row(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "300", wait_timeout=30)
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        # Debug mode brings the Debug apps row, the last one; the list reads the flag as it opens.
        assert command(device, b"sysctl debug 1") == b"Debug enabled.\r\n"
        card = settled(device, tmp_path / "card")
        device.ctl("key", "ok", "short")
        # The list is up before its first row is opened: a key while the card leaves is lost.
        assert changes(device, tmp_path / "list", card), device.console()
        for index, (name, handed_to, steps) in enumerate(ROWS):
            menus = device.console().count("Starting Settings menu")
            handed = device.console().count(f"Starting {handed_to}")
            device.ctl("key", "ok", "short")
            assert device.wait_for(f"Starting {name}"), device.console()
            if handed_to:
                assert wait_for(lambda: device.console().count(f"Starting {handed_to}") > handed, 20), device.console()
            before = shot(device, tmp_path / f"{index}_app")
            device.ctl("key", "back", "short")
            assert wait_for(lambda: device.console().count("Starting Settings menu") > menus, 20), device.console()
            # The menu is back on the list with this row selected.
            assert changes(device, tmp_path / f"{index}_menu", before), device.console()
            for _ in range(steps):
                device.ctl("encoder", "1")
        assert device.process.poll() is None
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
    assert "[E][Gui]" not in text, text


def test_a_debug_application_starts_from_the_debug_list(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        assert command(device, b"sysctl debug 1") == b"Debug enabled.\r\n"
        open_row(device, tmp_path, "Debug app list")
        # "Input Test" is the sixth row of the debug table.
        for _ in range(5):
            device.ctl("encoder", "1")
        device.ctl("key", "ok", "short")
        assert device.wait_for("Starting Input Test"), device.console()
        assert device.process.poll() is None
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text


def curl(port, path, method="GET"):
    args = ["curl", "-s", "-m", "20", "-X", method, "-w", "\n%{http_code}", f"http://127.0.0.1:{port}/api/{path}"]
    result = subprocess.run(args, capture_output=True, timeout=30)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def open_row(device, tmp_path, name, after=None):
    """Into the application of that row: from the menu's card, or from the list as it comes back
    from the application after, with that one's row selected."""
    key = name.split()[0].lower()
    names = [row[0] for row in ROWS]
    if after is None:
        card = settled(device, tmp_path / f"card_{key}")
        device.ctl("key", "ok", "short")
        assert changes(device, tmp_path / f"list_{key}", card), device.console()
        start = 0
    else:
        assert wait_for(lambda: device.console().count("Starting Settings menu") > after[1], 20), device.console()
        settled(device, tmp_path / f"list_{key}")
        start = names.index(after[0])
    for _ in range(names.index(name) - start):
        device.ctl("encoder", "1")
    before = settled(device, tmp_path / f"row_{key}")
    device.ctl("key", "ok", "short")
    assert device.wait_for(f"Starting {name}"), device.console()
    assert changes(device, tmp_path / f"app_{key}", before), device.console()


def press_ok(device):
    """Ok, whole: a short press is only a press until its release, and an encoder step sent
    meanwhile would come first."""
    shorts = device.console().count("InputKeyOk InputTypeShort")
    device.ctl("key", "ok", "short")
    assert wait_for(lambda: device.console().count("InputKeyOk InputTypeShort") > shorts, 10), device.console()


def menus(device):
    return device.console().count("Starting Settings menu")


def test_the_settings_applications_change_their_services(firmware, data_dir, tmp_path):
    """Keys in each application, and the services' state read back over the REST API."""
    device = Device(firmware, data_dir, "--for", "200", wait_timeout=30)
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        assert curl(port, "audio/volume?volume=40", "POST") == (200, '{"result":"OK"}\n')

        open_row(device, tmp_path, "Sound settings")
        device.ctl("encoder", "1")
        assert wait_for(lambda: curl(port, "audio/volume") == (200, '{"volume":45}\n'), 10), device.console()
        # Brightness opened in Auto keeps the manual level: Manual brings 30 back.
        assert curl(port, "display/brightness?value=30", "POST") == (200, '{"result":"OK"}\n')
        assert curl(port, "display/brightness?value=auto", "POST") == (200, '{"result":"OK"}\n')
        left = menus(device)
        device.ctl("key", "ok", "short")
        open_row(device, tmp_path, "Brightness settings", after=("Sound settings", left))
        press_ok(device)
        device.ctl("encoder", "-1")
        assert wait_for(lambda: curl(port, "display/brightness") == (200, '{"value":"30"}\n'), 10), device.console()
        press_ok(device)
        device.ctl("encoder", "1")
        press_ok(device)
        device.ctl("encoder", "1")
        assert wait_for(lambda: curl(port, "display/brightness") == (200, '{"value":"35"}\n'), 10), device.console()
        left = menus(device)
        device.ctl("key", "back", "short")
        device.ctl("key", "back", "short")

        # Time: the zone next to Berlin in the list becomes the device's.
        assert curl(port, "time/timezone?timezone=Berlin", "POST") == (200, '{"result":"OK"}\n')
        open_row(device, tmp_path, "Time settings", after=("Brightness settings", left))
        time_menu = settled(device, tmp_path / "time_menu")
        device.ctl("key", "ok", "short")
        assert changes(device, tmp_path / "zones_up", time_menu), device.console()
        zone_list = settled(device, tmp_path / "zones")
        device.ctl("encoder", "1")
        assert changes(device, tmp_path / "next_zone", zone_list), device.console()
        device.ctl("key", "ok", "short")
        assert wait_for(lambda: json.loads(curl(port, "time/timezone")[1])["name"] != "Berlin", 10), device.console()
        left = menus(device)
        device.ctl("key", "back", "short")
        assert wait_for(lambda: menus(device) > left, 20), device.console()
        assert device.process.poll() is None
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text


def test_the_system_settings_factory_reset_boots_the_recovery_firmware(firmware, tmp_path):
    """Factory reset chosen on the device itself: System, Factory reset, Reset; the reset runs
    through the updater and the device comes back on the recovery copy's firmware."""
    from test_factory_reset import FACTORY_VERSION, notes_left, provisioned, recovery_files
    from test_update_boot import reported_version
    d, old = provisioned(firmware, tmp_path, "device", recovery_files())
    device = Device(firmware, d, "--for", "200", wait_timeout=60)
    try:
        device.leave_power_on("settings", "Starting Settings menu")
        card = settled(device, tmp_path / "card")
        device.ctl("key", "ok", "short")
        assert changes(device, tmp_path / "list", card), device.console()
        for _ in range([row for row, _, _ in ROWS].index("System Settings")):
            device.ctl("encoder", "1")
        device.ctl("key", "ok", "short")
        assert device.wait_for("Starting System Settings"), device.console()
        # Each key once the screen it acts on is drawn: one pressed while a scene is built is lost.
        settled(device, tmp_path / "system")
        for words, folder in ((("encoder", "1"), "debug"), (("encoder", "1"), "reset"), (("key", "ok", "short"), "question")):
            before = shot(device, tmp_path / f"{folder}_before")
            device.ctl(*words)
            assert changes(device, tmp_path / folder, before), device.console()
        settled(device, tmp_path / "question_drawn")
        device.ctl("key", "ok", "short")
        assert device.wait_for("Performing factory reset...", 30), device.console()[-3000:]
        after = lambda: device.console().split("Update stage: done")[-1]
        wait_for(lambda: "Update stage: done" in device.console() and "Startup complete" in after(), 90)
        assert "Update stage: factory reset" in device.console(), device.console()[-3000:]
        assert reported_version(after()) == FACTORY_VERSION != old, device.console()[-3000:]
    finally:
        device.stop()
    assert "CRASH" not in device.console(), device.console()[-3000:]
    assert not notes_left(firmware, d)
