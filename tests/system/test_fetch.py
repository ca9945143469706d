"""A developer downloads files onto the running device with the fetch command, from a web server
on the computer (Python's http.server), over the command-line port."""
import hashlib
import http.server
import os
import re
import threading

from test_cli import PROMPT, Console, tcp_session


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = lambda *args: QuietHandler(*args, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_fetch_saves_a_file_and_prints_a_page(firmware, data_dir, tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    blob = os.urandom(300 * 1024)
    (www / "blob.bin").write_bytes(blob)
    (www / "page.txt").write_bytes(b"hello from the computer\r\n\x1b[2Jstill here\r\n")
    server = serve(www)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        connection, session = tcp_session(port)
        session.until(PROMPT)

        out = session.run(f"fetch {base}/blob.bin /ext/downloads/blob.bin".encode())
        assert b"\x1b[32mFile successfully saved to /ext/downloads/blob.bin\r\n\x1b[0m" in out, out
        assert re.search(rb"\[100%\]\x1b\[0m \[={20}\] +\d+\.\d\d kB/s, 300kB/300kB", out), out
        assert session.run(b"storage stat /ext/downloads/blob.bin") == b"File, size: 307200b\r\n"
        assert session.run(b"storage md5 /ext/downloads/blob.bin") == hashlib.md5(blob).hexdigest().encode() + b"\r\n"

        # On the console: the head, then the body with its control bytes shown as codes.
        page = session.run(f"fetch {base}/page.txt".encode())
        assert b"HTTP/1.0 200 OK\r\n" in page, page
        assert b"hello from the computer\r\n [1b] [2Jstill here\r\n" in page, page
        assert b"\x1b[2J" not in page

        missing = session.run(f"fetch {base}/none.bin /ext/none.bin".encode())
        assert b"\x1b[31mError: \x1b[0mHTTP status 404\r\n" in missing, missing
        assert b"Error: Failed to save file to /ext/none.bin" in missing
        assert session.run(b"storage stat /ext/none.bin") == b"Storage error: file/dir not exist\r\n"

        refused = session.run(f"fetch {base}/blob.bin /bkp/blob.bin".encode())
        assert refused == b"\x1b[31mError: Failed to open file /bkp/blob.bin\r\n\x1b[0m", refused
        connection.close()
    finally:
        console.stop()
        server.shutdown()
