"""A device started moments before its 32-bit tick wraps (4294967296 ms, 49.7 days) runs across the
wrap: the command line's uptime and top go on past 49 days as the status API does, and a web
connection left idle before the wrap is closed after its time-out, not at once and not never."""
import re
import socket
import time

from conftest import Device, wait_for
from test_cli import PROMPT, tcp_session

WRAP_MS = 1 << 32
BEFORE_S = 25
IDLE_S = 10


def uptime_s(session):
    """The uptime the command line reports, in seconds."""
    d, h, m, s = map(int, re.search(rb"Uptime: (\d+)d (\d+)h (\d+)m (\d+)s", session.run(b"uptime")).groups())
    return ((d * 24 + h) * 60 + m) * 60 + s


def test_uptime_top_and_a_web_idle_time_out_across_the_tick_wrap(firmware, data_dir):
    device = Device(firmware, data_dir, "--tick-start", str(WRAP_MS - BEFORE_S * 1000), "--for", "120")
    try:
        assert device.wait_for("Startup complete"), device.console()[-3000:]
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()[-3000:]
        web = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        connection, session = tcp_session(cli)
        session.until(PROMPT)
        wrap_s = WRAP_MS // 1000
        first = uptime_s(session)
        assert wrap_s - BEFORE_S <= first < wrap_s, first

        # Idle from a few seconds before the wrap: the server's time-out ends it after the wrap.
        assert wait_for(lambda: uptime_s(session) >= wrap_s - 4, BEFORE_S + 5)
        idle = socket.create_connection(("127.0.0.1", web), timeout=IDLE_S + 10)
        opened = time.monotonic()
        assert idle.recv(1) == b"", "the server closes an idle connection without a word"
        waited = time.monotonic() - opened
        assert IDLE_S - 1 <= waited <= IDLE_S + 3, f"closed after {waited:.1f} s across the wrap"
        idle.close()

        after = uptime_s(session)
        assert after > wrap_s, f"uptime {after} s after the wrap went back (the 32-bit tick)"
        assert after - first <= BEFORE_S + IDLE_S + 10
        hours = int(re.search(rb"Uptime: (\d+)h", session.run(b"top 0")).group(1))
        assert hours == after // 3600, hours
        connection.close()
    finally:
        device.stop()
