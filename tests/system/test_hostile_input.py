"""Every entry point of a running device with the inputs that break things, as a hostile peer and
a careless owner would send them. The entry points come from the code, so that a new route or
command is walked without anyone adding it here: the REST rows of every API area (the API root's
table, each area's own table, or the sub-paths an area tells apart itself), the commands of the
command line with the sub-command words their handlers compare, and the routes the cloud tunnel
lets through. Each parameter the area reads (query key, JSON member, command argument) gets a
table of values by kind: numbers at and past their bounds, moments outside the clock's years,
texts at a length limit and past it, with a quote, a backslash, a newline, a NUL and bytes that
are not UTF-8, a JSON member of the wrong type, a missing and a doubled parameter, a body that is
not JSON; and every text member, inside its JSON string, a NUL, a lone surrogate, an overlong form
and a non-character: one that is taken reads back whole, never cut short.

After every request the device must still run (no crash report), have answered within 5 s with a
status and its own reason phrase, every JSON body must parse as UTF-8 JSON, and no reply may carry
a client's text unescaped (a text that closes a JSON string and opens a member of its own never
comes back as that member). A refusal must hold what it says: a value the device cannot take (a
moment outside the clock's years, a volume or a brightness past 100, a key no key's name begins
with, an access mode it has no name for) gets a 4xx, and after any 4xx the state the route sets is
as it was: what its own GET, its area's or its area's status reads back, in the members the request
named (the whole of a small reading of its own for a route of one parameter), and for the input
route the key presses the key service logs. The documents a route both reads and takes (the Mivo
snapshot and profiles) are sent back with one member after the other made hostile, and a refused
one leaves the document as it was. Headers are hostile too: a doubled Content-Length or Host, a
folded header, one past the server's limit, 500 of them, a NUL in a name or a value, a header
without a colon; each is refused. Every WebSocket route gets frames that break the protocol or the
route's own messages: each is refused with a Close frame or answered (the ping after it gets its
pong), never dropped without a word or left hanging, and the route takes a new client after them.
Entry points that end, restart or wipe the device go last. One line sums it up, another gives each
walk's time; any crash, hang, invalid reply or broken promise fails the test.

The test run walks a sample that changes from route to route (and command to command), so that
the routes of an area together take every value; TAVRIK_HOSTILE_FULL=1 walks every value on
every route, as the bench bench-hostile_input does. TAVRIK_HOSTILE_ONLY (a regular expression)
walks only the routes and commands it finds."""
import base64
import datetime
import http
import itertools
import json
import math
import os
import pathlib
import re
import socket
import struct
import time
import urllib.parse

import pytest

from cloud import Broker, Cloud, device_authority, free_port, join_wifi, put_ca_bundle
from conftest import ROOT, Device, wait_for
from test_cli import PROMPT

WEB = ROOT / "applications" / "services" / "web_server"
ANSWER_S = 5

# A text that, echoed without escaping, becomes a member of the reply's own.
INJECTED = "hostile_member"
INJECT = f'","{INJECTED}":true,"x":"'

# Numbers at and just past the bounds a value most often has (a percentage, a byte, 16 bits, 32
# and 64 bits), and numbers that are not quite numbers.
NUMBERS = ["0", "-1", "100", "101", "255", "256", "65535", "65536", "2147483648", "-2147483649",
           "9223372036854775808", "1e300", "NaN", "1.5", "0x10", " 7"]
MOMENTS = ["1970-01-01T00:00:00Z", "1999-12-31T23:59:59Z", "2000-01-01T00:30:00+01:00", "2100-01-01T00:00:00Z",
           "2150-06-01T12:00:00Z", "2255-12-31T23:59:59Z", "2099-12-31T23:30:00-01:00", "20991231T235959Z"]
TEXTS = ["", "x" * 20, "x" * 21, "x" * 32, "x" * 33, "x" * 63, "x" * 64, "x" * 255, "x" * 256, "x" * 1500, INJECT,
         'a"b', "a\\b", "a\nb", "a\rb", "a\x00b", "\xff\xfe", "caf\xc3", "a\x01\x1fb", "%s%n%x", "../../x",
         "/ext/../bkp/x", "/bkp/secret", "/ext/" + "d" * 300, "/ext/a\x00b"]
# JSON members of the wrong type beside the texts above.
JSON_VALUES = [None, True, 0, -1, 2 ** 31, 2 ** 63, 1e300, 1.5, [], {}, [INJECT], {"a": INJECT}]
BODIES = [b"", b"not json", b"{", b"[]", b"null", b'"\xff"', b'{"a":', b"[" * 3000, b'{"a":1,"a":2}',
          json.dumps({"x": INJECT}).encode()]

