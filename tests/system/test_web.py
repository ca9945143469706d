"""The web server as a browser or a script meets it: curl for the REST API's root, access rules
and versioning (peers from 127.0.0.2 stand for Wi-Fi clients), the web UI's files, bad methods
and oversized bodies, and two devices side by side."""
import json
import re
import socket
import subprocess
import time

import pytest

from conftest import ROOT, Device

JSON_HEADERS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "GET, POST, PUT, DELETE",
    "access-control-allow-headers": "*",
    "content-type": "application/json",
}


def web_port(device):
    assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
    return int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("web"))
    d.port = web_port(d)
    yield d
    d.stop()
    # Shown by pytest when a test failed.
    print(d.console()[-6000:])


class Reply:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def json_error(self):
        return self.body.decode()

    def __repr__(self):
        return f"{self.status} {self.headers} {self.body!r}"


def curl(device, path, method="GET", source=None, headers=(), data=None):
    args = ["curl", "-s", "-i", "--path-as-is", "--max-time", "10", "-X", method]
    if source:
        args += ["--interface", source]
    for h in headers:
        args += ["-H", h]
    if data is not None:
        args += ["--data-binary", data]
    args.append(f"http://127.0.0.1:{device.port}{path}")
    result = subprocess.run(args, capture_output=True, timeout=20)
    assert result.returncode == 0, (args, result.stderr)
    return Reply(result.stdout)


