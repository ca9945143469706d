"""Every co-processor channel and the service behind it, with the co-processor's side of the
channel silent from boot, silent in the middle of a run, restarted, and flashed: every call that
uses the channel answers within its bound (an error while the channel says nothing), no other
call is held up by it beyond that bound, and once the channel answers again the service works
without a reboot, with what it had set sent again. The run prints one table, channel x case:
recovered or not, the longest answer, and whether another call was held up.

A second device goes through restarts of the co-processor 5, 15 and 25 s after its start, a storm
of them and a flash, with a Mivo run and the smart home switch on, Bluetooth LE on, a brightness
set, a Wi-Fi network joined and the commissioning window open, each of which must be so again
after each; answers that come late or twice on every channel that answers requests, each next
request answered by its own answer, a commissioning and a factory reset answered late among them
(not confirmed, and what the back end did read back); three calls at once on each radio beside a
call that must not wait; a factory reset under way when the co-processor restarts; and a Matter
back end that takes requests without doing them, which must never be answered OK. It prints its
rows as it goes."""
import datetime
import json
import re
import subprocess
import threading
import time

import pytest

from conftest import Device, wait_for
from test_cli import PROMPT, tcp_session

# A call that answers later than its channel's bound (plus the curl/ctl process's own start) is
# waiting on the co-processor without a limit.
SLACK_S = 1.5
# Another call that needs no co-processor, asked while the channel's call runs: the web server's
# thread never waits for the co-processor, so it answers at once.
OTHER = "/api/audio/volume"
OTHER_BOUND_S = 1.0


class Probe:
    """One call through the device: its answer time and whether it succeeded."""

    def __init__(self, device):
        self.device = device

    def rest(self, path, method="GET", body=None, timeout=40):
        args = ["curl", "-s", "-m", str(timeout), "-X", method, "-o", "/dev/null", "-w", "%{http_code}"]
        if body is not None:
            args += ["--data-binary", body]
        start = time.monotonic()
        result = subprocess.run(args + [f"http://127.0.0.1:{self.device.port}{path}"], capture_output=True, timeout=timeout + 10)
        code = int(result.stdout.decode() or 0)
        return code, time.monotonic() - start


def key_taken(device):
    """A key press through the co-processor's buttons reaches the input service."""
    before = device.console().count("InputKeyOk InputTypeRelease")
    start = time.monotonic()
    # While the co-processor is away the simulator refuses the key: a clear error, at once.
    taken = device.ctl_result("key", "ok", "short").returncode == 0
    elapsed = time.monotonic() - start
    seen = taken and wait_for(lambda: device.console().count("InputKeyOk InputTypeRelease") > before, 5)
    return seen, elapsed


def rest_ok(path, method="GET", body=None, good=(200,)):
    def check(device):
        code, elapsed = Probe(device).rest(path, method, body)
        return code in good, elapsed
    return check


def console_text(device, *words):
    """What a console word of the simulator answers; empty when it refuses."""
    result = device.ctl_result(*words)
    return result.stdout if result.returncode == 0 else ""


def lights_commands(device):
    """Ten status-light commands in a row (a brightness each): every one answers."""
    start = time.monotonic()
    codes = [Probe(device).rest("/api/display/brightness?value=40", "POST")[0] for _ in range(10)]
    return all(code == 200 for code in codes), time.monotonic() - start


def lights_sent_again(device):
    """The co-processor's lights as the firmware last set them: the brightness was sent."""
    start = time.monotonic()
    text = console_text(device, "coproc", "lights")
    return "brightness 0.40" in text, time.monotonic() - start


def lights_take_the_next(device):
    """A send-only channel whose far side took nothing while the link stayed up: nothing tells the
    firmware what was lost (a restart or a flash would, and the lights get their state again then),
    so the service works again when the next command reaches the lights."""
    start = time.monotonic()
    code, _ = Probe(device).rest("/api/display/brightness?value=60", "POST")
    return code == 200 and wait_for(lambda: "brightness 0.60" in console_text(device, "coproc", "lights"), 5), \
        time.monotonic() - start


def link_up(device):
    """A channel opened only while its command runs: the link is up to carry it."""
    start = time.monotonic()
    return "link: linked" in console_text(device, "coproc", "status"), time.monotonic() - start


def channel_open(name):
    """The firmware has the channel open again on a co-processor that started anew."""
    def check(device):
        start = time.monotonic()
        text = console_text(device, "coproc", "status")
        opened = re.search(r"firmware channels open:([^\n]*)", text)
        return bool(opened and name in opened.group(1).split()), time.monotonic() - start
    return check


def ble_advertises_with_name(device):
    code, elapsed = Probe(device).rest("/api/ble/status")
    radio = console_text(device, "ble")
    return code == 200 and 'radio: advertising, name "MIVO Bar"' in radio, elapsed