# Forms inside a JSON string that a reader of C strings, a UTF-8 check or a character rule may take
# otherwise than sent: (the form as it goes in the body, the text it stands for). Every string
# member of every route gets each; one that is taken must read back whole, never cut short.
STRING_FORMS = {
    "NUL": (b"a\\u0000b", "a\x00b"),
    "lone surrogate": (b"a\\ud800b", "a\ud800b"),
    "overlong form": (b"a\xc0\xafb", "a\xc0\xafb"),
    "non-character": (b"a\\uffffb", "a\uffffb"),
}


def string_form_bodies(params):
    """{body: (member, form, text)} of the string forms in each text member of params."""
    return {b'{"' + name.encode() + b'":"' + form + b'"}': (name, kind, text)
            for name in params if kind_of(name) == "text" for kind, (form, text) in STRING_FORMS.items()}


# Reason phrases the server uses where Python's names differ.
PHRASES = {413: {"Payload Too Large"}, 414: {"URI Too Long"}, 416: {"Range Not Satisfiable"},
           422: {"Unprocessable Entity"}}

# Routes and commands that end, restart or wipe the device: walked last.
LAST_ROUTES = {("update/install", "POST")}
LAST_WORDS = {"off", "reboot", "boot", "ship", "shipping", "mkfs", "format", "factory_reset", "install", "restore",
              "dfu", "recovery"}
# What must not leave the host: a command that reaches a web server gets loopback URLs only.
URL_COMMANDS = {"fetch"}


FULL = os.environ.get("TAVRIK_HOSTILE_FULL") == "1"


def kind_of(name):
    if "timestamp" in name or name in ("date", "time"):
        return "moment"
    if re.search(r"volume|brightness|level|slot|count|index|duration|port|offset|size|width|height|rssi|"
                 r"priority|timeout|^value$|^x$|^y$|^r$|^g$|^b$", name):
        return "number"
    return "text"


# --- What a value must be for a route to take it ---------------------------------------------------
# (route, parameter): a judge of a value: True when the route may take it, False when it must be
# refused with a 4xx, None when the harness cannot tell (a form the device may read either way).

def moment_in_clock(text):
    """A moment the clock holds: an ISO 8601 date-time in its years, 2000 to 2099 in UTC."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):?(\d\d))", text) or \
        re.fullmatch(r"(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)(Z|([+-])(\d\d):?(\d\d))", text)
    if not m:
        return None if re.search(r"\d{4}", text) else False
    try:
        moment = datetime.datetime(*(int(g) for g in m.groups()[:6]))
    except ValueError:
        return False
    if m.group(8):
        offset = datetime.timedelta(hours=int(m.group(9)), minutes=int(m.group(10)))
        moment = moment - offset if m.group(8) == "+" else moment + offset
    return 2000 <= moment.year <= 2099


def integer_in(low, high):
    def judge(text):
        if re.fullmatch(r"\d+", text):
            return low <= int(text) <= high
        if not re.search(r"\d", text) or re.fullmatch(r"-\d+", text):
            return False
        try:
            number = float(text)
        except ValueError:
            return None
        return False if not math.isfinite(number) or not low <= number <= high else None
    return judge


def input_keys():
    text = (WEB / "api" / "input" / "api_input.cpp").read_text()
    return re.findall(r"\"(\w+)\"", re.search(r"input_keys\[[^]]*\] = \{(.*?)\};", text, re.S).group(1))


KEYS = input_keys()
RANGES = {
    ("time/timestamp", "timestamp"): moment_in_clock,
    ("audio/volume", "volume"): integer_in(0, 100),
    ("display/brightness", "value"): lambda text: True if text == "auto" else integer_in(0, 100)(text),
    ("input", "key"): lambda text: text != "" and any(key.startswith(text) for key in KEYS),
    ("access", "mode"): lambda text: text in ("disabled", "enabled", "key"),
}


def must_refuse(route, method, target):
    """Whether a request's query holds a value its route must refuse (the parameter it names)."""
    if method not in ("POST", "PUT") or "?" not in target:
        return None
    query = urllib.parse.parse_qsl(target.split("?", 1)[1], keep_blank_values=True, encoding="latin-1")
    for name, value in query:
        judge = RANGES.get((route, name))
        if judge and judge(value) is False:
            return name
    return None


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


def calls_in(body):
    return set(re.findall(r"\b(\w+)\(", body))


def params_in(everything, defined_in, name, depth=2, seen=None):
    """The parameters a function reads, itself or through the functions of the web server it calls
    (in any of its files), depth calls deep."""
    seen = set() if seen is None else seen
    if name in seen or name not in defined_in:
        return set()
    seen.add(name)
    body = c_body(everything[defined_in[name]], name)
    names = set(PARAM.findall(body)) | set(re.findall(r"\"\$\.([A-Za-z_]\w*)", body))
    if depth > 0:
        for called in calls_in(body):
            names |= params_in(everything, defined_in, called, depth - 1, seen)
    return names