def raw_request(device, data, source="127.0.0.1"):
    """Sends bytes as they stand and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", device.port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def set_access(device, query):
    return curl(device, "/api/access?" + query, method="POST")


def test_version_and_reply_conventions(device):
    r = curl(device, "/api/version")
    assert r.status == 200
    assert r.body == b'{"api_semver":"17.0.0"}\n'
    for name, value in JSON_HEADERS.items():
        assert r.headers[name] == value
    assert r.headers["content-length"] == str(len(r.body))
    assert "transfer-encoding" not in r.headers
    # Anything after the path is not the version.
    assert curl(device, "/api/version/x").status == 404


def test_options_preflight_from_anyone(device):
    for source in ("127.0.0.1", "127.0.0.2"):
        r = curl(device, "/api/storage/write", method="OPTIONS", source=source)
        assert r.status == 200, r
        assert r.body == b""
        assert r.headers["access-control-allow-origin"] == "*"
        assert "content-type" not in r.headers


def test_web_ui_files_and_methods(device):
    r = curl(device, "/")
    assert r.status == 200, r
    assert b"<title>Tavrik</title>" in r.body
    assert r.headers["access-control-allow-origin"] == "*"
    assert curl(device, "/index.html").body == r.body
    assert curl(device, "/index.html", method="PATCH").status == 405
    # An unclaimed API path is a file path of the web UI.
    assert curl(device, "/api/nosuch").status == 404
    r = curl(device, "/api/nosuch", method="POST")
    assert r.status == 405 and r.body == b'{"error":"Method Not Allowed"}\n'
    assert curl(device, "/%2e%2e/%2e%2e/data/access.json").status == 400


def test_unknown_method_refused_in_the_header_phase_and_closed(device):
    out = raw_request(device, b"BREW /api/version HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/version HTTP/1.1\r\n\r\n")
    replies = out.count(b"HTTP/1.1 ")
    assert replies == 1, out
    assert out.startswith(b"HTTP/1.1 405 ") and out.endswith(b'{"error":"Method Not Allowed"}\n')


def test_keep_alive_requests_in_turn_and_missing_length_is_empty(device):
    out = raw_request(device, b"GET /api/version HTTP/1.1\r\n\r\nGET /api/access HTTP/1.1\r\n\r\n"
                              b"BREW /api/version HTTP/1.1\r\n\r\n")
    assert out.count(b"HTTP/1.1 200 ") == 2, out
    assert b'"api_semver"' in out and b'"mode"' in out


@pytest.mark.parametrize("request_head, body_part", [
    (b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n", b'"api_semver"'),
    (b"GET /api/version HTTP/1.1\r\nConnection: Close\r\n\r\n", b'"api_semver"'),
    (b"GET /api/version HTTP/1.0\r\n\r\n", b'"api_semver"'),
    # Larger than what is sent at once: the file streams, then the connection closes.
    (b"GET /app.js HTTP/1.1\r\nConnection: close\r\n\r\n", None),
])
def test_a_request_asking_to_close_is_answered_whole_then_closed(device, request_head, body_part):
    out = raw_request(device, request_head)
    reply = Reply(out)
    assert reply.status == 200 and out.count(b"HTTP/1.") == 1, out[:300]
    assert len(reply.body) == int(reply.headers["content-length"])
    if body_part is None:
        assert reply.body == (ROOT / "assets" / "www" / "app.js").read_bytes()
    else:
        assert body_part in reply.body


def test_keep_alive_connection_stays_open_after_a_reply(device):
    with socket.create_connection(("127.0.0.1", device.port), timeout=10) as s:
        for _ in range(2):
            s.sendall(b"GET /api/version HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
            out = b""
            while b"\r\n\r\n" not in out or len(out.partition(b"\r\n\r\n")[2]) < int(Reply(out).headers["content-length"]):
                chunk = s.recv(65536)
                assert chunk, "closed after a keep-alive request"
                out += chunk
            assert Reply(out).status == 200


def test_oversized_buffered_body_gets_413_and_nothing_changes(device):
    before = curl(device, "/api/access").body
    r = curl(device, "/api/access?mode=enabled", method="POST", data="x" * 70000)
    assert r.status == 413 and r.body == b'{"error":"Payload Too Large"}\n', r
    assert curl(device, "/api/access").body == before


def test_access_modes_from_a_wifi_peer(device):
    wifi = "127.0.0.2"
    try:
        assert set_access(device, "mode=disabled").status == 200
        # Disabled: the local host is served, a Wi-Fi peer only for the whitelist.
        assert curl(device, "/api/nosuch").status == 404
        r = curl(device, "/api/nosuch", source=wifi)
        assert r.status == 403 and r.body == b'{"error":"Forbidden"}\n'
        assert curl(device, "/api/version", source=wifi).status == 200
        r = curl(device, "/api/access", source=wifi)
        assert r.status == 200 and r.body == b'{"mode":"disabled","key_valid":false}\n'
        assert curl(device, "/api/access?mode=enabled", method="POST", source=wifi).status == 403

        # Bad settings change nothing.
        for query in ("", "mode=key", "mode=key&key=123", "mode=key&key=12a4", "mode=other", "mode=enabled&key=1",
                      "mode=key&key=12345678901"):
            r = curl(device, "/api/access?" + query, method="POST")
            assert r.status == 400 and r.body == b'{"error":"Bad Request"}\n', (query, r)
        assert curl(device, "/api/access").body == b'{"mode":"disabled","key_valid":false}\n'
        assert curl(device, "/api/access", method="PUT").status == 405

        r = set_access(device, "mode=key&key=4321")
        assert r.status == 200 and r.body == b'{"result":"OK"}\n'
        assert curl(device, "/api/access").body == b'{"mode":"key","key_valid":true}\n'
        assert curl(device, "/api/nosuch", source=wifi).status == 403
        assert curl(device, "/api/nosuch", source=wifi, headers=["X-API-Token: 4321"]).status == 404
        assert curl(device, "/api/nosuch", source=wifi, headers=["X-API-Token: 04321"]).status == 403
        assert curl(device, "/api/nosuch?x-api-token=4321", source=wifi).status == 403
        assert curl(device, "/api/nosuch").status == 404

        # Wrong keys in a row (the one with a leading zero was the first) lock that peer's key
        # attempts out for a while, its right key too; another peer with the right key is served.
        for _ in range(4):
            assert curl(device, "/api/nosuch", source=wifi, headers=["X-API-Token: 1111"]).status == 403
        r = curl(device, "/api/nosuch", source=wifi, headers=["X-API-Token: 4321"])
        assert r.status == 429 and r.body == b'{"error":"Too Many Requests"}\n'
        assert curl(device, "/api/nosuch", source="127.0.0.3", headers=["X-API-Token: 4321"]).status == 404
        assert curl(device, "/api/nosuch").status == 404

        # Enabled alone keeps the stored key.
        assert set_access(device, "mode=enabled").status == 200
        assert curl(device, "/api/access").body == b'{"mode":"enabled","key_valid":true}\n'
        assert curl(device, "/api/nosuch", source=wifi).status == 404
    finally:
        set_access(device, "mode=disabled")
    # The query (it may hold the key) never reaches the log.
    curl(device, "/api/nosuch?x-api-token=97531", source=wifi)
    assert "97531" not in device.console()


def test_api_version_header_cases(device):
    cases = [
        ("17.9.3", 404), ("17", 404), ("16.0.0", 405), ("v17.0.0", 400), ("300.0.0", 400), (".1", 400),
    ]
    for version, status in cases:
        r = curl(device, "/api/nosuch", headers=[f"X-API-Sem-Ver: {version}"])
        assert r.status == status, (version, r)
        if status == 405:
            assert r.body == b'{"error":"Incompatible API version"}\n'
    assert curl(device, "/api/version", headers=["X-API-Sem-Ver: 16.0.0"]).status == 200


def test_access_setting_survives_a_restart_and_two_devices_run_side_by_side(tmp_path, firmware):
    first = Device(firmware, tmp_path / "one")
    try:
        first.port = web_port(first)
        assert set_access(first, "mode=enabled").status == 200
        second = Device(firmware, tmp_path / "two")
        try:
            second.port = web_port(second)
            assert second.port != first.port
            assert curl(second, "/api/access").body == b'{"mode":"disabled","key_valid":false}\n'
            assert curl(first, "/api/access").body == b'{"mode":"enabled","key_valid":false}\n'
        finally:
            second.stop()
    finally:
        first.stop()
    again = Device(firmware, tmp_path / "one")
    try:
        again.port = web_port(again)
        assert curl(again, "/api/access").body == b'{"mode":"enabled","key_valid":false}\n'
    finally:
        again.stop()


def listing(device, path):
    r = curl(device, "/api/storage/list?path=" + path)
    assert r.status == 200, r
    return {e["name"]: e for e in json.loads(r.body)["list"]}


def write(device, path, data):
    return curl(device, "/api/storage/write?path=" + path, method="POST", data=data)


def test_storage_status_list_read_write(device):
    r = curl(device, "/api/storage/status")
    assert r.status == 200, r
    s = json.loads(r.body)
    assert s["used_bytes"] + s["free_bytes"] == s["total_bytes"] > 0
    assert listing(device, "/ext/")["user_assets"] == {"type": "dir", "name": "user_assets"}
    for bad in ("/bkp", "/extX", "/ext/../bkp"):
        assert curl(device, "/api/storage/list?path=" + bad).status == 400, bad

    assert write(device, "/ext/web_t/a.txt", "hello").body == b'{"result":"OK"}\n'
    r = curl(device, "/api/storage/read?path=/ext/web_t/a.txt")
    assert r.status == 200 and r.body == b"hello", r
    assert r.headers["content-disposition"] == 'attachment; filename="a.txt"'
    assert r.headers["content-type"] == "application/octet-stream"
    # Replaced whole; a page uploaded as a file is still only a download.
    assert write(device, "/ext/web_t/a.txt", "bye").status == 200
    assert curl(device, "/api/storage/read?path=/ext/web_t/a.txt").body == b"bye"
    assert write(device, "/ext/web_t/p.html", "<script>x</script>").status == 200
    assert curl(device, "/api/storage/read?path=/ext/web_t/p.html").headers["content-type"] == "application/octet-stream"
    # An empty body makes an empty file at once.
    assert write(device, "/ext/web_t/empty", "").status == 200
    assert listing(device, "/ext/web_t")["empty"] == {"type": "file", "name": "empty", "size": 0}
    # Far beyond the buffered-body limit: streamed.
    big = bytes(range(256)) * 4096
    with open(device.data_dir / "big.bin", "wb") as f:
        f.write(big)
    assert write(device, "/ext/web_t/big.bin", "@" + str(device.data_dir / "big.bin")).status == 200
    assert curl(device, "/api/storage/read?path=/ext/web_t/big.bin").body == big


def test_storage_body_beyond_length_discarded_and_cut_short_keeps_the_old_file(device):
    assert write(device, "/ext/web_c/f.txt", "original").status == 200
    out = raw_request(device, b"POST /api/storage/write?path=/ext/web_c/g.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabcdef")
    assert out.startswith(b"HTTP/1.1 200 "), out
    assert curl(device, "/api/storage/read?path=/ext/web_c/g.txt").body == b"abc"
    with socket.create_connection(("127.0.0.1", device.port), timeout=10) as s:
        s.sendall(b"POST /api/storage/write?path=/ext/web_c/f.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nshort")
    # The server notices the close; the old file stays and no temporary file is left.
    time.sleep(1)
    assert curl(device, "/api/storage/read?path=/ext/web_c/f.txt").body == b"original"
    assert set(listing(device, "/ext/web_c")) == {"f.txt", "g.txt"}


def test_storage_mkdir_rename_remove(device):
    assert curl(device, "/api/storage/mkdir?path=/ext/web_m", method="POST").status == 200
    assert write(device, "/ext/web_m/a.txt", "1").status == 200
    r = curl(device, "/api/storage/rename?path=/ext/web_m/a.txt&new_path=/ext/web_m/b.txt", method="POST")
    assert r.status == 200, r
    assert set(listing(device, "/ext/web_m")) == {"b.txt"}
    assert curl(device, "/api/storage/remove?path=/ext/web_m/", method="DELETE").status == 200
    assert "web_m" not in listing(device, "/ext")


def test_storage_failures_say_what_failed(device):
    """A bad request is 400, a path that is not there 404, one in the way 409, and a failing card
    500 with the storage's own words."""
    assert write(device, "/ext/web_f/a.txt", "1").status == 200
    missing = b'{"error":"file/dir not exist"}\n'
    cases = [
        ("GET", "/api/storage/list?path=/ext/web_f/none", 404, missing),
        ("GET", "/api/storage/read?path=/ext/web_f/none", 404, missing),
        ("POST", "/api/storage/mkdir?path=/ext/web_f/none/x", 404, missing),
        ("POST", "/api/storage/rename?path=/ext/web_f/none&new_path=/ext/web_f/b.txt", 404, missing),
        ("DELETE", "/api/storage/remove?path=/ext/web_f/none", 404, missing),
        ("POST", "/api/storage/mkdir?path=/ext/web_f", 409, b'{"error":"file/dir already exist"}\n'),
        ("GET", "/api/storage/read?path=/ext/web_f", 400, b'{"error":"Bad Request"}\n'),
    ]
    for method, path, status, body in cases:
        r = curl(device, path, method=method)
        assert (r.status, r.body) == (status, body), (method, path, r)
    device.ctl("fault", "emmc_transfer_error", "on")
    try:
        # The volume's figures may come from what the file system already holds, without a read.
        r = curl(device, "/api/storage/status")
        assert r.status == 200 and "free_bytes" in json.loads(r.body) or r.status == 500 and json.loads(r.body) in (
            {"error": "internal error"}, {"error": "filesystem not ready"}), r
        for method, path in [("GET", "/api/storage/list?path=/ext/web_f"),
                             ("GET", "/api/storage/read?path=/ext/web_f/a.txt"),
                             ("POST", "/api/storage/mkdir?path=/ext/web_f/new"),
                             ("POST", "/api/storage/rename?path=/ext/web_f/a.txt&new_path=/ext/web_f/c.txt"),
                             ("DELETE", "/api/storage/remove?path=/ext/web_f/a.txt")]:
            r = curl(device, path, method=method)
            # The card's failure as the storage names it: while it is brought up again, or after.
            assert r.status == 500 and json.loads(r.body) in ({"error": "internal error"},
                                                              {"error": "filesystem not ready"}), (method, path, r)
    finally:
        device.ctl("fault", "emmc_transfer_error", "off")
    assert set(listing(device, "/ext/web_f")) == {"a.txt"}


