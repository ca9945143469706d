"""The screen area as a remote viewer meets it: curl for one frame of either display, python
`websockets` (and a bare socket that never answers) on the stream. Frames are checked against
what `./tavrik ctl DIR screenshot` shows of the same moment."""
import asyncio
import base64
import json
import re
import socket
import subprocess
import time

import pytest
import websockets

from conftest import Device, read_png, read_until, wait_for

FRONT = (72, 16)
BACK = (160, 80)
FRAME_SIZE = {0: 72 * 16 * 3, 1: 160 * 80 // 2}
BLOCK = {0: 3, 1: 2}


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("screen"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    d.shots = tmp_path_factory.mktemp("shots")
    show_still_content(d)
    yield d
    d.stop()
    print(d.console()[-6000:])
    assert "mismatch" not in d.console(), "every stream client counted once"


def show_still_content(device):
    """Texts that stand still on both displays (the boot screens animate), put there through the
    display API once the power-on screen has given way to the switch position's application."""
    device.leave_power_on()
    body = ('{"application_name":"screen_test","priority":60,"elements":['
            '{"id":"f","type":"text","text":"RAIN","font":"big","x":36,"y":8,"align":"center","color":"#FF8020FF"},'
            '{"id":"b","type":"text","text":"SNOW 42","font":"big","x":80,"y":40,"align":"center",'
            '"display":"back"}]}')
    result = subprocess.run(["curl", "-s", "-m", "20", "-X", "POST", "--data-binary", body,
                             f"http://127.0.0.1:{device.port}/api/display/draw"], capture_output=True, timeout=30)
    assert result.stdout == b'{"result":"OK"}\n', (result.stdout, device.console()[-3000:])
    assert device.wait_for("Starting Canvas"), device.console()


def curl(device, query, method="GET", headers=()):
    """(status, headers, body) of a request on /api/screen."""
    args = ["curl", "-s", "-i", "--max-time", "10", "-X", method]
    for h in headers:
        args += ["-H", h]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/screen{query}"], capture_output=True,
                            timeout=20)
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def get_frame(device, display):
    status, _, body = curl(device, f"?display={display}")
    assert status == 200 and body.endswith(b"\r\n"), body
    return base64.b64decode(body[:-2], validate=True)


def rle_decode(data, block):
    """The stream's run-length records: bit 7 set, that many literal blocks; clear, one block
    repeated that many times."""
    out, pos = bytearray(), 0
    while pos < len(data):
        header = data[pos]
        pos += 1
        if header & 0x80:
            n = (header & 0x7F) * block
            assert pos + n <= len(data), "a literal run cut short"
            out += data[pos:pos + n]
            pos += n
        else:
            assert 3 <= header <= 127, f"a repeat of {header}"
            assert pos + block <= len(data), "a repeat run cut short"
            out += data[pos:pos + block] * header
            pos += block
    return bytes(out)


def back_levels(raw):
    """The back frame's 4-bit levels, pixel by pixel (the even pixel in the low nibble)."""
    levels = []
    for byte in raw:
        levels += [byte & 0x0F, byte >> 4]
    return levels


def screenshot(device):
    device.ctl("screenshot", str(device.shots))
    return read_png(device.shots / "front.png"), read_png(device.shots / "back.png")


def shows(device, display, raw):
    """Whether the displays' screenshot shows raw. The back panel shows the frame's levels exactly
    (16 grey steps, 4 x 4 screen pixels each); the front LED matrix shows a pixel's colour through
    its brightness and gamma curve (8 x 8 screen pixels each), so there a channel is lit exactly
    where the frame's value is clearly above black (the curve turns the faintest values into dark)."""
    (fw, fh, _, front), (bw, bh, _, back) = screenshot(device)
    if display == 1:
        assert (bw, bh) == (BACK[0] * 4, BACK[1] * 4)
        shot = [back[y * 4][x * 4] for y in range(BACK[1]) for x in range(BACK[0])]
        return shot == [level * 17 for level in back_levels(raw)]
    assert (fw, fh) == (FRONT[0] * 8, FRONT[1] * 8)
    for y in range(FRONT[1]):
        for x in range(FRONT[0]):
            # The frame buffer holds blue, green, red; the picture red, green, blue.
            blue, green, red = raw[(y * FRONT[0] + x) * 3:(y * FRONT[0] + x) * 3 + 3]
            lit = front[y * 8][x * 24:x * 24 + 3]
            for value, shown in zip((red, green, blue), lit):
                if (shown > 0) != (value > 0) and not (shown == 0 and value < 40):
                    return False
    return True


def steady_frame_shown(device, display, frame):
    """A frame from frame() that the screenshot taken between two equal ones shows (the screens
    may be animating: a few tries)."""
    for _ in range(20):
        first = frame()
        if shows(device, display, first) and frame() == first:
            return first
    return None


@pytest.mark.parametrize("display", [0, 1])
def test_get_gives_the_raw_frame_the_display_shows(device, display):
    status, headers, body = curl(device, f"?display={display}")
    assert status == 200
    assert headers["content-type"] == "image/bmp"
    assert headers["access-control-allow-origin"] == "*"
    assert headers["access-control-allow-methods"] == "GET, POST, PUT, DELETE"
    assert headers["content-length"] == str(len(body))
    assert body.endswith(b"\r\n")
    assert len(base64.b64decode(body[:-2], validate=True)) == FRAME_SIZE[display]
    raw = steady_frame_shown(device, display, lambda: get_frame(device, display))
    assert raw is not None, "the frame is what the display shows"
    assert any(raw), "the boot screens light both displays"


def test_get_refusals(device):
    cases = [
        ("?display=2", "GET", 400, b'{"error":"Wrong display"}\n'),
        ("?display=01", "GET", 400, b'{"error":"Wrong display"}\n'),
        ("?display=", "GET", 400, b'{"error":"Wrong display"}\n'),
        ("?display=%30", "GET", 200, None),
        ("?screen=0", "GET", 400, b'{"error":"Wrong display"}\n'),
        ("", "GET", 400, b'{"error":"Wrong display"}\n'),
        ("?display=0", "POST", 405, b'{"error":"Method Not Allowed"}\n'),
        ("/more?display=0", "GET", 404, None),
        ("/ws", "GET", 405, b'{"error":"Method Not Allowed"}\n'),
    ]
    for query, method, status, body in cases:
        got_status, _, got_body = curl(device, query, method)
        assert got_status == status, (query, method, got_body)
        if body is not None:
            assert got_body == body, (query, method)


def ws_url(device):
    return f"ws://127.0.0.1:{device.port}/api/screen/ws"


async def next_text(ws, timeout=10):
    """The next text message, frames before it skipped."""
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, str):
            return message