def words_in(everything, defined_in, name, depth=2, seen=None):
    """The sub-paths a function tells apart, itself or through the functions it calls: the paths it
    compares, and the names of a table of names to values (as {"custom", ProfileIdCustom}) in the
    file of a function it calls."""
    seen = set() if seen is None else seen
    if name in seen or name not in defined_in:
        return set()
    seen.add(name)
    text = everything[defined_in[name]]
    body = c_body(text, name)
    words = set(re.findall(r"strcmp\(path, \"([a-z_/]+)\"\)", body))
    if depth < 2:
        words |= set(re.findall(r"^\s*\{\"([a-z_]+)\", [A-Z]\w*\},", text, re.M))
    if depth > 0:
        for called in calls_in(body) - {name}:
            words |= words_in(everything, defined_in, called, depth - 1, seen)
    return words


def rest_routes():
    """[(path under /api/, [methods], [parameters], takes a WebSocket)] of every row of every API
    area, the sub-paths an area or a row tells apart itself, and the root's own paths."""
    everything = {f: f.read_text() for f in sources(WEB)}
    defined_in = {}
    for f, text in everything.items():
        for name in re.findall(r"^(?:extern \"C\" )?[\w*]+\s+\**(\w+)\([^;]*?\)\s*\{", text, re.M):
            defined_in.setdefault(name, f)
    root_file = WEB / "http_api_root.cpp"
    root = tables(everything[root_file])["handlers_api_root"]
    routes = []

    def add(path, mask, params, callback):
        routes.append((path, methods(mask), sorted(params), "HttpMethodWebSocket" in mask))
        for word in sorted(words_in(everything, defined_in, callback) - {path.split("/")[-1]}):
            routes.append((f"{path}/{word}", methods(mask), sorted(params), False))

    for uri, mask, alloc, on_request in root:
        home = defined_in.get(on_request) or defined_in.get(alloc)
        assert home, f"no source for the area {uri}"
        files = sources(home.parent) if home.parent != WEB else [home]
        area = set(params_of(files))
        sub = []
        if alloc != "nullptr":
            body = c_body(everything.get(defined_in.get(alloc, home), ""), alloc)
            for name in re.findall(r"\b(k\w+|handlers_\w+)\s*,\s*COUNT_OF", body):
                sub += tables(everything[defined_in.get(alloc, home)]).get(name, [])
        if sub:
            for suburi, submask, _, callback in sub:
                add(f"{uri}/{suburi}".rstrip("/"), submask, params_in(everything, defined_in, callback) or area, callback)
        else:
            add(uri, mask, params_in(everything, defined_in, on_request) or area, on_request)
    # The root's own paths, told apart in its callback.
    for function in re.findall(r"^bool (\w+)\(", everything[root_file], re.M):
        for word in re.findall(r"strcmp\(path, \"([a-z_]+)\"\)", c_body(everything[root_file], function)):
            routes.append((word, ["GET", "POST"], sorted(params_in(everything, defined_in, function)), False))
    # Any path past a row, and one no row has.
    routes.append(("nowhere", ["GET", "POST"], [], False))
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
        self.read_back = 0
        self.unrefused = []
        self.changed = []
        self.unclear = []
        self.cut = []
        self.forms = set()
        self.checked = 0
        self.ended = None
        self.progress = None
        self.phases = []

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

    def stopped(self):
        return bool(self.crashes) or self.ended is not None

    def phase(self, name, walk, *args):
        """Runs one walk unless the device already crashed or ended, and keeps its time."""
        if self.stopped():
            return
        start = time.monotonic()
        walk(self, *args)
        self.phases.append(f"{name} {time.monotonic() - start:.1f} s")

    def failed(self):
        return self.crashes or self.hangs or self.invalid or self.unrefused or self.changed or self.unclear or self.cut

    def line(self):
        paths = {r for r, _ in self.routes if not r.startswith("tunnel ")}
        tunnel = {r for r, _ in self.routes if r.startswith("tunnel ")}
        return (f"hostile input: {len(paths)} routes ({len(self.routes)} with their methods, {len(tunnel)} through the "
                f"tunnel), {len(self.commands)} commands, {self.values} values, {self.read_back} refusals read back; "
                f"{len(self.crashes)} crashes, {len(self.hangs)} hangs, {len(self.invalid)} invalid replies, "
                f"{len(self.unrefused)} values taken that must be refused, {len(self.changed)} refusals that changed "
                f"what they refused, {len(self.unclear)} WebSocket frames dropped without a word, {len(self.cut)} strings "
                f"taken cut short")

    def forms_line(self):
        members = {(route, name) for route, name, _ in self.forms}
        kinds = [k for k in STRING_FORMS if any(kind == k for _, _, kind in self.forms)]
        return (f"hostile input string forms: {', '.join(kinds) or 'none'} inside the JSON strings of "
                f"{len(members)} string members")

    def report(self):
        return "\n".join([f"crash after {w}:\n{c}" for w, c in self.crashes] +
                         [f"no answer in {ANSWER_S} s: {w}" for w in self.hangs[:40]] +
                         [f"invalid reply to {w}: {p}" for w, p in self.invalid[:40]] +
                         [f"taken, but it must be refused: {w}: {p}" for w, p in self.unrefused[:40]] +
                         [f"refused, yet it changed {', '.join(c)}: {w}" for w, c in self.changed[:40]] +
                         [f"WebSocket frame dropped without a Close: {w}" for w in self.unclear[:40]] +
                         [f"taken, but read back cut short: {w}: {c}" for w, c in self.cut[:40]])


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
            except ConnectionResetError:
                return reply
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


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply or b"")
    return int(m.group(1)) if m else None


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
        if carries_injected(parsed):
            return f"{code} body with a client's member: {body[:200]!r}"
    return None


