"""Two clients at once on one resource, for every resource two of the device's clients can reach at
the same moment: a file through every pair of its writers (REST write and upload, the command
line's write_chunk, copy, rename, tar x and fetch), an asset folder and a storage folder removed
while a file goes into them, a setting from REST, the cloud (its requests through the link) and
the Sound settings application's wheel, the Mivo timer from REST, the web page (as its script
stamps and toggles), the cloud's snapshots and the Start key, the canvas from two applications that
draw and clear, and an update from a REST upload, an install the cloud starts, the automatic
update and a factory reset. Each pair acts at the same moment (two threads behind a barrier, the
first writer's body sent in two halves with a pause between) for some rounds, and each round
checks: nothing crashed or hung; every client that was told "done" has its effect in what is there
afterwards, in some order of those that were (its data there, or replaced by a later one); every
other client got a clear refusal (409, "file is already open", "already exist", "Operation already
in progress"); REST, the command line, the files, the cloud's copy and the displays read the same
final state. The table printed at the end gives, per resource and pair, the rounds, the refusals,
the rounds that lost data, those where the views disagreed, and the answers that were no clear
refusal.

One device serves every row, linked to one broker (mosquitto on loopback, the cloud played with
paho-mqtt) and given a local update server; the rows that restart it (the updates) come last, the
factory reset's after the others. TAVRIK_TWO_CLIENTS_ROUNDS sets the rounds per pair (the bench
takes many); a row that restarts the device takes a share of them."""
import datetime
import hashlib
import http.client
import http.server
import itertools
import json
import os
import random
import re
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from cloud import Broker, Cloud, device_authority, device_serial, free_port, join_wifi
from conftest import Device, boot, wait_for
from test_cli import PROMPT, tcp_session
from test_factory_reset import FACTORY_VERSION

ROUNDS = int(os.environ.get("TAVRIK_TWO_CLIENTS_ROUNDS", "3"))
FOLDER = "/ext/race"
FILE = FOLDER + "/f.txt"
# Answers that say the other client had the resource first.
REFUSALS = ("file is already open", "already exist", "File is in use", "is not newer than the device's",
            "Operation already in progress")
SESSION = "s-two-clients"
TOKEN = "tok-two-clients-4c2e91-secret"
WIFI_SECRET = "two-clients-pass-1"
# How often the device's automatic update looks whether it may install (its own period is 300 s).
AUTOUPDATE_PERIOD_S = 0.5
CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"
UPDATER_SETTINGS = "/ext/apps_data/updater/settings.json"


class Client:
    """What one client was told: done, refused in so many words, or something else. A client with
    no words of its own (the cloud's snapshot, which the device answers with its own newer one)
    says whether it was refused."""

    def __init__(self, name, done, said, effect=None, refused=None):
        self.name = name
        self.done = done
        self.said = said
        self.effect = effect
        self._refused = refused

    @property
    def refused(self):
        if self._refused is not None:
            return not self.done and self._refused
        return not self.done and any(text in self.said for text in REFUSALS)


class CloudSide:
    """The cloud on the broker's plain listener (paho): what it hears kept by topic, its requests
    through the link, its Mivo snapshots for the session's devices."""

    def __init__(self, broker):
        self.cloud = Cloud(broker, name="two-clients-cloud")
        self.heard = threading.Condition()
        self.by_topic = {}
        self.ids = itertools.count()
        self.cloud.client.on_message = self._on_message

    def _on_message(self, client, userdata, message):
        with self.heard:
            self.by_topic.setdefault(message.topic, []).append(message.payload)
            self.heard.notify_all()

    def publish(self, topic, payload, **options):
        self.cloud.publish(topic, payload, **options)

    def count(self, topic):
        with self.heard:
            return len(self.by_topic.get(topic, []))

    def heard_on(self, topic, since=0):
        with self.heard:
            return list(self.by_topic.get(topic, [])[since:])

    def wait(self, topic, since, timeout):
        """The first payload on topic after the first since ones, or None."""
        deadline = time.monotonic() + timeout
        with self.heard:
            while len(self.by_topic.get(topic, [])) <= since:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.heard.wait(left)
            return self.by_topic[topic][since]

    def request(self, method, path, body=b"", timeout=20, gone=None):
        """(status, body text) of one REST request through the link; gone: whether the device has
        gone (restarting), when no answer can come any more."""
        correlation = f"two-{next(self.ids)}"
        reply = f"sessions/{SESSION}/up/v1/http-response/{correlation}"
        head = f"{method} {path} HTTP/1.1\r\n" + (f"Content-Length: {len(body)}\r\n" if body else "") + "\r\n"
        self.publish(f"sessions/{SESSION}/down/v1/http-request", head.encode() + body, qos=2,
                     response_topic=reply, correlation=correlation.encode())
        deadline = time.monotonic() + timeout
        answer = None
        while answer is None and time.monotonic() < deadline:
            answer = self.wait(reply, 0, 0.2)
            if answer is None and gone and gone():
                # What was on its way as it went still comes, or nothing will.
                answer = self.wait(reply, 0, 1)
                if answer is None:
                    return 0, "no answer through the link: the device restarted"
        if answer is None:
            return 0, "no answer through the link"
        head, _, text = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), text.decode("utf-8", "replace")

    def close(self):
        self.cloud.close()


def updater_settings(base_url):
    """The updater's settings: checks of the local server, the automatic update off until a row
    turns it on (then at any time of the day), and no check of its own within a test's time."""
    return json.dumps({"version": 1, "values": {
        "check_url": base_url + "/update/directory.json", "check_channel_id": "release",
        "check_startup_interval": 1200000, "check_interval": 72000000, "autoupdate_enabled": False,
        "autoupdate_interval_start": 0, "autoupdate_interval_end": 1439}})


