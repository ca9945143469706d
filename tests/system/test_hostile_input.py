"""Every entry point of a running device with the inputs that break things, as a hostile peer and
a careless owner would send them. The entry points come from the code, so that a new route or
command is walked without anyone adding it here: the REST rows of every API area (the API root's
table, each area's own table, or the sub-paths an area tells apart itself), the commands of the
command line with the sub-command words their handlers compare, and the routes the cloud tunnel
lets through. Each parameter the area reads (query key, JSON member, command argument) gets a
table of values by kind: numbers at and past their bounds, moments outside the clock's years,
texts at a length limit and past it, with a quote, a backslash, a newline, a NUL and bytes that
are not UTF-8, a JSON member of the wrong type, a missing and a doubled parameter, a body that is
not JSON.

After every request the device must still run (no crash report), have answered within 5 s with a
status and its own reason phrase, every JSON body must parse as UTF-8 JSON, and no reply may carry
a client's text unescaped (a text that closes a JSON string and opens a member of its own never
comes back as that member). Entry points that end, restart or wipe the device go last. One line
sums it up; any crash, hang or invalid reply fails the test."""
import http
import itertools
import json
import pathlib
import re
import socket
import time
import urllib.parse

import pytest

from cloud import Broker, Cloud, device_authority, free_port, join_wifi, put_ca_bundle
from conftest import ROOT, Device
from test_cli import PROMPT

WEB = ROOT / "applications" / "services" / "web_server"
ANSWER_S = 5

# A text that, echoed without escaping, becomes a member of the reply's own.
INJECTED = "hostile_member"
INJECT = f'","{INJECTED}":true,"x":"'

NUMBERS = ["0", "-1", "2147483648", "-2147483649", "9223372036854775808", "1e300", "NaN", "1.5", "0x10", " 7"]
MOMENTS = ["1970-01-01T00:00:00Z", "1999-12-31T23:59:59Z", "2000-01-01T00:30:00+01:00", "2100-01-01T00:00:00Z",
           "2150-06-01T12:00:00Z", "2255-12-31T23:59:59Z", "2099-12-31T23:30:00-01:00", "20991231T235959Z"]
TEXTS = ["", "x" * 20, "x" * 21, "x" * 32, "x" * 33, "x" * 63, "x" * 64, "x" * 255, "x" * 256, "x" * 1500, INJECT,
         'a"b', "a\\b", "a\nb", "a\rb", "a\x00b", "\xff\xfe", "caf\xc3", "a\x01\x1fb", "%s%n%x", "../../x",
         "/ext/../bkp/x", "/bkp/secret", "/ext/" + "d" * 300, "/ext/a\x00b"]
# JSON members of the wrong type beside the texts above.
JSON_VALUES = [None, True, 0, -1, 2 ** 31, 2 ** 63, 1e300, 1.5, [], {}, [INJECT], {"a": INJECT}]
BODIES = [b"", b"not json", b"{", b"[]", b"null", b'"\xff"', b'{"a":', b"[" * 3000, b'{"a":1,"a":2}',
          json.dumps({"x": INJECT}).encode()]

# Reason phrases the server uses where Python's names differ.
PHRASES = {413: {"Payload Too Large"}, 414: {"URI Too Long"}, 416: {"Range Not Satisfiable"},
           422: {"Unprocessable Entity"}}

# Routes and commands that end, restart or wipe the device: walked last.
LAST_ROUTES = {("update/install", "POST")}
LAST_WORDS = {"off", "reboot", "boot", "ship", "shipping", "mkfs", "format", "factory_reset", "install", "restore",
              "dfu", "recovery"}
# What must not leave the host: a command that reaches a web server gets loopback URLs only.
URL_COMMANDS = {"fetch"}


def kind_of(name):
    if "timestamp" in name or name in ("date", "time"):
        return "moment"
    if re.search(r"volume|brightness|level|slot|count|index|duration|port|offset|size|width|height|rssi|"
                 r"^x$|^y$|^r$|^g$|^b$", name):
        return "number"
    return "text"


