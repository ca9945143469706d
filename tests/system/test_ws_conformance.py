"""WebSocket as RFC 6455 has it on every stream route of a booted device, driven by a raw client:
the opening handshake taken only whole (426 naming version 13 for another version, 400 for the
rest), control frames and CLOSE payloads checked (1002), text messages and close reasons that are
not UTF-8 failed with 1007, a sequence split between fragments judged whole; and a refused
handshake costs no stream its place and no input client its held keys. Cases are named by the
RFC's sections."""
import base64
import hashlib
import os
import re
import socket
import struct
import time

import pytest

from conftest import Device, read_until, wait_for
from test_web_mivo_input import presses, settled

ROUTES = ["/api/status/ws", "/api/screen/ws", "/api/input"]
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("ws"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    yield d
    d.stop()


def handshake(device, path, change=None):
    """Sends the opening handshake with change applied ({header: value, None to leave it out;
    "proto": the HTTP version}); (socket, status, {lower-case header: value}, body)."""
    change = change or {}
    headers = {"Host": f"127.0.0.1:{device.port}", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": KEY, "Sec-WebSocket-Version": "13"}
    headers.update({k: v for k, v in change.items() if k != "proto"})
    lines = [f"GET {path} {change.get('proto', 'HTTP/1.1')}"]
    lines += [f"{name}: {value}" for name, value in headers.items() if value is not None]
    sock = socket.create_connection(("127.0.0.1", device.port), timeout=10)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = read_until(sock, b"\r\n\r\n")
    first, *fields = head.decode().split("\r\n")
    got = {}
    for field in fields:
        if ":" in field:
            name, value = field.split(":", 1)
            got[name.strip().lower()] = value.strip()
    body = b""
    if int(got.get("content-length", 0)) > 0:
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < int(got["content-length"]):
            body += sock.recv(4096)
    return sock, int(first.split(" ")[1]), got, body


def frame(opcode, payload=b"", fin=True, rsv=0):
    """A client frame, masked."""
    mask = os.urandom(4)
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else (bytes([0x80 | 126]) + struct.pack(">H", n))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if fin else 0) | rsv << 4 | opcode]) + length + mask + masked


def close(code, reason=b""):
    return frame(CLOSE, struct.pack(">H", code) + reason)


def server_frames(sock, until, timeout=5):
    """The server's frames [(opcode, payload)] up to the first whose opcode is in until, or all
    until the connection ends or the time is up."""
    out, data = [], b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while len(data) >= 2:
            n, at = data[1] & 0x7F, 2
            if n == 126:
                n, at = (struct.unpack(">H", data[2:4])[0], 4) if len(data) >= 4 else (None, 0)
            elif n == 127:
                n, at = (struct.unpack(">Q", data[2:10])[0], 10) if len(data) >= 10 else (None, 0)
            if n is None or len(data) < at + n:
                break
            out.append((data[0] & 0x0F, data[at:at + n]))
            data = data[at + n:]
            if out[-1][0] in until:
                return out
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return out


def close_code(frames):
    """The code of the server's CLOSE among frames: None for none, "" for one without a code."""
    closes = [payload for opcode, payload in frames if opcode == CLOSE]
    if not closes:
        return None
    return struct.unpack(">H", closes[0][:2])[0] if closes[0] else ""