async def frames(ws, count, timeout=10):
    """count binary messages, decoded (text ones are a fault)."""
    out = []
    while len(out) < count:
        message = await asyncio.wait_for(ws.recv(), timeout)
        assert isinstance(message, bytes), message
        out.append(message)
    return out


async def shown_stream_frame(device, ws, display):
    """Whether a streamed frame is what the display shows (a few tries, each with a frame sent
    after the try began: what was queued before is dropped)."""
    for _ in range(20):
        await frames(ws, 2)
        raw = rle_decode((await frames(ws, 1))[0], BLOCK[display])
        if shows(device, display, raw):
            return True
    return False


def test_stream_choices_and_the_frames_of_the_chosen_display(device):
    async def run():
        async with websockets.connect(ws_url(device), ping_interval=None) as ws:
            await ws.send('{"display": 1}')
            assert await next_text(ws) == "Start streaming..."
            for encoded in await frames(ws, 3):
                assert len(rle_decode(encoded, BLOCK[1])) == FRAME_SIZE[1]
            assert await shown_stream_frame(device, ws, 1), "a streamed back frame is what the display shows"
            await ws.send('{"display": 1}')
            assert await next_text(ws) == "Same screen ignore"
            await ws.send('{"display": 0}')
            assert await next_text(ws) == "Change screen"
            # Frames of the back display may still have been on their way.
            decoded = [rle_decode(f, BLOCK[0]) for f in await frames(ws, 6)]
            assert len(decoded[-1]) == FRAME_SIZE[0]
            assert await shown_stream_frame(device, ws, 0), "a streamed front frame is what the display shows"
            for text in ('{"display": 2}', '{"screen": 0}', "not json", '{"display": "0"}'):
                await ws.send(text)
                assert await next_text(ws) == "Wrong display value", text

    asyncio.run(run())


def test_front_and_back_watchers_each_get_their_display(device):
    async def watch(display):
        async with websockets.connect(ws_url(device), ping_interval=None) as ws:
            await ws.send(json.dumps({"display": display}))
            assert await next_text(ws) == "Start streaming..."
            got = await frames(ws, 5, timeout=10)
            return [len(rle_decode(f, BLOCK[display])) for f in got]

    async def run():
        return await asyncio.gather(watch(0), watch(1))

    front, back = asyncio.run(run())
    assert front == [FRAME_SIZE[0]] * 5
    assert back == [FRAME_SIZE[1]] * 5