class Rig:
    """The device with its REST port, two command-line sessions, a local HTTP server for fetch and
    for updates (the directory offers what `offer` says), and the cloud on the broker."""

    def __init__(self, firmware, data_dir, device, broker, cloud, www):
        self.firmware = firmware
        self.data_dir = data_dir
        self.device = device
        self.broker = broker
        self.cloud = cloud
        self.www = www
        self.connections = []
        self.served = {}
        # (version, bundle path on the server) the update directory offers, or None.
        self.offer = None
        # What a factory reset took with /ext, laid down again before a row needs it.
        self.wiped = set()
        self.recovery = False
        self.broker_mark = 0
        rig = self

        class Files(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/update/directory.json":
                    body = json.dumps(rig.directory()).encode()
                else:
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

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.http.server_address[1]}"

    def directory(self):
        versions = []
        if self.offer:
            version, path = self.offer
            versions.append({"version": version, "changelog": "", "files": [
                {"target": "f40", "type": "update_tgz", "url": self.base_url + path,
                 "sha256": hashlib.sha256(self.served[path]).hexdigest()}]})
        return {"channels": [{"id": "release", "versions": versions}]}

    def attach(self):
        """The ports of the firmware's latest boot, and two command-line sessions on it."""
        console = self.device.console()
        self.web_port = int(re.findall(r"Web server on 127\.0\.0\.1:(\d+)", console)[-1])
        cli_port = int(re.findall(r"Command line on 127\.0\.0\.1:(\d+)", console)[-1])
        for connection in self.connections:
            connection.close()
        pairs = [tcp_session(cli_port) for _ in range(2)]
        self.connections = [connection for connection, _ in pairs]
        self.sessions = [session for _, session in pairs]
        for session in self.sessions:
            session.until(PROMPT)

    def close(self):
        self.http.shutdown()
        for connection in self.connections:
            connection.close()

    # Restarts

    def mark(self):
        """Where the console and the broker's log stand before something that may restart it."""
        self.broker_mark = len(self.broker.log())
        return len(self.device.console())

    def restarting(self, mark):
        """Whether the device has begun to restart since mark: the restart into the update stage
        asked for, its storage shut down for it, or the stage running."""
        text = self.device.console()[mark:]
        return any(line in text for line in ('Boot mode set to "update"', "Storage shutdown done", "Update stage:"))

    def went_down(self, mark):
        """For a request begun at console mark that got no answer (refused, reset or closed without
        a reply): whether the device went down meanwhile. Its process ends its connections as it
        restarts, and one with bytes it had not read yet ends with a reset, so a client still
        sending its body then hears no refusal. Its web server taking no connection right after
        says the device is down; one that takes it is the same boot's unless the update stage has
        run since mark (printed before the next boot's web server listens)."""
        try:
            socket.create_connection(("127.0.0.1", self.web_port), timeout=5).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        return "Update stage:" in self.device.console()[mark:]

    def wait_up(self, mark, timeout=90):
        """The firmware's latest boot since mark up and listening, the sessions on it."""
        def up():
            text = self.device.console()[mark:]
            last = text.rfind("Firmware version:")
            tail = text[last:] if last >= 0 else ""
            return all(word in tail for word in ("Startup complete", "Web server on 127.0.0.1:",
                                                 "Command line on 127.0.0.1:"))
        assert wait_for(lambda: up() or self.device.process.poll() is not None, timeout) and up(), \
            self.device.console()[-6000:]
        self.attach()

    def running_version(self, mark=0):
        """The version the latest boot since mark said it runs."""
        found = re.findall(r"Firmware version:\s+(\S+)", self.device.console()[mark:])
        return found[-1] if found else None

    # The cloud and the updater's settings, laid down again after a factory reset

    def cloud_ready(self, timeout=60):
        """The device linked and its link's subscriptions made since the last mark."""
        if "cloud" in self.wiped:
            self.put(CA_BUNDLE, self.broker.ca_pem.encode())
            join_wifi(self.device, self.web_port, WIFI_SECRET)
            serial = device_serial(self.broker)
            assert wait_for(lambda: self.broker.log().rfind(f"devices/{serial}/down/v1/link/token") >
                            self.broker.log().rfind("New client connected from"), timeout), self.broker.log()[-3000:]
            self.cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
                {"session_id": SESSION, "token": TOKEN, "user_id": "u-2", "email": "two@example.com"}), qos=2)
            self.wiped.discard("cloud")
        for topic in ("http-request", "mivo/snapshot"):
            wanted = f"sessions/{SESSION}/down/v1/{topic}"
            assert wait_for(lambda: wanted in self.broker.log()[self.broker_mark:], timeout), \
                (wanted, self.broker.log()[-3000:], self.device.console()[-3000:])

    def updates_ready(self):
        """The updater's settings point at the local update server (read at start: a restart when
        they had to be laid again)."""
        if "updater" not in self.wiped:
            return
        self.put(UPDATER_SETTINGS, updater_settings(self.base_url).encode())
        mark = self.mark()
        self.sessions[0].write(b"power reboot sw\r")
        self.wait_up(mark)
        self.wiped.discard("updater")

    def after_wipe(self, mark):
        """A fresh /ext: its first boot waits on the power-on screen for Start."""
        text = self.device.console()
        boot = mark + text[mark:].rfind("Firmware version:")
        on_app = lambda: "Starting Software Power Off" in self.device.console()[boot:]
        assert wait_for(lambda: "Starting Power On" in self.device.console()[boot:], 20), text[-3000:]
        self.device.ctl("switch", "off")
        for _ in range(15):
            if on_app():
                break
            self.device.ctl("key", "start", "short")
            wait_for(on_app, 2)
        assert on_app(), self.device.console()[-3000:]

    def put(self, path, data):
        """A file laid through the command line (text only: the session takes it as typed)."""
        self.command(0, "storage mkdir " + path.rsplit("/", 1)[0])
        self.command(0, "storage remove " + path)
        out = self.command(0, f"storage write_chunk {path} {len(data)}", data)
        assert out == "Ready\r\n", out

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
    """One resource and pair, with its tally. share: the part of the rounds it takes (a row whose
    rounds restart the device takes fewer)."""

    def __init__(self, resource, pair, round_fn, share=1.0):
        self.resource = resource
        self.pair = pair
        self.round_fn = round_fn
        self.share = share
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

def write_chunk(letter, target=FILE):
    data = letter.encode() * 3000

    def make(rig, slot):
        def run():
            out = rig.command(slot, f"storage write_chunk {target} {len(data)}", data, halves=slot == 0)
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


def copy(letter, target=FILE):
    data = letter.encode() * 40000

    def make(rig, slot):
        source = f"{FOLDER}_src/copy{slot}.txt"
        rig.rest_write(source, data)

        def run():
            out = rig.command(slot, f"storage copy {source} {target}")
            return Client(f"copy {letter}", out == "", out, makes_new(data))
        return run
    return f"copy {letter}", make


def rename(letter, target=FILE):
    data = letter.encode() * 30000

    def make(rig, slot):
        source = f"{FOLDER}_src/rename{slot}.txt"
        rig.rest_write(source, data)

        def run():
            out = rig.command(slot, f"storage rename {source} {target}")
            return Client(f"rename {letter}", out == "", out, replaces(data))
        return run
    return f"rename {letter}", make


def tar_x(letter, target=FILE):
    data = letter.encode() * 50000

    def make(rig, slot):
        folder = f"{FOLDER}_tar{slot}"
        archive = f"{FOLDER}_pack{slot}.tar"
        name = target.rsplit("/", 1)[1]
        rig.rest_remove(folder)
        rig.command(slot, f"storage mkdir {folder}")
        # The command line's writer: REST's paths are too short for the longest name.
        out = rig.command(slot, f"storage write_chunk {folder}/{name} {len(data)}", data)
        assert out == "Ready\r\n", out
        out = rig.command(slot, f"tar c {archive} {folder}")
        assert "RET: 0" in out, out

        def run():
            out = rig.command(slot, f"tar x {archive} {FOLDER}")
            return Client(f"tar x {letter}", "RET: 0" in out, out, replaces(data))
        return run
    return f"tar x {letter}", make