def matter_switches(device):
    start = time.monotonic()
    code, _ = Probe(device).rest("/api/smart_home/switch", "POST", json.dumps({"state": True}))
    on = code == 200 and "switch: on" in console_text(device, "matter")
    code, _ = Probe(device).rest("/api/smart_home/switch", "POST", json.dumps({"state": False}))
    return on and code == 200 and "switch: off" in console_text(device, "matter"), time.monotonic() - start


# channel (as the simulator names it), service, the call that uses it with its bound in seconds,
# and the check that the service works.
ROWS = [
    ("Input", "input", 10, key_taken, key_taken),
    ("Wifi", "Wi-Fi", 25, rest_ok("/api/wifi/networks", good=(200, 500, 503)), rest_ok("/api/wifi/networks")),
    ("StatusLights", "status lights", 10, lights_commands, lights_sent_again),
    ("Cli", "shell relay", 10, channel_open("Cli"), channel_open("Cli")),
    ("Ble", "Bluetooth LE", 10, rest_ok("/api/ble/status", good=(200, 400)), ble_advertises_with_name),
    ("CryptoBackup", "crypto backup", 10, link_up, link_up),
    ("TlsCrypto", "TLS signing", 10, channel_open("TlsCrypto"), channel_open("TlsCrypto")),
    ("Matter", "Matter", 12, rest_ok("/api/smart_home/switch", "POST", json.dumps({"state": True}), good=(200, 503)),
     matter_switches),
    ("SlInfo", "co-processor information", 10, rest_ok("/api/status/device"), rest_ok("/api/status/device")),
]

CASES = ["silent from boot", "silent mid-run", "restart", "flash"]
# Where a channel's service silent from boot is shown to work another way than the row's own check.
FROM_BOOT = {"StatusLights": lights_take_the_next}


def works_now(device, check):
    """Whether the service works; a device still coming up answers nothing yet."""
    try:
        return check(device)[0]
    except (AssertionError, subprocess.SubprocessError, ValueError):
        return False


def measured(device, call, bound):
    """Runs the channel's call while another call is asked beside it: (ok, its time, held up)."""
    other = {}

    def ask_other():
        time.sleep(0.2)
        _, other["elapsed"] = Probe(device).rest(OTHER)

    beside = threading.Thread(target=ask_other)
    beside.start()
    ok, elapsed = call(device)
    beside.join()
    return ok, elapsed, other["elapsed"] > OTHER_BOUND_S + SLACK_S


def boot(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "900", wait_timeout=60)
    assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
    assert device.wait_for("Startup complete"), device.console()[-3000:]
    device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    device.started = time.monotonic()
    return device


def set_state(device):
    """What each service sets on its co-processor side, to be sent again after a restart."""
    assert Probe(device).rest("/api/ble/enable", "POST")[0] == 200
    assert Probe(device).rest("/api/display/brightness?value=40", "POST")[0] == 200


class Table:
    def __init__(self):
        self.rows = {}

    def add(self, channel, case, recovered, longest, held):
        self.rows[(channel, case)] = (recovered, longest, held)
        print(f"{channel} / {case}: {'recovered' if recovered else 'NOT recovered'}, {longest:.1f} s"
              f"{', held another call up' if held else ''}", flush=True)

    def render(self):
        lines = [f"{'channel':<14}" + "".join(f"| {c:<34}" for c in CASES)]
        for channel, *_ in ROWS:
            cells = []
            for case in CASES:
                if (channel, case) not in self.rows:
                    cells.append(f"| {'-':<34}")
                    continue
                recovered, longest, held = self.rows[(channel, case)]
                text = f"{'recovered' if recovered else 'NOT recovered'} {longest:5.1f}s{' HELD UP' if held else ''}"
                cells.append(f"| {text:<34}")
            lines.append(f"{channel:<14}" + "".join(cells))
        return "\n".join(lines)

    def failures(self):
        return [(k, v) for k, v in self.rows.items() if not v[0] or v[2]]


