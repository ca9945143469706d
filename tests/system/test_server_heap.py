"""What a peer held goes back to the firmware heap. For each server (web, streams, command line)
100 peers leave early (right after connecting), in the middle of their request or in the middle of
the reply, from the local host, a Wi-Fi address and the USB computer; then the heap in use, as the
command line's `free` reports it, comes back to its figure before them. One device serves every
case."""
import socket
import time

import pytest

from conftest import Device, Heap, heap_comes_back
from test_usb_network import ADDRESS, LEASES, SETTINGS, curl, port_of

WIFI = "127.0.0.2"
LEASE = LEASES[0]
PEERS = 100
BIG = "/ext/heap/big.bin"
BIG_SIZE = 256 * 1024
# Printed by the command line: more than the session's pipe and the sockets' buffers hold.
TEXT = "/ext/heap/text.txt"
TEXT_SIZE = 48 * 1024
WS_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    data_dir = tmp_path_factory.mktemp("heap")
    first = Device(firmware, data_dir)
    try:
        web = port_of(first, "Web server on 127.0.0.1:")
        for folder in ("/ext/data", "/ext/data/settings", "/ext/heap"):
            assert curl(web, "/api/storage/mkdir?path=" + folder, "127.0.0.1", method="POST") == 200
        path = "/ext/data/settings/usb_network_settings.json"
        assert curl(web, "/api/storage/write?path=" + path, "127.0.0.1", method="POST", data=SETTINGS) == 200
        big = data_dir / "big.bin"
        big.write_bytes(b"0123456789abcdef" * (BIG_SIZE // 16))
        assert curl(web, "/api/storage/write?path=" + BIG, "127.0.0.1", method="POST", data=f"@{big}") == 200
        text = data_dir / "text.txt"
        text.write_bytes(b"0123456789abcde\n" * (TEXT_SIZE // 16))
        assert curl(web, "/api/storage/write?path=" + TEXT, "127.0.0.1", method="POST", data=f"@{text}") == 200
    finally:
        first.stop()
    d = Device(firmware, data_dir)
    d.web = port_of(d, "Web server on 127.0.0.1:")
    d.cli = port_of(d, "Command line on 127.0.0.1:")
    d.usb_web = port_of(d, f"Web server on {ADDRESS}:")
    d.usb_cli = port_of(d, f"Command line on {ADDRESS}:")
    assert d.wait_for("Startup complete"), d.console()[-3000:]
    # The boot's last step: what the power-on screen holds is not the peers' doing.
    assert d.wait_for("Starting Power On"), d.console()[-3000:]
    d.heap = Heap(d.cli)
    yield d
    d.heap.close()
    d.stop()
    print(d.console()[-6000:])


def connect(host, port, source, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    if receive_buffer:
        # A small window keeps the reply in the device's buffers when the peer goes.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def leave(s):
    """Goes at once, with a reset when bytes are unread (SO_LINGER 0), as a vanished peer does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def http_peer(host, port, source, kind, path):
    if kind == "early":
        leave(connect(host, port, source))
        return
    s = connect(host, port, source, receive_buffer=4096)
    if kind == "request":
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Half: ")
    elif kind == "upload":
        s.sendall(b"POST /api/storage/write?path=/ext/heap/up.bin HTTP/1.1\r\nHost: " + host.encode() +
                  b"\r\nContent-Length: 100000\r\n\r\n" + b"u" * 3000)
    else:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        assert s.recv(512)
    leave(s)


def test_web_peers_that_leave_early_give_the_heap_back(device):
    big = "/api/storage/read?path=" + BIG
    rounds = [
        ("127.0.0.1", device.web, "127.0.0.1", big),
        (ADDRESS, device.usb_web, LEASE, big),
        ("127.0.0.1", device.web, WIFI, "/app.js"),
    ]
    kinds = ["early", "request", "upload", "reply"]

    def peers():
        for i in range(PEERS):
            host, port, source, path = rounds[i % len(rounds)]
            http_peer(host, port, source, kinds[(i // len(rounds)) % len(kinds)], path)

    back, before, after = heap_comes_back(device.heap, peers)
    assert back, f"heap in use {before} before the peers, {after} after"


def ws_peer(host, port, source, kind, path, first_message):
    if kind == "early":
        leave(connect(host, port, source))
        return
    s = connect(host, port, source, receive_buffer=4096)
    head = (b"GET " + path + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: " + WS_KEY + b"\r\nSec-WebSocket-Version: 13\r\n")
    if kind == "request":
        s.sendall(head)
        leave(s)
        return
    s.sendall(head + b"\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        assert chunk, reply
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 101"), reply
    # A masked text frame (mask 0: the payload stands as it is).
    s.sendall(bytes([0x81, 0x80 | len(first_message), 0, 0, 0, 0]) + first_message)
    deadline = time.monotonic() + 5
    while len(reply) < 200 and time.monotonic() < deadline:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    leave(s)


def test_stream_peers_that_leave_early_give_the_heap_back(device):
    streams = [(b"/api/screen/ws", b'{"display": 0}'), (b"/api/status/ws", b'{"enable":true}')]
    sources = [("127.0.0.1", device.web, "127.0.0.1"), (ADDRESS, device.usb_web, LEASE)]
    kinds = ["early", "request", "reply"]

    def peers():
        for i in range(PEERS):
            host, port, source = sources[i % 2]
            path, message = streams[(i // 2) % 2]
            ws_peer(host, port, source, kinds[(i // 4) % 3], path, message)

    back, before, after = heap_comes_back(device.heap, peers)
    assert back, f"heap in use {before} before the peers, {after} after"


BUSY = b"Too many command-line sessions, try again later"


def cli_peer(host, port, source, kind):
    """A session that its peer leaves: at once, half-way through a line, or while a long
    answer (a file of 48 KB printed) is on its way."""
    for _ in range(50):
        s = connect(host, port, source, receive_buffer=4096)
        if kind == "early":
            return s
        greeting = b""
        while b">: " not in greeting and BUSY not in greeting:
            chunk = s.recv(4096)
            assert chunk, greeting
            greeting += chunk
        if BUSY not in greeting:
            break
        # The sessions of the batch before are still ending.
        s.close()
        time.sleep(0.1)
    else:
        raise AssertionError("no session came free: those whose peers left are still held")
    if kind == "request":
        s.sendall(b"storage read " + TEXT.encode())
    else:
        s.sendall(b"storage read " + TEXT.encode() + b"\r")
        text = b""
        while b"0123456789abcde" not in text:
            chunk = s.recv(4096)
            assert chunk, text
            text += chunk
    return s


def test_command_line_peers_that_leave_early_give_the_heap_back(device):
    # One peer's share of the sessions at a time (the heap's own session holds one of the
    # local host's), each batch gone before the next comes.
    sources = [("127.0.0.1", device.cli, "127.0.0.1", 5), (ADDRESS, device.usb_cli, LEASE, 6)]
    kinds = ["early", "request", "reply"]

    def peers():
        done = 0
        while done < PEERS:
            host, port, source, share = sources[(done // 6) % 2]
            batch = [cli_peer(host, port, source, kinds[(done + i) % 3]) for i in range(share)]
            for s in batch:
                leave(s)
            done += share
            time.sleep(0.1)

    back, before, after = heap_comes_back(device.heap, peers)
    assert back, f"heap in use {before} before the peers, {after} after"
    assert "out of memory" not in device.console()
