"""Every co-processor channel and the service behind it, with the co-processor's side of the
channel silent from boot, silent in the middle of a run, restarted, and flashed: every call that
uses the channel answers within its bound (an error while the channel says nothing), no other
call is held up by it beyond that bound, and once the channel answers again the service works
without a reboot, with what it had set sent again. The run prints one table, channel x case:
recovered or not, the longest answer, and whether another call was held up."""
import json
import re
import subprocess
import threading
import time

from conftest import Device, wait_for

# A call that answers later than its channel's bound (plus the curl/ctl process's own start) is
# waiting on the co-processor without a limit.
SLACK_S = 1.5
# Another call that needs no co-processor, asked while the channel's call runs. The web server has
# one thread: it may wait behind one request's answer time-out (5 s), no longer.
OTHER = "/api/audio/volume"
OTHER_BOUND_S = 6.0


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


def refresh_port(device):
    """The web server's port as its latest start announced it (a reboot announces a new one)."""
    ports = re.findall(r"Web server on 127\.0\.0\.1:(\d+)", device.console())
    if ports:
        device.port = int(ports[-1])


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

        # (c) a restart of the co-processor; where the link error ends in the supervisor's reboot,
        # the device must come back from it working by itself.
        # A restart early after the start is a link error the device shows and stays with; later,
        # it ends in the supervisor's reboot, after which the device must work by itself.
        time.sleep(max(0.0, device.started + 40 - time.monotonic()))
        starts = device.console().count("Startup complete")
        device.ctl("coproc", "fault", "reset")
        if device.wait_for("Rebooting...", timeout=30):
            assert wait_for(lambda: device.console().count("Startup complete") > starts, 90), device.console()[-3000:]
            refresh_port(device)
        start = time.monotonic()
        for channel, _, bound, _, works in ROWS:
            left = max(1.0, start + 90 - time.monotonic())
            recovered = wait_for(lambda: device.process.poll() is None and works_now(device, works), left)
            table.add(channel, "restart", recovered, time.monotonic() - start, False)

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
