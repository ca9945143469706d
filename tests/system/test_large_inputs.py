"""The largest well-formed inputs at every entry point whose size the heap pays for, beside the
hostile-input walk (whose route table it takes): every REST route that takes a body, from the
local host and through the cloud tunnel, and the files the device parses after an upload (the Mivo
timer's Lottie animation as documents of real layers, a theme), each with the input that costs the
most within the limits the device itself sets: many small values, nesting to the parser's depth
limit, one long string, the most canvas elements and one past them; the largest images an
application may upload, an animation and text in every face, drawn and cleared one after the
other. Once on a quiet device, once while Wi-Fi peers hold every connection they may with
half-sent bodies, once with every kind at once (the largest draw, the costliest body, a Lottie
document playing, stream clients, the peers), and once with the heap held low by the host while
the device saves settings, walks its menu and runs the timer.

After each input the device still runs, the answer is the route's own (a valid reply within 5 s;
a refusal is a 4xx or 5xx, a 413 or 503 says why in its detail, and a GET of the route gives what
it gave before), and the heap's lowest free point is noted; a draw once cleared leaves the heap
as it was; at the end, with the peers gone, the heap in use comes back within a few KiB, no file
was set aside, no value saved while the heap was low changed unless its save was taken, and the
heap's refusal line came at most once in 10 s. A crash is reported as one. One line names what
was tried. The test run takes a sample of the rows; ./tavrik bench (bench/heap_bench.py) takes
every row and prints each entry point's lowest free heap."""
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
import zlib

import websocket

import pytest

from cloud import Broker, Cloud, device_authority, free_port, join_wifi, put_ca_bundle
from conftest import ROOT, Device, ctl, wait_for
from test_hostile_input import LAST_ROUTES, exchange, problem, raw_request, rest_routes, tunnel_blocked
from test_mivo import first_boot
from test_saves import emmc

ANSWER_S = 5
HEAP_TOTAL = 2272696
# Goal for every row: this much of the heap left at the input's worst.
GOAL_LEFT = 64 * 1024
# What the heap in use may differ by after everything (the device's own blocks come and go).
HEAP_SLACK = 8 * 1024
WIFI_PEERS = [f"127.0.0.{n}" for n in range(2, 6)]
LOTTIE = "/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json"
WAVE = ROOT / "assets" / "device" / "lottie_player" / "wave.json"
APP = "large"
# What the device sets aside in place of a file it could not take; none may appear for a shortage.
ASIDE = (".too_large", ".in_the_way")
THEME = "ocean"
THEME_FILE = f"/ext/apps_assets/mivo/themes/{THEME}/theme.json"


def define(header, name):
    """The value of a #define NAME (an integer expression) in a header of the tree."""
    text = (ROOT / header).read_text()
    expression = re.search(r"#define " + name + r"\s+(.+)", text).group(1)
    return int(eval(re.sub(r"(\d+)u", r"\1", expression.split("/*")[0])))


BODY_LIMIT = define("applications/services/web_server/include/web_server.h", "WEB_SRV_BODY_LIMIT")
PER_PEER = define("applications/services/web_server/include/web_server.h", "WEB_SRV_CONN_PER_PEER")
CANVAS_LIMIT = HEAP_TOTAL // 8 // (define("applications/main/canvas/include/canvas_app.h", "CANVAS_ELEMENT_HEAP") +
                                   define("applications/main/canvas/include/canvas_app.h", "CANVAS_ELEMENT_TEXT"))
NESTING = 1000  # the JSON parser's depth limit


# --- The inputs ------------------------------------------------------------------------------------

def fill(prefix, item, suffix, limit):
    """prefix, items and suffix within limit bytes: as many items as fit."""
    count = (limit - len(prefix) - len(suffix)) // len(item)
    return prefix + item * count + suffix


def shapes(params, limit):
    """{shape: body} of the costliest well-formed bodies within limit for a route reading params."""
    name = params[0] if params else "value"
    own = ",".join(f'"{p}":0' for p in params[1:])
    own = own + "," if own else ""
    values = fill("{" + own + f'"{name}":[0', ",0", "]}", limit)
    members = fill("{" + own, '"m":0,', f'"{name}":0}}', limit)
    depth = NESTING - 2
    nesting = "{" + own + f'"{name}":' + "[" * depth + "]" * depth + "}"
    string = fill("{" + own + f'"{name}":"', "x", '"}', limit)
    return {"values": values.encode(), "members": members.encode(), "nesting": nesting.encode(),
            "string": string.encode()}


