"""The updater on the state stream, as its two kinds of remote client see it: a status WebSocket
client (python `websockets`) and the cloud's state topic (mosquitto with TLS 1.3, the cloud
played by paho-mqtt). A check the update server fails, a check that finds a version, and an
installation of it that the device refuses (its SHA-256 does not match) each reach both as
`update_check` and `update_state` updates, decoded by python-protobuf from the schema's own
.proto files."""
import asyncio
import hashlib
import http.server
import importlib
import json
import re
import subprocess
import sys
import threading

import pytest
import websockets

from cloud import Broker, Cloud, device_authority, free_port, join_wifi
from conftest import ROOT, Device, boot, wait_for
from test_update import HW_TARGET, NEW_VERSION, QuietHandler, curl, make_bundle
from test_update_boot import put

SESSION = "s-upd"
TOKEN = "tok-update-stream-5b2c-secret"
STREAM = f"sessions/{SESSION}/up/v1/stream/updates"


@pytest.fixture(scope="module")
def state_pb2(tmp_path_factory):
    out = tmp_path_factory.mktemp("pb")
    protos = [str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto")]
    subprocess.run(["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}", *protos], check=True, cwd=ROOT / "proto")
    sys.path.insert(0, str(out))
    return importlib.import_module("state_pb2")


class UpdateServer(QuietHandler):
    """The directory is missing until the test publishes it; the bundle is served as it is."""
    directory = None

    def do_GET(self):
        if self.path != "/directory.json":
            return super().do_GET()
        if UpdateServer.directory is None:
            return self.send_error(404)
        body = json.dumps(UpdateServer.directory).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def rig(firmware, tmp_path_factory):
    """A device linked to the cloud, its update server on loopback, a stream running on each."""
    folder = tmp_path_factory.mktemp("stream")
    www = folder / "www"
    www.mkdir()
    make_bundle(www, "bundle.tgz")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: UpdateServer(*a, directory=str(www)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    d = folder / "device"
    d.mkdir()
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console[-3000:]
    tls_port = free_port()
    broker = Broker([device_authority(d)], tls_port=tls_port)
    settings = {"version": 1, "values": {"check_url": base + "/directory.json", "check_channel_id": "release",
                "check_startup_interval": 1200000, "check_interval": 72000000, "autoupdate_enabled": False,
                "autoupdate_interval_start": 120, "autoupdate_interval_end": 300}}
    put(firmware, d, "/apps_data/updater/settings.json", json.dumps(settings).encode(), folder)
    put(firmware, d, "/apps_assets/ca/cacert.pem", broker.ca_pem.encode(), folder)
    device = Device(firmware, d, "--cloud", f"mqtts://localhost:{tls_port}", wait_timeout=60)
    cloud = None
    try:
        assert device.wait_for("Startup complete") and device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        cloud = Cloud(broker)
        join_wifi(device, device.port, "update-stream-pass")
        assert wait_for(lambda: re.search(r"devices/([0-9a-f]{24})/down/v1/link/token", broker.log()), 60), \
            broker.log()[-3000:] + device.console()[-3000:]
        serial = re.search(r"devices/([0-9a-f]{24})/down/v1/link/token", broker.log()).group(1)
        cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
            {"session_id": SESSION, "token": TOKEN, "user_id": "u-5", "email": "owner@example.com"}), qos=2)
        assert broker.wait_log(f"sessions/{SESSION}/down/v1/stream-request", timeout=60), broker.log()[-3000:]
        cloud.publish(f"sessions/{SESSION}/down/v1/stream-request",
                      json.dumps({"message_limits": {"max_count": 0, "interval_s": 0}}), response_topic=STREAM, expiry=300)
        cloud.expect(STREAM)
        yield device, cloud, base
    finally:
        device.stop()
        if cloud:
            cloud.close()
        broker.close()
        server.shutdown()


