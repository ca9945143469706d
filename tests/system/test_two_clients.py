"""Two clients at once on one resource, for every resource two of the device's clients can reach at
the same moment: a file through every pair of its writers (REST write and upload, the command
line's write_chunk, copy, rename, tar x and fetch), an asset folder and a storage folder removed
while a file goes into them, a setting from two REST clients and from the Sound settings
application's wheel and a REST client, and the canvas from two applications that draw and clear.
Each pair acts at the same moment (two threads behind a barrier, the first writer's body sent in
two halves with a pause between) for some rounds, and each round checks: nothing crashed or hung;
every client that was told "done" has its effect in what is there afterwards, in some order of
those that were (its data there, or replaced by a later one); every other client got a clear
refusal (409, "file is already open", "already exist"); REST and the command line read the same
final state. The table printed at the end gives, per resource and pair, the rounds, the refusals,
the rounds that lost data, those where REST and the files disagreed, and the answers that were no
clear refusal.

TAVRIK_TWO_CLIENTS_ROUNDS sets the rounds per pair (the bench takes many)."""
import datetime
import hashlib
import http.client
import http.server
import itertools
import json
import os
import re
import threading
import time
import urllib.parse

import pytest

from conftest import Device
from test_cli import PROMPT, tcp_session

ROUNDS = int(os.environ.get("TAVRIK_TWO_CLIENTS_ROUNDS", "3"))
FOLDER = "/ext/race"
FILE = FOLDER + "/f.txt"
# Answers that say the other client had the resource first.
REFUSALS = ("file is already open", "already exist", "File is in use", "is not newer than the device's")


class Client:
    """What one client was told: done, refused in so many words, or something else."""

    def __init__(self, name, done, said, effect=None):
        self.name = name
        self.done = done
        self.said = said
        self.effect = effect

    @property
    def refused(self):
        return not self.done and any(text in self.said for text in REFUSALS)