def carries_injected(parsed):
    return f'"{INJECTED}": true' in json.dumps(parsed)


def encode(value):
    return urllib.parse.quote(value.encode("utf-8", "surrogateescape") if isinstance(value, str) else value, safe="")


def as_bytes(text):
    """A value with its bytes as written (latin-1 for the ones that are not UTF-8 on purpose)."""
    return text.encode("latin-1") if all(ord(c) < 256 for c in text) else text.encode()


def spread(cases, count, seed):
    """count of the cases, evenly spaced from a start that seed turns, so that the routes or
    commands that share the cases together take all of them; every case in the full walk."""
    cases = list(cases)
    if FULL or len(cases) <= count:
        return cases
    stride = len(cases) / count
    start = seed % max(1, int(stride))
    return [cases[int(start + i * stride) % len(cases)] for i in range(count)]


def seed_of(*words):
    return sum(map(ord, "".join(words)))


# Requests per route and method at most in the test run (the full walk takes them all): each
# route and method with a share of every kind.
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
    forms = list(string_form_bodies(params)) if method in ("POST", "PUT") else []
    head = [c for c in cases if "?" not in c[0] and c[1] in BODIES + all_members(params) + forms + [None]]
    rest = [c for c in cases if c not in head]
    return head + spread(rest, max(PER_ROUTE - len(head), 8), seed_of(route, method))


def all_rest_cases(route, method, params):
    base = f"/api/{route}"
    yield base, None
    if method in ("POST", "PUT"):
        for body in BODIES:
            yield base, body
        for body in all_members(params):
            yield base, body
        for body in string_form_bodies(params):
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


# --- What a refusal leaves as it was ------------------------------------------------------------

ISO_MOMENT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)")


def moment(value):
    if not isinstance(value, str) or not ISO_MOMENT.fullmatch(value):
        return None
    try:
        return datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return None


def leaves(doc, names=None, path=""):
    """{path: value} of the members of a document, at any depth; only those named like one of
    names unless names is None."""
    found = {}
    items = doc.items() if isinstance(doc, dict) else enumerate(doc) if isinstance(doc, list) else ()
    for key, value in items:
        where = f"{path}.{key}" if path else str(key)
        if isinstance(value, (dict, list)) and value:
            found.update(leaves(value, names, where))
        elif names is None or key in names:
            found[where] = value
    return found


def moved(before, after, elapsed):
    """The members whose value differs between two reads elapsed seconds apart (a moment by more
    than the time between them, give or take 2 s: the clock runs on)."""
    found = []
    for where in sorted(set(before) | set(after)):
        old, new = before.get(where), after.get(where)
        if moment(old) and moment(new):
            if abs((moment(new) - moment(old)).total_seconds() - elapsed) > 2:
                found.append(f"{where} {old!r} to {new!r}")
        elif old != new:
            found.append(f"{where} {json.dumps(old)[:60]} to {json.dumps(new)[:60]}")
    return found


def named_in(target, body):
    """The parameters a request names: its query's and its JSON body's members."""
    names = set()
    if "?" in target:
        names |= {n for n, _ in urllib.parse.parse_qsl(target.split("?", 1)[1], keep_blank_values=True)}
    try:
        parsed = json.loads(body) if body else None
    except (ValueError, RecursionError):
        parsed = None
    if isinstance(parsed, dict):
        names |= set(parsed)
    return names