def sample(name, count):
    """Values for one parameter: every value of its kind, and a rotating share of the others."""
    own = {"moment": MOMENTS, "number": NUMBERS, "text": TEXTS}[kind_of(name)]
    others = [v for v in itertools.chain(MOMENTS, NUMBERS, TEXTS) if v not in own]
    start = (sum(map(ord, name)) + count) % len(others)
    return own + [others[(start + i * 7) % len(others)] for i in range(6)]


# --- The entry points, from the code -------------------------------------------------------------

def sources(folder):
    return [p for p in folder.rglob("*.cpp") if not {"tests", "fuzz"} & set(p.relative_to(WEB).parts)]


def c_body(text, name):
    """The body of the function defined as name(...) {...} in text, or ""."""
    m = re.search(r"^(?:extern \"C\" )?[\w:*& <>]*\b" + re.escape(name) + r"\([^;{]*\)\s*\{", text, re.M)
    if not m:
        return ""
    end = text.find("\n}", m.end())
    return text[m.end():end]


def tables(text):
    """{table name: [(uri, method mask, alloc, on_request)]} of every HttpHandler table in text."""
    found = {}
    for m in re.finditer(r"const HttpHandler (\w+)\[\] = \{(.*?)\n\};", text, re.S):
        rows = []
        for row in re.finditer(r"\{\s*\"([^\"]*)\"\s*,\s*([^,]+),\s*HttpHandler\w+\s*,([^{}]*)\}", m.group(2)):
            fields = [f.strip() for f in row.group(3).split(",")]
            rows.append((row.group(1), row.group(2).strip(), fields[3], fields[5]))
        found[m.group(1)] = rows
    return found


def methods(mask):
    allowed = {"GET", "POST", "DELETE", "PUT"} if "HttpMethodAny" in mask else \
        {w[len("HttpMethod"):].upper() for w in re.findall(r"HttpMethod\w+", mask)}
    return sorted(allowed & {"GET", "POST", "DELETE", "PUT"})


PARAM = re.compile(r"(?:mg_http_get_var\(&hm->query|get_var\(&query|query_\w+\(hm|cJSON_GetObjectItem\w*\(\w+|"
                   r"text_of\(\w+|read_\w+\(\w+)\s*,\s*\"([A-Za-z_][A-Za-z0-9_]*)\"")


def params_of(files):
    names = set()
    for f in files:
        text = f.read_text()
        names.update(PARAM.findall(text))
        names.update(re.findall(r"\"\$\.([A-Za-z_]\w*)", text))
    return sorted(names)


def route_params(text, callback, area):
    """The parameters a row's callback reads, itself or through the functions of its file it
    calls; the area's when they are read elsewhere (a body parser of another file)."""
    body = c_body(text, callback)
    names = set(PARAM.findall(body)) | set(re.findall(r"\"\$\.([A-Za-z_]\w*)", body))
    for called in set(re.findall(r"\b(\w+)\(", body)) - {callback}:
        inner = c_body(text, called)
        names |= set(PARAM.findall(inner)) | set(re.findall(r"\"\$\.([A-Za-z_]\w*)", inner))
    return sorted(names) if names or not body else area


def rest_routes():
    """[(path under /api/, [methods], [parameters])] of every row of every API area."""
    everything = {f: f.read_text() for f in sources(WEB)}
    defined_in = {}
    for f, text in everything.items():
        for name in re.findall(r"^(?:extern \"C\" )?[\w*]+\s+\**(\w+)\([^;]*?\)\s*\{", text, re.M):
            defined_in.setdefault(name, f)
    root_file = WEB / "http_api_root.cpp"
    root = tables(everything[root_file])["handlers_api_root"]
    routes = []
    for uri, mask, alloc, on_request in root:
        home = defined_in.get(on_request) or defined_in.get(alloc)
        assert home, f"no source for the area {uri}"
        files = sources(home.parent) if home.parent != WEB else [home]
        params = params_of(files)
        sub = []
        if alloc != "nullptr":
            body = c_body(everything.get(defined_in.get(alloc, home), ""), alloc)
            for name in re.findall(r"\b(k\w+|handlers_\w+)\s*,\s*COUNT_OF", body):
                sub += tables(everything[defined_in.get(alloc, home)]).get(name, [])
        if sub:
            text = everything[defined_in.get(alloc, home)]
            for suburi, submask, _, callback in sub:
                own = route_params(text, callback, params) if callback in defined_in else params
                routes.append((f"{uri}/{suburi}".rstrip("/"), methods(submask), own))
        else:
            if home == root_file or home.parent == WEB and on_request in defined_in:
                params = route_params(everything[defined_in[on_request]], on_request, params)
            routes.append((uri, methods(mask), params))
            # An area that tells its sub-paths apart itself compares them with the path (in its
            # callback, or in a table of its own that is not a routing table).
            text = everything[home] if home != root_file else c_body(everything[home], on_request)
            words = set(re.findall(r"strcmp\(path, \"([a-z_/]+)\"\)", text))
            words |= set(re.findall(r"^\s*\{\"([a-z_]+)\", (?![^}]*HttpHandler(?:Custom|File|Dir))", text, re.M))
            for word in sorted(words):
                routes.append((f"{uri}/{word}", methods(mask), params))
    # Any path past a row, and one no row has.
    routes.append(("nowhere", ["GET", "POST"], []))
    return routes