class Rig:
    """The device with its REST port, two command-line sessions and a local HTTP server for fetch."""

    def __init__(self, device, web_port, cli_port):
        self.device = device
        self.web_port = web_port
        self.sessions = [tcp_session(cli_port)[1] for _ in range(2)]
        for session in self.sessions:
            session.until(PROMPT)
        self.served = {}
        rig = self

        class Files(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = rig.served.get(self.path, b"")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(0.1)
                self.wfile.write(body[len(body) // 2:])

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()

    # REST

    def request(self, method, path, body=None, halves=False):
        """(status, body text); with halves the body goes in two parts 0.1 s apart, so that another
        client comes while it is being written."""
        connection = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=30)
        try:
            if body is None:
                connection.request(method, path)
            else:
                connection.putrequest(method, path)
                connection.putheader("Content-Length", str(len(body)))
                connection.endheaders()
                if halves:
                    connection.send(body[: len(body) // 2])
                    time.sleep(0.1)
                    connection.send(body[len(body) // 2:])
                else:
                    connection.send(body)
            reply = connection.getresponse()
            return reply.status, reply.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as error:
            return 0, f"no answer: {error}"
        finally:
            connection.close()

    def rest_client(self, name, method, path, body=None, halves=False, effect=None):
        status, text = self.request(method, path, body, halves)
        return Client(name, status == 200, f"{status} {text}", effect)

    def rest_read(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=30)
        connection.request("GET", "/api/storage/read?path=" + urllib.parse.quote(path))
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return data if reply.status == 200 else None

    def rest_write(self, path, data):
        status, text = self.request("POST", "/api/storage/write?path=" + urllib.parse.quote(path), data)
        assert status == 200, text

    def rest_remove(self, path):
        self.request("DELETE", "/api/storage/remove?path=" + urllib.parse.quote(path))

    # Command line

    def command(self, index, line, data=None, halves=False):
        """What a command printed before the next prompt; with data, the bytes it reads, sent once it
        says "Ready" (in two parts 0.1 s apart with halves). The text of a refusal otherwise."""
        session = self.sessions[index]
        line = line.encode()
        session.write(line + b"\r")
        session.until(line + b"\r\n", timeout=60)
        if data is None:
            return session.until(PROMPT, timeout=60)[: -len(PROMPT)].decode("utf-8", "replace")
        # Ready, or the refusal and the prompt.
        text = b""
        while b"Ready\r\n" not in text and PROMPT not in text:
            text += session.until(b"\r\n", timeout=60)
            if session.pending.startswith(b">: "):
                text += session.until(b">: ")
        if PROMPT in text:
            return text[: text.index(PROMPT)].decode("utf-8", "replace")
        if halves:
            session.write(data[: len(data) // 2])
            time.sleep(0.1)
            session.write(data[len(data) // 2:])
        else:
            session.write(data)
        rest = session.until(PROMPT, timeout=60)[: -len(PROMPT)]
        return "Ready\r\n" + rest.decode("utf-8", "replace")

    def cli_md5(self, path):
        out = self.command(0, f"storage md5 {path}").strip()
        return out if re.fullmatch(r"[0-9a-f]{32}", out) else None


def replaces(data):
    return lambda before: data


def appends(data):
    return lambda before: (before or b"") + data


def makes_new(data):
    return lambda before: None if before is not None else data


def explained(done, before, found, missing=None):
    """Whether some order of the clients that were told done, each acting alone on what the one
    before left, leaves what is there. An effect that gives missing could not have succeeded."""
    for order in itertools.permutations(done):
        state = before
        possible = True
        for client in order:
            state = client.effect(state)
            if state is missing:
                possible = False
        if possible and state == found:
            return True
    return False


class Row:
    """One resource and pair, with its tally."""

    def __init__(self, resource, pair, round_fn):
        self.resource = resource
        self.pair = pair
        self.round_fn = round_fn
        self.rounds = self.refused = self.lost = self.disagreed = 0
        self.unclear = []
        self.notes = []

    def tally(self, clients, lost, disagreed, note=""):
        self.rounds += 1
        self.refused += sum(1 for c in clients if c.refused)
        self.unclear += [f"{c.name}: {c.said.strip()[:120]}" for c in clients if not c.done and not c.refused]
        if not any(c.done for c in clients):
            self.unclear.append("no client was done")
        self.lost += int(lost)
        self.disagreed += int(disagreed)
        if (lost or disagreed) and note:
            self.notes.append(note)


def at_once(first, second):
    """Runs both at the same moment, each on a thread of its own; their results in order."""
    barrier = threading.Barrier(2)
    results = [None, None]

    def run(index, fn):
        barrier.wait()
        results[index] = fn()

    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate((first, second))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a client hung"
    return results


# The writers of FILE. Each takes the rig and its slot (0 or 1: its own session and sources) and
# returns a factory of the client's run for one round, made after that round's set-up.

def write_chunk(letter):
    data = letter.encode() * 3000

    def make(rig, slot):
        def run():
            out = rig.command(slot, f"storage write_chunk {FILE} {len(data)}", data, halves=slot == 0)
            return Client(f"write_chunk {letter}", out == "Ready\r\n", out, appends(data))
        return run
    return f"write_chunk {letter}", make


def rest_write(letter):
    data = letter.encode() * 60000

    def make(rig, slot):
        def run():
            return rig.rest_client(f"REST write {letter}", "POST", "/api/storage/write?path=" + FILE, data,
                                   halves=slot == 0, effect=replaces(data))
        return run
    return f"REST write {letter}", make


def copy(letter):
    data = letter.encode() * 40000

    def make(rig, slot):
        source = f"{FOLDER}_src/copy{slot}.txt"
        rig.rest_write(source, data)

        def run():
            out = rig.command(slot, f"storage copy {source} {FILE}")
            return Client(f"copy {letter}", out == "", out, makes_new(data))
        return run
    return f"copy {letter}", make


def rename(letter):
    data = letter.encode() * 30000

    def make(rig, slot):
        source = f"{FOLDER}_src/rename{slot}.txt"
        rig.rest_write(source, data)

        def run():
            out = rig.command(slot, f"storage rename {source} {FILE}")
            return Client(f"rename {letter}", out == "", out, replaces(data))
        return run
    return f"rename {letter}", make


def tar_x(letter):
    data = letter.encode() * 50000

    def make(rig, slot):
        folder = f"{FOLDER}_tar{slot}"
        archive = f"{FOLDER}_pack{slot}.tar"
        rig.rest_write(f"{folder}/f.txt", data)
        out = rig.command(slot, f"tar c {archive} {folder}")
        assert "RET: 0" in out, out

        def run():
            out = rig.command(slot, f"tar x {archive} {FOLDER}")
            return Client(f"tar x {letter}", "RET: 0" in out, out, replaces(data))
        return run
    return f"tar x {letter}", make


def fetch(letter):
    data = letter.encode() * 50000

    def make(rig, slot):
        rig.served[f"/{letter}{slot}"] = data
        url = f"http://127.0.0.1:{rig.http.server_address[1]}/{letter}{slot}"

        def run():
            out = rig.command(slot, f"fetch {url} {FILE}")
            done = "File successfully saved" in out
            # The download's own words for a file another writer has.
            said = out + (" file is already open" if "Failed to open file" in out else "")
            return Client(f"fetch {letter}", done, said, replaces(data))
        return run
    return f"fetch {letter}", make


FILE_PAIRS = [
    (write_chunk("A"), write_chunk("B")),
    (write_chunk("A"), rest_write("W")),
    (rest_write("W"), write_chunk("A")),
    (copy("C"), copy("D")),
    (rest_write("W"), copy("C")),
    (copy("C"), rest_write("W")),
    (rest_write("V"), rest_write("W")),
    (rest_write("W"), rename("R")),
    (rest_write("W"), tar_x("T")),
    (rest_write("W"), fetch("F")),
]


def file_round(rig, row, first, second):
    rig.rest_remove(FOLDER)
    rig.rest_remove(FOLDER + "_src")
    assert rig.request("POST", "/api/storage/mkdir?path=" + FOLDER)[0] == 200
    runs = [first[1](rig, 0), second[1](rig, 1)]
    a, b = at_once(*runs)
    found = rig.rest_read(FILE)
    md5 = rig.cli_md5(FILE)
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, None, found)
    disagreed = (hashlib.md5(found).hexdigest() if found is not None else None) != md5
    row.tally([a, b], lost, disagreed, f"{[c.name for c in done]} done, the file holds {describe(found)}")


def describe(data):
    if data is None:
        return "nothing"
    runs = []
    for key, group in itertools.groupby(data):
        runs.append(f"{len(list(group))}x{chr(key)}")
    return " ".join(runs)


# Folders: a removal while a file goes into the folder.

ASSETS = "/ext/user_assets/racer"


def folder_listing(rig, folder):
    status, text = rig.request("GET", "/api/storage/list?path=" + urllib.parse.quote(folder))
    if status != 200:
        return None
    return frozenset(entry["name"] for entry in json.loads(text)["list"])


def folder_round(rig, row, folder, remove_path, write_path):
    rig.rest_remove(folder)
    for name in ("a.bin", "b.bin", "c.bin"):
        rig.rest_write(f"{folder}/{name}", name.encode() * 1000)
    before = frozenset({"a.bin", "b.bin", "c.bin"})
    late = b"L" * 80000

    def write():
        return rig.rest_client("write into it", "POST", write_path, late, halves=True,
                               effect=lambda state: state | {"late.bin"})

    def remove():
        # Comes while the file's body is on its way.
        time.sleep(0.03)
        return rig.rest_client("remove the folder", "DELETE", remove_path, effect=lambda state: frozenset())

    a, b = at_once(write, remove)
    found_state = folder_listing(rig, folder) or frozenset()
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, before, found_state)
    listing = rig.command(0, f"storage list {folder}")
    cli_names = frozenset(re.findall(r"\[F\] (\S+) \d+b", listing))
    disagreed = cli_names != found_state
    row.tally([a, b], lost, disagreed, f"{[c.name for c in done]} done, the folder holds {sorted(found_state)}")


# A setting from two REST clients at once: the volume, saved by the audio service.

def volume_round(rig, row):
    values = (20, 70)
    runs = [lambda v=v: rig.rest_client(f"volume {v}", "POST", f"/api/audio/volume?volume={v}",
                                        effect=(lambda state, v=v: v)) for v in values]
    a, b = at_once(*runs)
    status, text = rig.request("GET", "/api/audio/volume")
    shown = json.loads(text)["volume"] if status == 200 else None
    saved = rig.command(0, "storage read /ext/apps_data/audio/audio.json")
    found = re.search(r'"volume":\s*([0-9.]+)', saved)
    stored = round(float(found.group(1)) * 100) if found else None
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, None, shown)
    row.tally([a, b], lost, stored != shown, f"REST shows {shown}, the file holds {stored}")


def volume_keys_round(rig, row):
    """The Sound settings application's wheel (a step of 5) and a REST client at once."""
    if "Starting Sound settings" not in rig.device.console():
        rig.command(0, 'loader open "Sound settings"')
        assert rig.device.wait_for("Starting Sound settings"), rig.device.console()[-3000:]
        time.sleep(0.5)
    assert rig.request("POST", "/api/audio/volume?volume=40")[0] == 200
    time.sleep(0.3)

    def keys():
        rig.device.ctl("encoder", "1")
        return Client("wheel +1", True, "", lambda state: state + 5)

    a, b = at_once(keys, lambda: rig.rest_client("REST volume 70", "POST", "/api/audio/volume?volume=70",
                                                 effect=lambda state: 70))
    time.sleep(0.5)
    status, text = rig.request("GET", "/api/audio/volume")
    shown = json.loads(text)["volume"] if status == 200 else None
    saved = rig.command(0, "storage read /ext/apps_data/audio/audio.json")
    found = re.search(r'"volume":\s*([0-9.]+)', saved)
    stored = round(float(found.group(1)) * 100) if found else None
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, 40, shown)
    # One more step alone goes on from what REST shows, not from what the application saw last.
    rig.device.ctl("encoder", "1")
    time.sleep(0.5)
    status, text = rig.request("GET", "/api/audio/volume")
    after = json.loads(text)["volume"] if status == 200 else None
    disagreed = stored != shown or shown is None or after != min(shown + 5, 100)
    row.tally([a, b], lost, disagreed, f"REST shows {shown}, the file holds {stored}, one more step gives {after}")


# The Mivo timer's run from two REST clients at once: a run and a stop, each stamped as the web page
# stamps it; the later stamp is the one in force, an earlier one that comes after it is refused.

MIVO_LIGHTS = {"SIMPLE": "status lights: preset StaticColor colour #960000 alpha 255",
               "NOT_STARTED": "status lights: preset Off"}
NOT_POSSIBLE = object()


def mivo_snapshot(rig):
    status, text = rig.request("GET", "/api/mivo/snapshot")
    assert status == 200, text
    document = json.loads(text)
    return document["snapshot_timestamp_ms"], document["snapshot"]["type"]


def mivo_round(rig, row):
    card = json.loads(rig.request("GET", "/api/mivo/profiles/mivo")[1])["id"]
    status, text = rig.request("GET", "/api/time")
    now = int(datetime.datetime.fromisoformat(json.loads(text)["timestamp"]).timestamp()) * 1000
    before = mivo_snapshot(rig)
    base = max(now, before[0] + 1)
    # Which of the two is the later one changes from round to round.
    later_is_stop = row.rounds % 2 == 0
    documents = {
        "SIMPLE": {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": False, "time_left_ms": 600000,
                                "mivo_bar_settings": {"theme": "mivo", "show_work_phase_only": False,
                                                      "trigger_smart_home": True}},
                   "snapshot_timestamp_ms": base + (1 if later_is_stop else 2)},
        "NOT_STARTED": {"snapshot": {"type": "NOT_STARTED"}, "snapshot_timestamp_ms": base + (2 if later_is_stop else 1)},
    }

    def put(kind):
        stamp = documents[kind]["snapshot_timestamp_ms"]

        def effect(state):
            return (stamp, kind) if stamp > state[0] else NOT_POSSIBLE

        body = json.dumps(documents[kind], separators=(",", ":")).encode()
        return lambda: rig.rest_client(f"REST {kind} at +{stamp - base}", "PUT", "/api/mivo/snapshot", body,
                                       effect=effect)

    mark = len(rig.device.console())
    a, b = at_once(put("SIMPLE"), put("NOT_STARTED"))
    found = mivo_snapshot(rig)
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, before, found, NOT_POSSIBLE)
    # The status lights end on the state REST serves.
    deadline = time.monotonic() + 5
    lights = None
    while time.monotonic() < deadline:
        shown = [(rig.device.console().rfind(line, mark), kind) for kind, line in MIVO_LIGHTS.items()]
        last = max(shown)
        lights = last[1] if last[0] >= 0 else None
        if lights == found[1]:
            break
        time.sleep(0.1)
    row.tally([a, b], lost, lights != found[1] and not (lights is None and found[1] == before[1]),
              f"{[c.name for c in done]} done, REST serves {found[1]}, the lights show {lights}")


# The canvas from two applications that each draw and then clear their own content.

def canvas_round(rig, row):
    def app(name):
        def run():
            clients = []
            for i in range(3):
                body = json.dumps({"application_name": name, "priority": 50, "elements": [
                    {"id": f"{name}{i}", "type": "text", "text": name.upper(), "font": "small", "x": 1, "y": 1}]})
                status, text = rig.request("POST", "/api/display/draw", body.encode())
                # A canvas that could not be had (503) says why, in its detail.
                refusal = status in (409, 503) and ("detail" in text or status == 409)
                clients.append(Client(f"{name} draw", status == 200,
                                      f"{status} {text}" + (" File is in use" if refusal else "")))
                status, text = rig.request("DELETE", f"/api/display/draw?application_name={name}")
                clients.append(Client(f"{name} clear", status == 200, f"{status} {text}"))
            return clients
        return run

    a, b = at_once(app("alpha"), app("beta"))
    rig.request("DELETE", "/api/display/draw")
    clients = a + b
    row.tally(clients, False, False)


ROWS = [Row(f"file {FILE}", f"{first[0]} + {second[0]}",
            lambda rig, row, first=first, second=second: file_round(rig, row, first, second))
        for first, second in FILE_PAIRS] + [
    Row(f"folder {ASSETS}", "asset upload + DELETE /api/assets/upload",
        lambda rig, row: folder_round(rig, row, ASSETS, "/api/assets/upload?application_name=racer",
                                      "/api/assets/upload?application_name=racer&file=late.bin")),
    Row("folder /ext/race_dir", "REST write + DELETE /api/storage/remove",
        lambda rig, row: folder_round(rig, row, "/ext/race_dir", "/api/storage/remove?path=/ext/race_dir",
                                      "/api/storage/write?path=/ext/race_dir/late.bin")),
    Row("setting volume", "REST + REST", volume_round),
    Row("setting volume", "Sound settings keys + REST", volume_keys_round),
    Row("Mivo timer run", "REST run + REST stop", mivo_round),
    Row("canvas", "app alpha + app beta (draw, clear)", canvas_round),
]


def start_rig(firmware, data_dir):
    """The device booted past its power-on screen, with its two sessions and the fetch server."""
    device = Device(firmware, data_dir, wait_timeout=60)
    device.leave_power_on()
    web = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    assert device.wait_for("Startup complete"), device.console()[-3000:]
    return Rig(device, web, cli)


@pytest.fixture(scope="module")
def rig(request, tmp_path_factory, firmware):
    r = start_rig(firmware, tmp_path_factory.mktemp("two_clients"))
    device = r.device
    yield r
    r.close()
    device.stop()
    # On the terminal whether the rows passed or not.
    with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        print_table(ROWS)
    assert "CRASH" not in device.console(), device.console()[-6000:]


def print_table(rows):
    width = max(len(f"{row.resource} | {row.pair}") for row in rows)
    print()
    print(f"{'resource | pair':<{width}}  rounds  refused  lost  disagreed  unclear")
    for row in rows:
        name = f"{row.resource} | {row.pair}"
        print(f"{name:<{width}}  {row.rounds:6}  {row.refused:7}  {row.lost:4}  {row.disagreed:9}  {len(row.unclear):7}")


@pytest.mark.parametrize("row", ROWS, ids=[f"{r.resource} {r.pair}" for r in ROWS])
def test_two_clients_at_once(rig, row):
    for _ in range(ROUNDS):
        row.round_fn(rig, row)
        assert rig.device.process.poll() is None, rig.device.console()[-6000:]
    assert row.lost == 0 and row.disagreed == 0 and not row.unclear, (row.notes, row.unclear)