def fetch(letter, target=FILE):
    data = letter.encode() * 50000

    def make(rig, slot):
        rig.served[f"/{letter}{slot}{len(target)}"] = data
        url = f"http://127.0.0.1:{rig.http.server_address[1]}/{letter}{slot}{len(target)}"

        def run():
            out = rig.command(slot, f"fetch {url} {target}")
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


# A folder renamed while a client has a file under it: a reader left at its "Ready?", or a writer
# half-way through its transfer. The rename comes while the other is inside; it must be refused
# whole (no copy at the new name, the folder as it was), and the same rename done once the other
# is gone.

RN = "/ext/race_rn"


def tree_listing(rig, folder):
    """Every file under folder with its MD5 (REST's view), or None when it is not there."""
    status, text = rig.request("GET", "/api/storage/list?path=" + urllib.parse.quote(folder))
    if status != 200:
        return None
    found = {}
    for entry in json.loads(text)["list"]:
        path = f"{folder}/{entry['name']}"
        if entry["type"] == "dir":
            found.update({f"{entry['name']}/{k}": v for k, v in (tree_listing(rig, path) or {}).items()})
        else:
            found[entry["name"]] = hashlib.md5(rig.rest_read(path) or b"").hexdigest()
    return found


def cli_tree(rig, folder):
    out = rig.command(0, f"storage tree {folder}")
    return frozenset(re.findall(r"\[F\] " + re.escape(folder) + r"/(\S+) \d+b", out))


def rename_client(rig, via, old, new):
    if via == "REST":
        return rig.rest_client(f"REST rename {old}", "POST", "/api/storage/rename?path=" + urllib.parse.quote(old)
                               + "&new_path=" + urllib.parse.quote(new),
                               effect=lambda state: (None, state[0]) if state[0] is not None and state[1] is None else MISSING)
    out = rig.command(1, f"storage rename {old} {new}")
    return Client(f"storage rename {old}", out == "", out,
                  lambda state: (None, state[0]) if state[0] is not None and state[1] is None else MISSING)


MISSING = object()


def start_inside(rig, holder, folder):
    """Starts the other client in session 0 and leaves it inside the folder: the reader at its first
    "Ready?", the writer with half its bytes sent. Returns the call that finishes it."""
    session = rig.sessions[0]
    if holder == "reader":
        line = f"storage read_chunks {folder}/a.bin 600".encode()
        session.write(line + b"\r")
        session.until(line + b"\r\n", timeout=60)
        session.until(b"Ready?", timeout=60)

        def finish():
            # a.bin is 2000 bytes: four chunks of 600, one byte from the session before each.
            for chunk in range(4):
                session.write(b" ")
                session.until(b"Ready?" if chunk < 3 else PROMPT, timeout=60)
            return Client("reader", True, "", lambda state: state)
        return finish
    data = b"w" * 4000
    line = f"storage write_chunk {folder}/sub/w.bin {len(data)}".encode()
    session.write(line + b"\r")
    session.until(line + b"\r\n", timeout=60)
    session.until(b"Ready\r\n", timeout=60)
    session.write(data[:2000])
    time.sleep(0.2)

    def finish():
        session.write(data[2000:])
        out = session.until(PROMPT, timeout=60)[: -len(PROMPT)].decode("utf-8", "replace")
        return Client("writer", out == "", out, lambda state: state)
    return finish


def rename_round(rig, row, holder, via):
    new = RN + "2"
    rig.rest_remove(RN)
    rig.rest_remove(new)
    for name in ("a.bin", "b.bin", "sub/c.bin"):
        rig.rest_write(f"{RN}/{name}", name.encode() * 400)
    before = tree_listing(rig, RN)
    finish = start_inside(rig, holder, RN)
    renamed = rename_client(rig, via, RN, new)
    other = finish()
    inside = tree_listing(rig, RN)
    after = (inside, tree_listing(rig, new))
    expected_holder = dict(before)
    if holder == "writer":
        expected_holder["sub/w.bin"] = hashlib.md5(b"w" * 4000).hexdigest()
    # The writer's bytes went in before the move, if the move was done: they went with it.
    state = (expected_holder, None)
    done = [c for c in (renamed,) if c.done]
    # A rename while another client is inside is refused, never done around it.
    lost = renamed.done or not explained(done, state, after, MISSING)
    # Once the other is gone the rename goes through.
    again = rename_client(rig, via, RN, new)
    lost = lost or not again.done or tree_listing(rig, RN) is not None or tree_listing(rig, new) != expected_holder
    disagreed = cli_tree(rig, new) != frozenset(expected_holder)
    row.tally([renamed, other], lost, disagreed,
              f"{[c.name for c in done]} done; {renamed.said.strip()[:80]}; after: {after}; again: {again.said[:80]}")


# Two unpacks, or two downloads, into one folder that is not there yet: each makes the folders it
# needs, and one made by the other at the same moment is as good.

NEW = "/ext/race_new"


def unpack_into_new(letter):
    data = letter.encode() * 20000

    def make(rig, slot):
        folder = f"{FOLDER}_untar{slot}"
        archive = f"{FOLDER}_unpack{slot}.tar"
        rig.rest_remove(folder)
        rig.rest_write(f"{folder}/{letter}.txt", data)
        out = rig.command(slot, f"tar c {archive} {folder}")
        assert "RET: 0" in out, out

        def run():
            out = rig.command(slot, f"tar x {archive} {NEW}/x")
            return Client(f"tar x {letter}", "RET: 0" in out, out, lambda state: {**(state or {}), f"{letter}.txt": data})
        return run
    return f"tar x {letter}", make


def fetch_into_new(letter):
    data = letter.encode() * 20000

    def make(rig, slot):
        rig.served[f"/new{letter}{slot}"] = data
        url = f"http://127.0.0.1:{rig.http.server_address[1]}/new{letter}{slot}"

        def run():
            out = rig.command(slot, f"fetch {url} {NEW}/x/{letter}.txt")
            return Client(f"fetch {letter}", "File successfully saved" in out, out,
                          lambda state: {**(state or {}), f"{letter}.txt": data})
        return run
    return f"fetch {letter}", make