def test_every_channel_comes_back_and_holds_no_other_call_up(firmware, data_dir, capsys):
    table = Table()
    device = boot(firmware, data_dir)
    try:
        set_state(device)
        # (b) each channel silent in the middle of a run, then answering again.
        for channel, _, bound, call, works in ROWS:
            device.ctl("coproc", "fault", "mute", channel, "on")
            ok, elapsed, held = measured(device, call, bound)
            longest = elapsed
            device.ctl("coproc", "fault", "mute", channel, "off")
            recovered = wait_for(lambda: works_now(device, works), 30)
            table.add(channel, "silent mid-run", recovered and elapsed <= bound + SLACK_S, longest, held)

        # (d) a flash: every call during it answers within its bound, and every service comes back.
        device.ctl("coproc-flash", "begin")
        assert device.wait_for("The co-processor is being reset or flashed"), device.console()[-3000:]
        during = {channel: measured(device, call, bound) for channel, _, bound, call, _ in ROWS}
        mark = device.console().count("In sync with the other side")
        device.ctl("coproc-flash", "end")
        wait_for(lambda: device.console().count("In sync with the other side") > mark, 60)
        for channel, _, bound, _, works in ROWS:
            recovered = wait_for(lambda: works_now(device, works), 30)
            ok, elapsed, held = during[channel]
            table.add(channel, "flash", recovered and elapsed <= bound + SLACK_S, elapsed, held)

        # (c) a restart of the co-processor well after the start: the link and every service come
        # back by themselves, without a reboot of the device.
        time.sleep(max(0.0, device.started + 40 - time.monotonic()))
        device.ctl("coproc", "fault", "reset")
        start = time.monotonic()
        for channel, _, bound, _, works in ROWS:
            left = max(1.0, start + 60 - time.monotonic())
            recovered = wait_for(lambda: device.process.poll() is None and works_now(device, works), left)
            table.add(channel, "restart", recovered and "Rebooting..." not in device.console(), time.monotonic() - start,
                      False)

        # (a) every channel silent from the next boot on (kept by the simulator), then answering.
        device.ctl("coproc", "fault", "mute", "all", "on")
    finally:
        device.stop()

    device = boot(firmware, data_dir)
    try:
        during = {channel: measured(device, call, bound) for channel, _, bound, call, _ in ROWS}
        for channel, _, bound, _, works in ROWS:
            device.ctl("coproc", "fault", "mute", channel, "off")
            works = FROM_BOOT.get(channel, works)
            recovered = wait_for(lambda: works_now(device, works), 40)
            ok, elapsed, held = during[channel]
            table.add(channel, "silent from boot", recovered and elapsed <= bound + SLACK_S, elapsed, held)
    finally:
        device.stop()

    # The table goes to the terminal whether the test passes or not.
    with capsys.disabled():
        print("\n" + table.render(), flush=True)
    assert not table.failures(), table.render()


# The second device: restarts at moments after the start and a storm of them, with what the
# services had set checked after each; answers that come late or twice on every channel that
# answers requests; three calls at once on each radio; a back end that says it did what it did not.

LATE_LINES = {
    "Wifi": "to a request no longer waiting dropped",
    "Ble": "[BleSrv] \x1b[0mLate response to command",
    "Matter": "[Matter] \x1b[0mLate answer type",
    "TlsCrypto": "[TlsCrypto] \x1b[0mLate answer (type",
    "CryptoBackup": "to a request no longer waiting dropped",
}
OK_BODY = '{"result":"OK"}\n'
NOT_CONFIRMED = (503, '{"error":"Smart home request sent, not confirmed"}\n')


def api(device, path, method="GET", body=None, timeout=40):
    """(status, body) of a REST call."""
    args = ["curl", "-s", "-m", str(timeout), "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}{path}"], capture_output=True, timeout=timeout + 10)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code or 0), text


def timed(call):
    """(what call returned, its time)."""
    start = time.monotonic()
    answer = call()
    return answer, time.monotonic() - start


class Rows:
    """Named rows: whether each held, in how long, and what was seen when it did not."""

    def __init__(self):
        self.rows = []

    def add(self, name, ok, seconds, seen=""):
        self.rows.append((name, ok, seconds, seen))
        print(f"{name}: {'ok' if ok else 'FAILED'}, {seconds:.1f} s{'' if ok else ': ' + str(seen)}", flush=True)

    def render(self):
        return "\n".join(f"{name:<58} {'ok' if ok else 'FAILED':<7} {seconds:5.1f} s{'' if ok else '  ' + str(seen)}"
                         for name, ok, seconds, seen in self.rows)

    def failures(self):
        return [row for row in self.rows if not row[1]]


def cli(device):
    connection, session = tcp_session(device.cli_port)
    session.until(PROMPT)
    return connection, session


def cli_run(session, line, timeout=20):
    session.write(line + b"\r")
    session.until(line + b"\r\n", timeout)
    return session.until(PROMPT, timeout).decode(errors="replace")


def start_mivo_run(device):
    """A Mivo run that turns the smart home switch on while it works."""
    card = json.loads(api(device, "/api/mivo/profiles/mivo")[1])["id"]
    now = datetime.datetime.fromisoformat(json.loads(api(device, "/api/time")[1])["timestamp"]).timestamp() * 1000
    stamp = max(int(now), json.loads(api(device, "/api/mivo/snapshot")[1])["snapshot_timestamp_ms"] + 1)
    run = {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": False, "time_left_ms": 600000,
                        "mivo_bar_settings": {"theme": "mivo", "show_work_phase_only": False, "trigger_smart_home": True}},
           "snapshot_timestamp_ms": stamp}
    assert api(device, "/api/mivo/snapshot", "PUT", json.dumps(run)) == (200, OK_BODY)
    assert wait_for(lambda: "switch: on" in console_text(device, "matter"), 20), console_text(device, "matter")