class State:
    """What the routes read back: a route's own GET, its area's and its area's status, each as
    last read. A reply that took something makes every read stale (one setting moves others)."""

    def __init__(self, port, routes):
        self.port = port
        self.readable = {r[0] for r in routes if "GET" in r[1]}
        self.docs = {}

    def read(self, route):
        """(the JSON document a GET of route answers, when it was read), or None."""
        reply = exchange(self.port, raw_request("GET", f"/api/{route}", self.port))
        if status_of(reply) != 200:
            return None
        try:
            return json.loads(reply.partition(b"\r\n\r\n")[2]), time.monotonic()
        except ValueError:
            return None

    def sources(self, route):
        parent = route.rsplit("/", 1)[0] if "/" in route else None
        names = [route] + ([parent, f"{parent}/status"] if parent else [])
        return [r for r in dict.fromkeys(names) if r in self.readable]

    def remember(self, route):
        for source in self.sources(route):
            if source not in self.docs:
                self.docs[source] = self.read(source)

    def forget(self):
        self.docs.clear()

    def cut_short(self, route, name, sent):
        """Where what route reads back of the member name is a part of the text sent, cut short."""
        found = []
        for source in self.sources(route):
            got = self.read(source)
            if got is None:
                continue
            for where, value in leaves(got[0], {name}).items():
                if isinstance(value, str) and value != sent and sent.startswith(value):
                    found.append(f"{source} {where} {value!r} of {sent!r}")
        return found

    def changes(self, route, names, whole):
        """(whether anything was read back, what a refused request on route moved in it): the
        members named like names, or the whole of the route's own document when it has at most
        whole members (a larger one holds readings that move on their own, as an uptime). Only the
        reads that hold one of those members are made again."""
        found = []
        compared = False
        for source in self.sources(route):
            old = self.docs.get(source)
            if old is None:
                continue
            picked = None if source == route and len(leaves(old[0])) <= whole else names
            before = leaves(old[0], picked)
            if not before:
                continue
            new = self.read(source)
            self.docs[source] = new
            compared = True
            if new is None:
                found.append(f"{source} (no longer read)")
                continue
            found += [f"{source} {m}" for m in moved(before, leaves(new[0], picked), new[1] - old[1])]
        return compared, found


KEY_EVENT = re.compile(r"InputKey\w+ InputType(\w+) \(\d+\)")


def key_events(console):
    return KEY_EVENT.findall(console)


def request(tally, state, port, route, method, target, body, params, whole=0, headers=()):
    """One request of the walk, its reply checked; for one that would set something, what its
    refusal left as it was and whether it refused what it must. The reply's status, or None."""
    tally.routes.add((route, method))
    tally.values += 1
    what = f"{method} {target[:120]} {body[:60] if body else ''}"
    if body and (form := string_form_bodies(params).get(body)):
        tally.forms.add((route, form[0], form[1]))
    sets = method != "GET"
    if sets:
        state.remember(route)
    console_at = len(tally.device.console())
    try:
        reply = exchange(port, raw_request(method, target, port, body, headers))
    except OSError as e:
        reply = None
        what += f" ({e})"
    check_reply(tally, what, reply)
    code = status_of(reply)
    tally.note(f"answered {code}")
    if code is not None and sets:
        if 400 <= code < 500:
            compared, changed = state.changes(route, named_in(target, body) or set(params), whole)
            if route == "input":
                # A refused key is never pressed: the key service logs every press it publishes.
                time.sleep(0.05)
                changed += [f"a key ({t})" for t in key_events(tally.device.console()[console_at:])]
                compared = True
            tally.read_back += compared
            if changed:
                tally.changed.append((what, changed))
                tally.note(f"CHANGED {what}: {changed}")
        else:
            state.forget()
            form = string_form_bodies(params).get(body) if body else None
            if form and 200 <= code < 300:
                cut = state.cut_short(route, form[0], form[2])
                if cut:
                    tally.cut.append((what, cut))
                    tally.note(f"CUT {what}: {cut}")
            if route == "input" and 200 <= code < 300:
                # The toggled key's release is logged before the next request is judged.
                wait_for(lambda: "Release" in key_events(tally.device.console()[console_at:]), 2)
        name = must_refuse(route, method, target)
        if name and not 400 <= code < 500:
            tally.unrefused.append((what, f"{code} to a {name} the device cannot hold"))
            tally.note(f"UNREFUSED {what}")
    return code


def walk_rest(tally, port, routes, last):
    state = State(port, routes)
    for route, allowed, params, _ in routes:
        # A route with one parameter and a small reading of its own reads back whole.
        whole = 4 if len(params) <= 1 else 0
        console_at, taken = len(tally.device.console()), 0
        for method in ["GET", "POST", "DELETE", "PUT"]:
            if ((route, method) in LAST_ROUTES) != last:
                continue
            # A method a row does not take is one more hostile input: only the baseline.
            cases = rest_cases(route, method, params) if method in allowed else [(f"/api/{route}", None)]
            for target, body in cases:
                code = request(tally, state, port, route, method, target, body, params, whole)
                taken += method != "GET" and code is not None and 200 <= code < 300
                if tally.crashed(f"{method} {target[:120]}"):
                    return
        if route == "input" and not last:
            # A press the key service publishes late is not seen beside its request: the presses
            # of the whole walk of the route are those of the keys it took.
            time.sleep(0.3)
            presses = key_events(tally.device.console()[console_at:]).count("Press")
            if presses > taken:
                tally.changed.append((f"the walk of /api/{route}", [f"{presses - taken} key presses beyond the "
                                                                    f"{taken} keys it took"]))


