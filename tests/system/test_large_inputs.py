"""The largest well-formed inputs at every entry point whose size the heap pays for, beside the
hostile-input walk (whose route table it takes): every REST route that takes a body, from the
local host and through the cloud tunnel, and the files the device parses after an upload (the Mivo
timer's Lottie animation, a theme), each with the input that costs the most within the limits the
device itself sets: many small values, nesting to the parser's depth limit, one long string, the
most canvas elements and one past them. Once on a quiet device and once while Wi-Fi peers hold
every connection they may with half-sent bodies.

After each input the device still runs, the answer is the route's own (a valid reply within 5 s;
a refusal is a 4xx or 5xx, a 413 says why in its detail, and a GET of the route gives what it
gave before), and the heap's lowest free point is noted; at the end, with the peers gone, the heap
in use comes back within a few KiB. One line names what was tried. The test run takes a sample
of the rows; ./tavrik bench (bench/heap_bench.py) takes every row and prints each entry point's
lowest free heap."""
import json
import os
import re
import socket
import threading
import time

import pytest

from cloud import Broker, Cloud, device_authority, free_port, join_wifi, put_ca_bundle
from conftest import ROOT, Device, ctl, wait_for
from test_hostile_input import LAST_ROUTES, exchange, problem, raw_request, rest_routes, tunnel_blocked
from test_mivo import first_boot

ANSWER_S = 5
HEAP_TOTAL = 2272696
# Goal for every row: this much of the heap left at the input's worst.
GOAL_LEFT = 64 * 1024
# What the heap in use may differ by after everything (the device's own blocks come and go).
HEAP_SLACK = 8 * 1024
WIFI_PEERS = [f"127.0.0.{n}" for n in range(2, 6)]
LOTTIE = "/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json"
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
        out = ctl(self.device.data_dir, "heap", *words, text=True, timeout=10).stdout
        return {k: int(v) for k, v in re.findall(r"([a-z-]+) (\d+)", out)}

    def mark(self):
        self._figures("mark")

    def low_water(self):
        return self._figures()["low-water"]

    def in_use(self):
        figures = self._figures()
        return figures["total"] - figures["free"]

    def settled(self):
        """The highest of three looks half a second apart once they agree within a KiB."""
        looks = [self.in_use()]
        for _ in range(40):
            time.sleep(0.5)
            looks = looks[-2:] + [self.in_use()]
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
        self.seen = 0

    def crashed(self):
        console = self.device.console()
        new, self.seen = console[self.seen:], len(console)
        if "[CRASH]" in new or "System halted" in new or self.device.process.poll() is not None:
            self.crashes += 1
            self.failures.append(f"crash: {new[-1500:]}")
            return True
        return False

    def note(self, entry, shape, low):
        self.tried.setdefault(entry, {})[shape] = min(low, self.tried.get(entry, {}).get(shape, HEAP_TOTAL))

    def line(self):
        routes = sorted(e for e in self.tried if not e.startswith(("tunnel ", "file ")))
        tunnel = sorted(e[len("tunnel "):] for e in self.tried if e.startswith("tunnel "))
        files = sorted(e[len("file "):] for e in self.tried if e.startswith("file "))
        rows = sum(len(s) for s in self.tried.values())
        return (f"large inputs: {len(routes)} routes ({', '.join(routes)}), {len(tunnel)} through the tunnel, "
                f"files {', '.join(files) or 'none'}; {rows} rows; {self.crashes} crashes, "
                f"{len(self.failures) - self.crashes} wrong answers")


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
    if code == 413 and b'"detail"' not in body_of(reply):
        tally.failures.append(f"{what}: 413 without a detail: {body_of(reply)[:200]!r}")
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
    document = json.loads(original_lottie)
    big = json.dumps(document, separators=(",", ":"))[:-1] + ',"pad":[0'
    lottie = fill(big, ",0", "]}", 500 * 1024).encode()
    theme = fill(original_theme.decode().rstrip().rstrip("}") + ',"pad":[0', ",0", "]}", BODY_LIMIT).encode()
    rows = [("file " + LOTTIE, LOTTIE, lottie, "mivo", f"{LOTTIE}: no memory for a document of {len(lottie)} bytes"),
            ("file " + THEME_FILE, THEME_FILE, theme, THEME, f"{THEME_FILE} is too large to take")]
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
    finally:
        write_file(port, LOTTIE, original_lottie)
        write_file(port, THEME_FILE, original_theme)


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
            sweep_rest(tally, port, local, all_rows, "quiet")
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
        if not tally.crashes:
            # The peers gone, what they held comes back, as does what every input took.
            after = []
            back = wait_for(lambda: after.append(heap.in_use()) or after[-1] <= before + HEAP_SLACK, 30)
            if not back:
                tally.failures.append(f"heap in use {before} before the inputs, {after[-1]} after")
    finally:
        if cloud:
            cloud.close()
        device.stop()
        if broker:
            broker.close()
    return tally


# A sample of the rows: about a minute on two busy cores.
@pytest.mark.timeout(300)
def test_the_largest_inputs_leave_the_device_up_and_the_heap_as_it_was(tmp_path_factory, firmware, capsys):
    tally = sweep(tmp_path_factory, firmware, all_rows=os.environ.get("TAVRIK_LARGE_INPUTS_ALL") == "1")
    with capsys.disabled():
        print("\n" + tally.line())
    assert not tally.failures, tally.line() + "\n" + "\n".join(tally.failures[:40])
    short = {f"{entry} ({shape})": low for entry, rows in tally.tried.items() for shape, low in rows.items()
             if low < GOAL_LEFT}
    assert not short, f"less than {GOAL_LEFT} bytes of the heap left: {short}"