def stop_mivo_run(device, rows):
    """The run ends, and the switch with it: from here the switch is the tests' own."""
    start = time.monotonic()
    stamp = json.loads(api(device, "/api/mivo/snapshot")[1])["snapshot_timestamp_ms"] + 1
    stop = {"snapshot": {"type": "NOT_STARTED"}, "snapshot_timestamp_ms": stamp}
    stopped = api(device, "/api/mivo/snapshot", "PUT", json.dumps(stop))
    off = wait_for(lambda: "switch: off" in console_text(device, "matter"), 10)
    rows.add("the Mivo run stopped, the switch off", stopped == (200, OK_BODY) and off, time.monotonic() - start, stopped)


def what_was_set(device):
    """What the services had set before a restart, each as it is now."""
    snapshot = json.loads(api(device, "/api/mivo/snapshot")[1] or "{}").get("snapshot", {})
    return {
        "Mivo run going": snapshot.get("type") == "SIMPLE",
        "switch on at the back end": "switch: on" in console_text(device, "matter"),
        "switch said on": api(device, "/api/smart_home/switch") == (200, '{"state":true}'),
        "Bluetooth LE advertising": 'radio: advertising, name "MIVO Bar"' in console_text(device, "ble"),
        "lights' brightness": "brightness 0.40" in console_text(device, "coproc", "lights"),
    }


def matter_answers(device):
    """The switch set where it is answers once the back end confirms it."""
    code, elapsed = Probe(device).rest("/api/smart_home/switch", "POST", json.dumps({"state": True}))
    return code == 200 and "switch: on" in console_text(device, "matter"), elapsed


def sl_info_shown(device):
    code, text = api(device, "/api/status/device")
    return code == 200 and '"wifi_mac"' in text, 0.0


# After a restart, each service works without changing what was set (no key press, no switch
# turned off).
AFTER_RESTART = {"Input": channel_open("Input"), "Matter": matter_answers, "SlInfo": sl_info_shown}


WIFI_JOIN = json.dumps({"ssid": "office", "password": "", "security": "Open", "ip_config": {"ip_method": "dhcp"}})


def wifi_joined(device):
    code, text = api(device, "/api/wifi/status")
    status = json.loads(text) if code == 200 else {}
    return status.get("state") == "connected" and status.get("ssid") == "office"


def window(device):
    """The commissioning window as the device says it, and whether the back end has it open."""
    code, text = api(device, "/api/smart_home/pairing")
    said = json.loads(text).get("commissioning_window", {}) if code == 200 else {}
    return said, "commissioning window: open" in console_text(device, "matter")


def window_open_again(device, until):
    said, backend = window(device)
    return said.get("state") == "open" and int(said.get("available_until", 0)) >= until and backend


def set_before_restart(device):
    """A Wi-Fi network joined and the commissioning window open: (joined, the window's end)."""
    joined = api(device, "/api/wifi/connect", "POST", WIFI_JOIN) == (200, OK_BODY)
    code, text = api(device, "/api/smart_home/pairing", "POST")
    return joined and wifi_joined(device), int(json.loads(text)["available_until"]) if code == 200 else 0