def new_folder_round(rig, row, first, second):
    rig.rest_remove(NEW)
    runs = [first[1](rig, 0), second[1](rig, 1)]
    a, b = at_once(*runs)
    status, text = rig.request("GET", "/api/storage/list?path=" + urllib.parse.quote(NEW + "/x"))
    found = None
    if status == 200:
        found = {e["name"]: rig.rest_read(f"{NEW}/x/{e['name']}") for e in json.loads(text)["list"]}
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, None, found)
    listing = rig.command(0, f"storage list {NEW}/x")
    disagreed = frozenset(re.findall(r"\[F\] (\S+) \d+b", listing)) != frozenset(found or {})
    row.tally([a, b], lost, disagreed, f"{[c.name for c in done]} done, the folder holds {sorted(found or {})}")


# Writers of a file whose name is the longest the volume takes (255 characters); REST's paths are
# at most 63 characters, so the command line's writers take it.

LONG_FILE = FOLDER + "/" + "n" * 251 + ".txt"


LONG_PAIRS = [
    (write_chunk("A", LONG_FILE), write_chunk("B", LONG_FILE)),
    (copy("C", LONG_FILE), copy("D", LONG_FILE)),
    (write_chunk("A", LONG_FILE), rename("R", LONG_FILE)),
    (fetch("F", LONG_FILE), tar_x("T", LONG_FILE)),
]


def long_round(rig, row, first, second):
    rig.rest_remove(FOLDER)
    rig.rest_remove(FOLDER + "_src")
    assert rig.request("POST", "/api/storage/mkdir?path=" + FOLDER)[0] == 200
    runs = [first[1](rig, 0), second[1](rig, 1)]
    a, b = at_once(*runs)
    # REST cannot name the file: its MD5 through the command line stands for its content.
    md5 = rig.cli_md5(LONG_FILE)
    listing = rig.command(0, f"storage list {FOLDER}")
    names = re.findall(r"\[F\] (\S+) \d+b", listing)
    done = [c for c in (a, b) if c.done]
    lost = True
    for order in itertools.permutations(done):
        state = None
        for client in order:
            state = client.effect(state)
        if (hashlib.md5(state).hexdigest() if state is not None else None) == md5:
            lost = False
    # Nothing beside it: no temporary left under any name.
    disagreed = any(name != LONG_FILE.rsplit("/", 1)[1] for name in names) or (md5 is None) != (not names)
    row.tally([a, b], lost, disagreed, f"{[c.name for c in done]} done, {FOLDER} holds {[n[:20] for n in names]}")


# A setting from two clients at once: the volume, saved by the audio service, set through REST
# or through the cloud's link (the same request, replayed on the device), or stepped by the wheel.

def volume_client(rig, via, value):
    """A run that sets the volume to value through REST or the cloud's link."""
    def run():
        path = f"/api/audio/volume?volume={value}"
        status, text = rig.request("POST", path) if via == "REST" else rig.cloud.request("POST", path)
        return Client(f"{via} volume {value}", status == 200, f"{status} {text}", lambda state: value)
    return run


def volume_now(rig):
    """(what REST shows, what the audio service's file holds) of the volume, in percent."""
    status, text = rig.request("GET", "/api/audio/volume")
    shown = json.loads(text)["volume"] if status == 200 else None
    saved = rig.command(0, "storage read /ext/apps_data/audio/audio.json")
    found = re.search(r'"volume":\s*([0-9.]+)', saved)
    return shown, round(float(found.group(1)) * 100) if found else None


def volume_round(rig, row, first="REST", second="REST"):
    if "cloud" in (first, second):
        rig.cloud_ready()
    a, b = at_once(volume_client(rig, first, 20), volume_client(rig, second, 70))
    shown, stored = volume_now(rig)
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, None, shown)
    row.tally([a, b], lost, stored != shown, f"REST shows {shown}, the file holds {stored}")


def volume_keys_round(rig, row, via="REST"):
    """The Sound settings application's wheel (a step of 5) and a REST or cloud client at once."""
    if via == "cloud":
        rig.cloud_ready()
    if "Starting Sound settings" not in rig.device.console():
        rig.command(0, 'loader open "Sound settings"')
        assert rig.device.wait_for("Starting Sound settings"), rig.device.console()[-3000:]
        time.sleep(0.5)
    assert rig.request("POST", "/api/audio/volume?volume=40")[0] == 200
    time.sleep(0.3)

    def keys():
        rig.device.ctl("encoder", "1")
        return Client("wheel +1", True, "", lambda state: state + 5)

    a, b = at_once(keys, volume_client(rig, via, 70))
    time.sleep(0.5)
    shown, stored = volume_now(rig)
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, 40, shown)
    # One more step alone goes on from what REST shows, not from what the application saw last.
    rig.device.ctl("encoder", "1")
    time.sleep(0.5)
    after, _ = volume_now(rig)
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


# The Mivo timer's run from two of its writers at once, on a run that counts: REST (a paused run of
# its own, stamped by the device's clock), the web page (as its script does it: it reads the
# snapshot, toggles its pause and stamps it with the later of its estimate of the device's clock
# and the stamp it read, plus one), the cloud (a paused run of its own on the session's snapshot
# topic) and the Start key on the timer's screen (which toggles the pause). A stamped document
# older than the device's is refused: REST and the page hear 409, the cloud has the device's newer
# snapshot. REST, the status lights and the snapshot the device sent the cloud last agree.

MIVO_LIGHTS_RUNNING = "status lights: preset StaticColor colour #960000 alpha 255"
MIVO_LIGHTS_OFF = "status lights: preset Off"
# Each run's time left says whose it is.
MIVO_LEFT = {"run": 600000, "REST": 420000, "cloud": 360000}
MIVO_SETTINGS = {"theme": "mivo", "show_work_phase_only": False, "trigger_smart_home": True}


def host_ms():
    return int(time.time() * 1000)


class MivoState:
    """Whose run is served, whether paused (None when stopped), and its stamp (None where a key
    stamped it with the device's clock)."""

    def __init__(self, whose, paused, stamp):
        self.whose, self.paused, self.stamp = whose, paused, stamp

    @classmethod
    def served(cls, document):
        s = document["snapshot"]
        if s["type"] == "NOT_STARTED":
            return cls("stopped", None, document["snapshot_timestamp_ms"])
        left = s.get("time_left_ms", 0)
        whose = next((name for name, ms in MIVO_LEFT.items() if ms - 60000 < left <= ms), f"left {left}")
        return cls(whose, s["is_paused"], document["snapshot_timestamp_ms"])

    def __eq__(self, other):
        return (isinstance(other, MivoState) and (self.whose, self.paused) == (other.whose, other.paused) and
                (self.stamp is None or other.stamp is None or self.stamp == other.stamp))

    def __repr__(self):
        return f"{self.whose} {'paused' if self.paused else 'stopped' if self.paused is None else 'running'} @{self.stamp}"


def newer(stamp, state):
    return state.stamp is None or stamp > state.stamp