def test_storage_refuses_traversal_secrets_and_roots_and_writes_nothing(device):
    assert set_access(device, "mode=disabled&key=2468").status == 200
    before = listing(device, "/ext")
    secret = "/ext/apps_data/web_server/access.json"
    ca = "/ext/apps_assets/ca/cacert.pem"
    refused = [
        ("GET", "/api/storage/read?path=" + secret),
        ("GET", "/api/storage/read?path=/ext/Apps_Data/web_server/access.json"),
        ("GET", "/api/storage/read?path=/ext/apps_data/web_server/../web_server/access.json"),
        ("GET", "/api/storage/read?path=/ext/x/%2e%2e/apps_data/web_server/access.json"),
        ("GET", "/api/storage/read?path=/bkp/x"),
        ("GET", "/api/storage/read?path=/ext/some.key"),
        ("POST", "/api/storage/write?path=" + secret),
        ("POST", "/api/storage/write?path=" + ca),
        ("POST", "/api/storage/write?path=/ext/../bkp/x"),
        ("POST", "/api/storage/write?path=/extX/x"),
        ("POST", "/api/storage/write?path=/ext"),
        ("POST", "/api/storage/write?path=/ext/a%0d%0aX"),
        ("POST", "/api/storage/write?path=/ext/" + "a" * 70),
        ("POST", "/api/storage/write"),
        ("POST", "/api/storage/mkdir?path=/ext/apps_data/x"),
        ("POST", "/api/storage/rename?path=" + secret + "&new_path=/ext/stolen.json"),
        ("POST", "/api/storage/rename?path=/ext/user_assets&new_path=" + ca),
        ("POST", "/api/storage/rename?path=/ext/apps_assets/ca&new_path=/ext/ca2"),
        ("DELETE", "/api/storage/remove?path=/ext"),
        ("DELETE", "/api/storage/remove?path=/ext/"),
        ("DELETE", "/api/storage/remove?path=/ext/apps_data"),
        ("DELETE", "/api/storage/remove?path=/ext/apps_assets"),
        ("DELETE", "/api/storage/remove?path=/ext/%2e%2e"),
        ("DELETE", "/api/storage/remove?path=/bkp"),
    ]
    for method, path in refused:
        r = curl(device, path, method=method, data="evil" if method == "POST" else None)
        assert r.status == 400 and r.body == b'{"error":"Bad Request"}\n', (method, path, r)
    assert listing(device, "/ext") == before
    assert "stolen.json" not in listing(device, "/ext")
    assert curl(device, "/api/access").body == b'{"mode":"disabled","key_valid":true}\n'


