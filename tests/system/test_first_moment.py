"""Every client from the first moment: a web page, a script or a terminal that reconnects the
moment the device is back sends each GET route of the API's table, opens each stream and types a
sample of commands as the listeners come up and again at several moments of the first 3 s, on a
fresh device and on second boots (values changed, Start passed). Each answer must agree with the
answer a few seconds later, or be a refusal the client can act on (503 with a detail, a command's
line that says to try again); no stream may stay silent; no request may wait more than 1 s. A draw
sent as the web server comes up is shown on a second boot, or refused with a detail on the first,
and never holds the server. The last line of the run names the routes and moments tried."""
import asyncio
import json
import re
import socket
import threading
import time
import urllib.request

import pytest
import websockets

from conftest import Device, wait_for

# The GET rows of the API's table (and the sections of those that have them), as a client that
# shows the device reads them.
ROUTES = [
    "/api/version", "/api/access", "/api/storage/status", "/api/storage/list?path=/ext", "/api/display/brightness",
    "/api/status", "/api/status/device", "/api/status/firmware", "/api/status/system", "/api/status/power",
    "/api/wifi/status", "/api/audio/volume", "/api/ble/status", "/api/name", "/api/time", "/api/time/timezone",
    "/api/smart_home/switch", "/api/smart_home/pairing", "/api/mivo/snapshot", "/api/mivo/profiles/mivo",
    "/api/mivo/profiles/custom", "/api/account/info", "/api/account/status", "/api/account/profile",
    "/api/update/status", "/api/update/autoupdate", "/api/screen?display=front",
]
COMMANDS = ["device_info", "light_sensor", "power info", "uptime", "free", "date"]
# When each sweep begins, in seconds after the listener named itself on the console.
MOMENTS = [0.0, 0.4, 1.0, 2.0, 3.0]
DRAW_AT = 0.1
# Answers settled by then.
LATER = 8.0
LONGEST = 1.0

# Values that move by themselves between two moments: clocks, counters, the card's use, the USB
# supply once its Power Delivery contract is made, and a screen's pixels.
VOLATILE = {
    "used_bytes", "free_bytes", "uptime", "timestamp", "usb_voltage", "battery_current", "snapshot_timestamp_ms",
    "speed_bytes_per_sec", "data",
    # The commands' keys of the same kind: uptime, heap figures, the USB supply and its contract.
    "Uptime", "Free heap size", "Minimum heap size", "Maximum heap block", "USB.voltage", "USB.current",
    "USB.current_limit",
}
# The light sensor's figures move with its noise, but a reading of nothing where there is light
# is a false one.
LIT = {"lux", "data0", "data1"}
# A command's line that is a clock reading.
CLOCK_LINE = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}")


def structure(value, path=""):
    """The value's leaves as {path: leaf}, volatile ones as their type only."""
    if isinstance(value, dict):
        out = {}
        for key, inner in value.items():
            out.update(structure(inner, f"{path}.{key}"))
        return out
    if isinstance(value, list):
        return {path: json.dumps(value, sort_keys=True)}
    key = path.rsplit(".", 1)[-1]
    return {path: type(value).__name__ if key in VOLATILE else value}


def retryable_rest(code, body):
    if code != 503:
        return False
    try:
        return bool(json.loads(body).get("detail"))
    except ValueError:
        return False


def parse_body(body):
    try:
        return structure(json.loads(body))
    except ValueError:
        return body


# An upload that is no bundle: judged by the battery rule and then refused for what it is, the
# same in the first second as later.
UPLOAD = "POST /api/update"


