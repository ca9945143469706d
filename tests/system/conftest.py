"""Shared fixtures and helpers of the system tests: they boot the firmware executable as a person
would and reach its control socket through ./tavrik ctl."""
import importlib.machinery
import ipaddress
import importlib.util
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CTL = ROOT / "tools" / "tavrik-ctl"


def pytest_configure(config):
    """The pytest folder's parent may be gone (a cleaned /tmp) since the build made it. A run that
    was killed may have left a small file system of a test's mounted in the folder, which pytest
    could then neither empty nor make again: it is unmounted first."""
    base = config.option.basetemp
    if base:
        pathlib.Path(base).parent.mkdir(parents=True, exist_ok=True)
        inside = os.path.abspath(base) + "/"
        with open("/proc/self/mounts") as mounts:
            stale = [f[1] for f in (line.split() for line in mounts) if f[0] == "tavrik-test" and f[1].startswith(inside)]
        for point in reversed(stale):
            subprocess.run(["umount", "-l", point], check=False)


def pytest_sessionfinish(session, exitstatus):
    """A file whose tests all passed leaves nothing behind: every device folder holds a whole eMMC
    image, so a machine that runs the suite again and again would fill its disk. After a failure
    the folder stays, for a look at the consoles and the images."""
    found = _audit_lines()
    if found and _OUTER_AUDIT:
        with open(_OUTER_AUDIT, "a") as outer:
            outer.write("".join(line + "\n" for line in found))
    _AUDIT.unlink(missing_ok=True)
    base = session.config.option.basetemp
    if exitstatus == 0 and base:
        shutil.rmtree(base, ignore_errors=True)


# The firmware processes started so far: (start time, process, its console text so far). A failed
# test's report ends with the consoles of those that ran during it, so that a crash, an early end
# or the last lines before a time-out are seen where the failure is.
_started = []


def watch(process, console):
    _started.append((time.monotonic(), process, console))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    began = getattr(item, "_tavrik_began", 0)
    for started, process, console in _started:
        status = process.poll()
        if started < began and status is not None:
            continue
        state = "still running" if status is None else f"ended with status {status}"
        report.sections.append((f"firmware {process.pid} ({state}): last lines of its console",
                                console()[-4000:]))


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    item._tavrik_began = time.monotonic()


# Nothing a test starts reaches beyond 127.0.0.0/8, a name lookup included. The firmware's network
# layer records (and refuses) every attempt in the file TAVRIK_NET_AUDIT names; this run keeps a
# file of its own, so that an attempt fails the test it came in, and hands what it found on to
# the file of the run around it (./tavrik test checks that one at its end). The harness's own
# sockets are watched through the interpreter's audit events.
_OUTER_AUDIT = os.environ.get("TAVRIK_NET_AUDIT")
_AUDIT = pathlib.Path(f"/tmp/tavrik-net-audit-{os.getpid()}.log")
_AUDIT.unlink(missing_ok=True)
os.environ["TAVRIK_NET_AUDIT"] = str(_AUDIT)
_harness_attempts = []


def _is_loopback(host):
    if host in (None, "", "localhost", b"localhost"):
        return True
    try:
        return ipaddress.ip_address(host.decode() if isinstance(host, bytes) else host).is_loopback
    except ValueError:
        return False


def _numeric(host):
    try:
        ipaddress.ip_address(host.decode() if isinstance(host, bytes) else host)
        return True
    except (ValueError, TypeError):
        return False


def _watch_sockets(event, args):
    if event == "socket.getaddrinfo":
        if not _is_loopback(args[0]) and not _numeric(args[0]):
            _harness_attempts.append(f"lookup {args[0]} (this test harness)")
    elif event in ("socket.connect", "socket.sendto"):
        address = args[1]
        if isinstance(address, tuple) and address and not _is_loopback(address[0]):
            _harness_attempts.append(f"connect {address[0]}:{address[1]} (this test harness)")


sys.addaudithook(_watch_sockets)


def _audit_lines():
    try:
        return _AUDIT.read_text().splitlines()
    except FileNotFoundError:
        return []