def test_storage_and_asset_methods(device):
    cases = [
        ("GET", "/api/storage/write?path=/ext/x"), ("PUT", "/api/storage/write?path=/ext/x"),
        ("POST", "/api/storage/read?path=/ext/x"), ("GET", "/api/storage/remove?path=/ext/x"),
        ("GET", "/api/storage/mkdir?path=/ext/x"), ("DELETE", "/api/storage/list?path=/ext"),
        ("POST", "/api/storage/status"), ("GET", "/api/assets/upload?application_name=a"),
        ("PATCH", "/api/assets/upload?application_name=a"),
    ]
    for method, path in cases:
        r = curl(device, path, method=method)
        assert r.status == 405 and r.body == b'{"error":"Method Not Allowed"}\n', (method, path, r)
    assert "x" not in listing(device, "/ext")
    # A Wi-Fi peer reaches none of it without access.
    assert curl(device, "/api/storage/list?path=/ext", source="127.0.0.2").status == 403
    r = curl(device, "/api/storage/write?path=/ext/wifi.txt", method="POST", source="127.0.0.2", data="x")
    assert r.status == 403
    assert "wifi.txt" not in listing(device, "/ext")


def test_assets_upload_replace_traversal_and_delete(device):
    up = "/api/assets/upload?application_name=webapp&file="
    assert curl(device, up + "pic.png", method="POST", data="one").status == 200
    assert curl(device, up + "pic.png", method="POST", data="two").status == 200
    assert curl(device, "/api/storage/read?path=/ext/user_assets/webapp/pic.png").body == b"two"
    assert curl(device, up + "sub/x.png", method="POST", data="3").status == 200
    for file in ("a/../../other/x", "..", "a/..", "../x", "x/", "a//b"):
        r = curl(device, up + file, method="POST", data="evil")
        assert r.status == 500 and r.body == b'{"error":"Failed to open file for writing"}\n', (file, r)
    for query in ("application_name=..&file=x", "application_name=a/b&file=x", "file=x", "application_name=webapp"):
        r = curl(device, "/api/assets/upload?" + query, method="POST", data="evil")
        assert r.status == 400, (query, r)
    assert set(listing(device, "/ext/user_assets/webapp")) == {"pic.png", "sub"}
    r = curl(device, "/api/assets/upload?application_name=never", method="DELETE")
    assert r.status == 500 and r.body == b'{"error":"Assets missing"}\n'
    for query in ("", "application_name=", "application_name=..", "application_name=%2e%2e"):
        assert curl(device, "/api/assets/upload?" + query, method="DELETE").status == 400, query
    assert curl(device, "/api/assets/upload?application_name=webapp", method="DELETE").status == 200
    assert "webapp" not in listing(device, "/ext/user_assets")
    assert "user_assets" in listing(device, "/ext")