def ends(sock, timeout=5):
    """Whether the server closes the TCP connection within the time (what it sends first ignored)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


# (RFC section, what, change to the whole handshake, status)
HANDSHAKES = [
    ("4.2.1", "whole", {}, 101),
    ("4.2.1", "Upgrade left out", {"Upgrade": None}, 400),
    ("4.2.1", "Upgrade naming another protocol", {"Upgrade": "h2c"}, 400),
    ("4.2.1", "Upgrade in other letter case", {"Upgrade": "WebSocket"}, 101),
    ("4.2.1", "Connection left out", {"Connection": None}, 400),
    ("4.2.1", "Connection without the Upgrade token", {"Connection": "keep-alive"}, 400),
    ("4.2.1", "Connection with Upgrade among its tokens", {"Connection": "keep-alive, upgrade"}, 101),
    ("4.2.1", "Connection with a token that only begins with Upgrade", {"Connection": "Upgraded"}, 400),
    ("4.2.1", "key of 8 bytes", {"Sec-WebSocket-Key": base64.b64encode(b"8 bytes!").decode()}, 400),
    ("4.2.1", "key of 17 bytes", {"Sec-WebSocket-Key": base64.b64encode(b"seventeen bytes!!").decode()}, 400),
    ("4.2.1", "key not in base64", {"Sec-WebSocket-Key": "!" * 22 + "=="}, 400),
    ("4.2.1", "key empty", {"Sec-WebSocket-Key": ""}, 400),
    ("4.2.1", "version left out", {"Sec-WebSocket-Version": None}, 400),
    ("4.2.1", "HTTP/1.0", {"proto": "HTTP/1.0"}, 400),
    ("4.4", "version 8", {"Sec-WebSocket-Version": "8"}, 426),
    ("4.4", "version 14", {"Sec-WebSocket-Version": "14"}, 426),
]


@pytest.mark.parametrize("route", ROUTES)
def test_the_opening_handshake_by_rfc_section(device, route):
    for section, what, change, status in HANDSHAKES:
        case = f"{route} §{section} {what}"
        sock, got, headers, body = handshake(device, route, change)
        try:
            assert got == status, (case, got, body)
            if status == 101:
                accept = base64.b64encode(hashlib.sha1((KEY + GUID).encode()).digest()).decode()
                assert headers.get("sec-websocket-accept") == accept, case
                assert headers.get("upgrade", "").lower() == "websocket", case
                sock.sendall(close(1000))
                assert close_code(server_frames(sock, {CLOSE})) == 1000, case
                assert ends(sock), case
            else:
                assert b'"error"' in body, (case, body)
                # 426 names the version spoken here, so that the client may try again with it.
                assert (headers.get("sec-websocket-version") == "13") == (status == 426), (case, headers)
                assert ends(sock), case
        finally:
            sock.close()


def split(payload, at):
    """A text message in two fragments, split at byte at."""
    return frame(TEXT, payload[:at], fin=False) + frame(CONTINUATION, payload[at:])


# (RFC section, what, what the client sends, the server's CLOSE code)
FRAMES = [
    ("5.5", "ping of 126 bytes", frame(PING, b"p" * 126), 1002),
    ("5.5", "ping in fragments", frame(PING, b"p", fin=False), 1002),
    ("5.2", "reserved bit set", frame(TEXT, b"{}", rsv=4), 1002),
    ("5.2", "reserved opcode", frame(3, b""), 1002),
    ("5.4", "continuation with nothing to continue", frame(CONTINUATION, b"{}"), 1002),
    ("5.5.1", "close of one byte", frame(CLOSE, b"\x03"), 1002),
    ("5.5.1", "close without a code", frame(CLOSE, b""), ""),
    *[("7.4.1", f"close {code}, which no peer may send", close(code), 1002)
      for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535)],
    *[("7.4.1", f"close {code}", close(code), code) for code in (1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999)],
    ("7.4.1", "close 1000 with a reason", close(1000, "done — bye".encode()), 1000),
    ("8.1", "close reason not UTF-8", close(1000, b"\xff"), 1007),
    ("8.1", "close reason cut inside a sequence", close(1001, b"ok \xe2\x82"), 1007),
    ("8.1", "text with byte 0xff", frame(TEXT, b'{"a":"\xff"}'), 1007),
    ("8.1", "text with an overlong slash", frame(TEXT, b'{"a":"\xc0\xaf"}'), 1007),
    ("8.1", "text with a surrogate", frame(TEXT, b'{"a":"\xed\xa0\x80"}'), 1007),
    ("8.1", "text above U+10FFFF", frame(TEXT, b'{"a":"\xf4\x90\x80\x80"}'), 1007),
    ("8.1", "text ending inside a sequence", frame(TEXT, b'{"a":"\xe2\x82'), 1007),
    ("8.1", "text whose last fragment ends inside a sequence", split(b'{"a":"\xe2\x82', 7), 1007),
    ("8.1", "text split inside a sequence and bad after it", split(b'{"a":"\xe2\x82\x28"}', 7), 1007),
]


@pytest.mark.parametrize("route", ROUTES)
def test_frames_and_close_payloads_by_rfc_section(device, route):
    for section, what, data, code in FRAMES:
        case = f"{route} §{section} {what}"
        sock, status, _, body = handshake(device, route)
        try:
            assert status == 101, (case, body)
            sock.sendall(data)
            got = close_code(server_frames(sock, {CLOSE}))
            assert got == code, (case, got)
            assert ends(sock), case
        finally:
            sock.close()


@pytest.mark.parametrize("route", ROUTES)
def test_a_sequence_split_between_fragments_is_taken_whole(device, route):
    """Valid text split inside a character, and a PING between the fragments: the connection
    stays, answering the PINGs, and ends with the client's own close."""
    sock, status, _, body = handshake(device, route)
    try:
        assert status == 101, body
        text = '{"a":"€𝄞"}'.encode()
        sock.sendall(frame(TEXT, text[:7], fin=False) + frame(PING, b"between") +
                     frame(CONTINUATION, text[7:12], fin=False) + frame(CONTINUATION, text[12:]) +
                     frame(PING, b"after"))
        got = server_frames(sock, {CLOSE}, timeout=3)
        assert [p for opcode, p in got if opcode == PONG] == [b"between", b"after"], got
        assert close_code(got) is None, got
        sock.sendall(close(1000))
        assert close_code(server_frames(sock, {CLOSE})) == 1000
    finally:
        sock.close()