def upgrade(device, path):
    """(status, headers, body) of an upgrade request that curl does not follow up."""
    return curl(device, path[len("/api/screen"):], headers=["Connection: Upgrade", "Upgrade: websocket",
                                                            "Sec-WebSocket-Version: 13",
                                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="])


def test_a_fifth_client_is_refused(device):
    async def run():
        clients = [await websockets.connect(ws_url(device), ping_interval=None) for _ in range(4)]
        try:
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(ws_url(device), ping_interval=None)
            assert refused.value.status_code == 400
            status, _, body = upgrade(device, "/api/screen/ws")
            assert (status, body) == (400, b'{"error":"Exceed max clients count"}\n')
            await clients.pop().close()
            # The closed one's place is free again (its close is handled a moment later).
            for _ in range(50):
                try:
                    clients.append(await websockets.connect(ws_url(device), ping_interval=None))
                    break
                except websockets.InvalidStatusCode:
                    await asyncio.sleep(0.1)
            assert len(clients) == 4
            await clients[-1].send('{"display": 0}')
            assert await next_text(clients[-1]) == "Start streaming..."
        finally:
            for c in clients:
                await c.close()

    asyncio.run(run())
    # Declined by the area: the web UI's files do not take an upgrade.
    assert upgrade(device, "/api/screen/ws/more")[0] == 405


def read_frames_until_closed(sock, deadline):
    """The opcodes of the server's frames until it closes the connection (None when it has not by
    the deadline). Nothing is ever answered."""
    opcodes, data = [], b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return opcodes
        data += chunk
        while len(data) >= 2:
            length = data[1] & 0x7F
            start = 2 if length < 126 else (4 if length == 126 else 10)
            if length >= 126:
                if len(data) < start:
                    break
                length = int.from_bytes(data[2:start], "big")
            if len(data) < start + length:
                break
            opcodes.append(data[0] & 0x0F)
            data = data[start + length:]
    return None


def test_heartbeats_keep_answering_clients_and_close_silent_ones(device):
    """A client that never answers (and never chooses) gets only PINGs and is closed within two
    heartbeats; one that answers the first PING before choosing is then counted for its display
    like any other (the module's teardown checks the server's counts stayed right)."""
    silent = socket.create_connection(("127.0.0.1", device.port), timeout=10)
    silent.sendall(b"GET /api/screen/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = read_until(silent, b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head
    connected = time.monotonic()

    async def answering():
        async with websockets.connect(ws_url(device), ping_interval=None) as ws:
            # websockets answers the server's PING by itself; nothing else arrives before a choice.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 12)
            await ws.send('{"display": 1}')
            assert await next_text(ws) == "Start streaming..."
            got = await frames(ws, 3)
            assert all(len(rle_decode(f, BLOCK[1])) == FRAME_SIZE[1] for f in got)

    asyncio.run(answering())
    opcodes = read_frames_until_closed(silent, connected + 40)
    silent.close()
    assert opcodes is not None, "the silent client is closed"
    assert opcodes and set(opcodes) == {0x9}, f"only PINGs before the close: {opcodes}"
    assert time.monotonic() - connected >= 15, "closed only after a heartbeat went unanswered"


def test_stream_access_and_version_come_from_the_query(device):
    """A Wi-Fi peer (127.0.0.2) with the key required: the upgrade carries the key and the version
    in its query, as a browser's WebSocket can send no headers of its own."""
    def post_access(query):
        r = subprocess.run(["curl", "-s", "-X", "POST", f"http://127.0.0.1:{device.port}/api/access?{query}"],
                           capture_output=True, timeout=20)
        assert r.stdout == b'{"result":"OK"}\n', r.stdout

    async def status(query, headers=None):
        try:
            async with websockets.connect(ws_url(device) + query, ping_interval=None, local_addr=("127.0.0.2", 0),
                                          extra_headers=headers) as ws:
                await ws.send('{"display": 0}')
                assert await next_text(ws) == "Start streaming..."
                return 101
        except websockets.InvalidStatusCode as refused:
            return refused.status_code

    post_access("mode=key&key=2468")
    try:
        cases = [
            ("?x-api-token=2468", None, 101),
            ("?x-api-token=2468&x-api-sem-ver=17.3.1", None, 101),
            ("?x-api-token=2468&x-api-sem-ver=16.0.0", None, 405),
            ("?x-api-token=2468&x-api-sem-ver=x17", None, 400),
            ("", {"X-API-Token": "2468"}, 403),
            ("", None, 403),
        ]
        for query, headers, expected in cases:
            assert asyncio.run(status(query, headers)) == expected, (query, headers)
    finally:
        post_access("mode=disabled")
