"""The web server against hostile peers on the network (peers from 127.0.0.2 and up stand for
Wi-Fi clients): floods and slow heads that must not keep the local host out, uploads that must
not stall the server, wrong keys that lock out only the peer that gave them, and the Host and
Origin rules against other sites' pages."""
import json
import socket
import subprocess
import threading
import time

import pytest

from conftest import Device, read_until, wait_for
from test_web import Reply, curl, raw_request, set_access, web_port

WIFI = "127.0.0.2"


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("webpeers"))
    d.port = web_port(d)
    yield d
    d.stop()
    # Shown by pytest when a test failed.
    print(d.console()[-6000:])


def connect(device, source):
    s = socket.create_connection(("127.0.0.1", device.port), timeout=30, source_address=(source, 0))
    return s


def closed_by_server(s):
    """Whether the server closes the connection (reading what it says first). A reset counts:
    a server that closes while bytes it never read are still arriving answers them with RST."""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def served(device, source=None):
    """GET /api/version within a few seconds (the server answers at once unless it is stuck)."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"]
    if source:
        args += ["--interface", source]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/version"], capture_output=True, timeout=20)
    return result.stdout == b"200"


def test_a_flood_of_idle_connections_never_keeps_the_local_host_out(device):
    held = []
    try:
        # From one Wi-Fi peer, and then from several: the local host keeps its places.
        for source in [WIFI] + [f"127.0.0.{n}" for n in range(3, 10)]:
            for _ in range(40):
                held.append(connect(device, source))
        assert served(device)
        # Those beyond the caps were refused at once, with few log lines.
        assert device.wait_for("Refused 127.0.0.", timeout=10), device.console()[-3000:]
        assert device.console().count("too many connections") < 10
    finally:
        for s in held:
            s.close()
    # Gone: every peer is served again.
    assert wait_for(lambda: served(device, WIFI), 20)
    assert served(device)


def test_a_slow_head_is_closed_and_the_local_host_is_served_meanwhile(device):
    slow = []
    try:
        for _ in range(8):
            s = connect(device, WIFI)
            s.sendall(b"GET /api/version HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        stop = threading.Event()

        def trickle():
            while not stop.wait(1):
                for s in slow:
                    try:
                        s.sendall(b"a")
                    except OSError:
                        pass

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        assert served(device)
        # A head still unfinished after the head time-out is closed, however it trickles.
        assert all(closed_by_server(s) for s in slow)
        stop.set()
        t.join()
        assert served(device, WIFI)
    finally:
        for s in slow:
            s.close()


def test_half_open_connections_closed_by_their_peer_leave_nothing_behind(device):
    for _ in range(3):
        batch = [connect(device, WIFI) for _ in range(300)]
        for s in batch:
            s.close()
        assert served(device)
    assert wait_for(lambda: served(device, WIFI), 20)


def upload_head(path, length):
    return (f"POST /api/storage/write?path={path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def refused_while_its_body_comes(device, head, body, status, error):
    """A request refused before its body: the refusal comes at once, and the body, still on its
    way, is taken to the end (no reset) before the server closes."""
    s = connect(device, "127.0.0.1")
    try:
        s.sendall(head + body[:1000])
        out = read_until(s, b"}\n")
        assert Reply(out).status == status and Reply(out).body == error, out
        time.sleep(0.2)
        for offset in range(1000, len(body), 9900):
            s.sendall(body[offset:offset + 9900])
            time.sleep(0.02)
        assert s.recv(4096) == b"", "the server closes once the body is in"
    finally:
        s.close()


def test_a_second_upload_to_a_path_being_uploaded_is_refused_at_once_and_never_stalls_the_server(device):
    path = "/ext/web_up/same.bin"
    first_body = b"1" * 100000
    started = device.console().count("Write len = 100000 path = " + path)
    first = connect(device, "127.0.0.1")
    first.sendall(upload_head(path, len(first_body)) + first_body[:1000])
    # Its head taken (two connections' heads that come together may be taken in either order).
    assert wait_for(lambda: device.console().count("Write len = 100000 path = " + path) > started, 10)
    # The first is stalled half-way: the second to the same path is refused at once.
    refused_while_its_body_comes(device, upload_head(path, 100000), b"2" * 100000, 409, b'{"error":"File is in use"}\n')
    assert served(device)
    # The stalled one's own temporary file is there, and reading it is refused at once.
    listing = json.loads(curl(device, "/api/storage/list?path=/ext/web_up").body)["list"]
    temporary = [e["name"] for e in listing if e["name"] != "same.bin"]
    assert len(temporary) == 1 and temporary[0].endswith(".part~"), listing
    r = curl(device, "/api/storage/read?path=/ext/web_up/" + temporary[0])
    assert r.status == 409 and r.body == b'{"error":"File is in use"}\n', r
    first.sendall(first_body[1000:])
    out = read_until(first, b"\r\n\r\n")
    assert Reply(out).status == 200, out
    first.close()
    assert curl(device, "/api/storage/read?path=" + path).body == first_body
    names = [e["name"] for e in json.loads(curl(device, "/api/storage/list?path=/ext/web_up").body)["list"]]
    assert names == ["same.bin"], names


def test_an_update_upload_while_another_holds_the_session_is_refused_at_once_and_its_body_taken(device):
    # The battery's charge, which an installation needs, is known once the power service has read the charger.
    assert wait_for(lambda: json.loads(curl(device, "/api/update/status").body)["install"]["is_allowed"], 30)
    head = lambda length: (f"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           f"Content-Length: {length}\r\n\r\n").encode()
    saving = device.console().count("on_headers: Initialized file saver")
    first = connect(device, "127.0.0.1")
    try:
        first.sendall(head(100000) + b"1" * 1000)
        assert wait_for(lambda: device.console().count("on_headers: Initialized file saver") > saving, 10), \
            device.console()[-3000:]
        refused_while_its_body_comes(device, head(100000), b"2" * 100000, 409,
                                     b'{"error":"Update not allowed: Operation already in progress"}\n')
        assert served(device)
    finally:
        first.close()
    # The session goes with the first's connection: the next upload is judged by its bundle.
    def judged():
        r = curl(device, "/api/update", method="POST", data="not a bundle")
        return r.status == 400 and b"Update bundle unpack failed" in r.body
    assert wait_for(judged, 10), device.console()[-3000:]


def test_a_stalled_upload_is_cut_and_its_temporary_file_removed(device):
    s = connect(device, WIFI)
    set_access(device, "mode=enabled")
    try:
        s.sendall(upload_head("/ext/web_stall/x.bin", 1000) + b"x" * 10)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        names = [e["name"] for e in json.loads(curl(device, "/api/storage/list?path=/ext/web_stall").body)["list"]]
        assert names == [], names
    finally:
        s.close()
        set_access(device, "mode=disabled")


def test_wrong_keys_lock_out_only_the_peer_that_gave_them(device):
    owner = "127.0.0.3"
    try:
        assert set_access(device, "mode=key&key=4321").status == 200
        for _ in range(5):
            assert curl(device, "/api/nosuch", source=WIFI, headers=["X-API-Token: 1111"]).status == 403
        r = curl(device, "/api/nosuch", source=WIFI, headers=["X-API-Token: 1111"])
        assert r.status == 429 and r.body == b'{"error":"Too Many Requests"}\n', r
        # The owner, at another address, with the right key: served all along.
        for _ in range(3):
            assert curl(device, "/api/nosuch", source=owner, headers=["X-API-Token: 4321"]).status == 404
        assert curl(device, "/api/nosuch", source=WIFI, headers=["X-API-Token: 4321"]).status == 429
    finally:
        set_access(device, "mode=disabled")


def test_wrong_keys_from_many_addresses_meet_one_ceiling_and_the_owner_stays_served(device):
    owner = "127.0.0.3"

    def key_from(source, key):
        request = (b"GET /api/nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-API-Token: " +
                   key.encode() + b"\r\n\r\n")
        return Reply(raw_request(device, request, source=source)).status

    try:
        assert set_access(device, "mode=key&key=4321").status == 200
        assert key_from(owner, "4321") == 404
        locked_at = time.monotonic()
        for _ in range(5):
            assert key_from(WIFI, "1111") == 403
        # Forty fresh addresses, a guess each: what is left under the ceiling is tried, the rest
        # refused untried; neither frees the peer locked out, and the owner is served between.
        # Only answers given within the lockout of the first wrong key are judged: a loaded
        # machine may take longer over the forty, and after it the ceiling lets as many again.
        statuses = []
        for n in range(1, 41):
            status = key_from(f"127.0.1.{n}", "1111")
            if time.monotonic() - locked_at < 9:
                statuses.append(status)
            if n % 10 == 0:
                assert key_from(owner, "4321") == 404
        assert len(statuses) > 5, "too slow to tell: fewer than six guesses within the lockout"
        assert statuses[:5] == [403] * 5 and set(statuses[5:]) == {429}, statuses
        if time.monotonic() - locked_at < 9:
            assert key_from(WIFI, "4321") == 429
    finally:
        set_access(device, "mode=disabled")


def test_a_refused_key_says_where_the_key_goes_and_whether_it_was_missing_or_wrong(device):
    def error(r):
        assert r.status == 403, r
        return json.loads(r.body)

    try:
        assert set_access(device, "mode=key&key=4321").status == 200
        assert error(curl(device, "/api/nosuch", source=WIFI)) == {
            "error": "Forbidden", "detail": "No access key: give it in the header X-API-Token"}
        assert error(curl(device, "/api/nosuch", source=WIFI, headers=["X-API-Token: 1234"])) == {
            "error": "Forbidden", "detail": "Wrong access key in the header X-API-Token"}
        upgrade = (b"GET /api/status/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-API-Token: 4321\r\n\r\n")
        assert error(Reply(raw_request(device, upgrade, source=WIFI))) == {
            "error": "Forbidden", "detail": "No access key: give it in the query key x-api-token"}
        # Access disabled: no key helps, and none is asked for.
        assert set_access(device, "mode=disabled").status == 200
        assert error(curl(device, "/api/nosuch", source=WIFI)) == {"error": "Forbidden"}
    finally:
        set_access(device, "mode=disabled")


@pytest.mark.parametrize("headers, status, error", [
    # Admitted by its address (the local host): the device's own names and no Origin, or its own
    # origin ({port}: the port the device serves at).
    ([], 200, None),
    (["Host: localhost"], 200, None),
    (["Host: LOCALHOST:80"], 200, None),
    (["Host: darevur.local"], 200, None),
    (["Host: darevur.local."], 200, None),
    (["Host: 10.0.4.20"], 200, None),
    (["Origin: http://127.0.0.1:{port}"], 200, None),
    (["Origin: http://darevur.local:{port}"], 200, None),
    # Another site's name pointed at the device (DNS rebinding), or another site's page: another
    # scheme, host or port, a page of a local web server included.
    (["Host: evil.example"], 403, "Host not allowed"),
    (["Host: 127.0.0.1.evil.example"], 403, "Host not allowed"),
    (["Host: darevur.local.evil.example:80"], 403, "Host not allowed"),
    (["Host: 127.0.0.1:80@evil"], 403, "Host not allowed"),
    (["Origin: http://evil.example"], 403, "Forbidden"),
    (["Origin: https://127.0.0.1:{port}"], 403, "Forbidden"),
    (["Origin: http://127.0.0.1:{other}"], 403, "Forbidden"),
    (["Origin: http://localhost:{other}"], 403, "Forbidden"),
    (["Origin: http://127.0.0.1:{port}@evil"], 403, "Forbidden"),
    (["Origin: null"], 403, "Forbidden"),
    (["Origin: http://127.0.0.1.evil.example"], 403, "Forbidden"),
    # No browser leaves the Host out: such a request is not let in by its address.
    (["Host:"], 403, "Forbidden"),
])
def test_host_and_origin_rules(device, headers, status, error):
    headers = [h.format(port=device.port, other=device.port + 1) for h in headers]
    r = curl(device, "/api/storage/list?path=/ext", headers=headers)
    assert r.status == status, r
    if error:
        assert r.body == json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n"


def test_another_sites_page_with_the_key_is_served_with_open_cors_headers(device):
    try:
        assert set_access(device, "mode=key&key=4321").status == 200
        r = curl(device, "/api/storage/list?path=/ext", headers=["Origin: http://dashboard.example", "X-API-Token: 4321"])
        assert r.status == 200 and r.headers["access-control-allow-origin"] == "*", r
        r = curl(device, "/api/storage/list?path=/ext", headers=["Origin: http://dashboard.example", "X-API-Token: 1"])
        assert r.status == 403, r
        # Open to all: version and access stay readable; the web UI's files too, by a good Host.
        assert curl(device, "/api/version", headers=["Origin: http://evil.example"]).status == 200
        assert curl(device, "/", headers=["Host: evil.example"]).status == 403
    finally:
        set_access(device, "mode=disabled")


@pytest.mark.parametrize("uri", [
    "/api/storage/write?path=/ext/web_nul/x%00y",
    "/api/storage/list?path=/ext%00",
    "/api/storage%00/list?path=/ext",
    "/index.html%00.css",
])
def test_an_escaped_nul_is_refused_never_cut(device, uri):
    r = curl(device, uri, method="POST" if "write" in uri else "GET", data="z" if "write" in uri else None)
    assert r.status == 400 and r.body == b'{"error":"Bad Request"}\n', r
    # Nothing was made under a cut name.
    assert curl(device, "/api/storage/list?path=/ext/web_nul").status == 404


def test_the_librarys_own_refusals_carry_the_json_error_body(device):
    cases = [
        (b"GARBAGE\r\n\r\n", 400),
        (b"POST /api/access HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400),
        (b"POST /api/access HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501),
    ]
    for request, status in cases:
        r = Reply(raw_request(device, request))
        assert r.status == status and r.headers["content-type"] == "application/json", r
        assert json.loads(r.body)["error"], r


def test_only_the_assets_are_seeded(device):
    names = {e["name"] for e in json.loads(curl(device, "/api/storage/list?path=/ext").body)["list"]}
    for build_file in ("CMakeFiles", "cmake_install.cmake", "CTestTestfile.cmake"):
        assert build_file not in names, names
    assert "Restored missing asset \"/ext/CMakeFiles" not in device.console()