class StatusClient:
    """A status WebSocket client on a thread of its own, keeping every State it receives."""

    def __init__(self, port):
        self.states = []
        self.ready = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run(port)), daemon=True)
        self.thread.start()
        assert self.ready.wait(30)

    async def _run(self, port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/status/ws", ping_interval=None, max_size=None) as ws:
            await ws.send('{"enable":true}')
            await ws.recv()
            self.ready.set()
            while not self.done.is_set():
                try:
                    self.states.append(await asyncio.wait_for(ws.recv(), timeout=0.2))
                except asyncio.TimeoutError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join(10)


def updater_rows(state_pb2, raws):
    """The updater's updates in the States received, in order: ("check", text) and ("install",
    (event, action, status))."""
    rows = []
    for raw in raws:
        for update in state_pb2.State.FromString(raw).updates:
            kind = update.WhichOneof("state")
            if kind == "update_check":
                check = update.update_check
                rows.append(("check", "available " + check.available.version if check.WhichOneof("status") == "available"
                             else "unavailable " + str(check.unavailable.reason)))
            elif kind == "update_state":
                s = update.update_state
                rows.append(("install", (s.event, s.action, s.status)))
    return rows


def in_order(rows, wanted):
    """Whether wanted comes within rows in its order (other rows between)."""
    it = iter(rows)
    return all(any(row == w for row in it) for w in wanted)


def test_checks_and_an_installation_reach_the_status_stream_and_the_cloud(rig, state_pb2):
    device, cloud, base = rig
    pb = importlib.import_module("state.update_pb2")
    client = StatusClient(device.port)
    cloud.drain()
    try:
        # The server has no directory yet: the check fails.
        assert curl(device, "update/check", "POST")[0] == 200
        checked = lambda: json.loads(curl(device, "update/status")[1])["check"]
        assert wait_for(lambda: checked()["event"] == "stop", 30) and checked()["status"] == "failure", checked()
        # A version for this device, whose bundle's SHA-256 the directory gives wrong.
        UpdateServer.directory = {"channels": [{"id": "release", "versions": [{"version": NEW_VERSION, "changelog": "",
                                  "files": [{"target": f"f{HW_TARGET}", "type": "update_tgz", "url": base + "/bundle.tgz",
                                             "sha256": hashlib.sha256(b"another bundle").hexdigest()}]}]}]}
        assert curl(device, "update/check", "POST")[0] == 200
        assert wait_for(lambda: checked()["available_version"] == NEW_VERSION, 30), checked()
        assert curl(device, f"update/install?version={NEW_VERSION}", "POST")[0] == 200
        installed = lambda: json.loads(curl(device, "update/status")[1])["install"]
        assert wait_for(lambda: installed()["event"] == "session_stop", 60), installed()
        assert installed()["status"] == "sha_mismatch" and installed()["detail"] == "SHA256 checksum verification failed", \
            installed()
        checks = [("check", f"unavailable {pb.FAILURE}"), ("check", f"available {NEW_VERSION}")]
        install = [("install", (pb.SESSION_START, pb.ACTION_NONE, pb.OK)),
                   ("install", (pb.ACTION_BEGIN, pb.DOWNLOAD, pb.MIVO)),
                   ("install", (pb.ACTION_DONE, pb.DOWNLOAD, pb.OK)),
                   ("install", (pb.ACTION_BEGIN, pb.SHA_VERIFICATION, pb.MIVO)),
                   ("install", (pb.ACTION_DONE, pb.SHA_VERIFICATION, pb.SHA_MISMATCH)),
                   ("install", (pb.SESSION_STOP, pb.SHA_VERIFICATION, pb.SHA_MISMATCH))]
        # Each transport gets them as they come, the last of each kind at the latest.
        on_ws = lambda: updater_rows(state_pb2, client.states)
        assert wait_for(lambda: on_ws()[-1:] == install[-1:], 10), on_ws()
        cloud_raws = []

        def cloud_rows():
            while True:
                try:
                    cloud_raws.append(cloud.expect(re.escape(STREAM), timeout=0.2).payload)
                except AssertionError:
                    return updater_rows(state_pb2, cloud_raws)

        assert wait_for(lambda: cloud_rows()[-1:] == install[-1:], 10), updater_rows(state_pb2, cloud_raws)
        for where, rows in (("status stream", on_ws()), ("cloud", updater_rows(state_pb2, cloud_raws))):
            assert in_order([r for r in rows if r[0] == "check"], checks), (where, rows)
            assert in_order([r for r in rows if r[0] == "install"], install), (where, rows)
    finally:
        client.close()