def tunnel_blocked():
    text = (ROOT / "applications" / "services" / "mqtt_http_proxy" / "mqtt_http_proxy_srv.cpp").read_text()
    rows = re.search(r"mqtt_http_proxy_blocklist\[\] = \{(.*?)\};", text, re.S).group(1)
    return [(path, method[len("HttpMethod"):].upper()) for path, method in re.findall(r"\{\"(\w+)\", (\w+)\}", rows)]


def cli_commands():
    """{command: [sub-command words]} of every command the firmware registers."""
    tree = [ROOT / d for d in ("applications", "lib")]
    files = [p for d in tree for p in d.rglob("*.cpp") if not {"tests", "fuzz", "bench"} & set(p.parts)]
    texts = {f: f.read_text() for f in files}
    handlers = {}
    for text in texts.values():
        for name, handler in re.findall(r"cli_registry_add_command\(\s*\w+,\s*\"(\w+)\",\s*[^,]+,\s*(\w+)", text):
            handlers[name] = handler
        for handler, name in re.findall(r"\{\s*(\w+),\s*\"(\w+)\",\s*\d+,\s*CliCommandFlag", text):
            handlers[name] = handler
    commands = {}
    for name, handler in handlers.items():
        home = next((f for f, t in texts.items() if re.search(r"\b" + handler + r"\([^;]*\)\s*\{", t)), None)
        words = set()
        if home:
            # The words the handler compares, or else those of its file's sub-command table.
            text = c_body(texts[home], handler)
            words |= set(re.findall(r"(?:cmp_str|equal_str|strcmp)\(\s*\w+\s*,\s*\"([a-z_][a-z0-9_-]*)\"\)", text))
            if not words:
                words |= set(re.findall(r"^\s*\{\s*\"([a-z_][a-z0-9_]*)\",", texts[home], re.M))
        commands[name] = sorted(words)
    return commands


# --- Talking to the device -----------------------------------------------------------------------

class Tally:
    def __init__(self, device):
        self.device = device
        self.routes = set()
        self.commands = set()
        self.values = 0
        self.crashes = []
        self.hangs = []
        self.invalid = []
        self.checked = 0
        self.ended = None
        self.progress = None

    def note(self, what):
        """The walk so far, in a file beside the device's data (for a walk that seems to stop)."""
        if self.progress:
            with open(self.progress, "a") as f:
                f.write(f"{time.monotonic():.1f} {self.values} {what[:300]!r}\n")

    def crashed(self, what):
        """Whether the walk must stop: a crash report since the last look (counted), or a device
        that has ended (counted unless it powered off as told)."""
        console = self.device.console()
        new = console[self.checked:]
        self.checked = len(console)
        self.note(what)
        status = self.device.process.poll()
        if "[CRASH]" in new or "System halted" in new or status not in (None, 0):
            self.crashes.append((what, new[-1500:]))
            return True
        if status == 0:
            self.ended = what
            return True
        return False

    def line(self):
        paths = {r for r, _ in self.routes if not r.startswith("tunnel ")}
        tunnel = {r for r, _ in self.routes if r.startswith("tunnel ")}
        return (f"hostile input: {len(paths)} routes ({len(self.routes)} with their methods, {len(tunnel)} through the "
                f"tunnel), {len(self.commands)} commands, {self.values} values; "
                f"{len(self.crashes)} crashes, {len(self.hangs)} hangs, {len(self.invalid)} invalid replies")


