"""Every change a user makes through the REST API, the command line and the keys while the eMMC
fails: each is in force at once, answered as not saved (500 with the reason, an error line on the
command line, "Not saved" on the displays), saved by its owner once the card works again, and
there after a restart."""
import json
import os
import re
import subprocess
import time

from conftest import BACK_STATUS_COLUMN, ROOT, Device, read_png, wait_for
from test_cli import PROMPT, tcp_session

SECRET = "saves-passphrase-7"
WIFI = json.dumps({"ssid": "office", "password": SECRET, "security": "WPA2", "ip_config": {"ip_method": "dhcp"}})

# What is changed, how, the answer while the card fails, what reads it back, and the value it
# reads with the change in force: the same before and after the restart.
CHANGES = [
    ("the volume", "POST", "audio/volume?volume=53", None, "Failed to save the volume",
     "audio/volume", lambda j: j["volume"], 53),
    ("the name", "POST", "name", '{"name":"Faulty Desk"}', "Name could not be saved",
     "name", lambda j: j["name"], "Faulty Desk"),
    ("the brightness settings", "POST", "display/brightness?value=70", None, "Failed to save the brightness settings",
     "display/brightness", lambda j: j["value"], "70"),
    ("the Bluetooth settings", "POST", "ble/enable", None, "Failed to save the Bluetooth settings",
     "ble/status", lambda j: j["status"], "enabled"),
    ("the updater settings", "POST", "update/autoupdate", '{"is_enabled":false}', "Failed to apply updater settings",
     "update/autoupdate", lambda j: j["is_enabled"], False),
    ("the access settings", "POST", "access?mode=enabled", None, "Failed to save the access settings",
     "access", lambda j: j["mode"], "enabled"),
    ("the cloud profile", "POST", "account/profile?profile=local", None, "Failed to save the cloud profile",
     "account/profile", lambda j: j["profile"], "local"),
    ("the Wi-Fi network", "POST", "wifi/connect", WIFI, "Failed to save the Wi-Fi network",
     "wifi/status", lambda j: (j["state"], j.get("ssid")), ("connected", "office")),
    ("the cloud account", "DELETE", "account", None, "Failed to save the cloud account",
     "account/info", lambda j: j["linked"], False),
]
# Changes made with the keys in an application, each with the log line that says the application
# heard of the failure, and the file and text that hold the change after the restart: the time
# format through the time service, the clock's own set-up through its saver.
KEYS = [
    ("the time settings", '"Time settings"', [("encoder", "1"), ("key", "ok", "short"), ("key", "ok", "short"),
                                              ("encoder", "1")],
     "[TimeSettings] \x1b[0mError setting time format", "/ext/apps_data/time/settings.json", '"time_format":\t"12h"'),
    ("the clock settings", "Clock", [("encoder", "1"), ("key", "ok", "short"), ("key", "ok", "short"),
                                     ("encoder", "-1")],
     "[clock] \x1b[0mFailed to save the clock settings", "/ext/apps_data/clock/settings.json", '"show_date":\tfalse'),
]
# The command line's own savers, after the REST API's: these values win.
COMMANDS = [
    ("the time settings", b"timezone Tokyo", b"Error saving timezone\r\n", "time/timezone", lambda j: j["name"], "Tokyo"),
    ("the brightness settings", b"display brightness 30",
     b"Error! Brightness set but not saved, trying again until storage takes it\r\n",
     "display/brightness", lambda j: j["value"], "30"),
]