def restart_round(device, rows, name, faults, restarts=True, told_at_most=False, sl_info_twice=False):
    """Console words given one after the other (restarts of the co-processor, stalls of its
    receiver that the link may ride out, a flash), then the link, what the services had set (a
    Wi-Fi network joined and the commissioning window open among it) and every service back by
    themselves, the owner told once (at most, where the link may never have failed), and no
    reboot."""
    joined, until = set_before_restart(device)
    rows.add(f"{name}: a Wi-Fi network joined and the commissioning window open before", joined and until > 0, 0.0,
             (joined, until))
    console = device.console()
    syncs, errors = console.count("In sync with the other side"), console.count("Intercom error received")
    dropped = console.count("Dropping a property after the last one")
    readies = console.count("coproc: matter: back end ready")
    if sl_info_twice:
        device.ctl("coproc", "fault", "dup", "SlInfo", "on")
    start = time.monotonic()
    for words, pause in faults:
        device.ctl(*words.split())
        time.sleep(pause)
    # Restarted, the co-processor's side is as at its start once the back end is up again (its
    # switch where its power-on mode puts it): only then is what was set looked at.
    synced = not restarts or wait_for(lambda: device.console().count("In sync with the other side") > syncs and
                                      device.console().count("coproc: matter: back end ready") > readies, 60)
    # What was set first: a service's own check below could set it again itself.
    kept = synced and wait_for(lambda: all(what_was_set(device).values()), 30)
    rows.add(f"{name}: what was set is so again", kept, time.monotonic() - start, what_was_set(device))
    rejoined = synced and wait_for(lambda: wifi_joined(device), 30)
    rows.add(f"{name}: the Wi-Fi network joined again", rejoined, time.monotonic() - start,
             api(device, "/api/wifi/status")[1][:120])
    # Left again, so that the scans of the checks below and between the rounds find the radio free.
    left = api(device, "/api/wifi/disconnect", "POST")
    rows.add(f"{name}: the Wi-Fi network left", left == (200, OK_BODY), time.monotonic() - start, left)
    # The back end's window went with its restart: open again, until no earlier than announced.
    reopened = synced and wait_for(lambda: window_open_again(device, until), 30)
    rows.add(f"{name}: the commissioning window open again", reopened, time.monotonic() - start, window(device))
    for channel, *_ in ROWS:
        works = AFTER_RESTART.get(channel, dict((r[0], r[4]) for r in ROWS)[channel])
        left = max(1.0, start + 60 - time.monotonic())
        recovered = synced and wait_for(lambda: works_now(device, works), left)
        rows.add(f"{name}: {channel} works", recovered, time.monotonic() - start)
    console = device.console()
    told = console.count("Intercom error received") - errors
    told_right = told <= 1 if told_at_most else told == 1
    rows.add(f"{name}: the owner told {'once at most' if told_at_most else 'once'}, no warning, no reboot",
             told_right and "link stays down" not in console and "Rebooting..." not in console and
             device.process.poll() is None, time.monotonic() - start, f"{told} error lines")
    if sl_info_twice:
        device.ctl("coproc", "fault", "dup", "SlInfo", "off")
        rows.add(f"{name}: co-processor information said twice, the copy of its last dropped",
                 device.console().count("Dropping a property after the last one") > dropped and sl_info_shown(device)[0],
                 time.monotonic() - start)


def until(device, seconds_after_start):
    time.sleep(max(0.0, device.started + seconds_after_start - time.monotonic()))


def line_since(device, mark, channel):
    return LATE_LINES[channel] in device.console()[mark:]


def twice_wifi(device, mark):
    first, second = api(device, "/api/wifi/networks")[0], api(device, "/api/wifi/networks")[0]
    return first == 200 and second == 200 and wait_for(lambda: line_since(device, mark, "Wifi"), 5), (first, second)


def twice_ble(device, mark):
    answers = [api(device, "/api/ble/status") for _ in range(2)]
    return all(a == (200, '{\n\t"status":\t"enabled"\n}') for a in answers) and \
        wait_for(lambda: line_since(device, mark, "Ble"), 5), answers


def twice_matter(device, mark):
    answers = [api(device, "/api/smart_home/switch", "POST", json.dumps(b))
               for b in ({"state": True}, {"startup": "off"}, {"state": True})]
    return all(a == (200, OK_BODY) for a in answers) and wait_for(lambda: line_since(device, mark, "Matter"), 5), answers


def said_twice(channel, check):
    """The check with every message of the channel sent twice."""
    def run(device, mark):
        device.ctl("coproc", "fault", "dup", channel, "on")
        try:
            return check(device, mark)
        finally:
            device.ctl("coproc", "fault", "dup", channel, "off")
    return run


def twice_tls(device, mark):
    connection, session = cli(device)
    try:
        session.write(b"tls_crypto_test\r")
        time.sleep(1.5)
        session.write(b"\x03")
        text = session.until(PROMPT).decode(errors="replace")
    finally:
        connection.close()
    return "Failed to sign data" not in text and line_since(device, mark, "TlsCrypto"), text[-200:]


def twice_crypto_backup(device, mark):
    """A backup made, then the area read with every answer and chunk said twice: each copy is
    dropped, and what was read is the backup, byte for byte."""
    connection, session = cli(device)
    try:
        cli_run(session, b"sysctl debug 1")
        cli_run(session, b"sysctl storage_bkp_unlock 1")
        made = cli_run(session, b"crypto_backup create", 40)
        checked = said_twice("CryptoBackup", lambda d, m: cli_run(session, b"crypto_backup verify", 40))(device, mark)
    finally:
        connection.close()
    return "RET: 0" in made and "Data verification successful" in checked and "Chunk at" in device.console()[mark:] \
        and LATE_LINES["CryptoBackup"] in device.console()[mark:], (made[-120:], checked[-120:])


TWICE = [(channel, said_twice(channel, check)) for channel, check in
         (("Wifi", twice_wifi), ("Ble", twice_ble), ("Matter", twice_matter), ("TlsCrypto", twice_tls))] + \
    [("CryptoBackup", twice_crypto_backup)]


