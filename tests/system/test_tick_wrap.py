"""A device started moments before its 32-bit tick wraps (4294967296 ms, 49.7 days) runs across the
wrap: the command line's uptime and top go on past 49 days as the status API does, and a web
connection left idle before the wrap is closed after its time-out, not at once and not never."""
import json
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


def stamps(console, text):
    """The ticks of the console lines that hold text."""
    return [int(m.group(1)) for m in re.finditer(r"^(\d+) [^\n]*" + re.escape(text), console, re.M)]


def run_from(firmware, data_dir, tmp_path, tick_start):
    """The console of a device started at tick_start on virtual time that fails a synchronisation
    after its boot delay and once more after its retry interval, and runs one Mivo work phase of
    15 minutes begun soon after its boot."""
    from test_mivo import first_boot, short_profile
    from test_wifi import put_file
    data_dir.mkdir()
    device = Device(firmware, data_dir, "--virtual", "--for", "3000", wait_timeout=60)
    try:
        assert first_boot(device), device.console()[-3000:]
    finally:
        device.stop()
    # One work phase of 15 minutes, in real seconds.
    short_profile(data_dir, tmp_path, cycles=1, demo=False)
    # A server nobody answers on: the first try after the boot delay fails, the retry follows.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    settings = {"version": 1, "values": {"is_enabled": True, "server_address": f"udp://127.0.0.1:{dead}",
                                         "boot_delay": 300, "retry_sync_interval": 600}}
    put_file(firmware, data_dir, json.dumps(settings), "/ext/apps_data/time/settings.json")

    device = Device(firmware, data_dir, "--virtual", "--tick-start", str(tick_start), "--for", "3000",
                    wait_timeout=60)
    try:
        assert device.wait_for("Starting Power On"), device.console()[-3000:]
        device.ctl("switch", "mivo")
        assert device.wait_for("Starting Mivo"), device.console()[-3000:]
        for _ in range(10):
            device.ctl("key", "start", "short")
            if device.wait_for("State change: Idle -> Work", timeout=3):
                break
        assert device.wait_for("State change: Work -> Rest", timeout=120), device.console()[-3000:]
        assert wait_for(lambda: len(stamps(device.console(), "SNTP time update failed")) >= 2, 120), \
            device.console()[-3000:]
        return device.console()
    finally:
        device.stop()


def test_an_sntp_retry_and_a_mivo_phase_across_the_tick_wrap(firmware, tmp_path):
    """On virtual time: a synchronisation that fails before the wrap is tried again its interval
    later, after the wrap, and a Mivo work phase begun before the wrap ends after it, as long as the
    same phase of a device far from the wrap."""
    far, near = tmp_path / "far", tmp_path / "near"
    for folder in (far, near):
        folder.mkdir()
    console = run_from(firmware, far / "device", far, 0)
    began, ended = stamps(console, "State change: Idle -> Work")[0], stamps(console, "State change: Work -> Rest")[0]
    length = ended - began
    assert length >= 900000, length
    console = run_from(firmware, near / "device", near, WRAP_MS - 600000)
    began, ended = stamps(console, "State change: Idle -> Work")[0], stamps(console, "State change: Work -> Rest")[0]
    assert began > WRAP_MS - 600000 and ended < began, "the phase began before the wrap and ended after it"
    assert abs((ended - began) % WRAP_MS - length) <= 1000, (began, ended, length)
    first, retry = stamps(console, "SNTP time update failed")[:2]
    assert first > WRAP_MS - 600000 and retry < first, "the first try failed before the wrap, the retry after it"
    # The retry's interval from the failure, plus its own exchange (at most 31 s).
    assert 600000 <= (retry - first) % WRAP_MS <= 632000, (first, retry)