def mivo_document(whose, card, paused, stamp):
    return {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": paused, "time_left_ms": MIVO_LEFT[whose],
                         "mivo_bar_settings": MIVO_SETTINGS}, "snapshot_timestamp_ms": stamp}


def mivo_get(rig):
    status, text = rig.request("GET", "/api/mivo/snapshot")
    assert status == 200, text
    return json.loads(text)


def mivo_put(rig, document):
    return rig.request("PUT", "/api/mivo/snapshot", json.dumps(document, separators=(",", ":")).encode())


def mivo_on_screen(rig):
    text = rig.device.console()
    return text.rfind("Starting Mivo") > text.rfind("App returned")


def mivo_start_run(rig, card, on_screen):
    """A run that counts, stamped ahead of the device's clock so that it is taken (the device takes
    it at its own now), and from it the device's clock less ours. With on_screen, the Mivo
    application is up for it and ready for keys."""
    coming = on_screen and not mivo_on_screen(rig)
    mark = len(rig.device.console())
    topic = f"sessions/{SESSION}/up/v1/mivo/snapshot"
    sent = rig.cloud.count(topic)
    status, text = mivo_put(rig, mivo_document("run", card, False, host_ms() + 10 ** 9))
    answered = host_ms()
    assert status == 200, text
    document = mivo_get(rig)
    # Taken before the answer: the estimate is behind the device's clock, never ahead of it (a
    # stamp ahead would be taken as the device's now).
    rig.mivo_offset = document["snapshot_timestamp_ms"] - answered
    assert wait_for(lambda: MIVO_LIGHTS_RUNNING in rig.device.console()[mark:], 10), rig.device.console()[-3000:]
    if coming:
        assert wait_for(lambda: "Starting Mivo" in rig.device.console()[mark:], 15), rig.device.console()[-3000:]
        # Keys pressed while the timer's screen is first built are lost.
        time.sleep(0.8)
    # The run sent to the cloud and its burst over: the pair's changes make a burst of their own.
    stamp = document["snapshot_timestamp_ms"]
    assert wait_for(lambda: any(json.loads(p)["snapshot_timestamp_ms"] == stamp for p in rig.cloud.heard_on(topic, sent)),
                    10), rig.device.console()[-3000:]
    time.sleep(0.3)
    return MivoState.served(document)


def mivo_device_now(rig):
    """The device's clock as a client on this computer reckons it, a little behind (the two clocks
    tick apart by a millisecond or so; a stamp ahead of the device's now is taken at its now)."""
    return host_ms() + rig.mivo_offset - 20


def mivo_rest(rig, card, mark):
    def run():
        time.sleep(random.uniform(0, 0.1))
        stamp = mivo_device_now(rig)
        status, text = mivo_put(rig, mivo_document("REST", card, True, stamp))
        effect = lambda state: MivoState("REST", True, stamp) if newer(stamp, state) else NOT_POSSIBLE
        return Client(f"REST pause @{stamp}", status == 200, f"{status} {text}", effect)
    return "REST", run


def mivo_page(rig, card, mark):
    def run():
        time.sleep(random.uniform(0, 0.1))
        read = mivo_get(rig)
        seen = MivoState.served(read)
        stamp = max(mivo_device_now(rig), read["snapshot_timestamp_ms"] + 1)
        # One past the stamp read may be ahead of the device's clock, which then stamps it with its own.
        kept = stamp if stamp <= mivo_device_now(rig) else None
        shot = dict(read["snapshot"], is_paused=not read["snapshot"]["is_paused"])
        status, text = mivo_put(rig, {"snapshot": shot, "snapshot_timestamp_ms": stamp})
        effect = lambda state: MivoState(seen.whose, not seen.paused, kept) if newer(stamp, state) else NOT_POSSIBLE
        return Client(f"web page toggles {seen} @{stamp}", status == 200, f"{status} {text}", effect)
    return "web page", run


def mivo_cloud(rig, card, mark):
    def run():
        time.sleep(random.uniform(0, 0.1))
        stamp = mivo_device_now(rig)
        sent = rig.cloud.count(f"sessions/{SESSION}/up/v1/mivo/snapshot")
        rig.cloud.publish(f"sessions/{SESSION}/down/v1/mivo/snapshot",
                          json.dumps(mivo_document("cloud", card, True, stamp)), qos=1)
        effect = lambda state: MivoState("cloud", True, stamp) if newer(stamp, state) else NOT_POSSIBLE
        return MivoCloudClient(rig, stamp, sent, effect)
    return "cloud", run


class MivoCloudClient(Client):
    """The cloud's snapshot: taken when the device sends it back as its own, refused when the
    device's snapshot stays newer; known once the device's sending has settled."""

    def __init__(self, rig, stamp, sent, effect):
        super().__init__(f"cloud pause @{stamp}", False, "", effect, refused=False)
        self.rig, self.stamp, self.sent = rig, stamp, sent

    def settle(self, final):
        topic = f"sessions/{SESSION}/up/v1/mivo/snapshot"
        echoed = [MivoState.served(json.loads(p)) for p in self.rig.cloud.heard_on(topic, self.sent)]
        self.done = any(e.whose == "cloud" and e.stamp == self.stamp for e in echoed)
        self._refused = not self.done and final.stamp is not None and final.stamp >= self.stamp
        self.said = f"the device sent {echoed}, serves {final}"


def mivo_keys(rig, card, mark):
    def run():
        time.sleep(random.uniform(0, 0.1))
        # Held briefly: on a loaded computer a release sent later may come after the long-press
        # time, and a long press of Start is no toggle.
        rig.device.ctl("key", "start", "short", "20")
        return MivoKeyClient(rig, mark)
    return "Start key", run


class MivoKeyClient(Client):
    """The Start key on the timer's screen: taken when the timer paused or resumed for it."""

    def __init__(self, rig, mark):
        super().__init__("Start key", False, "", lambda state: MivoState(state.whose, not state.paused, None)
                         if state.paused is not None else NOT_POSSIBLE)
        self.rig, self.mark = rig, mark

    def settle(self, final):
        text = self.rig.device.console()[self.mark:]
        self.done = bool(re.search(r"\[MivoTimer\] \S*(Paused|Resumed)\r?\n", text))
        self.said = "taken" if self.done else "no pause or resume for the key"
        if not self.done and "InputKeyStart InputTypeLong" in text:
            # The computer, not the device: the press came as a long one.
            self._refused = True
            self.said = "the press came as a long one (its release was late)"