def late_wifi(device, mark):
    """A scan answered after its time-out: the next scan gets its own answer, with the network that
    came in range between, not the late one."""
    device.ctl("wifi", "ap", "late-one", "open", "rssi", "-60")
    device.ctl("coproc", "fault", "delay", "Wifi", "11000")
    first = api(device, "/api/wifi/networks")[0]
    device.ctl("coproc", "fault", "delay", "Wifi", "0")
    device.ctl("wifi", "ap", "late-two", "open", "rssi", "-60")
    code, text = api(device, "/api/wifi/networks")
    names = {n["ssid"] for n in json.loads(text)["networks"]} if code == 200 else set()
    return first != 200 and "late-two" in names and line_since(device, mark, "Wifi"), (first, code, sorted(names))


def late_ble(device, mark):
    """A status answered after its time-out: the next status says the phone that came between."""
    device.ctl("coproc", "fault", "delay", "Ble", "6000")
    first = api(device, "/api/ble/status")[0]
    device.ctl("coproc", "fault", "delay", "Ble", "0")
    device.ctl("ble", "connect", "AA:BB:CC:DD:EE:02")
    code, text = api(device, "/api/ble/status")
    device.ctl("ble", "disconnect")
    answer = json.loads(text) if code == 200 else text
    # The late answer's line comes from the radio's thread, which may log it after the next answer.
    return first != 200 and answer == {"status": "connected", "address": "AA:BB:CC:DD:EE:02"} and \
        wait_for(lambda: line_since(device, mark, "Ble"), 5), (first, code, answer)


def late_matter(device, mark):
    """A switch answered after its time-out is sent, not confirmed (never a 200 for nothing); the
    next one is confirmed by its own answer, and the switch is where the last request put it."""
    device.ctl("coproc", "fault", "delay", "Matter", "6000")
    first = api(device, "/api/smart_home/switch", "POST", json.dumps({"state": False}))
    device.ctl("coproc", "fault", "delay", "Matter", "0")
    second = api(device, "/api/smart_home/switch", "POST", json.dumps({"state": True}))
    on = wait_for(lambda: api(device, "/api/smart_home/switch") == (200, '{"state":true}'), 5)
    return first == NOT_CONFIRMED and second == (200, OK_BODY) and on and "switch: on" in console_text(device, "matter") \
        and line_since(device, mark, "Matter"), (first, second)


def late_tls(device, mark):
    """Signatures answered after their time-out fail; once the answers come in time again the next
    ones are signed, the late answers dropped."""
    connection, session = cli(device)
    try:
        device.ctl("coproc", "fault", "delay", "TlsCrypto", "1500")
        session.write(b"tls_crypto_test\r")
        session.until(b"Failed to sign data", 10)
        device.ctl("coproc", "fault", "delay", "TlsCrypto", "0")
        session.until(b"Recovered after", 15)
        session.write(b"\x03")
        session.until(PROMPT)
    finally:
        connection.close()
    return line_since(device, mark, "TlsCrypto"), ""


def late_crypto_backup(device, mark):
    """A backup whose first answer came after its time-out fails; the next one is made from its
    own answers and verifies, the late answer dropped."""
    connection, session = cli(device)
    try:
        cli_run(session, b"crypto_backup remove Yes")
        device.ctl("coproc", "fault", "delay", "CryptoBackup", "16000")
        first = cli_run(session, b"crypto_backup create", 40)
        device.ctl("coproc", "fault", "delay", "CryptoBackup", "0")
        second = cli_run(session, b"crypto_backup create", 40)
        checked = cli_run(session, b"crypto_backup verify", 40)
    finally:
        connection.close()
    return "NWP initialization timeout" in first and "RET: 0" in second and "Data verification successful" in checked \
        and line_since(device, mark, "CryptoBackup"), (first[-120:], second[-120:], checked[-80:])


LATE = [("Wifi", late_wifi), ("Ble", late_ble), ("Matter", late_matter), ("TlsCrypto", late_tls),
        ("CryptoBackup", late_crypto_backup)]


def late_commissioning(device):
    """A commissioning answered after its time: not confirmed (the window may be open), and once
    the codes come the window shows open, and a controller gets in with them."""
    device.ctl("coproc", "fault", "delay", "Matter", "5600")
    try:
        first = api(device, "/api/smart_home/pairing", "POST")
    finally:
        device.ctl("coproc", "fault", "delay", "Matter", "0")
    shown = wait_for(lambda: window(device)[0].get("state") == "open" and window(device)[1], 10)
    fabrics = json.loads(api(device, "/api/smart_home/pairing")[1] or "{}").get("fabric_count", -1)
    joined = device.ctl_result("matter", "commission").returncode == 0 and wait_for(
        lambda: json.loads(api(device, "/api/smart_home/pairing")[1] or "{}").get("fabric_count") == fabrics + 1, 10)
    return first == NOT_CONFIRMED and shown and joined, (first, window(device))