def exchange(port, path, body=None):
    """(status, body text, seconds) of a GET, or of a POST when body is given."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body,
                                     method="GET" if body is None else "POST")
    began = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=15) as reply:
            code, text = reply.status, reply.read()
    except urllib.error.HTTPError as error:
        code, text = error.code, error.read()
    return code, text.decode("utf-8", "replace"), time.monotonic() - began


def upload(port):
    return exchange(port, "/api/update", b"not a bundle " * 16)


def draw(port):
    body = json.dumps({"application_name": "first_moment", "elements": [
        {"id": "t", "type": "text", "text": "early", "font": "small", "timeout": 2}]}).encode()
    return exchange(port, "/api/display/draw", body)


class Session:
    """A command-line session of the local host."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.pending = b""
        self.until(b">: ")

    def until(self, marker):
        deadline = time.monotonic() + 20
        while marker not in self.pending:
            assert time.monotonic() < deadline, self.pending
            chunk = self.sock.recv(65536)
            assert chunk, self.pending
            self.pending += chunk
        at = self.pending.index(marker) + len(marker)
        text, self.pending = self.pending[:at], self.pending[at:]
        return text.decode("utf-8", "replace")

    def run(self, command):
        began = time.monotonic()
        self.sock.sendall(command.encode() + b"\r")
        text = self.until(b"\r\n>: ")
        return text, time.monotonic() - began

    def close(self):
        self.sock.close()


def parse_command(text):
    """A command's answer as {key: value} of its "key: value" lines, volatile values as a mark;
    lines of another form as they stand."""
    out = {}
    lines = [line.strip() for line in text.replace("\r", "").split("\n")[1:-1]]
    for line in lines:
        key, colon, value = line.partition(":")
        key = key.strip()
        if CLOCK_LINE.fullmatch(line):
            out["clock"] = "volatile"
        elif colon and key and not key.startswith(("Error", "RET")):
            value = value.strip()
            if key in LIT:
                value = "lit" if float(value or 0) > 0 else "dark"
            out[key] = "volatile" if key in VOLATILE else value
        else:
            out[line] = ""
    return out


def retryable_command(text):
    return "try again" in text


class Boot:
    """One boot's answers, kept against those a few seconds later."""

    def __init__(self, name):
        self.name = name
        self.rest = []  # (moment, route, code, body, seconds)
        self.commands = []  # (moment, command, text, seconds)
        self.streams = {}  # stream: seconds until its first message, or None
        self.draw = None
        self.command_error = None  # why the command line's part stopped, if it did

    def check(self, reference_rest, reference_commands, failures):
        for moment, route, code, body, seconds in self.rest:
            where = f"{self.name} at {moment:.1f} s: GET {route}"
            if seconds > LONGEST:
                failures.append(f"{where} took {seconds:.2f} s")
            later_code, later_body = reference_rest[route]
            if retryable_rest(code, body):
                continue
            if code != later_code or parse_body(body) != parse_body(later_body):
                failures.append(f"{where} answered {code} {body[:300]!r}, later {later_code} {later_body[:300]!r}")
        if self.command_error:
            failures.append(self.command_error)
        elif len(self.commands) != len(MOMENTS) * len(COMMANDS):
            failures.append(f"{self.name}: {len(self.commands)} commands run of {len(MOMENTS) * len(COMMANDS)}")
        for moment, command, text, seconds in self.commands:
            where = f"{self.name} at {moment:.1f} s: {command}"
            if seconds > LONGEST:
                failures.append(f"{where} took {seconds:.2f} s")
            if retryable_command(text):
                continue
            early, later = parse_command(text), parse_command(reference_commands[command])
            if early != later:
                failures.append(f"{where} printed {text[:400]!r}, later {reference_commands[command][:400]!r}")
        for stream, first in self.streams.items():
            if first is None:
                failures.append(f"{self.name}: {stream} stayed silent")


async def first_message(url, hello, timeout):
    """Seconds until the stream's first data message; "refused" when the device closed it with
    1011 and a reason (the client connects again); None when nothing came in time."""
    began = time.monotonic()
    async with websockets.connect(url, ping_interval=None, open_timeout=timeout) as ws:
        await ws.send(hello)
        try:
            while True:
                message = await asyncio.wait_for(ws.recv(), timeout - (time.monotonic() - began))
                if message:
                    return time.monotonic() - began
        except websockets.ConnectionClosed as closed:
            refusal = closed.rcvd is not None and closed.rcvd.code == 1011 and closed.rcvd.reason
            return "refused" if refusal else None
        except asyncio.TimeoutError:
            return None