def mivo_pair_round(rig, row, first, second):
    if "cloud" in (first, second):
        rig.cloud_ready()
    card = json.loads(rig.request("GET", "/api/mivo/profiles/mivo")[1])["id"]
    before = mivo_start_run(rig, card, "Start key" in (first, second))
    writers = {"REST": mivo_rest, "web page": mivo_page, "cloud": mivo_cloud, "Start key": mivo_keys}
    mark = len(rig.device.console())
    topic = f"sessions/{SESSION}/up/v1/mivo/snapshot"
    sent = rig.cloud.count(topic)
    a, b = at_once(writers[first](rig, card, mark)[1], writers[second](rig, card, mark)[1])
    # The device sends the first change of a burst at once and its last once the burst is over.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.4)
        found = MivoState.served(mivo_get(rig))
        last = rig.cloud.heard_on(topic, sent)
        if last and MivoState.served(json.loads(last[-1])) == found and found.stamp == json.loads(last[-1])["snapshot_timestamp_ms"]:
            break
    for client in (a, b):
        if hasattr(client, "settle"):
            client.settle(found)
    done = [c for c in (a, b) if c.done]
    lost = not explained(done, before, found, NOT_POSSIBLE)
    # What the cloud hands on to the account's other devices: each takes only a snapshot newer than
    # the one it has, so it ends on the run served here only when every change came newer.
    peer = before
    for payload in last:
        shot = MivoState.served(json.loads(payload))
        if shot.stamp > peer.stamp:
            peer = shot
    cloud_copy = peer == found and peer.stamp == found.stamp
    wanted = MIVO_LIGHTS_RUNNING if found.paused is False else MIVO_LIGHTS_OFF

    def lights():
        text = rig.device.console()[mark:]
        at = {line: text.rfind(line) for line in (MIVO_LIGHTS_RUNNING, MIVO_LIGHTS_OFF)}
        return max(at, key=at.get) if max(at.values()) >= 0 else MIVO_LIGHTS_RUNNING
    lights_agree = wait_for(lambda: lights() == wanted, 3)
    row.tally([a, b], lost, not (cloud_copy and lights_agree),
              f"{[c.name for c in done]} done of {[a.name, b.name]}, REST serves {found}, a device the cloud "
              f"hands the snapshots on to shows {peer}, the lights show "
              f"{'running' if lights() == MIVO_LIGHTS_RUNNING else 'off'}")


MIVO_PAIRS = [("Start key", "REST"), ("Start key", "web page"), ("Start key", "cloud"), ("web page", "REST"),
              ("web page", "cloud"), ("cloud", "REST")]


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


# An update from two of its clients at once: a bundle uploaded over REST, an install the cloud
# starts through the link (of the version a check found), the automatic update (which looks every
# AUTOUPDATE_PERIOD_S once a check has found a newer version) and a factory reset from the command
# line. An installation holds the one update session: the client that gets it is told done, the
# other hears "Operation already in progress" and, as a client that keeps asking, asks again until
# the device restarts. The device restarts once, into the version of the client that was told done
# (the recovery copy's for a factory reset, which also takes the owner's note on /ext with it),
# and REST, the console and the image the device runs name the same version.

UPDATE_VERSIONS = itertools.count(1)
OWNER_NOTE = "/ext/owner_note.txt"
FACTORY = "factory reset"
AUTOMATIC = "automatic update"
UPLOAD = "REST upload"
CLOUD_INSTALL = "cloud install"


def update_status(rig):
    status, text = rig.request("GET", "/api/update/status")
    return json.loads(text) if status == 200 else {}


def offer_version(rig, version):
    """The update server offers version, with a bundle for it."""
    from test_update import make_bundle
    name = f"b{version}.tgz"
    data = make_bundle(rig.www, name, version=version).read_bytes()
    rig.served["/update/" + name] = data
    rig.offer = (version, "/update/" + name)
    return data


def available(rig, version):
    return update_status(rig).get("check", {}).get("available_version") == version


class UpdateRound:
    """What the clients of one round share: the console mark, the version each installs, and until
    when a refused one asks again."""

    def __init__(self, rig, mark, upload_version, offered_version):
        self.rig = rig
        self.mark = mark
        self.upload_version = upload_version
        self.offered_version = offered_version
        self.deadline = time.monotonic() + 4

    def asks_again(self):
        return not self.rig.restarting(self.mark) and time.monotonic() < self.deadline

    def together_with_the_check(self):
        """For a client paired with the automatic update: once the check it waits for has found the
        version, at a moment within the automatic update's period."""
        assert wait_for(lambda: available(self.rig, self.offered_version), 20), update_status(self.rig)
        time.sleep(random.uniform(0, AUTOUPDATE_PERIOD_S))


class UpdateClient(Client):
    """A client of the update that asks again while refused: done when told so, with the version
    it installs. An attempt that finds the device down as it restarts for the other's
    installation (no answer over REST while the device went down, or no answer through the link
    once it went) is no answer to a client that was refused before; to one that was not, it is an
    unclear one."""

    def __init__(self, name, version):
        super().__init__(name, False, "", lambda state: version)
        self.version = version
        self.answers = []
        self.unclear_answer = None

    def too_late(self, round_):
        """Whether the device began to restart for the other's installation before this one
        asked at all: the restart is its answer, and it asks nothing."""
        if self.answers or not round_.rig.restarting(round_.mark):
            return False
        self.said = "the device was restarting for the other's installation before it asked"
        self._refused = True
        return True

    def answer(self, done, said, refused, device_gone=False):
        """Whether to ask again."""
        if device_gone and any("Operation already in progress" in a for a in self.answers):
            return False
        self.answers.append(said)
        self.done = self.done or done
        if not done and not refused and self.unclear_answer is None:
            self.unclear_answer = said
        self.said = self.unclear_answer or said
        return refused


def rest_upload(rig, round_, paired_with_automatic):
    from test_update import make_bundle
    version = round_.upload_version
    bundle = make_bundle(rig.www, f"u{version}.tgz", version=version).read_bytes()

    def run():
        if paired_with_automatic:
            round_.together_with_the_check()
        else:
            time.sleep(random.uniform(0, 0.1))
        client = UpdateClient(f"REST upload of {version}", version)
        while not client.too_late(round_):
            asked = len(rig.device.console())
            status, text = rig.request("POST", "/api/update", bundle, halves=True)
            refused = status == 409 and "Operation already in progress" in text
            gone = status == 0 and rig.went_down(asked)
            if not client.answer(status == 200, f"{status} {text}", refused, gone) or not round_.asks_again():
                break
            time.sleep(0.05)
        return client
    return run


def cloud_install(rig, round_, paired_with_automatic):
    version = round_.offered_version

    def run():
        if paired_with_automatic:
            round_.together_with_the_check()
        else:
            time.sleep(random.uniform(0, 0.1))
        client = UpdateClient(f"cloud install of {version}", version)
        while not client.too_late(round_):
            status, text = rig.cloud.request("POST", f"/api/update/install?version={version}",
                                             gone=lambda: rig.restarting(round_.mark))
            refused = status == 409 and "Operation already in progress" in text
            gone = status == 0 and "the device restarted" in text
            if not client.answer(status == 200, f"{status} {text}", refused, gone) or not round_.asks_again():
                break
            time.sleep(0.05)
        return client
    return run