def curl(port, method, path, body=None):
    args = ["curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    result = subprocess.run(args + [f"http://127.0.0.1:{port}/api/{path}"], capture_output=True, timeout=40)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def read_back(port, path, pick):
    code, text = curl(port, "GET", path)
    assert code == 200, (path, text)
    return pick(json.loads(text))


def back_display(device):
    """The back display's picture, without the status column, which changes by itself."""
    device.ctl("screenshot", str(device.data_dir / "shots"))
    rows = read_png(device.data_dir / "shots" / "back.png")[3]
    return [row[:len(row) - BACK_STATUS_COLUMN] for row in rows]


def drawn(device, before):
    """Waits until the back display shows something other than before: the application that was
    asked for has started and drawn its first scene."""
    assert wait_for(lambda: back_display(device) != before, 20), "the application draws"


def boot(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "300", wait_timeout=60)
    assert device.wait_for("Startup complete") and device.wait_for("Command line on 127.0.0.1:"), device.console()
    assert device.wait_for("Web server on 127.0.0.1:"), device.console()
    device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    device.ctl("wifi", "ap", "office", "wpa2", SECRET, "rssi", "-50")
    return device


def test_every_save_under_a_failing_emmc_is_reported_and_saved_once_the_card_is_back(firmware, data_dir):
    device = boot(firmware, data_dir)
    try:
        assert device.wait_for("[BleSrv] \x1b[0mReady"), device.console()
        # The applications are opened and led to their setting while the card works (a failing
        # card makes each of their images slow to fail); the last key is pressed with it failing.
        # The clock is left running: it saves its own settings while it runs.
        port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        connection, session = tcp_session(port)
        session.until(PROMPT)
        device.leave_power_on("off")
        for what, app, keys, heard, _, _ in KEYS:
            device.ctl("fault", "emmc_transfer_error", "off")
            before = back_display(device)
            assert session.run(b"loader open " + app.encode()) == b"", what
            drawn(device, before)
            for key in keys[:-1]:
                # A key the scene's transition is still drawing over reaches the new scene late.
                time.sleep(0.5)
                device.ctl(*key)
            time.sleep(0.5)
            device.ctl("fault", "emmc_transfer_error", "on")
            mark = len(device.console())
            device.ctl(*keys[-1])
            assert wait_for(lambda: heard in device.console()[mark:], 20), what
        device.ctl("fault", "emmc_transfer_error", "on")
        for what, method, path, body, error, back, pick, value in CHANGES:
            assert curl(device.port, method, path, body) == (500, json.dumps({"error": error}, separators=(",", ":")) + "\n"), what
            assert read_back(device.port, back, pick) == value, what
        for what, command, error, back, pick, value in COMMANDS:
            assert session.run(command).endswith(error), what
            assert read_back(device.port, back, pick) == value, what
        connection.close()
        savers = {change[0] for change in CHANGES + COMMANDS + KEYS}
        for what in savers:
            assert device.wait_for(f"Failed to save {what}, trying again until storage takes it", timeout=10), what

        device.ctl("fault", "emmc_transfer_error", "off")
        for what in savers:
            assert device.wait_for(f"Saved {what} after an earlier failure", 30), what
    finally:
        device.stop()
    assert SECRET not in device.console()

    again = boot(firmware, data_dir)
    try:
        expected = {back: (pick, value) for _, _, _, _, _, back, pick, value in CHANGES}
        expected.update({back: (pick, value) for _, _, _, back, pick, value in COMMANDS})
        expected.pop("ble/status")
        expected.pop("wifi/status")
        for back, (pick, value) in expected.items():
            assert read_back(again.port, back, pick) == value, back
        # Both come back by themselves from what was saved: advertising and the network.
        assert wait_for(lambda: read_back(again.port, "ble/status", lambda j: j["status"]) == "enabled", 30)
        assert wait_for(lambda: read_back(again.port, "wifi/status", lambda j: j.get("ssid")) == "office", 30)
    finally:
        again.stop()
    tool = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    for what, _, _, _, path, text in KEYS:
        stored = subprocess.run([str(ROOT / "tavrik"), "emmc", str(data_dir), "get", path, "-"],
                                env={**os.environ, "TAVRIK_EMMC": tool}, capture_output=True, timeout=60)
        assert stored.returncode == 0, stored.stderr
        assert text in stored.stdout.decode(), (what, stored.stdout)


TIME_FILE = "/ext/apps_data/time/settings.json"
MIVO_FILE = "/ext/apps_data/mivo_timer/settings_mivo.json"
CLOUD_FILE = "/ext/apps_data/mqtt/settings.json"
ACCESS_FILE = "/ext/apps_data/web_server/access.json"
UPDATER_FILE = "/ext/apps_data/updater/settings.json"
ACCOUNT_FILE = "/ext/apps_data/mqtt/state.json"
ACCOUNT_TOKEN = "tok-saves-5e1f-secret"
KEY = "4711"
STATIC = {"ip_method": "static", "ip_type": "ipv4", "address": "10.0.7.9", "mask": "255.255.255.0",
          "gateway": "10.0.7.1"}


def emmc(firmware, data_dir, *words):
    """The eMMC tool on the image of the device that is off (without the faults of its boots)."""
    env = {key: value for key, value in os.environ.items() if key != "TAVRIK_FAULTS"}
    env["TAVRIK_EMMC"] = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    result = subprocess.run([str(ROOT / "tavrik"), "emmc", str(data_dir), *words], env=env, capture_output=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def values(firmware, data_dir, path):
    """The "values" of a settings file (or the whole of a plain one)."""
    document = json.loads(emmc(firmware, data_dir, "get", path, "-"))
    return document.get("values", document)


def edit_values(firmware, data_dir, path, change, tmp_path):
    document = json.loads(emmc(firmware, data_dir, "get", path, "-"))
    change(document["values"])
    local = tmp_path / os.path.basename(path)
    local.write_text(json.dumps(document, indent="\t"))
    emmc(firmware, data_dir, "rm", path)
    emmc(firmware, data_dir, "put", str(local), path)


# What each service shows once its file is read, and what it showed before (its defaults).
LEFT_ALONE = [
    ("audio/volume", lambda j: j["volume"], 53, 100),
    ("name", lambda j: j["name"], "Card Desk", None),
    ("display/brightness", lambda j: j["value"], "70", "auto"),
    ("wifi/status", lambda j: (j["state"], j.get("ssid"), j.get("ip_config", {}).get("address")),
     ("connected", "office", "10.0.7.9"), ("disconnected", None, None)),
    ("update/autoupdate", lambda j: (j["is_enabled"], j["interval_start"]), (False, "01:30"), (True, "02:00")),
    ("ble/status", lambda j: j["status"] != "disabled", True, False),
    ("account/info", lambda j: (j["linked"], j.get("email")), (True, "team@example.com"), (False, None)),
]


def test_what_the_owner_saved_comes_back_with_a_card_that_failed_at_start_up(firmware, data_dir, tmp_path,
                                                                           monkeypatch):
    """Every settings file holds values the owner saved; the next boot's card fails from power-on
    until the test lets it answer. Meanwhile one value of each file of several is changed (each
    save refused, as the file is not read), the others are left alone. Once the card is mounted
    again every service reads its file: the REST API shows the owner's values without a restart,
    the changes stand, and each file keeps the values nobody touched."""
    device = boot(firmware, data_dir)
    try:
        port = device.port
        assert device.wait_for("[BleSrv] \x1b[0mReady"), device.console()
        for method, path, body in [
                ("POST", "ble/enable", None),
                ("POST", "time/timezone?timezone=Berlin", None),
                ("POST", "audio/volume?volume=53", None),
                ("POST", "name", '{"name":"Card Desk"}'),
                ("POST", "display/brightness?value=70", None),
                ("POST", "account/profile?profile=custom&custom_url=mqtt://127.0.0.1:1", None),
                ("POST", f"access?mode=key&key={KEY}", None),
                ("POST", "wifi/connect", json.dumps({"ssid": "office", "password": SECRET, "security": "WPA2",
                                                     "ip_config": STATIC})),
                ("POST", "update/autoupdate", '{"is_enabled":false,"interval_start":"01:30","interval_end":"04:45"}')]:
            assert curl(port, method, path, body)[0] == 200, path
        mivo = json.loads(curl(port, "GET", "mivo/profiles/mivo")[1])
    finally:
        device.stop()
    # What no route sets: the clock's format, the Mivo profile's demo mode and the update channel.
    edit_values(firmware, data_dir, TIME_FILE, lambda v: v.update(time_format="12h"), tmp_path)
    edit_values(firmware, data_dir, UPDATER_FILE, lambda v: v.update(check_channel_id="beta-test"), tmp_path)
    # The cloud account of a link made before (no broker here: only the account's file).
    edit_values(firmware, data_dir, ACCOUNT_FILE, lambda v: v.update(
        session_id="s-saves", token=ACCOUNT_TOKEN, email="team@example.com", user_id="u-5"), tmp_path)
    edit_values(firmware, data_dir, MIVO_FILE, lambda v: v.update(is_demo_mode_enabled=True), tmp_path)

    monkeypatch.setenv("TAVRIK_FAULTS", "emmc_transfer_error")
    device = boot(firmware, data_dir)
    try:
        port = device.port
        assert device.wait_for("[Storage] \x1b[0mStorage bsp init failed"), device.console()
        assert device.wait_for("[BleSrv] \x1b[0mReady"), device.console()
        for path, pick, _, default in LEFT_ALONE:
            if default is not None:
                assert read_back(port, path, pick) == default, path
        late = dict(mivo, title="Late Focus", profile_timestamp_ms=mivo["profile_timestamp_ms"] + 1000)
        for method, path, body, error in [
                ("POST", "time/timezone?timezone=Tokyo", None, "The time settings could not be saved"),
                ("POST", "account/profile?profile=local", None, "Failed to save the cloud profile"),
                ("POST", "access?mode=enabled", None, "Failed to save the access settings"),
                ("PUT", "mivo/profiles/mivo", json.dumps(late, separators=(",", ":")), "Failed to save the profile"),
                ("POST", "update/autoupdate", '{"interval_end":"06:15"}', "Failed to apply updater settings")]:
            assert curl(port, method, path, body) == (500, json.dumps({"error": error}, separators=(",", ":")) + "\n"), path
        mark = len(device.console())
        device.ctl("fault", "emmc_transfer_error", "off")
        assert device.wait_for("Storage mounted after an earlier failure", 40), device.console()[mark:]

        for path, pick, value, _ in LEFT_ALONE:
            assert wait_for(lambda: read_back(port, path, pick) == value, 15), (path, read_back(port, path, pick))
        assert read_back(port, "time/timezone", lambda j: j["name"]) == "Tokyo"
        assert read_back(port, "account/profile", lambda j: j["profile"]) == "local"
        assert read_back(port, "access", lambda j: j) == {"mode": "enabled", "key_valid": True}
        assert read_back(port, "mivo/profiles/mivo", lambda j: j["title"]) == "Late Focus"
        assert read_back(port, "update/autoupdate", lambda j: j["interval_end"]) == "06:15"
        for what in ["the time settings", "the cloud profile", "the access settings", "the profiles",
                     "the updater settings"]:
            assert device.wait_for(f"Saved {what} after an earlier failure", 15), what
    finally:
        device.stop()
    time_file = values(firmware, data_dir, TIME_FILE)
    assert (time_file["timezone"], time_file["time_format"]) == ("Tokyo", "12h"), time_file
    cloud = values(firmware, data_dir, CLOUD_FILE)
    assert (cloud["profile"], cloud["custom_url"]) == ("local", "mqtt://127.0.0.1:1"), cloud
    access = values(firmware, data_dir, ACCESS_FILE)
    assert (access["access_mode"], access["access_key"]) == (1, KEY), access
    updater = values(firmware, data_dir, UPDATER_FILE)
    assert (updater["check_channel_id"], updater["autoupdate_enabled"], updater["autoupdate_interval_start"],
            updater["autoupdate_interval_end"]) == ("beta-test", False, 90, 375), updater
    profile = values(firmware, data_dir, MIVO_FILE)
    assert profile["is_demo_mode_enabled"] is True, profile
    assert profile["profile"]["metadata"]["title"] == "Late Focus", profile
    assert SECRET not in device.console() and ACCOUNT_TOKEN not in device.console()