def watch_stream(boot, port, path, hello):
    try:
        boot.streams[path] = asyncio.run(first_message(f"ws://127.0.0.1:{port}{path}", hello, 10))
    except (OSError, websockets.WebSocketException, asyncio.TimeoutError):
        boot.streams[path] = None


def port_of(device, what):
    match = re.search(what + r" on 127\.0\.0\.1:(\d+)", device.console())
    return int(match.group(1))


def first_moments(firmware, data_dir, name, order, with_draw):
    """Boots the device of data_dir and sweeps it from the moment its listeners come up; returns
    the boot's answers, its answers a few seconds later and the draw's, and leaves it running."""
    device = Device(firmware, data_dir)
    boot = Boot(name)
    assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
    web = port_of(device, "Web server")
    began = time.monotonic()
    streams = [threading.Thread(target=watch_stream, args=(boot, web, "/api/status/ws", '{"enable":true}')),
               threading.Thread(target=watch_stream, args=(boot, web, "/api/screen/ws", '{"display":0}'))]
    for thread in streams:
        thread.start()
    # The draw goes out as the first sweep ends, as a page's second request would: the sweep then
    # shows what a draw that holds the server costs everyone else.
    def drawing_client():
        time.sleep(DRAW_AT)
        boot.draw = draw(web)

    if with_draw:
        drawing = threading.Thread(target=drawing_client)
        streams.append(drawing)
        drawing.start()

    def commands():
        assert device.wait_for("Command line on 127.0.0.1:", timeout=30), device.console()[-3000:]
        session = Session(port_of(device, "Command line"))
        cli_began = time.monotonic()
        for moment in MOMENTS:
            while time.monotonic() - cli_began < moment:
                time.sleep(0.01)
            for command in COMMANDS:
                text, seconds = session.run(command)
                boot.commands.append((time.monotonic() - cli_began, command, text, seconds))
        session.close()

    def commands_or_why():
        # An assertion on this thread would only warn: what stopped it is the boot's failure.
        try:
            commands()
        except Exception as e:
            boot.command_error = f"{name}: the command line at the first moment: {e!r}"[:2000]

    cli = threading.Thread(target=commands_or_why)
    cli.start()
    for moment in MOMENTS:
        while time.monotonic() - began < moment:
            time.sleep(0.01)
        for route in order:
            code, body, seconds = exchange(web, route)
            boot.rest.append((time.monotonic() - began, route, code, body, seconds))
    cli.join()
    for thread in streams:
        thread.join()
    while time.monotonic() - began < LATER:
        time.sleep(0.05)
    # The answers of a device that has finished starting: what the first moment's must match.
    assert device.wait_for("Startup complete", timeout=60), device.console()[-3000:]
    reference_rest = {}
    for route in ROUTES:
        code, body, _ = exchange(web, route)
        reference_rest[route] = (code, body)
    session = Session(port_of(device, "Command line"))
    reference_commands = {command: session.run(command)[0] for command in COMMANDS}
    session.close()
    return device, boot, reference_rest, reference_commands


def upload_moments(firmware, data_dir, failures):
    """Uploads from the moment the web server comes up, on a boot of their own (a refused upload
    leaves its mark in the update status and the card's listing): each answered as one later."""
    device = Device(firmware, data_dir)
    try:
        assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
        web = port_of(device, "Web server")
        began = time.monotonic()
        early = []
        for moment in MOMENTS:
            while time.monotonic() - began < moment:
                time.sleep(0.01)
            early.append((time.monotonic() - began, *upload(web)))
        while time.monotonic() - began < LATER:
            time.sleep(0.05)
        later_code, later_body, _ = upload(web)
        for moment, code, body, seconds in early:
            where = f"uploads at {moment:.1f} s: {UPLOAD}"
            if seconds > LONGEST:
                failures.append(f"{where} took {seconds:.2f} s")
            if not retryable_rest(code, body) and (code, body) != (later_code, later_body):
                failures.append(f"{where} answered {code} {body!r}, later {later_code} {later_body!r}")
        return [moment for moment, *_ in early]
    finally:
        device.stop()