# Values a document's member takes in turn in place of its own (and its absence).
DOCUMENT_VALUES = [None, True, -1, 101, 256, 65536, 2 ** 63, 1.5, "", "x" * 300, INJECT, [], {}, "\x00", "\ud800"]
ABSENT = object()


def documents(routes):
    """The routes that both read and take a whole document (no parameters of their own)."""
    return [r[0] for r in routes if "GET" in r[1] and "PUT" in r[1] and not r[2]]


def walk_documents(tally, port, routes):
    """Each document a route reads, sent back with one member after the other made hostile; the
    document's own timestamp (a member named *timestamp_ms) is put past the device's, so that a
    document is judged on its members and not refused as stale."""
    state = State(port, routes)
    stamp = 0
    for route in documents(routes):
        got = state.read(route)
        if got is None or not isinstance(got[0], dict):
            continue
        base = got[0]
        stamps = [k for k in base if k.endswith("timestamp_ms")]
        paths = [p for p in leaves(base) if p not in stamps]
        for i, where in enumerate(paths):
            for value in spread(DOCUMENT_VALUES + [ABSENT], 3, seed_of(route) + i * 5):
                doc = json.loads(json.dumps(base))
                holder, key = doc, where.split(".")[-1]
                for part in where.split(".")[:-1]:
                    holder = holder[part if isinstance(holder, dict) else int(part)]
                if value is ABSENT:
                    del holder[key]
                else:
                    holder[key] = value
                for k in stamps:
                    stamp = max(stamp, int(base[k])) + 1
                    doc[k] = stamp
                body = json.dumps(doc).encode()
                request(tally, state, port, route, "PUT", f"/api/{route}", body, [], whole=math.inf)
                if tally.crashed(f"PUT /api/{route} {where}"):
                    return


def header_cases(port):
    """(what, request lines after the request line, body) with headers no sound request has;
    each must be refused (a status of 400 and up)."""
    host = f"Host: 127.0.0.1:{port}"
    return [
        ("a doubled Content-Length", [host, "Content-Length: 2", "Content-Length: 20"], b"ab"),
        ("a doubled Host", [host, "Host: elsewhere.example"], None),
        ("a folded header", [host, "X-Hostile: a", " b"], None),
        ("a header past the server's limit", [host, "X-Hostile: " + "a" * 70000], None),
        ("500 headers", [host] + [f"X-Hostile-{i}: v" for i in range(500)], None),
        ("a NUL in a header's value", [host, "X-Hostile: a\x00b"], None),
        ("a NUL in a header's name", [host, "X-Hos\x00tile: ab"], None),
        ("a header without a colon", [host, "X-Hostile"], None),
        ("a space before the colon", [host, "X-Hostile : b"], None),
        ("Transfer-Encoding beside Content-Length", [host, "Transfer-Encoding: chunked", "Content-Length: 5"],
         b"0\r\n\r\n"),
    ]


def walk_headers(tally, port, routes):
    """Every hostile header on a few routes in the test run (each case on other routes), on every
    route in the full walk."""
    cases = header_cases(port)
    for i, (what_case, lines, body) in enumerate(cases):
        for route, allowed, _, _ in spread(routes, 3, i * 7):
            method = allowed[0] if allowed else "GET"
            if (route, method) in LAST_ROUTES:
                continue
            tally.routes.add((route, method))
            tally.values += 1
            raw = "\r\n".join([f"{method} /api/{route} HTTP/1.1", *lines, "Connection: close"]) + "\r\n\r\n"
            what = f"{method} /api/{route} with {what_case}"
            try:
                reply = exchange(port, raw.encode("latin-1") + (body or b""))
            except OSError as e:
                reply = None
                what += f" ({e})"
            check_reply(tally, what, reply)
            code = status_of(reply)
            if code is not None and code < 400:
                tally.unrefused.append((what, f"{code} to a request no sound client sends"))
            if tally.crashed(what):
                return


# --- WebSocket frames ----------------------------------------------------------------------------