@pytest.mark.parametrize("route", ["/api/status/ws", "/api/screen/ws"])
def test_refused_handshakes_take_no_place_among_the_streams(device, route):
    open_ones = []
    try:
        for _ in range(3):
            sock, status, _, body = handshake(device, route)
            assert status == 101, body
            open_ones.append(sock)
        for change in ({"Sec-WebSocket-Version": "8"}, {"Connection": "keep-alive"}, {"Upgrade": None},
                       {"Sec-WebSocket-Key": "c2hvcnQ="}) * 2:
            sock, status, _, _ = handshake(device, route, change)
            assert status in (400, 426), change
            sock.close()
        # The fourth of four places is still free, and taken.
        sock, status, _, body = handshake(device, route)
        open_ones.append(sock)
        assert status == 101, body
    finally:
        for sock in open_ones:
            sock.close()


def test_a_refused_input_handshake_leaves_the_keys_another_client_holds(device):
    start = settled(device)
    holder, status, _, body = handshake(device, "/api/input")
    try:
        assert status == 101, body
        holder.sendall(frame(TEXT, b'{"back":1}'))
        assert wait_for(lambda: presses(device, start, "Back"), 30), device.console()[start:]
        for change in ({"Sec-WebSocket-Version": "8"}, {"Connection": "keep-alive"}, {"Sec-WebSocket-Key": ""}):
            sock, status, _, _ = handshake(device, "/api/input", change)
            assert status in (400, 426), change
            sock.close()
        # Still held: no Release until the holder lets go.
        time.sleep(1)
        assert "Release" not in presses(device, start, "Back")[0], presses(device, start, "Back")
        holder.sendall(frame(TEXT, b'{"back":0}'))
        assert wait_for(lambda: "Release" in presses(device, start, "Back")[0], 30)
    finally:
        holder.close()