class AutomaticClient(UpdateClient):
    """The automatic update: its words are its log lines. It looks again every period by itself;
    one that did not look before the device restarted was told nothing and asked for nothing."""

    def __init__(self, rig, round_):
        super().__init__(f"automatic update to {round_.offered_version}", round_.offered_version)
        self.rig, self.round_ = rig, round_

    def settle(self):
        text = self.rig.device.console()[self.round_.mark:]
        self.done = "Autoupdate: installation started" in text
        refusals = re.findall(r"Autoupdate: failed to start \(([^)]*)\)", text)
        self.answers = refusals
        if self.done:
            self.said = "installation started"
        elif refusals:
            self.said = "failed to start: " + "; ".join(sorted(set(refusals)))
            if any(r != "Operation already in progress" for r in refusals):
                self._refused = False
        else:
            self.said = "it did not look before the restart"
            self._refused = True


def automatic_update(rig, round_, paired_with_automatic):
    def run():
        # The check that finds the version is what lets it install at its next look.
        status, text = rig.request("POST", "/api/update/check")
        assert status == 200, text
        return AutomaticClient(rig, round_)
    return run


def factory_reset(rig, round_, paired_with_automatic):
    def run():
        # The command line reaches the updater sooner than a request through the link: a start
        # somewhat later gives either the session.
        time.sleep(random.uniform(0, 0.2))
        client = UpdateClient("factory reset from the command line", FACTORY_VERSION)
        session = rig.sessions[1]

        def lines_until(*ends, timeout=30):
            text = b""
            while not any(end in text for end in ends):
                text += session.until(b"\r\n", timeout=timeout)
                if session.pending.startswith(b">: "):
                    text += session.until(b">: ")
            return text

        while not client.too_late(round_):
            try:
                session.write(b"factory_reset\r")
                session.until(b"factory_reset\r\n", timeout=30)
                text = lines_until(b"Are you sure? y/n\r\n", PROMPT)
                if PROMPT not in text:
                    session.write(b"y")
                    text = lines_until(b"device will reboot...\r\n", PROMPT, timeout=60)
            except (AssertionError, OSError) as error:
                # The session ends with the device as it restarts.
                if not rig.restarting(round_.mark):
                    raise
                client.answer(False, f"the session ended: {error}", False, device_gone=True)
                return client
            said = text.decode("utf-8", "replace").strip()
            refused = "Factory reset is not allowed: Operation already in progress" in said
            if not client.answer("device will reboot..." in said, said, refused) or not round_.asks_again():
                break
            time.sleep(0.05)
        return client
    return run


UPDATE_WRITERS = {UPLOAD: rest_upload, CLOUD_INSTALL: cloud_install, AUTOMATIC: automatic_update,
                  FACTORY: factory_reset}


def debug_mode(rig, on):
    out = rig.command(0, f"sysctl debug {int(on)}")
    assert out.strip() in ("Debug enabled.", "Debug disabled."), out


def recovery_copy(rig):
    """The recovery copy on the backup volume, laid there once as a factory would."""
    if rig.recovery:
        return
    from test_factory_reset import recovery_files
    assert rig.command(0, "sysctl storage_bkp_unlock 1").strip() == "Backup storage unlocked.", rig.device.console()[-2000:]
    rig.command(0, "storage mkdir /bkp/recovery")
    for name in recovery_files():
        out = rig.command(0, f"storage copy /ext/factory/{name} /bkp/recovery/{name}")
        assert out == "" or "already exist" in out, out
    assert rig.command(0, "sysctl storage_bkp_unlock 0").strip() == "Backup storage locked."
    rig.recovery = True


def installed_image_version(rig):
    """The version in the header of the firmware image the host's update stage installed."""
    data = (rig.data_dir / "firmware.img").read_bytes()
    length = int.from_bytes(data[8:10], "little")
    return data[20:20 + length].decode()


def update_round(rig, row, first, second):
    kinds = (first, second)
    rig.updates_ready()
    # Installing needs the battery's charge, which a boot knows once the power service has read the charger.
    assert wait_for(lambda: update_status(rig).get("install", {}).get("is_allowed"), 30), update_status(rig)
    if CLOUD_INSTALL in kinds:
        rig.cloud_ready()
    # The Mivo timer's screen holds automatic updates back while it shows.
    if mivo_get(rig)["snapshot"]["type"] != "NOT_STARTED":
        assert mivo_put(rig, {"snapshot": {"type": "NOT_STARTED"}, "snapshot_timestamp_ms": host_ms() + 10 ** 9})[0] == 200
    with_automatic = AUTOMATIC in kinds
    window = {"is_enabled": with_automatic, "interval_start": "00:00", "interval_end": "23:59"}
    assert rig.request("POST", "/api/update/autoupdate", json.dumps(window).encode())[0] == 200
    debug_mode(rig, FACTORY in kinds)
    if FACTORY in kinds:
        recovery_copy(rig)
        rig.put(OWNER_NOTE, b"the owner's note")
    n = next(UPDATE_VERSIONS)
    upload_version, offered_version = f"40.{n}.1", f"40.{n}.2"
    if CLOUD_INSTALL in kinds or with_automatic:
        offer_version(rig, offered_version)
    else:
        rig.offer = None
    if CLOUD_INSTALL in kinds and not with_automatic:
        status, text = rig.request("POST", "/api/update/check")
        assert status == 200 and wait_for(lambda: available(rig, offered_version), 20), update_status(rig)
    before = rig.running_version()
    mark = rig.mark()
    round_ = UpdateRound(rig, mark, upload_version, offered_version)
    a, b = at_once(UPDATE_WRITERS[first](rig, round_, with_automatic), UPDATE_WRITERS[second](rig, round_, with_automatic))
    # The automatic update's words come by themselves: it has looked by the time the other's
    # installation restarts the device, or a period after the check.
    if with_automatic:
        wait_for(lambda: rig.restarting(mark), 3 * AUTOUPDATE_PERIOD_S + 2)
    for client in (a, b):
        if hasattr(client, "settle"):
            client.settle()
    done = [c for c in (a, b) if c.done]
    rig.offer = None
    if done or rig.restarting(mark):
        rig.wait_up(mark)
    else:
        time.sleep(0.5)
    installs = rig.device.console()[mark:].count("Update stage: done")
    factory = "Update stage: factory reset" in rig.device.console()[mark:]
    if factory:
        rig.wiped = {"cloud", "updater"}
        rig.after_wipe(mark)
    running = rig.running_version(mark) if installs else before
    status, text = rig.request("GET", "/api/status")
    shown = json.loads(text).get("firmware", {}).get("version") if status == 200 else None
    image = installed_image_version(rig)
    note_left = rig.command(0, f"storage stat {OWNER_NOTE}").startswith("File")
    lost = len(done) != installs or (done and running != done[-1].version) or (FACTORY in kinds and factory == note_left)
    disagreed = not (shown == running == image)
    row.tally([a, b], lost, disagreed,
              f"{[c.name for c in done]} done of {[a.name, b.name]}, {installs} installed, it runs {running}, "
              f"REST shows {shown}, the image is {image}; answers {[c.answers[-3:] for c in (a, b)]}")