def raw_request(method, target, port, body=None, headers=()):
    head = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close", *headers]
    if body is not None:
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + (body or b"")


def exchange(port, request):
    """The whole reply to one request on its own connection, or None when it took over 5 s."""
    deadline = time.monotonic() + ANSWER_S
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S) as s:
        s.sendall(request)
        reply = b""
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return reply
            reply += chunk
            if complete(reply):
                return reply
    return None


def complete(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    return m is not None and len(body) >= int(m.group(1))


def problem(reply):
    """What is wrong with a reply, or None."""
    head, sep, body = reply.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ([^\r\n]*)", head)
    if not sep or not m:
        return f"no status line: {reply[:80]!r}"
    code, reason = int(m.group(1)), m.group(2).decode("latin-1")
    if not (200 <= code < 300 or 400 <= code < 600):
        return f"status {code}"
    try:
        known = {http.HTTPStatus(code).phrase}
    except ValueError:
        known = set()
    if reason not in known | PHRASES.get(code, set()):
        return f"status {code} with the phrase {reason!r}"
    if re.search(rb"\r\ncontent-type:\s*application/json", head, re.I):
        try:
            parsed = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            return f"{code} body that is not JSON ({e}): {body[:200]!r}"
        if INJECTED in json.dumps(parsed) and f'"{INJECTED}": true' in json.dumps(parsed):
            return f"{code} body with a client's member: {body[:200]!r}"
    return None


def encode(value):
    return urllib.parse.quote(value.encode("utf-8", "surrogateescape") if isinstance(value, str) else value, safe="")


def as_bytes(text):
    """A value with its bytes as written (latin-1 for the ones that are not UTF-8 on purpose)."""
    return text.encode("latin-1") if all(ord(c) < 256 for c in text) else text.encode()


# Requests per route and method at most: the values are sampled so that the walk fits a few
# minutes on two processors, each route and method with a share of every kind.
PER_ROUTE = 48


def all_members(params):
    """Bodies with every member at once holding one value: a body parser that checks its members
    in turn reaches the later ones only past the earlier."""
    if not params:
        return []
    bodies = [json.dumps({name: value for name in params}).encode()
              for value in [INJECT, 'a"b\nc', "x" * 300, -1, None, [INJECT]]]
    return bodies + [("{" + ",".join(f'"{name}":"\xff{INJECT}"' for name in params) + "}").encode("latin-1")]


def rest_cases(route, method, params):
    """(target, body) of the requests tried on one route and method: the missing parameters and
    the bodies in full, then a stride through the parameters' values that starts elsewhere for
    each route, so that the routes of one area together take every value."""
    cases = list(all_rest_cases(route, method, params))
    head = [c for c in cases if "?" not in c[0] and c[1] in BODIES + all_members(params) + [None]]
    rest = [c for c in cases if c not in head]
    room = max(PER_ROUTE - len(head), 8)
    if len(rest) > room:
        stride = len(rest) / room
        start = sum(map(ord, route + method)) % max(1, int(stride))
        rest = [rest[int(start + i * stride) % len(rest)] for i in range(room)]
    return head + rest


def all_rest_cases(route, method, params):
    base = f"/api/{route}"
    yield base, None
    if method in ("POST", "PUT"):
        for body in BODIES:
            yield base, body
        for body in all_members(params):
            yield base, body
    for i, name in enumerate(params):
        for value in sample(name, i):
            yield f"{base}?{name}={urllib.parse.quote(as_bytes(value), safe='')}", None
        yield f"{base}?{name}=1&{name}=2", None
        yield f"{base}?{name}", None
        if method in ("POST", "PUT"):
            for value in JSON_VALUES + sample(name, i + 3)[:6]:
                yield base, json.dumps({name: value}).encode()
            yield base, b'{"' + name.encode() + b'":"\xff\xfe"}'


def check_reply(tally, what, reply):
    if reply is None:
        tally.hangs.append(what)
        tally.note("HANG " + what)
    elif (p := problem(reply)) is not None:
        tally.invalid.append((what, p))
        tally.note(f"INVALID {what}: {p}")


def walk_rest(tally, port, routes, last):
    for route, allowed, params in routes:
        for method in ["GET", "POST", "DELETE", "PUT"]:
            if ((route, method) in LAST_ROUTES) != last:
                continue
            # A method a row does not take is one more hostile input: only the baseline.
            cases = rest_cases(route, method, params) if method in allowed else [(f"/api/{route}", None)]
            for target, body in cases:
                tally.routes.add((route, method))
                tally.values += 1
                what = f"{method} {target[:120]} {body[:60] if body else ''}"
                try:
                    reply = exchange(port, raw_request(method, target, port, body))
                except OSError as e:
                    reply = None
                    what += f" ({e})"
                check_reply(tally, what, reply)
                if tally.crashed(what):
                    return


def walk_tunnel(tally, cloud, session, routes):
    blocked = tunnel_blocked()
    n = 0
    for route, allowed, params in routes:
        for method in allowed:
            if any(route.split("/")[0] == path and method == m for path, m in blocked) or \
                    route.startswith("account") and method == "DELETE":
                continue
            # A few values per parameter: the tunnel carries what the server answers directly.
            cases = list(rest_cases(route, method, params))[:: 7][:12]
            for target, body in cases:
                n += 1
                tally.routes.add(("tunnel " + route, method))
                tally.values += 1
                what = f"tunnel {method} {target[:120]}"
                request = raw_request(method, target, 80, body).replace(b"Connection: close\r\n", b"")
                reply_topic = f"sessions/{session}/up/v1/http-response/h{n}"
                cloud.publish(f"sessions/{session}/down/v1/http-request", request, qos=1,
                              response_topic=reply_topic, correlation=f"h{n}".encode())
                try:
                    reply = cloud.expect(reply_topic, timeout=ANSWER_S).payload
                except AssertionError:
                    reply = None
                check_reply(tally, what, reply)
                if tally.crashed(what):
                    return


class Line:
    """A command-line session that gives up on a command after 5 s and opens another."""

    def __init__(self, port):
        self.port = port  # a function: a device that restarts may listen on another port
        self.shell = ""
        self.open()

    def open(self, timeout=10):
        """A new session with its prompt within the time (a device that restarts takes longer)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port()), timeout=ANSWER_S)
                self.pending = b""
                if self.until(PROMPT, max(1, deadline - time.monotonic())):
                    self.shell = ""
                    return True
                self.sock.close()
            except OSError:
                pass
            if time.monotonic() > deadline:
                return False
            time.sleep(0.5)

    def prompt(self, timeout=ANSWER_S):
        """Whether a prompt came within the time: the command line's, or a nested shell's
        ("NAME>: "), whose name goes to self.shell ("" for the command line's)."""
        deadline = time.monotonic() + timeout
        while not (m := re.search(rb"\r\n(\w*)>: ", self.pending)):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, OSError):
                return False
            if not chunk:
                return False
            self.pending += chunk
        self.shell = m.group(1).decode()
        self.pending = self.pending[m.end():]
        return True

    def until(self, marker, timeout=ANSWER_S):
        deadline = time.monotonic() + timeout
        while marker not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, OSError):
                return False
            if not chunk:
                return False
            self.pending += chunk
        self.pending = self.pending[self.pending.index(marker) + len(marker):]
        return True

    def run(self, line, reopen=10, waits=False):
        """True when the prompt came back within 5 s, after Ctrl+C for a command that waits (at
        once for one known to wait: one that runs until Ctrl+C), or else on a new session (a
        command that waits for more, a transfer or a confirmation, ends with its session).
        Sets self.waited when Ctrl+C was needed."""
        self.waited = False
        try:
            self.sock.sendall(line + b"\r")
            if self.prompt(0.3 if waits else ANSWER_S):
                return True
            self.waited = True
            self.sock.sendall(b"\x03")
            if self.prompt():
                return True
        except OSError:
            pass
        self.sock.close()
        return self.open(reopen)

    def close(self):
        self.sock.close()