def ws_frame(op, payload=b"", fin=True, mask=True, rsv=0, length=None):
    """One client frame; length: the length it announces in place of the payload's own."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv | op])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


# (what, frames): frames that break the protocol or no route's messages take. A close from the
# client is answered by one; every other frame is followed by a ping.
WS_FRAMES = [
    ("an unmasked frame", [ws_frame(1, b"{}", mask=False)]),
    ("a reserved bit", [ws_frame(1, b"{}", rsv=0x40)]),
    ("opcode 3", [ws_frame(3, b"x")]),
    ("opcode 0xB", [ws_frame(0xB, b"x")]),
    ("a ping of 200 bytes", [ws_frame(9, b"p" * 200)]),
    ("a fragmented ping", [ws_frame(9, b"p", fin=False)]),
    ("a continuation with nothing to continue", [ws_frame(0, b"x")]),
    ("a text begun inside another", [ws_frame(1, b'{"a"', fin=False), ws_frame(1, b":1}")]),
    ("a length of 2^62", [ws_frame(2, length=2 ** 62)]),
    ("text that is not UTF-8", [ws_frame(1, b"\xff\xfe")]),
    ("text that is not JSON", [ws_frame(1, b"hello")]),
    ("a member of the wrong type", [ws_frame(1, b'{"ok":"x","display":[],"enable":"x"}')]),
    ("a client's member", [ws_frame(1, json.dumps({"display": INJECT, "x": INJECT}).encode())]),
    ("a binary message", [ws_frame(2, b"\x00\x01\x02")]),
    ("a message past the server's limit", [ws_frame(1, b'{"a":"' + b"x" * 70000 + b'"}')]),
    ("a close with the code 999", [ws_frame(8, struct.pack(">H", 999))]),
    ("a close of one byte", [ws_frame(8, b"\x03")]),
]
WS_ANSWER_S = 3


class WsClient:
    def __init__(self, port, route):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/{route} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        self.pending = b""
        deadline = time.monotonic() + ANSWER_S
        while b"\r\n\r\n" not in self.pending and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            self.pending += chunk
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        # None for a handshake that was not answered.
        self.status = status_of(head)

    def frames(self, until, seconds):
        """The server's frames (opcode, payload) up to the first that until takes, then "ended"
        when the connection ended first or None when the time ran out."""
        deadline = time.monotonic() + seconds
        got = []
        while True:
            while (frame := self.frame()) is not None:
                got.append(frame)
                if until(frame):
                    return got, frame
            left = deadline - time.monotonic()
            if left <= 0:
                return got, None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return got, None
            except OSError:
                return got, "ended"
            if not chunk:
                return got, "ended"
            self.pending += chunk

    def frame(self):
        p = self.pending
        if len(p) < 2:
            return None
        n, at = p[1] & 0x7F, 2
        if n == 126:
            n, at = (struct.unpack(">H", p[2:4])[0], 4) if len(p) >= 4 else (None, 0)
        elif n == 127:
            n, at = (struct.unpack(">Q", p[2:10])[0], 10) if len(p) >= 10 else (None, 0)
        if n is None or len(p) < at + n:
            return None
        self.pending = p[at + n:]
        return p[0] & 0x0F, p[at:at + n]

    def close(self):
        self.sock.close()


def ws_routes(routes):
    return [r[0] for r in routes if r[3]]


def walk_ws(tally, port, routes):
    """Each hostile frame on a client of its own on every WebSocket route: it is refused with a
    Close, or the route answers the ping that follows it; never an end without a word or a
    silence. No text the route sends carries a client's member, and a new client is taken after."""
    for route in ws_routes(routes):
        for what_case, frames in WS_FRAMES:
            tally.routes.add((route, "WebSocket"))
            tally.values += 1
            what = f"WebSocket /api/{route}: {what_case}"
            client = WsClient(port, route)
            try:
                if client.status != 101:
                    tally.invalid.append((what, f"handshake answered {client.status}"))
                    continue
                closes = frames[-1][0] & 0x0F == 8
                try:
                    client.sock.sendall(b"".join(frames) + (b"" if closes else ws_frame(9, b"still there?")))
                except OSError:
                    pass
                got, last = client.frames(lambda f: f[0] == 8 or f == (10, b"still there?") and not closes,
                                          WS_ANSWER_S)
                for op, payload in got:
                    if op == 1:
                        try:
                            parsed = json.loads(payload.decode("utf-8"))
                        except (UnicodeDecodeError, ValueError):
                            continue
                        if carries_injected(parsed):
                            tally.invalid.append((what, f"text with a client's member: {payload[:200]!r}"))
                if last is None:
                    tally.hangs.append(what)
                    tally.note("HANG " + what)
                elif last == "ended":
                    tally.unclear.append(what)
                    tally.note("UNCLEAR " + what)
            finally:
                client.close()
            if tally.crashed(what):
                return
        # Nothing of the clients before is held: a new one is taken and answered.
        client = WsClient(port, route)
        try:
            client.sock.sendall(ws_frame(9, b"after"))
            _, last = client.frames(lambda f: f == (10, b"after"), WS_ANSWER_S)
            if client.status != 101 or last is None or last == "ended":
                tally.invalid.append((f"WebSocket /api/{route} after the hostile frames",
                                      f"handshake {client.status}, ping {'unanswered' if last else 'lost'}"))
        finally:
            client.close()