def late_factory_reset(device):
    """A factory reset answered after its time: not confirmed, and the fabric count the back end
    reports afterwards is the one shown."""
    device.ctl("coproc", "fault", "delay", "Matter", "5600")
    try:
        first = api(device, "/api/smart_home/pairing", "DELETE")
    finally:
        device.ctl("coproc", "fault", "delay", "Matter", "0")
    read_back = wait_for(lambda: json.loads(api(device, "/api/smart_home/pairing")[1] or "{}").get("fabric_count") == 0, 10)
    return first == NOT_CONFIRMED and read_back, (first, api(device, "/api/smart_home/pairing")[1][:120])


def late_on_the_back_end(device, rows):
    """The commissioning and the factory reset answered late, one after the other (each would end
    the other, waiting behind it, as not answering)."""
    for name, call in (("a commissioning", late_commissioning), ("a factory reset", late_factory_reset)):
        (ok, seen), elapsed = timed(lambda: call(device))
        rows.add(f"answered late: {name}", ok, elapsed, seen)


def reset_at_a_restart(device, rows):
    """A factory reset under way when the co-processor restarts: not confirmed (the back end may
    have done it), and what it reports once it is up again is what the device shows."""
    start = time.monotonic()
    code, text = api(device, "/api/smart_home/pairing", "POST")
    device.ctl("matter", "commission")
    paired = code == 200 and wait_for(
        lambda: json.loads(api(device, "/api/smart_home/pairing")[1] or "{}").get("fabric_count") == 1, 10)
    rows.add("a factory reset under way at a restart: a controller commissioned first", paired, time.monotonic() - start)
    readies = device.console().count("coproc: matter: back end ready")
    device.ctl("coproc", "fault", "delay", "Matter", "3000")
    answer = {}
    asking = threading.Thread(target=lambda: answer.setdefault("reset", api(device, "/api/smart_home/pairing", "DELETE")))
    asking.start()
    time.sleep(1.0)
    device.ctl("coproc", "fault", "delay", "Matter", "0")
    device.ctl("coproc", "fault", "reset")
    asking.join()
    up = wait_for(lambda: device.console().count("coproc: matter: back end ready") > readies, 60)
    said = json.loads(api(device, "/api/smart_home/pairing")[1] or "{}") if up else {}
    rows.add("a factory reset under way at a restart: not confirmed", answer.get("reset") == NOT_CONFIRMED,
             time.monotonic() - start, answer.get("reset"))
    rows.add("a factory reset under way at a restart: the fabrics read back", up and said.get("fabric_count") == 0,
             time.monotonic() - start, said)