def cli_values(command, i):
    values = [v for v in sample(command, i) if "\n" not in v and "\r" not in v and "\x03" not in v]
    if command in URL_COMMANDS:
        values = ["http://127.0.0.1:1/" + v for v in values]
    return values


def walk_cli(tally, port, commands, last):
    line = Line(port)
    # Commands (and sub-commands) that ran until Ctrl+C once: later ones get it at once.
    waiting = set()
    try:
        for command, words in sorted(commands.items()):
            lines = []
            if not last:
                lines.append((command, command.encode()))
                lines += [(command, command.encode() + b" " + as_bytes(v)) for v in cli_values(command, 0)]
            for j, word in enumerate(words):
                if (word in LAST_WORDS) != last:
                    continue
                head = f"{command} {word}".encode()
                key = f"{command} {word}"
                lines.append((key, head))
                # What restarts the device costs a start each: a few values only.
                values = cli_values(command, j + 1)
                values = values[1::6] if last else values[::2]
                lines += [(key, head + b" " + as_bytes(v)) for v in values]
                lines.append((key, head + b" /ext/x " + as_bytes(INJECT) + b" " + as_bytes("x" * 900)))
            for key, text in lines:
                tally.commands.add(command)
                tally.values += 1
                what = f"command line: {text[:120]!r}"
                # A command with a shell of its own takes the rest inside it.
                if line.shell == command and text.startswith(command.encode() + b" "):
                    text = text[len(command) + 1:]
                # A command that restarts the device is answered by the device that comes back.
                answered = line.run(text, reopen=90 if last else 10, waits=key in waiting)
                if line.waited:
                    waiting.add(key)
                if tally.crashed(what):
                    return
                if not answered:
                    tally.hangs.append(what)
                    tally.note("HANG " + what)
                    return
            if line.shell == command and not line.run(b"exit"):
                tally.hangs.append(f"command line: exit from {command}")
                return
    finally:
        line.close()