@pytest.fixture(autouse=True)
def nothing_beyond_loopback():
    """Fails the test during which anything tried to reach beyond loopback."""
    before, harness_before = len(_audit_lines()), len(_harness_attempts)
    yield
    found = _audit_lines()[before:] + _harness_attempts[harness_before:]
    assert not found, "tried to reach beyond 127.0.0.0/8: " + "; ".join(found)


@pytest.fixture(scope="session")
def firmware():
    path = os.environ.get("TAVRIK_FIRMWARE")
    if not path:
        path = str(ROOT / "build" / "bin" / "tavrik-firmware")
    assert os.access(path, os.X_OK), f"no firmware executable at {path}"
    return path


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "device"
    d.mkdir()
    return d


def boot(firmware, data_dir, *args, timeout=60):
    """Runs the firmware to completion and returns (exit status, console output)."""
    result = subprocess.run(
        [firmware, "--data", str(data_dir), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )
    return result.returncode, result.stdout.decode("utf-8", "replace")


_ctl_tool = importlib.util.module_from_spec(
    importlib.util.spec_from_loader("tavrik_ctl", importlib.machinery.SourceFileLoader("tavrik_ctl", str(CTL))))
_ctl_tool.__loader__.exec_module(_ctl_tool)


def ctl(data_dir, *words, text=False, timeout=30):
    """What ./tavrik ctl on the device of data_dir gives, as a finished process with its output:
    the tool's own request, made in this process (a shot taken in a few milliseconds, where a new
    interpreter each time would take far longer on a busy machine)."""
    status, out, err = _ctl_tool.request(str(data_dir), [str(word) for word in words], timeout=timeout)
    if not text:
        out, err = out.encode(), err.encode()
    return subprocess.CompletedProcess([str(CTL), str(data_dir), *words], status, out, err)


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def read_until(sock, end):
    """What sock sends up to and including end; fails, rather than waits for ever, when the peer
    closes first."""
    text = b""
    while end not in text:
        chunk = sock.recv(4096)
        assert chunk, f"closed before {end!r}; it sent {text!r}"
        text += chunk
    return text


def read_png(path):
    """(width, height, channels, rows of pixel bytes) of an 8-bit grey or RGB PNG."""
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (0, 2), header
    channels = 3 if colour == 2 else 1
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


# The status bar's column at the back display's right edge (12 pixels, 4 x 4 in a screenshot).
BACK_STATUS_COLUMN = 12 * 4


def edges_black(rows, right=0):
    """Whether a picture's outer rows and columns are black (the power-on screen draws in the
    middle of both displays at boot). right: columns at the right edge left out (the back
    display's status column draws there over everything)."""
    rows = [row[:len(row) - right] for row in rows]
    return not any(rows[0]) and not any(rows[-1]) and all(row[0] == 0 and row[-1] == 0 for row in rows)


class Device:
    """The firmware running in the background, with its console collected as it comes.
    wait_timeout: how long wait_for waits unless told. own_group: the firmware and what it starts
    (the co-processor's program) in a process group of their own, ended together by stop. env:
    variables set for the firmware beside the harness's own."""

    def __init__(self, firmware, data_dir, *args, wait_timeout=30, own_group=False, env=None):
        self.data_dir = data_dir
        self.wait_timeout = wait_timeout
        self.own_group = own_group
        self.process = subprocess.Popen(
            [firmware, "--data", str(data_dir), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            process_group=0 if own_group else None, env=None if env is None else os.environ | env,
        )
        self.output = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        watch(self.process, self.console)

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            with self.lock:
                self.output += chunk.decode("utf-8", "replace")

    def console(self):
        with self.lock:
            return self.output

    def wait_for(self, text, timeout=None):
        """Whether text is on the console within the time, or by the time the firmware ended."""
        wait_for(lambda: text in self.console() or self.process.poll() is not None,
                 self.wait_timeout if timeout is None else timeout)
        return text in self.console()

    def ctl_result(self, *words):
        """The finished ./tavrik ctl process, its output as text."""
        return ctl(self.data_dir, *words, text=True, timeout=10)

    def ctl(self, *words):
        """The output of a ./tavrik ctl command that must succeed. A turn of the wheel returns once
        the firmware has taken it: the input service counts wheel reports that come before its
        thread runs as one step, as on the board, where a person's turns are never that close."""
        if words and words[0] == "encoder" and len(words) == 2:
            key = "InputKeyUp" if int(words[1]) > 0 else "InputKeyDown"
            taken = f"{key} InputTypeRelease"
            before = self.console().count(taken)
        result = self.ctl_result(*words)
        assert result.returncode == 0, result.stderr
        if words and words[0] == "encoder" and len(words) == 2:
            wait_for(lambda: self.console().count(taken) > before or self.process.poll() is not None, 5)
        return result.stdout

    def leave_power_on(self, position="off", started="Starting Software Power Off"):
        """From the power-on screen to the application of the switch position, which logs
        started as it comes up. The switch is known at boot, so the first-boot screen waits for
        Start; it takes Start only once the desktop has asked it to stop, which a test can't see
        from outside: press again, as a person would, until the bound application starts."""
        assert self.wait_for("Starting Power On"), self.console()
        self.ctl("switch", position)
        for _ in range(15):
            self.ctl("key", "start", "short")
            if self.wait_for(started, timeout=2):
                break
        assert started in self.console(), self.console()

    def send_signal(self, number):
        """Sends a signal to the firmware, or to its whole group; nothing when it has all gone."""
        try:
            if self.own_group:
                os.killpg(self.process.pid, number)
            elif self.process.poll() is None:
                self.process.send_signal(number)
        except ProcessLookupError:
            pass

    def stop(self):
        self.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # What is left of the group (the firmware, or a child it started) does not outlive it.
        if self.own_group or self.process.poll() is None:
            self.send_signal(signal.SIGKILL)
        self.process.wait()
        self.reader.join(timeout=5)


class Heap:
    """The firmware heap in use, as `free` on a command-line session of the local host (kept open)
    reports it."""

    def __init__(self, port):
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.pending = b""
        self._until(b"\r\n>: ")

    def _until(self, marker, timeout=20):
        deadline = time.monotonic() + timeout
        while marker not in self.pending:
            assert time.monotonic() < deadline, f"no {marker!r} in {self.pending!r}"
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if ready:
                chunk = self.connection.recv(65536)
                assert chunk, f"session ended before {marker!r}"
                self.pending += chunk
        at = self.pending.index(marker) + len(marker)
        text, self.pending = self.pending[:at], self.pending[at:]
        return text

    def in_use(self):
        self.connection.sendall(b"free\r")
        text = self._until(b"\r\n>: ").decode()
        free = int(re.search(r"Free heap size: (\d+)", text).group(1))
        total = int(re.search(r"Total heap size: (\d+)", text).group(1))
        return total - free

    def close(self):
        self.connection.close()


# What the device's own work moves the figure by meanwhile (a block or two); a leak of a few
# bytes a peer over 100 peers is well above it.
HEAP_SLACK = 512


def heap_comes_back(heap, peers, timeout=20, slack=HEAP_SLACK):
    """Runs peers once to warm every path up, takes the heap's figure, runs them again and waits
    for the figure to come back: (whether it did, the figure before, the last figure after). The
    device's own start-up (the power-on screen, the services' first blocks) settles first: two
    figures half a second apart within the slack."""
    last = heap.in_use()
    settle_until = time.monotonic() + 15
    while time.monotonic() < settle_until:
        time.sleep(0.5)
        figure = heap.in_use()
        if abs(figure - last) <= slack:
            break
        last = figure
    peers()
    time.sleep(0.5)
    # The highest of a few: the device's own blocks come and go, and the figure after need only
    # come down to it once.
    before = max(heap.in_use() for _ in range(3))
    peers()
    after = []
    back = wait_for(lambda: after.append(heap.in_use()) or after[-1] <= before + slack, timeout)
    return back, before, after[-1]