UPDATE_PAIRS = [(UPLOAD, CLOUD_INSTALL), (UPLOAD, AUTOMATIC), (CLOUD_INSTALL, AUTOMATIC), (FACTORY, UPLOAD),
                (FACTORY, CLOUD_INSTALL)]


ROWS = [Row(f"file {FILE}", f"{first[0]} + {second[0]}",
            lambda rig, row, first=first, second=second: file_round(rig, row, first, second))
        for first, second in FILE_PAIRS] + [
    Row(f"folder {ASSETS}", "asset upload + DELETE /api/assets/upload",
        lambda rig, row: folder_round(rig, row, ASSETS, "/api/assets/upload?application_name=racer",
                                      "/api/assets/upload?application_name=racer&file=late.bin")),
    Row("folder /ext/race_dir", "REST write + DELETE /api/storage/remove",
        lambda rig, row: folder_round(rig, row, "/ext/race_dir", "/api/storage/remove?path=/ext/race_dir",
                                      "/api/storage/write?path=/ext/race_dir/late.bin")),
] + [Row(f"folder {RN}", f"{holder} inside + {via} rename",
          lambda rig, row, holder=holder, via=via: rename_round(rig, row, holder, via))
       for holder in ("reader", "writer") for via in ("REST", "command line")] + [
    Row(f"new folder {NEW}/x", f"{first[0]} + {second[0]}",
        lambda rig, row, first=first, second=second: new_folder_round(rig, row, first, second))
    for first, second in [(unpack_into_new("A"), unpack_into_new("B")), (fetch_into_new("F"), fetch_into_new("G"))]
] + [Row("file at the longest name", f"{first[0]} + {second[0]}",
         lambda rig, row, first=first, second=second: long_round(rig, row, first, second))
     for first, second in LONG_PAIRS] + [
    Row("setting volume", "REST + REST", volume_round),
    Row("setting volume", "cloud + REST", lambda rig, row: volume_round(rig, row, "cloud", "REST")),
    Row("setting volume", "Sound settings keys + REST", volume_keys_round),
    Row("setting volume", "Sound settings keys + cloud", lambda rig, row: volume_keys_round(rig, row, "cloud")),
    Row("Mivo timer run", "REST run + REST stop", mivo_round),
] + [Row("Mivo timer run", f"{first} + {second}",
         lambda rig, row, first=first, second=second: mivo_pair_round(rig, row, first, second))
     for first, second in MIVO_PAIRS] + [
    Row("canvas", "app alpha + app beta (draw, clear)", canvas_round),
] + [Row("update", f"{first} + {second}", lambda rig, row, first=first, second=second: update_round(rig, row, first, second),
         share=0.67 if FACTORY not in (first, second) else 0.34)
     for first, second in UPDATE_PAIRS]


def emmc_put(firmware, data_dir, path, data, scratch):
    scratch.write_bytes(data)
    tool = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    subprocess.run([tool, str(data_dir), "put", str(scratch), path], check=True, capture_output=True)


def start_rig(firmware, data_dir):
    """The device booted past its power-on screen, linked to the cloud through a broker of its
    own, its updater checking the local server, with its two sessions and the local server."""
    # A first boot on virtual time makes the volume and the co-processor's key store, whose
    # authority the broker takes; the files the device reads at its start go onto the volume.
    device_dir = data_dir / "device"
    device_dir.mkdir()
    status, console = boot(firmware, device_dir, "--for", "2", "--virtual", timeout=120)
    assert status == 0, console[-3000:]
    tls_port = free_port()
    broker = Broker([device_authority(device_dir)], tls_port=tls_port)
    cloud = CloudSide(broker)
    www = data_dir / "www"
    www.mkdir()
    rig = Rig(firmware, device_dir, None, broker, cloud, www)
    scratch = data_dir / "put.bin"
    emmc_put(firmware, device_dir, CA_BUNDLE, broker.ca_pem.encode(), scratch)
    emmc_put(firmware, device_dir, UPDATER_SETTINGS, updater_settings(rig.base_url).encode(), scratch)
    # The recovery copy a factory reset installs; the first factory reset row puts it on /bkp.
    from test_factory_reset import recovery_files
    for name, data in recovery_files().items():
        emmc_put(firmware, device_dir, "/ext/factory/" + name, data, scratch)
    device = Device(firmware, device_dir, "--cloud", f"mqtts://localhost:{tls_port}",
                    "--autoupdate-period", str(AUTOUPDATE_PERIOD_S), wait_timeout=60)
    rig.device = device
    device.leave_power_on()
    assert device.wait_for("Startup complete"), device.console()[-3000:]
    rig.attach()
    rig.wiped = {"cloud"}
    rig.cloud_ready()
    return rig


@pytest.fixture(scope="module")
def rig(request, tmp_path_factory, firmware):
    r = start_rig(firmware, tmp_path_factory.mktemp("two_clients"))
    device = r.device
    yield r
    r.close()
    device.stop()
    r.cloud.close()
    r.broker.close()
    # On the terminal whether the rows passed or not.
    with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        print_table(ROWS)
    assert "CRASH" not in device.console(), device.console()[-6000:]
    assert TOKEN not in device.console() and WIFI_SECRET not in device.console()


def rounds_of(row, rounds):
    return max(1, round(rounds * row.share))


def print_table(rows):
    width = max(len(f"{row.resource} | {row.pair}") for row in rows)
    print()
    print(f"{'resource | pair':<{width}}  rounds  refused  lost  disagreed  unclear")
    for row in rows:
        name = f"{row.resource} | {row.pair}"
        print(f"{name:<{width}}  {row.rounds:6}  {row.refused:7}  {row.lost:4}  {row.disagreed:9}  {len(row.unclear):7}")


@pytest.mark.parametrize("row", ROWS, ids=[f"{r.resource} {r.pair}" for r in ROWS])
def test_two_clients_at_once(rig, row):
    for _ in range(rounds_of(row, ROUNDS)):
        row.round_fn(rig, row)
        assert rig.device.process.poll() is None, rig.device.console()[-6000:]
    assert row.lost == 0 and row.disagreed == 0 and not row.unclear, (row.notes, row.unclear)