# Every route, command and value: over four minutes on two busy cores.
@pytest.mark.timeout(560)
def test_every_entry_point_survives_hostile_input(tmp_path_factory, firmware, capsys):
    routes = rest_routes()
    commands = cli_commands()
    # The code's tables are read: a parser that found nothing would walk nothing.
    assert len(routes) > 30 and any(r[0] == "time/timestamp" for r in routes), routes
    assert "storage" in commands and "read_chunks" in commands["storage"] and "date" in commands, commands

    tls_port = free_port()
    device = Device(firmware, tmp_path_factory.mktemp("hostile"), "--cloud", f"mqtts://localhost:{tls_port}",
                    wait_timeout=60)
    broker = cloud = None
    try:
        assert device.wait_for("Startup complete"), device.console()[-3000:]
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))

        def cli_port():
            """The port of the command line the device opened last (a restart takes a free one)."""
            return int(re.findall(r"Command line on 127\.0\.0\.1:(\d+)", device.console())[-1])

        device.port = port
        tally = Tally(device)
        tally.progress = pathlib.Path(device.data_dir).parent / "progress.txt"

        # The tunnel first: the walk of the Wi-Fi and account routes would take its link away.
        broker = Broker([device_authority(device.data_dir)], tls_port=tls_port)
        cloud = Cloud(broker)
        join_wifi(device, port)
        put_ca_bundle(device, broker.ca_pem)
        assert device.wait_for("MQTT Connected", timeout=60), device.console()[-3000:]
        from test_cloud import link
        link(broker, cloud, "s-hostile", "http-request", device)
        cloud.drain()
        walk_tunnel(tally, cloud, "s-hostile", routes)

        if not tally.crashes:
            walk_rest(tally, port, routes, last=False)
        if not tally.crashes:
            walk_cli(tally, cli_port, commands, last=False)
        # What ends, restarts or wipes the device, last (a device that powered off ends the walk).
        if not tally.crashes:
            walk_rest(tally, port, routes, last=True)
        if not tally.crashes and not tally.ended:
            walk_cli(tally, cli_port, commands, last=True)
        # The line goes to the run's output even when the test passes.
        with capsys.disabled():
            print("\n" + tally.line())
        report = "\n".join([f"crash after {w}:\n{c}" for w, c in tally.crashes] +
                           [f"no answer in {ANSWER_S} s: {w}" for w in tally.hangs[:40]] +
                           [f"invalid reply to {w}: {p}" for w, p in tally.invalid[:40]])
        assert not (tally.crashes or tally.hangs or tally.invalid), tally.line() + "\n" + report
    finally:
        if cloud:
            cloud.close()
        device.stop()
        if broker:
            broker.close()
