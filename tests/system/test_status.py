"""The status area as a remote client meets it: curl for the sections, python `websockets` on the
status stream, whose binary messages are State messages decoded by python-protobuf from the
schema's own .proto files (compiled by protoc for the test)."""
import asyncio
import importlib
import json
import re
import subprocess
import sys

import pytest
import websockets

from conftest import ROOT, Device


@pytest.fixture(scope="module")
def state_pb2(tmp_path_factory):
    out = tmp_path_factory.mktemp("pb")
    protos = [str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto")]
    subprocess.run(["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}", *protos], check=True, cwd=ROOT / "proto")
    sys.path.insert(0, str(out))
    return importlib.import_module("state_pb2")


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("status"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
    # The firmware section names the co-processor's version once its information is in, which may
    # come after the start-up: the sections are compared with it in.
    assert d.wait_for("[SlInfo] \x1b[0mData ready", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    yield d
    d.stop()


def curl(device, path, method="GET"):
    result = subprocess.run(["curl", "-s", "-m", "20", "-X", method, "-w", "\n%{http_code}",
                             f"http://127.0.0.1:{device.port}{path}"], capture_output=True, timeout=30)
    body, _, code = result.stdout.decode().rpartition("\n")
    return int(code), body


def test_sections_alone_and_together(device):
    code, body = curl(device, "/api/status")
    assert code == 200, body
    whole = json.loads(body)
    assert list(whole) == ["device", "firmware", "system", "power"]
    d = whole["device"]
    assert re.fullmatch(r"[0-9a-f]{24}", d["serial_number"])
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", d["usb_mac"])
    assert isinstance(d["otp_valid"], bool)
    if d["otp_valid"]:
        assert isinstance(d["otp_timestamp"], int) and d["otp_model"]
    f = whole["firmware"]
    assert {"version", "target", "branch", "build_date", "commit_hash"} <= set(f)
    s = whole["system"]
    assert s["api_semver"] == "17.0.0"
    assert re.fullmatch(r"\d{2,}d \d{2}h \d{2}m \d{2}s", s["uptime"])
    assert int(s["boot_time"]) > 1_600_000_000
    p = whole["power"]
    assert p["state"] in ("charged", "charging", "discharging")
    assert {"battery_charge", "battery_voltage", "battery_current", "usb_voltage"} <= set(p)
    for name in whole:
        code, body = curl(device, f"/api/status/{name}")
        assert code == 200 and body.endswith("\n"), body
        assert set(json.loads(body)) == set(whole[name])


def test_wrong_method_and_unknown_section(device):
    assert curl(device, "/api/status", "POST")[0] == 405
    assert curl(device, "/api/status/power", "DELETE")[0] == 405
    code, body = curl(device, "/api/status/other")
    assert code == 404, body


async def frames_for(ws, seconds):
    """Every message that arrives within seconds."""
    states = []
    deadline = asyncio.get_running_loop().time() + seconds
    while (left := deadline - asyncio.get_running_loop().time()) > 0:
        try:
            states.append(await asyncio.wait_for(ws.recv(), timeout=left))
        except asyncio.TimeoutError:
            break
    return states


def test_stream_sends_states_only_while_enabled(device, state_pb2):
    url = f"ws://127.0.0.1:{device.port}/api/status/ws"

    async def run():
        async with websockets.connect(url, ping_interval=None) as ws:
            # Never enabled: nothing but PINGs (answered by the library).
            assert await frames_for(ws, 2.5) == []
            await ws.send('{"enable":true}')
            got = await frames_for(ws, 2.5)
            assert len(got) >= 2
            states = []
            for raw in got:
                assert isinstance(raw, bytes)
                state = state_pb2.State()
                state.ParseFromString(raw)
                states.append(state)
            assert all(s.timestamp > 1_600_000_000_000 for s in states)
            frames = [u.frame for s in states for u in s.updates if u.WhichOneof("state") == "frame"]
            assert frames, "the front display is streamed once enabled"
            assert frames[0].width == 72 and frames[0].height == 16
            # A key turned on the device arrives as an input update.
            device.ctl("key", "back", "short")
            later = [state_pb2.State.FromString(raw) for raw in await frames_for(ws, 2.0)]
            inputs = [u.input.button_event for s in later for u in s.updates if u.WhichOneof("state") == "input"]
            assert [(b.button, b.action) for b in inputs] == [(1, 0), (1, 1)], later  # BACK: PRESS, RELEASE
            await ws.send('{"enable":false}')
            await frames_for(ws, 0.5)
            assert await frames_for(ws, 2.5) == []
            await ws.send('{"enable":false}')
            await ws.send('not json')
            await ws.send('{"enable":true}')
            assert len(await frames_for(ws, 2.5)) >= 2
    asyncio.run(run())
    assert device.wait_for("bad request", timeout=10), device.console()[-3000:]


def test_fifth_client_is_refused_and_the_four_keep_streaming(device, state_pb2):
    url = f"ws://127.0.0.1:{device.port}/api/status/ws"

    async def run():
        # Each client's messages wait unread while the others are read. With websockets' bounded
        # queue (32 messages) a client would stop reading its connection: it would answer no PING
        # and never see the device's CLOSE, each close() then waiting out its close_timeout.
        clients = [await websockets.connect(url, ping_interval=None, max_queue=None) for _ in range(4)]
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await websockets.connect(url, ping_interval=None)
        assert refused.value.status_code == 400
        for ws in clients:
            await ws.send('{"enable":true}')
        for ws in clients:
            assert len(await frames_for(ws, 2.0)) >= 1
        for ws in clients:
            await ws.close()
            assert ws.close_code == 1000  # the device answered the CLOSE
        # Slots come back once the clients leave.
        async with websockets.connect(url, ping_interval=None) as ws:
            await ws.send('{"enable":true}')
            assert len(await frames_for(ws, 2.0)) >= 1
    asyncio.run(run())