def at_once(device, rows, case, calls):
    """Runs calls (name, function) at the same time; each must hold."""
    results = {}

    def run(name, call):
        try:
            results[name] = timed(lambda: call(device, len(device.console())))
        except (AssertionError, subprocess.SubprocessError, ValueError, KeyError, OSError) as failure:
            results[name] = ((False, repr(failure)), 0.0)

    threads = [threading.Thread(target=run, args=c) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, _ in calls:
        (ok, seen), elapsed = results[name]
        rows.add(f"{case}: {name}", ok, elapsed, seen)


def three_calls_on_each_radio(device, rows):
    """Three clients' calls on each radio at once, multi-call routes among them, with answers that
    take 2 s each: every call gets its own right answer, and a call of another client that needs
    no radio is answered within its bound all along."""
    for channel in ("Wifi", "Ble", "Matter"):
        device.ctl("coproc", "fault", "delay", channel, "2000")
    calls = [
        # Each waits for the calls on its radio before it: three scans, four answers of the radio
        # (a forget asks the status first), four of the back end (two for the switch and its mode).
        ("Wi-Fi scan", "/api/wifi/networks", "GET", None, 200, 3 * 2 + 2),
        ("Wi-Fi scan", "/api/wifi/networks", "GET", None, 200, 3 * 2 + 2),
        ("Wi-Fi scan", "/api/wifi/networks", "GET", None, 200, 3 * 2 + 2),
        ("Bluetooth LE status", "/api/ble/status", "GET", None, 200, 4 * 2 + 2),
        ("Bluetooth LE on", "/api/ble/enable", "POST", None, 200, 4 * 2 + 2),
        ("Bluetooth LE pairing forgotten", "/api/ble/pairing", "DELETE", None, 200, 4 * 2 + 2),
        ("switch on and its power-on mode", "/api/smart_home/switch", "POST", '{"state":true,"startup":"off"}', 200,
         4 * 2 + 2),
        ("switch on", "/api/smart_home/switch", "POST", '{"state":true}', 200, 4 * 2 + 2),
        ("power-on mode", "/api/smart_home/switch", "POST", '{"startup":"off"}', 200, 4 * 2 + 2),
    ]
    answers, beside = {}, []
    done = threading.Event()

    def call(i, path, method, body):
        answers[i] = timed(lambda: api(device, path, method, body))

    def other():
        while not done.is_set():
            beside.append(Probe(device).rest(OTHER))
            time.sleep(0.2)

    watcher = threading.Thread(target=other)
    watcher.start()
    threads = [threading.Thread(target=call, args=(i, c[1], c[2], c[3])) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    for channel in ("Wifi", "Ble", "Matter"):
        device.ctl("coproc", "fault", "delay", channel, "0")
    for i, (name, _, _, _, good, bound) in enumerate(calls):
        (code, text), elapsed = answers[i]
        rows.add(f"three at once: {name}", code == good and elapsed <= bound + SLACK_S, elapsed, (code, text[:80]))
    longest = max(elapsed for _, elapsed in beside)
    rows.add(f"three at once: {OTHER} beside them", all(code == 200 for code, _ in beside) and
             longest <= OTHER_BOUND_S + SLACK_S, longest, [round(e, 1) for _, e in beside])


def nothing_done_is_never_ok(device, rows):
    """A back end that takes the power-on mode and the factory reset without doing them: the reads
    it is asked for show it, and neither is answered OK."""
    start = time.monotonic()
    code, text = api(device, "/api/smart_home/pairing", "POST")
    device.ctl("matter", "commission", json.loads(text)["manual_code"])
    paired = wait_for(lambda: json.loads(api(device, "/api/smart_home/pairing")[1] or "{}").get("fabric_count") == 1, 20)
    rows.add("a controller commissions the device", paired, time.monotonic() - start)
    device.ctl("matter", "lie", "on")
    try:
        startup = api(device, "/api/smart_home/switch", "POST", json.dumps({"startup": "on"}))
        rows.add("a power-on mode taken, not set: not confirmed", startup == NOT_CONFIRMED, time.monotonic() - start, startup)
        reset = api(device, "/api/smart_home/pairing", "DELETE")
        rows.add("a factory reset taken, not done: not confirmed", reset == NOT_CONFIRMED, time.monotonic() - start, reset)
    finally:
        device.ctl("matter", "lie", "off")
    reset = api(device, "/api/smart_home/pairing", "DELETE")
    rows.add("a factory reset done: OK", reset == (200, OK_BODY) and
             json.loads(api(device, "/api/smart_home/pairing")[1])["fabric_count"] == 0, time.monotonic() - start, reset)


# Five rounds of restarts, each waiting for the back end's start, and the late answers' own times.
@pytest.mark.timeout(480)
def test_restarts_at_any_moment_late_and_copied_answers_and_calls_at_once(firmware, data_dir, capsys):
    rows = Rows()
    device = boot(firmware, data_dir)
    try:
        device.cli_port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        device.ctl("wifi", "ap", "office", "open", "rssi", "-50")
        set_state(device)
        start_mivo_run(device)
        assert all(what_was_set(device).values()), what_was_set(device)

        # Each step after the other; one that breaks off is a failed row, and the rest still run.
        steps = [
            lambda: (until(device, 5), restart_round(device, rows, "a restart 5 s after the start",
                                                     [("coproc fault reset", 0)])),
            # Between the restarts: answers said twice on every channel that answers requests.
            lambda: at_once(device, rows, "said twice", TWICE),
            lambda: (until(device, 15), restart_round(device, rows, "a receiver stall 15 s after the start",
                                                      [("coproc fault stall 3000", 3.5)], restarts=False,
                                                      told_at_most=True)),
            lambda: (until(device, 25), restart_round(device, rows, "a restart 25 s after the start",
                                                      [("coproc fault reset", 0)], sl_info_twice=True)),
            lambda: restart_round(device, rows, "a storm of restarts and stalls",
                                  [("coproc fault reset", 0.3), ("coproc fault stall 500", 0.6), ("coproc fault reset", 0.3),
                                   ("coproc fault reset", 0.3), ("coproc fault stall 500", 0.6), ("coproc fault reset", 0)]),
            # A flash is no link error: nothing to tell, and the same set back.
            lambda: restart_round(device, rows, "a flash", [("coproc-flash begin", 2.0), ("coproc-flash end", 0)],
                                  told_at_most=True),
            lambda: stop_mivo_run(device, rows),
            lambda: three_calls_on_each_radio(device, rows),
            lambda: at_once(device, rows, "answered late", LATE),
            lambda: late_on_the_back_end(device, rows),
            lambda: nothing_done_is_never_ok(device, rows),
            lambda: reset_at_a_restart(device, rows),
        ]
        for i, step in enumerate(steps):
            start = time.monotonic()
            try:
                step()
            except (AssertionError, subprocess.SubprocessError, ValueError, KeyError, OSError) as failure:
                rows.add(f"step {i + 1} broke off", False, time.monotonic() - start, repr(failure)[:200])
        rows.add("no reboot", "Rebooting..." not in device.console() and device.process.poll() is None, 0.0)
    finally:
        device.stop()

    with capsys.disabled():
        print("\n" + rows.render(), flush=True)
    assert not rows.failures(), rows.render()