def draw_body(count):
    """A draw of count text elements of the costliest kind: scrolling, with a width."""
    elements = [{"id": f"e{i}", "type": "text", "text": f"element {i}", "font": "big", "x": i % 72, "y": 8,
                 "align": "mid_left", "width": 30, "scroll_rate": 120} for i in range(count)]
    return json.dumps({"application_name": "large", "elements": elements}, separators=(",", ":")).encode()


def body_routes():
    """(path under /api/, method, parameters) of every route that takes a body, but those that end
    or restart the device and the Wi-Fi ones the tunnel needs (tried last, locally)."""
    rows = []
    for route, methods, params, _ in rest_routes():
        for method in methods:
            if method in ("POST", "PUT") and (route, method) not in LAST_ROUTES and route != "nowhere":
                rows.append((route, method, params))
    # The Mivo documents are told apart below their route.
    rows += [("mivo/profiles/custom", "PUT", ["title"]), ("mivo/profiles/mivo", "PUT", ["title"])]
    return rows


# --- The device ------------------------------------------------------------------------------------

class Heap:
    """The firmware heap through the control word: free, and the lowest free since a mark."""

    def __init__(self, device):
        self.device = device

    def _figures(self, *words):
        """The figures; empty when the device no longer answers (it crashed, or it halted)."""
        if self.device.process.poll() is not None:
            return {}
        try:
            out = ctl(self.device.data_dir, "heap", *words, text=True, timeout=10).stdout
        except subprocess.TimeoutExpired:
            return {}
        return {k: int(v) for k, v in re.findall(r"([a-z-]+) (\d+)", out)}

    def mark(self):
        self._figures("mark")

    def low_water(self):
        """The lowest free since the mark; None when the device does not answer."""
        return self._figures().get("low-water")

    def in_use(self):
        figures = self._figures()
        return figures["total"] - figures["free"] if figures else None

    def hold(self, leave):
        """The heap held until leave bytes are free beyond its reserve, as the firmware would hold
        it; True once it is."""
        self._figures("hold", str(leave))
        return wait_for(lambda: (f := self._figures()) and f["free"] <= HEAP_TOTAL // 16 + leave + 4096, 10)

    def release(self):
        self._figures("release")

    def settled(self):
        """The highest of three looks half a second apart once they agree within a KiB."""
        looks = [self.in_use()]
        for _ in range(40):
            time.sleep(0.5)
            looks = looks[-2:] + [self.in_use()]
            if None in looks:
                return None
            if len(looks) == 3 and max(looks) - min(looks) <= 1024:
                break
        return max(looks)


class Holders:
    """Wi-Fi peers that hold every connection they may, each with a head that announces a body of
    the limit and half of that body sent, opened again as the server closes them."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.held = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self, source):
        s = socket.socket()
        s.settimeout(2)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        head = (f"PUT /api/mivo/profiles/custom HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Content-Length: {BODY_LIMIT}\r\n\r\n").encode()
        s.sendall(head + b" " * (BODY_LIMIT // 2))
        return s

    def _run(self):
        sockets = {source: [] for source in WIFI_PEERS}
        while not self.stop.is_set():
            for source, held in sockets.items():
                for s in [s for s in held if self._gone(s)]:
                    held.remove(s)
                    s.close()
                while len(held) < PER_PEER and not self.stop.is_set():
                    try:
                        held.append(self._connect(source))
                    except OSError:
                        break
            self.held = sum(len(h) for h in sockets.values())
            self.stop.wait(0.5)
        for held in sockets.values():
            for s in held:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()

    @staticmethod
    def _gone(s):
        s.setblocking(False)
        try:
            return s.recv(4096) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
        finally:
            s.setblocking(True)

    def close(self):
        self.stop.set()
        self.thread.join()


class Tally:
    def __init__(self, device, heap):
        self.device = device
        self.heap = heap
        self.tried = {}  # entry point: {shape: lowest free heap}
        self.failures = []
        self.crashes = 0
        self.aside = []  # files the device set aside
        self.seen = 0

    def crashed(self):
        if self.crashes:
            return True
        console = self.device.console()
        new, self.seen = console[self.seen:], len(console)
        if "[CRASH]" in new or "System halted" in new or self.device.process.poll() is not None:
            self.crashes += 1
            self.failures.append(f"crash: {new[-1500:]}")
            return True
        return False

    def note(self, entry, shape, low):
        if low is None:
            # The device did not answer the heap's figures: the crash is what to report.
            if not self.crashed():
                self.failures.append(f"{entry} ({shape}): no heap figures from the device")
            return
        self.tried.setdefault(entry, {})[shape] = min(low, self.tried.get(entry, {}).get(shape, HEAP_TOTAL))

    KINDS = ("tunnel ", "file ", "image ", "font ", "animation ", "lottie ", "combined ", "low heap ")

    def line(self):
        routes = sorted(e for e in self.tried if not e.startswith(self.KINDS))
        kinds = {k: sorted(e[len(k):] for e in self.tried if e.startswith(k)) for k in self.KINDS}
        rows = sum(len(s) for s in self.tried.values())
        named = "; ".join(f"{k.strip()} {', '.join(v)}" for k, v in kinds.items() if k != "tunnel " and v)
        return (f"large inputs: {len(routes)} routes ({', '.join(routes)}), {len(kinds['tunnel '])} through the "
                f"tunnel; {named or 'no other rows'}; {rows} rows; {self.crashes} crashes, {len(self.aside)} files "
                f"moved aside, {len(self.failures) - self.crashes} wrong answers")


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", reply or b"")
    return int(m.group(1)) if m else 0


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


def get_state(port, route):
    """What a GET of the route gives when it gives the same twice running; None otherwise."""
    replies = [exchange(port, raw_request("GET", f"/api/{route}", port)) for _ in range(2)]
    if any(status_of(r) != 200 for r in replies) or body_of(replies[0]) != body_of(replies[1]):
        return None
    return body_of(replies[0])


def judge(tally, what, reply, state_before, state_after):
    """Whether the answer is the route's own: a valid reply, a 413 with its detail, a refusal
    that changed nothing."""
    if reply is None:
        tally.failures.append(f"no answer in {ANSWER_S} s: {what}")
        return
    if (p := problem(reply)) is not None:
        tally.failures.append(f"{what}: {p}")
        return
    code = status_of(reply)
    if code in (413, 503) and b'"detail"' not in body_of(reply):
        tally.failures.append(f"{what}: {code} without a detail: {body_of(reply)[:200]!r}")
    if code >= 400 and state_before is not None and state_after != state_before:
        tally.failures.append(f"{what}: refused ({code}) yet the route's state changed")


def try_rest(tally, port, entry, shape, method, target, body, get_route=None, expect=None):
    state = get_state(port, get_route) if get_route else None
    tally.heap.mark()
    started = time.monotonic()
    try:
        reply = exchange(port, raw_request(method, target, port, body))
    except OSError:
        reply = None
    took = time.monotonic() - started
    tally.note(entry, shape, tally.heap.low_water())
    what = f"{method} {target} ({shape}, {len(body)} bytes)"
    if tally.crashed():
        return None, took
    after = get_state(port, get_route) if get_route and state is not None else None
    judge(tally, what, reply, state, after)
    if expect is not None and reply is not None and status_of(reply) != expect:
        tally.failures.append(f"{what}: {status_of(reply)} where {expect} was due: {body_of(reply)[:200]!r}")
    return reply, took


def sampled(route, method, all_shapes):
    """The shapes a route takes: every one, or in the sample one of them, the same in each phase
    (a route's first input may start what stays, such as a service)."""
    names = ["values", "members", "nesting", "string"]
    return names if all_shapes else [names[sum(map(ord, route + method)) % len(names)]]


def sweep_rest(tally, port, rows, all_shapes, phase):
    # The clock's reading moves by itself between two looks: a refusal there cannot be told
    # apart from a change by what GET says.
    gets = {route for route, methods, _, _ in rest_routes() if "GET" in methods and not route.startswith("time")}
    for route, method, params in rows:
        chosen = sampled(route, method, all_shapes)
        for shape in chosen:
            body = shapes(params, BODY_LIMIT)[shape]
            get_route = route if route in gets or route.startswith("mivo/profiles/") else None
            try_rest(tally, port, f"{method} {route}", f"{phase} {shape}", method, f"/api/{route}", body, get_route)
            if tally.crashes:
                return


def sweep_canvas(tally, port, phase, timed):
    """The most elements a draw may carry, drawn within a second while another request is served
    meanwhile within a second; one more refused with its detail."""
    waits = []
    stop = threading.Event()

    def other():
        while not stop.is_set():
            started = time.monotonic()
            exchange(port, raw_request("GET", "/api/version", port))
            waits.append(time.monotonic() - started)
            time.sleep(0.02)

    watcher = threading.Thread(target=other)
    watcher.start()
    try:
        _, took = try_rest(tally, port, "POST display/draw", f"{phase} most elements", "POST", "/api/display/draw",
                           draw_body(CANVAS_LIMIT), expect=200)
    finally:
        stop.set()
        watcher.join()
    if timed and took > 1:
        tally.failures.append(f"a draw of {CANVAS_LIMIT} elements took {took:.2f} s")
    if timed and max(waits, default=0) > 1:
        tally.failures.append(f"a request waited {max(waits):.2f} s behind the draw")
    try_rest(tally, port, "POST display/draw", f"{phase} one element past", "POST", "/api/display/draw",
             draw_body(CANVAS_LIMIT + 1), expect=413)
    exchange(port, raw_request("DELETE", "/api/display/draw", port))


def read_file(port, path):
    reply = exchange(port, raw_request("GET", f"/api/storage/read?path={path}", port))
    assert status_of(reply) == 200, reply
    return body_of(reply)


def write_file(port, path, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    with s:
        s.sendall(raw_request("POST", f"/api/storage/write?path={path}", port, data))
        reply = b""
        while not reply.endswith(b"}\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    assert status_of(reply) == 200, reply


class Timer:
    """Runs and stops the Mivo timer with snapshots, as a remote client does."""

    def __init__(self, port):
        self.port = port
        reply = exchange(port, raw_request("GET", "/api/mivo/profiles/mivo", port))
        self.card = json.loads(body_of(reply))["id"]
        self.stamp = json.loads(body_of(exchange(port, raw_request("GET", "/api/mivo/snapshot", port))))[
            "snapshot_timestamp_ms"]

    def put(self, snapshot):
        self.stamp = max(self.stamp + 1, int(time.time() * 1000))
        body = json.dumps({"snapshot": snapshot, "snapshot_timestamp_ms": self.stamp}).encode()
        reply = exchange(self.port, raw_request("PUT", "/api/mivo/snapshot", self.port, body))
        assert status_of(reply) == 200, reply

    def run(self, theme):
        self.put({"type": "SIMPLE", "card_id": self.card, "is_paused": False, "time_left_ms": 600000,
                  "mivo_bar_settings": {"theme": theme, "show_work_phase_only": False, "trigger_smart_home": False}})

    def stop(self):
        self.put({"type": "NOT_STARTED"})


def sweep_files(tally, port):
    """A file the device parses after an upload, at its size limit and shaped to cost the most:
    the timer's progress animation (a Lottie document) and a theme's settings. The timer still
    runs, without what it could not take, and says so."""
    timer = Timer(port)
    original_lottie = read_file(port, LOTTIE)
    original_theme = read_file(port, THEME_FILE)
    theme = fill(original_theme.decode().rstrip().rstrip("}") + ',"pad":[0', ",0", "]}", BODY_LIMIT).encode()
    rows = [("file " + THEME_FILE, THEME_FILE, theme, THEME, f"{THEME_FILE} is too large to take")]
    try:
        for entry, path, data, theme_name, said in rows:
            write_file(port, path, data)
            seen = len(tally.device.console())
            tally.heap.mark()
            timer.run(theme_name)
            shown = wait_for(lambda: said in tally.device.console()[seen:] or tally.device.process.poll() is not None,
                             15)
            lights = wait_for(lambda: "preset StaticColor" in tally.device.console()[seen:], 15)
            tally.note(entry, "quiet at its limit", tally.heap.low_water())
            if tally.crashed():
                return
            if not shown:
                tally.failures.append(f"{entry}: no {said!r} in the log")
            if not lights:
                tally.failures.append(f"{entry}: the timer did not run")
            timer.stop()
        sweep_lottie(tally, port, timer)
    finally:
        write_file(port, LOTTIE, original_lottie)
        write_file(port, THEME_FILE, original_theme)


def wave(copies):
    """The device's own wave with its layer copied: a Lottie document of real layers, its slot kept."""
    document = json.loads(WAVE.read_text())
    document["layers"] = document["layers"] * copies
    return json.dumps(document, separators=(",", ":")).encode()


# Copies of the wave's layer: those the heap can hold play, the last is past what one animation
# may hold and is refused as too large.
LOTTIE_PLAYS = (2, 5, 10)
LOTTIE_TOO_LARGE = 40


def sweep_lottie(tally, port, timer):
    """The timer's progress animation as documents of real layers: each plays, or (past an
    animation's share of the heap) is refused as too large; the timer runs either way."""
    for copies in LOTTIE_PLAYS + (LOTTIE_TOO_LARGE,):
        document = wave(copies)
        write_file(port, LOTTIE, document)
        seen = len(tally.device.console())
        tally.heap.mark()
        timer.run("mivo")
        lights = wait_for(lambda: "preset StaticColor" in tally.device.console()[seen:], 15)
        time.sleep(1.5)
        tally.note(f"lottie wave x{copies}", f"{len(document)} bytes", tally.heap.low_water())
        if tally.crashed():
            return
        said = [line for line in tally.device.console()[seen:].splitlines() if LOTTIE in line]
        refused = [line for line in said if "no memory" in line or "not a Lottie document" in line]
        if copies in LOTTIE_PLAYS and refused:
            tally.failures.append(f"wave x{copies} ({len(document)} bytes) did not play: {refused}")
        if copies == LOTTIE_TOO_LARGE and not any(f"no memory for a document of {len(document)} bytes" in line
                                                  for line in said):
            tally.failures.append(f"wave x{copies} ({len(document)} bytes): no refusal as too large in {said}")
        if not lights:
            tally.failures.append(f"wave x{copies}: the timer did not run")
        timer.stop()


def image_file(cf, width, height, stride):
    """A ".image" file: the 12-byte header, then rows of a pattern."""
    header = struct.pack("<BBHHHHH", 0x19, cf, 0, width, height, stride, 0)
    return header + bytes((i * 7 + 3) & 0xFF for i in range(stride)) * height


# The largest pictures an application may upload and draw: alpha-only at their largest (the
# canvas shows them in one colour), and true colour of the same decoded size.
IMAGES = [("a8_1000x1000.image", 0x0E, 1000, 1000, 1000), ("a8_680x1000.image", 0x0E, 680, 1000, 680),
          ("a4_1000x1000.image", 0x0D, 1000, 1000, 500), ("argb8888_500x500.image", 0x10, 500, 500, 2000)]


def png_file(width, height, pixel):
    """A PNG of 8-bit RGBA, pixel(x, y) giving 4 bytes."""
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def anim_file(firmware, folder, frames=6):
    """The back display's size of animation, made by the device's own converter."""
    pngs = []
    for n in range(frames):
        path = folder / f"frame{n}.png"
        path.write_bytes(png_file(160, 80, lambda x, y: bytes(((x * 3 + n * 40) & 255, (y * 5) & 255, 90, 255))))
        pngs.append(str(path))
    out = folder / "big.anim"
    tool = os.path.join(os.path.dirname(firmware), "tavrik-animconv")
    subprocess.run([tool, "--fps", "10", "-o", str(out)] + pngs, check=True, capture_output=True, timeout=60)
    return out.read_bytes()


def upload(port, name, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    with s:
        s.sendall(raw_request("POST", f"/api/assets/upload?application_name={APP}&file={name}", port, data))
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    assert status_of(reply) == 200, reply


def draw(elements):
    return json.dumps({"application_name": APP, "elements": elements}, separators=(",", ":")).encode()


def try_draw(tally, port, entry, shape, elements, expect=200):
    """A draw, shown for a while and cleared: the answer is the route's, the heap's lowest point
    counts the frames that drew it, and once cleared the heap is back."""
    before = tally.heap.settled()
    tally.heap.mark()
    body = draw(elements)
    reply = exchange(port, raw_request("POST", "/api/display/draw", port, body))
    time.sleep(1.0)
    what = f"POST /api/display/draw ({entry}, {shape})"
    if tally.crashed():
        return
    judge(tally, what, reply, None, None)
    if reply is not None and status_of(reply) != expect:
        tally.failures.append(f"{what}: {status_of(reply)} where {expect} was due: {body_of(reply)[:200]!r}")
    exchange(port, raw_request("DELETE", "/api/display/draw", port))
    time.sleep(0.5)
    tally.note(entry, shape, tally.heap.low_water())
    if tally.crashed():
        return
    after = tally.heap.settled()
    if before is not None and after is not None and after > before + HEAP_SLACK:
        tally.failures.append(f"{what}: the heap in use went from {before} to {after} once it was cleared")


def sweep_uploads(tally, port, firmware, folder):
    """The largest images an application may upload, each drawn and cleared one after the other;
    an animation of the back display's size; text in every face at the canvas's longest."""
    for name, cf, width, height, stride in IMAGES:
        upload(port, name, image_file(cf, width, height, stride))
        try_draw(tally, port, f"image {name}", "uploaded and drawn",
                 [{"id": "picture", "type": "image", "path": name, "x": 0, "y": 0}])
        if tally.crashes:
            return
    upload(port, "big.anim", anim_file(firmware, folder))
    try_draw(tally, port, "animation big.anim", "uploaded and played",
             [{"id": "movie", "type": "animation", "path": "big.anim", "display": "back", "loop": True}])
    if tally.crashes:
        return
    text = "The quick brown fox jumps over the lazy dog. " * 4
    try_draw(tally, port, "font every face", "the longest texts",
             [{"id": f"t{i}", "type": "text", "text": text, "font": font, "x": 0, "y": 8, "width": 72,
               "scroll_rate": 120} for i, font in enumerate(("small", "medium", "medium_condensed", "big"))])


def screen_streams(port, count=2):
    """Stream clients of the screens, open a moment (the screens send as they change)."""
    streams = [websocket.create_connection(f"ws://127.0.0.1:{port}/api/screen/ws", timeout=5) for _ in range(count)]
    time.sleep(1)
    return streams


def sweep_combined(tally, port):
    """Every kind of large input at once: the largest draw, the costliest body, a Lottie document
    of ten layers playing, stream clients and Wi-Fi peers holding half-sent bodies. Each answer is
    its route's, a shortage a 503 with its detail."""
    timer = Timer(port)
    write_file(port, LOTTIE, wave(LOTTIE_PLAYS[-1]))
    timer.run("mivo")
    streams = screen_streams(port)
    stop = threading.Event()

    def watch(ws):
        while not stop.is_set():
            try:
                ws.recv()
            except Exception:
                return

    watchers = [threading.Thread(target=watch, args=(ws,), daemon=True) for ws in streams]
    holders = Holders(port)
    replies = {}

    def ask(key, method, target, body):
        try:
            replies[key] = exchange(port, raw_request(method, target, port, body))
        except OSError:
            replies[key] = None

    try:
        for w in watchers:
            w.start()
        wait_for(lambda: holders.held >= PER_PEER * len(WIFI_PEERS) // 2, 20)
        name, cf, width, height, stride = IMAGES[0]
        tally.heap.mark()
        askers = [threading.Thread(target=ask, args=(
                      "draw", "POST", "/api/display/draw",
                      draw([{"id": "picture", "type": "image", "path": name, "x": 0, "y": 0}] +
                           json.loads(draw_body(CANVAS_LIMIT - 1))["elements"]))),
                  threading.Thread(target=ask, args=(
                      "body", "PUT", "/api/mivo/profiles/custom", shapes(["title"], BODY_LIMIT)["values"]))]
        for a in askers:
            a.start()
        for a in askers:
            a.join()
        time.sleep(1.5)
        tally.note("combined all at once", "image, draw, body, Lottie, streams, peers", tally.heap.low_water())
        if tally.crashed():
            return
        for key, reply in replies.items():
            judge(tally, f"combined: {key}", reply, None, None)
    finally:
        stop.set()
        for ws in streams:
            ws.close()
        holders.close()
        if not tally.crashes:
            exchange(port, raw_request("DELETE", "/api/display/draw", port))
            timer.stop()


# What the hold leaves beyond the reserve: the applications the menu starts take some of it as
# their own, the network's buffers need the rest, and no document of any size fits beside them.
HELD_LEFT = 96 * 1024
# Saves made while the heap is held low: route, body, the route to read the value back, and the
# value it gives once saved.
LOW_SAVES = [("POST", "audio/volume?volume=41", None, "audio/volume", lambda j: j["volume"], 41),
             ("POST", "display/brightness?value=61", None, "display/brightness", lambda j: j["value"], "61"),
             ("POST", "name", b'{"name":"Low Heap Desk"}', "name", lambda j: j["name"], "Low Heap Desk")]


def read_value(port, route, pick):
    reply = exchange(port, raw_request("GET", f"/api/{route}", port))
    return pick(json.loads(body_of(reply))) if status_of(reply) == 200 else None


def sweep_low_heap(tally, port):
    """The heap held low by the host while the device reads and writes its own files: saves over
    REST, a walk through the settings menu, the timer's run. Each save is taken or answered 503
    with its detail; none changes a value it did not take, and no file is set aside."""
    before = {route: read_value(port, route, pick) for _, _, _, route, pick, _ in LOW_SAVES}
    timer = Timer(port)
    answers = {}
    tally.heap.mark()
    if not tally.heap.hold(HELD_LEFT):
        if not tally.crashed():
            tally.failures.append("the heap could not be held low")
        return
    try:
        for method, target, body, route, _, _ in LOW_SAVES:
            try:
                reply = exchange(port, raw_request(method, f"/api/{target}", port, body))
            except OSError:
                reply = None
            answers[route] = reply
            judge(tally, f"low heap: {method} /api/{target}", reply, None, None)
        for words in (("switch", "settings"), ("key", "ok", "short"), ("encoder", "1"), ("key", "back", "short"),
                      ("switch", "mivo")):
            ctl(tally.device.data_dir, *words, timeout=10)
            time.sleep(0.3)
        try:
            timer.run("mivo")
            time.sleep(1)
            timer.stop()
        except AssertionError as refused:
            # A snapshot the heap cannot take now is answered so, never half taken.
            if b"503" not in str(refused).encode():
                tally.failures.append(f"low heap: the timer's snapshot: {refused}")
    finally:
        tally.heap.release()
    time.sleep(1)
    tally.note("low heap saves, menu and timer", f"held to {HELD_LEFT // 1024} KiB", tally.heap.low_water())
    if tally.crashed():
        return
    for _, target, _, route, pick, saved in LOW_SAVES:
        now = read_value(port, route, pick)
        taken = answers.get(route) is not None and status_of(answers[route]) == 200
        if now != (saved if taken else before[route]):
            tally.failures.append(f"low heap: {route} is {now!r} after a save answered "
                                  f"{status_of(answers.get(route))} (before: {before[route]!r})")


def set_aside(firmware, device):
    """The files the device set aside in its data folders (read with the device off)."""
    found = []
    folders = ["/ext/apps_data"]
    while folders:
        folder = folders.pop()
        listing = emmc(firmware, device.data_dir, "ls", folder).decode()
        for kind, name in re.findall(r"^\t\[([DF])\] (.+?)(?: \d+b)?$", listing, re.M):
            if kind == "D":
                folders.append(f"{folder}/{name}")
            if any(suffix in name for suffix in ASIDE):
                found.append(f"{folder}/{name}")
    return found


def refusal_lines_spaced(console):
    """The heap's refusal lines that came within 10 s of the one before."""
    ticks = [int(m.group(1)) for m in re.finditer(r"^(\d+) \S*\[W\]\[Heap\] \S*Not now: ", console, re.M)]
    return [(a, b) for a, b in zip(ticks, ticks[1:]) if b - a < 10000]


def tunnel_request(cloud, session, n, request):
    topic = f"sessions/{session}/up/v1/http-response/l{n}"
    cloud.publish(f"sessions/{session}/down/v1/http-request", request, qos=1, response_topic=topic,
                  correlation=f"l{n}".encode())
    try:
        return cloud.expect(topic, timeout=ANSWER_S).payload
    except AssertionError:
        return None


def sweep_tunnel(tally, cloud, session, rows, all_shapes):
    blocked = tunnel_blocked()
    n = 0
    for route, method, params in rows:
        if any(route.split("/")[0] == path and method == m for path, m in blocked) or route.startswith("wifi"):
            continue
        for shape in sampled(route, method, all_shapes):
            n += 1
            body = shapes(params, BODY_LIMIT)[shape]
            request = raw_request(method, f"/api/{route}", 80, body).replace(b"Connection: close\r\n", b"")
            tally.heap.mark()
            reply = tunnel_request(cloud, session, n, request)
            tally.note(f"tunnel {method} {route}", shape, tally.heap.low_water())
            if tally.crashed():
                return
            judge(tally, f"tunnel {method} /api/{route} ({shape})", reply, None, None)


def sweep(tmp_path_factory, firmware, all_rows):
    """Every row (all_rows) or the sample; the tally, with the device stopped."""
    tls_port = free_port()
    device = Device(firmware, tmp_path_factory.mktemp("large"), "--cloud", f"mqtts://localhost:{tls_port}",
                    wait_timeout=60)
    broker = cloud = None
    heap = Heap(device)
    tally = Tally(device, heap)
    try:
        assert device.wait_for("Startup complete"), device.console()[-3000:]
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        # The Mivo application in front, as after the first boot's Start: the timer's files and
        # the canvas come up behind it.
        assert first_boot(device), device.console()[-3000:]
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        rows = body_routes()
        local = [r for r in rows if not r[0].startswith("wifi")] + [r for r in rows if r[0].startswith("wifi")]

        # The files first: the timer they run leaves its scene for the start menu's a while after.
        sweep_files(tally, port)
        # Then the tunnel: the Wi-Fi routes would take its link away.
        broker = Broker([device_authority(device.data_dir)], tls_port=tls_port)
        cloud = Cloud(broker)
        join_wifi(device, port)
        put_ca_bundle(device, broker.ca_pem)
        assert device.wait_for("MQTT Connected", timeout=60), device.console()[-3000:]
        from test_cloud import link
        link(broker, cloud, "s-large", "http-request", device)
        cloud.drain()
        if not tally.crashes:
            sweep_tunnel(tally, cloud, "s-large", rows if all_rows else rows[::4], all_rows)

        if not tally.crashes:
            sweep_canvas(tally, port, "quiet", timed=True)
        if not tally.crashes:
            sweep_uploads(tally, port, firmware, tmp_path_factory.mktemp("frames"))
        if not tally.crashes:
            sweep_rest(tally, port, local, all_rows, "quiet")
        # The screens' stream service comes up with its first client and stays, as a service does.
        if not tally.crashes:
            for ws in screen_streams(port):
                ws.close()
        # What the inputs left is the device's own from here (a service that one of them started,
        # a figure grown to its peak): the same inputs again must leave no more.
        before = heap.settled()
        # Wi-Fi peers reach the server once access is open to them.
        reply = exchange(port, raw_request("POST", "/api/access?mode=enabled", port))
        assert status_of(reply) == 200, reply
        if not tally.crashes:
            holders = Holders(port)
            try:
                assert wait_for(lambda: holders.held >= PER_PEER * len(WIFI_PEERS) // 2, 20), holders.held
                sweep_canvas(tally, port, "peers holding", timed=False)
                if not tally.crashes:
                    sweep_rest(tally, port, local if all_rows else local[1::3], all_rows, "peers holding")
            finally:
                holders.close()
        if before is None:
            tally.crashed()
        if not tally.crashes:
            sweep_combined(tally, port)
        if not tally.crashes:
            sweep_low_heap(tally, port)
        if not tally.crashes:
            # The peers gone, what they held comes back, as does what every input took.
            after = []
            back = wait_for(lambda: after.append(heap.in_use()) or after[-1] is None or
                            after[-1] <= before + HEAP_SLACK, 30)
            if after[-1] is None:
                tally.crashed()
            elif not back:
                tally.failures.append(f"heap in use {before} before the inputs, {after[-1]} after")
    finally:
        if cloud:
            cloud.close()
        device.stop()
        if broker:
            broker.close()
    tally.aside = set_aside(firmware, device)
    if tally.aside:
        tally.failures.append(f"files set aside: {tally.aside}")
    if close := refusal_lines_spaced(device.console()):
        tally.failures.append(f"the heap's refusal line came within 10 s of the one before: {close[:5]}")
    return tally


# A sample of the rows: about two minutes on two busy cores.
@pytest.mark.timeout(420)
def test_the_largest_inputs_leave_the_device_up_and_the_heap_as_it_was(tmp_path_factory, firmware, capsys):
    tally = sweep(tmp_path_factory, firmware, all_rows=os.environ.get("TAVRIK_LARGE_INPUTS_ALL") == "1")
    with capsys.disabled():
        print("\n" + tally.line())
    assert not tally.failures, tally.line() + "\n" + "\n".join(tally.failures[:40])
    short = {f"{entry} ({shape})": low for entry, rows in tally.tried.items() for shape, low in rows.items()
             if low < GOAL_LEFT}
    assert not short, f"less than {GOAL_LEFT} bytes of the heap left: {short}"
