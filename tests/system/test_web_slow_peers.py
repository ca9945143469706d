"""The web server against peers that ask and never read (peers from 127.0.0.2 and up stand for
Wi-Fi clients): replies nobody takes, pipelined requests, stream clients that take nothing, and
Wi-Fi peers that fill the streams. The owner stays served and the firmware heap comes back."""
import re
import socket
import time

import pytest

from conftest import Device, wait_for
from test_cli import tcp_session
from test_web import curl, set_access, web_port
from test_web_peers import closed_by_server, served

OWNER = "127.0.0.9"
UPGRADE = (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("slowpeers"))
    d.port = web_port(d)
    assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
    d.cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    # Wi-Fi peers are served without a key.
    assert set_access(d, "mode=enabled").status == 200
    yield d
    d.stop()
    print(d.console()[-6000:])


# The heap a round of this file may leave held: what the server keeps once (about 270 bytes after the
# first round here, none after the next) and the slack of the figures.
HEAP_DRIFT = 1024


def heap_in_use(device):
    """The firmware heap in use, the least of a few readings (other services allocate briefly)."""
    connection, session = tcp_session(device.cli)
    try:
        session.until(b"\r\n>: ")
        readings = []
        for _ in range(3):
            free = session.run(b"free")
            total = int(re.search(rb"Total heap size: (\d+)", free).group(1))
            readings.append(total - int(re.search(rb"Free heap size: (\d+)", free).group(1)))
        return min(readings)
    finally:
        connection.close()


def slow_reader(device, source):
    """A socket from source with the smallest receive window: what the device sends stays on its
    side as soon as the computer's buffers are full."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(("127.0.0.1", device.port))
    return s


def upgraded(device, source, path):
    """A stream opened from source and never read again: its status code and the socket."""
    s = slow_reader(device, source)
    s.sendall(UPGRADE % path)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    if not head.startswith(b"HTTP/1.1 101 "):
        body = s.recv(4096)
        s.close()
        return int(head.split()[1]), body
    return 101, s


def text_frame(text):
    """A masked client text frame (with a zero mask: the payload stands as it is)."""
    return bytes([0x81, 0x80 | len(text)]) + b"\0\0\0\0" + text


def test_replies_nobody_takes_are_closed_and_the_owner_is_served(device, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(range(250)) * 12000)
    r = curl(device, "/api/storage/write?path=/ext/slow/big.bin", method="POST", data=f"@{big}")
    assert r.status == 200, r
    before = heap_in_use(device)
    held, stream = [], None
    try:
        # Four Wi-Fi peers take every place they may have, each asking for a 3 MB file.
        for peer in range(2, 6):
            for _ in range(7):
                s = slow_reader(device, f"127.0.0.{peer}")
                s.sendall(b"GET /api/storage/read?path=/ext/slow/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                held.append(s)
        # A status stream client that switches the stream on and never reads again, meanwhile:
        # past its first heartbeat its updates are dropped at the device, never a flood of lost ones.
        status, stream = upgraded(device, "127.0.0.1", b"/api/status/ws")
        assert status == 101
        stream.sendall(text_frame(b'{"enable":true}'))
        stream_opened = time.monotonic()
        log_from = len(device.console())
        assert wait_for(lambda: served(device, OWNER), 30), "the owner at another address is served again"
        assert all(closed_by_server(s) for s in held)
        # The local host was served all along, while the stream client took nothing.
        assert served(device)
        wait_for(lambda: False, max(0, stream_opened + 14 - time.monotonic()))
        assert "Queue overflow" not in device.console()[log_from:]
    finally:
        for s in held + [stream]:
            if s is not None:
                s.close()
    # What the server keeps from its first slow peers and stream is a few hundred bytes: a leak of
    # a hundred bytes per connection over these 28 shows.
    assert wait_for(lambda: heap_in_use(device) < before + HEAP_DRIFT, 10), (before, heap_in_use(device))


def test_pipelined_requests_wait_in_the_peers_socket(device):
    before = heap_in_use(device)
    s = slow_reader(device, "127.0.0.2")
    try:
        # Browser-sized heads, asked for all at once and never read.
        head = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 1800 + b"\r\n\r\n"
        s.sendall(head * 400)
        time.sleep(1)
        assert heap_in_use(device) < before + 64 * 1024, (before, heap_in_use(device))
    finally:
        s.close()
    assert wait_for(lambda: heap_in_use(device) < before + HEAP_DRIFT, 10), (before, heap_in_use(device))
    # Read as they come, pipelined requests are answered in turn.
    with socket.create_connection(("127.0.0.1", device.port), timeout=10, source_address=("127.0.0.2", 0)) as s:
        s.sendall(b"GET /api/version HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\nGET /api/access HTTP/1.1\r\n"
                  b"Connection: close\r\n\r\n")
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert [m.group(1) for m in re.finditer(rb"HTTP/1.1 (\d+) ", out)] == [b"200"] * 3, out[:300]
    assert out.index(b'"api_semver"') < out.index(b"text/css") < out.index(b'"mode"'), out[:300]


@pytest.mark.parametrize("path, refusal", [
    (b"/api/status/ws", b'{"error":"Exceeded max clients count"}\n'),
    (b"/api/screen/ws", b'{"error":"Exceed max clients count"}\n'),
])
def test_wifi_peers_leave_each_stream_places_for_the_owner(device, path, refusal):
    held = []
    try:
        # Two Wi-Fi peers ask for 3 and 1 streams: two of them are refused.
        answers = []
        for source in ["127.0.0.2"] * 3 + ["127.0.0.3"]:
            status, s = upgraded(device, source, path)
            answers.append(status)
            if status == 101:
                held.append(s)
            else:
                assert s == refusal
        assert answers == [101, 101, 400, 400]
        # The local host gets the two places kept, and then the endpoint is full.
        for _ in range(2):
            status, s = upgraded(device, "127.0.0.1", path)
            assert status == 101
            held.append(s)
        assert upgraded(device, "127.0.0.1", path) == (400, refusal)
    finally:
        for s in held:
            s.close()
