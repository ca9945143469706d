"""The clock's synchronisation against an SNTP responder on the loopback that first answers with
bogus replies (a zero transmit time, a client's packet, a time of 1990): none of them sets the
clock, the true one that follows does. The clock's setters on the REST API and the command line
refuse a moment the clock cannot hold (its years are 2000 to 2099 in UTC) and keep the time."""
import datetime
import json
import re
import socket
import struct
import subprocess
import threading
import urllib.parse

from conftest import Device
from test_wifi import first_boot, put_file, save_home, SECRET

ERA = 2208988800

# Moments outside the clock's years: the parser refuses years before 2000 (and a time without its
# seconds); the others it takes (the first is 1999 in UTC, the second 2100) and the clock cannot hold.
NOT_PARSED = ["1970-01-01T00:00:00Z", "1999-12-31T23:59:59Z", "2000-01-01T00:30+01:00"]
PARSED_OUTSIDE = ["2000-01-01T00:30:00+01:00", "2099-12-31T23:30:00-01:00", "2100-01-01T00:00:00Z",
                  "2150-06-01T12:00:00Z", "2255-12-31T23:59:59Z"]
OUTSIDE_THE_CLOCK = NOT_PARSED + PARSED_OUTSIDE


def packet(seconds, fraction=0, mode=4, stratum=2):
    head = bytes([(4 << 3) | mode, stratum]) + bytes(38)
    return head + struct.pack(">II", seconds & 0xFFFFFFFF, fraction)


class Responder:
    """Answers every request with the bogus replies, then the wall clock's time."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = 0
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if len(data) != 48 or data[0] & 7 != 3:
                continue
            self.requests += 1
            now = datetime.datetime.now(datetime.timezone.utc).timestamp()
            for reply in (packet(0), packet(int(now) + ERA, mode=3), packet(631152000 + ERA), packet(int(now) + ERA)):
                self.sock.sendto(reply, peer)

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.sock.close()


def test_bogus_sntp_replies_never_set_the_clock(firmware, data_dir):
    responder = Responder()
    try:
        first_boot(firmware, data_dir)
        save_home(firmware, data_dir)
        settings = {"version": 1, "values": {"is_enabled": True, "server_address": f"udp://127.0.0.1:{responder.port}"}}
        put_file(firmware, data_dir, json.dumps(settings), "/ext/apps_data/time/settings.json")
        device = Device(firmware, data_dir, "--for", "90", wait_timeout=40)
        try:
            assert device.wait_for("Offline, rejoining the saved network"), device.console()[-4000:]
            device.ctl("wifi", "ap", "home", "wpa2", SECRET)
            # Joining asks the server; the zero transmit time would have been 2036.
            assert device.wait_for("Exact UTC time:"), device.console()[-4000:]
            console = device.console()
            year = datetime.datetime.now(datetime.timezone.utc).year
            assert f"Exact UTC time: {year}-" in console, console[-4000:]
            assert "Exact UTC time: 2036" not in console and "Exact UTC time: 1990" not in console
            assert console.count("Refused an SNTP reply of 48 bytes") >= 3, console[-4000:]
        finally:
            device.stop()
    finally:
        responder.close()


def test_a_moment_outside_the_clock_is_refused_on_rest_and_the_command_line(firmware, data_dir):
    from test_cli import PROMPT, tcp_session

    device = Device(firmware, data_dir, wait_timeout=60)
    try:
        assert device.wait_for("Startup complete"), device.console()[-3000:]
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        web = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))

        def post(moment):
            result = subprocess.run(["curl", "-s", "-m", "20", "-X", "POST", "-w", "\n%{http_code}",
                                     f"http://127.0.0.1:{web}/api/time/timestamp?timestamp="
                                     + urllib.parse.quote(moment, safe="")], capture_output=True, text=True, timeout=30)
            body, _, code = result.stdout.rpartition("\n")
            return int(code), body

        def clock():
            result = subprocess.run(["curl", "-s", "-m", "20", f"http://127.0.0.1:{web}/api/time"],
                                    capture_output=True, text=True, timeout=30)
            return json.loads(result.stdout)["timestamp"]

        # The clock's own first and last days are taken, and read back as themselves: the last
        # second of 2099 is never one of 1999 (a second on, the calendar's years start again).
        for moment, reads in (("2000-01-01T00:00:00Z", ("2000-01-01T00:00:0",)),
                              ("2099-12-31T23:59:59Z", ("2099-12-31T23:59:59", "2000-01-01T00:00:0")),
                              ("2000-01-01T01:30:00+01:00", ("2000-01-01T00:30:0",))):
            assert post(moment) == (200, '{"result":"OK"}\n'), moment
            assert clock().startswith(reads), (moment, clock())
        assert post("2042-05-05T05:05:05Z") == (200, '{"result":"OK"}\n')
        for moment in OUTSIDE_THE_CLOCK:
            assert post(moment) == (400, '{"error":"Bad Request"}\n'), moment
            assert clock().startswith("2042-05-05T05:"), moment
        assert "Timestamp outside the clock's years 2000-2099 (UTC): 2255-12-31T23:59:59Z" in device.console()

        connection, session = tcp_session(cli)
        session.until(PROMPT)
        for moment in OUTSIDE_THE_CLOCK:
            answer = session.run(b"date " + moment.encode())
            expected = b"Datetime outside the clock's years 2000-2099 (UTC)\r\n" if moment in PARSED_OUTSIDE else \
                b"Invalid datetime format, use ISO 8601 timestamp\r\n"
            assert answer == expected, (moment, answer)
        assert session.run(b"date").startswith(b"2042-05-05T05:")
        assert session.run(b"date 2099-12-31T23:00:00Z").startswith(b"New datetime is: 2099-12-31T23:")
        connection.close()
        assert "System halted" not in device.console() and device.process.poll() is None
    finally:
        device.stop()