def change_values(port):
    """What a person sets before the second boot: the name, the volume and a fixed brightness."""
    for path, body in (("/api/name", b'{"name":"First Moment"}'), ("/api/audio/volume?volume=35", b""),
                       ("/api/display/brightness?value=40", b"")):
        code, text, _ = exchange(port, path, body)
        assert code == 200, (path, text)


@pytest.mark.timeout(300)
def test_every_answer_from_the_first_moment_is_true_or_to_try_again(firmware, tmp_path, capsys):
    data_dir = tmp_path / "device"
    data_dir.mkdir()
    failures, boots = [], []

    device, boot, rest, commands = first_moments(firmware, data_dir, "fresh device", ROUTES, True)
    try:
        boots.append(boot)
        boot.check(rest, commands, failures)
        code, body, seconds = boot.draw
        # The first boot's power-on screen waits for Start: the draw is refused at once, saying so.
        if not (code == 503 and "power-on screen" in json.loads(body).get("detail", "")) or seconds > LONGEST:
            failures.append(f"fresh device: a draw at the first moment answered {code} {body!r} in {seconds:.2f} s")
        web = port_of(device, "Web server")
        change_values(web)
        device.leave_power_on("mivo", "Starting Mivo")
        # The withdrawn draw does not come up in front of the switch's application.
        time.sleep(1)
        if "Starting Canvas" in device.console():
            failures.append("fresh device: the refused draw's canvas came up after Start")
    finally:
        device.stop()

    for number, order in enumerate((list(reversed(ROUTES)), ROUTES[len(ROUTES) // 2:] + ROUTES[:len(ROUTES) // 2])):
        name = f"second boot {number + 1}"
        device, boot, rest, commands = first_moments(firmware, data_dir, name, order, True)
        try:
            boots.append(boot)
            boot.check(rest, commands, failures)
            code, body, seconds = boot.draw
            if code != 200 or seconds > LONGEST:
                failures.append(f"{name}: a draw at the first moment answered {code} {body!r} in {seconds:.2f} s")
            if '"First Moment"' not in rest["/api/name"][1]:
                failures.append(f"{name}: the name set before was not kept: {rest['/api/name'][1]!r}")
            # The draw's canvas ended with its element; the switch's application came back.
            if not wait_for(lambda: "Starting Canvas" in device.console(), 10):
                failures.append(f"{name}: the draw at the first moment started no canvas")
            elif not wait_for(lambda: "Starting Mivo" in device.console().split("Starting Canvas", 1)[1], 10):
                failures.append(f"{name}: the switch's application did not come after the canvas")
        finally:
            device.stop()

    upload_moments(firmware, data_dir, failures)
    tried = sorted({route for b in boots for _, route, *_ in b.rest})
    streams = sorted({stream for b in boots for stream in b.streams})
    refusals = sum(retryable_rest(code, body) for b in boots for _, _, code, body, _ in b.rest)
    line = (f"first moment: {len(boots)} boots (fresh, second x{len(boots) - 1}), {len(tried)} routes "
            f"({', '.join(tried)}), a draw and {UPLOAD} (a boot of its own), streams {', '.join(streams)}, commands {', '.join(COMMANDS)}, "
            f"at {', '.join(f'{m:.1f}' for m in MOMENTS)} s after each listener came up; {refusals} answers to try "
            f"again, {len(failures)} wrong or slow")
    with capsys.disabled():
        print("\n" + line)
    assert not failures, line + "\n" + "\n".join(failures[:60])