def walk_tunnel(tally, cloud, session, routes):
    blocked = tunnel_blocked()
    n = 0
    for route, allowed, params, _ in routes:
        for method in allowed:
            if any(route.split("/")[0] == path and method == m for path, m in blocked) or \
                    route.startswith("account") and method == "DELETE":
                continue
            # A few values per parameter: the tunnel carries what the server answers directly.
            cases = list(rest_cases(route, method, params))[:: 7][:12] if FULL else \
                spread(rest_cases(route, method, params), 4, seed_of(route, method))
            for target, body in cases:
                n += 1
                tally.routes.add(("tunnel " + route, method))
                tally.values += 1
                what = f"tunnel {method} {target[:120]}"
                raw = raw_request(method, target, 80, body).replace(b"Connection: close\r\n", b"")
                reply_topic = f"sessions/{session}/up/v1/http-response/h{n}"
                cloud.publish(f"sessions/{session}/down/v1/http-request", raw, qos=1,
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

    def recv(self):
        """What came; acknowledged at once, so that the command line's next small write, which
        waits for that acknowledgement, is not held back by a delayed one."""
        chunk = self.sock.recv(65536)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return chunk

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
                chunk = self.recv()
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
                chunk = self.recv()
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
                values = spread(cli_values(command, 0), 10, seed_of(command))
                lines += [(command, command.encode() + b" " + as_bytes(v)) for v in values]
            for j, word in enumerate(words):
                if (word in LAST_WORDS) != last:
                    continue
                head = f"{command} {word}".encode()
                key = f"{command} {word}"
                lines.append((key, head))
                # What restarts the device costs a start each: a few values only.
                values = cli_values(command, j + 1)
                values = spread(values[1::6], 1, seed_of(key)) if last else spread(values[::2], 3, seed_of(key))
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


def only(routes, commands):
    """The entry points TAVRIK_HOSTILE_ONLY (a regular expression) names, or all of them: a walk of
    one area, as the bench's short round makes."""
    pattern = os.environ.get("TAVRIK_HOSTILE_ONLY")
    if not pattern:
        return routes, commands
    return ([r for r in routes if re.search(pattern, r[0])],
            {c: w for c, w in commands.items() if re.search(pattern, c)})


# Every route, command and value in the full walk; a sample of the values in the test run.
@pytest.mark.timeout(1500 if FULL else 560)
def test_every_entry_point_survives_hostile_input(tmp_path_factory, firmware, capsys):
    routes = rest_routes()
    commands = cli_commands()
    # The code's tables are read: a parser that found nothing would walk nothing.
    assert len(routes) > 30 and any(r[0] == "time/timestamp" for r in routes), routes
    assert {"input", "screen/ws", "status/ws"} <= set(ws_routes(routes)), routes
    assert {"mivo/snapshot", "mivo/profiles/custom", "mivo/profiles/mivo"} <= set(documents(routes)), routes
    assert "key" in dict((r[0], r[2]) for r in routes)["input"], routes
    assert "storage" in commands and "read_chunks" in commands["storage"] and "date" in commands, commands
    routes, commands = only(routes, commands)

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
        start = time.monotonic()
        broker = Broker([device_authority(device.data_dir)], tls_port=tls_port)
        cloud = Cloud(broker)
        join_wifi(device, port)
        put_ca_bundle(device, broker.ca_pem)
        assert device.wait_for("MQTT Connected", timeout=60), device.console()[-3000:]
        from test_cloud import link
        link(broker, cloud, "s-hostile", "http-request", device)
        cloud.drain()
        tally.phases.append(f"link {time.monotonic() - start:.1f} s")
        tally.phase("tunnel", walk_tunnel, cloud, "s-hostile", routes)

        tally.phase("REST", walk_rest, port, routes, False)
        tally.phase("documents", walk_documents, port, routes)
        tally.phase("headers", walk_headers, port, routes)
        tally.phase("WebSocket", walk_ws, port, routes)
        tally.phase("command line", walk_cli, cli_port, commands, False)
        # What ends, restarts or wipes the device, last (a device that powered off ends the walk).
        tally.phase("REST last", walk_rest, port, routes, True)
        tally.phase("command line last", walk_cli, cli_port, commands, True)
        # The line goes to the run's output even when the test passes.
        with capsys.disabled():
            print("\n" + tally.line() + "\nhostile input walk: " + ", ".join(tally.phases) + "\n" + tally.forms_line())
        assert not tally.failed(), tally.line() + "\n" + tally.report()
    finally:
        if cloud:
            cloud.close()
        device.stop()
        if broker:
            broker.close()
