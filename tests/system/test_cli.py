"""A person opens the command line of the running device: on the port the console names, or on
the terminal the firmware runs in, and works with the storage from there."""
import fcntl
import os
import pty
import re
import select
import signal
import socket
import subprocess
import termios
import time

from conftest import ctl, wait_for, watch

PROMPT = b"\r\n>: "


class Console:
    """The firmware running in the background, with its console collected as it comes."""

    def __init__(self, firmware, data_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, terminal=False):
        self.process = subprocess.Popen(
            [firmware, "--data", str(data_dir), "--for", "120"],
            stdin=stdin,
            stdout=stdout,
            stderr=subprocess.STDOUT,
            close_fds=True,
            # A terminal the firmware runs in is its controlling one, with the firmware in front.
            start_new_session=terminal,
            preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if terminal else None,
        )
        self.text = b""
        watch(self.process, self.drained)

    def wait_for(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text)
            if found:
                return found
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.text += chunk
        raise AssertionError(f"no {pattern!r} on the console:\n{self.text.decode(errors='replace')}")

    def drained(self):
        """The console so far, with what the pipe holds now."""
        while self.process.stdout and not self.process.stdout.closed and \
                select.select([self.process.stdout], [], [], 0)[0]:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk
        return self.text.decode(errors="replace")

    def stop(self):
        self.process.terminate()
        rest, _ = self.process.communicate(timeout=10)
        self.text += rest or b""


class Session:
    """Reads and writes bytes of a session on a file descriptor or a socket."""

    def __init__(self, read, write):
        self.read = read
        self.write = write
        self.pending = b""

    def until(self, marker, timeout=20, among=None):
        """What came up to and with marker. among: whole lines of others that share the session
        (a log), which may stand anywhere in it: left out of the match and of the text."""
        deadline = time.monotonic() + timeout
        while (found := self.find(marker, among)) is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {marker!r} in {self.pending!r}")
            chunk = self.read()
            if chunk is None:
                continue
            if not chunk:
                raise AssertionError(f"session ended before {marker!r}: {self.pending!r}")
            self.pending += chunk
        text, at = found
        self.pending = self.pending[at:]
        return text

    def find(self, marker, among):
        """(the text up to and with marker, where it ends in pending), or None."""
        kept, start = [], 0  # the pieces of pending between the lines of others
        for line in among.finditer(self.pending) if among else ():
            kept.append((start, line.start()))
            start = line.end()
        kept.append((start, len(self.pending)))
        text = b"".join(self.pending[a:b] for a, b in kept)
        if marker not in text:
            return None
        end = text.index(marker) + len(marker)
        left = end
        for a, b in kept:
            if left <= b - a:
                return text[:end], a + left
            left -= b - a

    def run(self, line):
        """Types a command line and returns what it printed before the next prompt."""
        self.write(line + b"\r")
        echo = self.until(line + b"\r\n")
        assert echo.endswith(line + b"\r\n"), echo
        return self.until(PROMPT)[: -len(PROMPT)]


def tcp_session(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=20)

    def read():
        ready, _, _ = select.select([connection], [], [], 0.2)
        return connection.recv(65536) if ready else None

    return connection, Session(read, connection.sendall)


def test_storage_over_the_command_line_port(firmware, data_dir):
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        connection, session = tcp_session(port)
        greeting = session.until(PROMPT)
        assert b"Welcome to MIVO Bar \x1b[93mU5\x1b[97m Command Line Interface!\r\n" in greeting
        assert re.search(rb"Firmware version: \S+ \S+ \(\w+(-dirty)? built on ", greeting), greeting

        help_text = session.run(b"help")
        assert help_text.startswith(b"Available commands:\r\n"), help_text
        assert b"storage" in help_text

        assert session.run(b"storage list /") == b"\t[D] bkp\r\n\t[D] ext\r\n"
        listing = session.run(b"storage list /ext")
        assert re.fullmatch(rb"\tEmpty\r\n|(\t\[D\] [^\r\n]+\r\n|\t\[F\] [^\r\n]+ \d+b\r\n)+", listing), listing
        assert re.fullmatch(rb"Storage, \d+KiB total, \d+KiB free\r\n", session.run(b"storage stat /ext"))

        session.write(b"storage write /ext/notes.txt\r")
        session.until(b"Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n")
        session.write(b"first line\r\nsecond\x03")
        assert session.until(PROMPT) == b"first line\r\nsecond\r\n" + PROMPT
        assert session.run(b"storage read /ext/notes.txt") == b"Size: 18\r\nfirst line\r\nsecond\r\n"
        assert b"\t[F] notes.txt 18b\r\n" in session.run(b"storage list /ext")
        assert session.run(b"storage read /ext/none.txt") == b"Storage error: file/dir not exist\r\n"
        assert session.run(b"nonsense") == b"\x1b[31mcould not find command `nonsense`, try `help`\x1b[0m"

        connection.sendall(b"exit\r")
        session.until(b"exit\r\n")
        connection.settimeout(10)
        assert connection.recv(1) == b""
        connection.close()
    except AssertionError as failure:
        console.stop()
        raise AssertionError(f"{failure}\nconsole:\n{console.text.decode(errors='replace')}") from None
    finally:
        if console.process.poll() is None:
            console.stop()


# The firmware's log and the simulated co-processor's lines share the terminal with the session: a
# line that comes while keys are typed or a command answers (a service still starting on a slow
# machine) stands anywhere between them.
TERMINAL_LOG = re.compile(rb"\d+ \x1b\[[0-9;]*m\[[A-Z]\]\[[^\]]*\] \x1b\[0m[^\r\n]*\r*\n|coproc: [^\r\n]*\r*\n")


def on_a_terminal(firmware, data_dir):
    """The firmware in the foreground of a terminal of its own: the console, the terminal's other
    end, and a session on it."""
    master, slave = pty.openpty()
    console = Console(firmware, data_dir, stdin=slave, stdout=slave, terminal=True)
    os.close(slave)

    def read():
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            return None
        try:
            return os.read(master, 65536)
        except OSError:
            return b""

    return console, master, Session(read, lambda data: os.write(master, data))


def test_the_terminal_that_runs_the_firmware_gets_a_session(firmware, data_dir):
    console, master, session = on_a_terminal(firmware, data_dir)
    try:
        text = session.until(b"Run `help` or `?` to list available commands")
        assert b"Command line on this terminal" in text
        session.until(PROMPT)
        # The terminal passes keys as they are typed: completion, editing and Ctrl+C.
        os.write(master, b"sto\t")
        typed = session.until(b"storage\x1b[0K", among=TERMINAL_LOG)
        assert typed.endswith(b"sto\x1b[4Gstorage\x1b[0K"), typed
        os.write(master, b" list /\x7f/\x03")
        assert session.until(b"^C" + PROMPT.replace(b"\n", b"\r\n"), among=TERMINAL_LOG)
        os.write(master, b"storage list /\r")
        assert b"\t[D] bkp\r\r\n\t[D] ext\r\r\n" in session.until(b"ext\r\r\n", among=TERMINAL_LOG)
        os.write(master, b"exit\r")
        session.until(b"exit\r\r\n", among=TERMINAL_LOG)
        deadline = time.monotonic() + 10
        while not termios.tcgetattr(master)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.1)
        assert termios.tcgetattr(master)[3] & termios.ICANON, "the terminal keeps its raw mode"
        # With the session gone, the terminal says how to stop the device, and that way works.
        session.until(b"Command line on this terminal ended: Ctrl+C stops the device")
        os.write(master, b"\x03")
        assert console.process.wait(timeout=10) == -signal.SIGINT
    finally:
        if console.process.poll() is None:
            console.process.terminate()
            console.process.wait(timeout=10)
        os.close(master)


def test_ctrl_a_x_on_the_terminal_stops_the_device_as_sigint_does(firmware, data_dir):
    console, master, session = on_a_terminal(firmware, data_dir)
    try:
        # The way out is told where the terminal's session begins.
        assert b"Ctrl+A x stops the device" in session.until(b"Run `help` or `?` to list available commands")
        session.until(PROMPT)
        # Ctrl+A twice is one Ctrl+A for the shell, Ctrl+A before another key passes both, and
        # Ctrl+C stays the command line's: the device runs on.
        os.write(master, b"\x01\x01\x01sto\x03")
        session.until(b"^C" + PROMPT.replace(b"\n", b"\r\n"), among=TERMINAL_LOG)
        os.write(master, b"storage mkdir /ext/kept\r")
        session.until(b"kept\r\r\n", among=TERMINAL_LOG)
        session.until(PROMPT.replace(b"\n", b"\r\n"), among=TERMINAL_LOG)
        assert console.process.poll() is None
        os.write(master, b"\x01x")
        assert b"tavrik: stopped from the terminal (Ctrl+A x)" in session.until(b"(Ctrl+A x)", timeout=10)
        assert console.process.wait(timeout=10) == -signal.SIGINT
        assert termios.tcgetattr(master)[3] & termios.ICANON, "the terminal keeps its raw mode"
        assert not (data_dir / "control.sock").exists()
    finally:
        if console.process.poll() is None:
            console.process.terminate()
            console.process.wait(timeout=10)
        os.close(master)
    # What was done before stays on the eMMC, and the folder is free for the next device.
    tool = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    listing = subprocess.run([tool, str(data_dir), "ls", "/ext"], capture_output=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    assert b"[D] kept" in listing.stdout, listing.stdout


def test_names_beyond_ascii_paths_with_spaces_a_bounded_number_of_sessions_and_one_backup_run(firmware, data_dir):
    console = Console(firmware, data_dir)
    connections = []
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        connection, session = tcp_session(port)
        connections.append(connection)
        session.until(PROMPT)

        folder = "/ext/Äpfel und Birnen".encode()
        assert session.run(b'storage mkdir "' + folder + b'"') == b""
        assert "\t[D] Äpfel und Birnen\r\n".encode() in session.run(b"storage list /ext")
        session.write(b'storage write "' + folder + b'/liste.txt"\r')
        session.until(b"exit by Ctrl+C.\r\n")
        session.write("grün\x03".encode())
        session.until(PROMPT)
        assert session.run(b'storage read "' + folder + b'/liste.txt"') == "Size: 5\r\ngrün\r\n".encode()

        # Six sessions from one peer (this one included: its share of the eight); the seventh is
        # told so and closed.
        for _ in range(5):
            extra, extra_session = tcp_session(port)
            connections.append(extra)
            extra_session.until(PROMPT)
        refused = socket.create_connection(("127.0.0.1", port), timeout=20)
        refused.settimeout(20)
        answer = b""
        while chunk := refused.recv(256):
            answer += chunk
        refused.close()
        assert answer == b"Too many command-line sessions, try again later\r\n", answer
        assert session.run(b"storage list /") == b"\t[D] bkp\r\n\t[D] ext\r\n"
        console.wait_for(rb"Refused 127\.0\.0\.1:\d+: its share of the sessions taken")

        # crypto_backup drives one channel: while one session's run waits on a silent
        # co-processor, another session's is refused rather than mixed into it. The link may come
        # up after the start-up is complete; a run before it ends at once.
        console.wait_for(rb"\[Intercom\] \x1b\[0mIn sync with the other side")
        assert ctl(data_dir, "crypto_backup", "silent").returncode == 0
        session.write(b"crypto_backup verify\r")
        assert wait_for(lambda: re.search(r", [1-9]\d* frames", ctl(data_dir, "crypto_backup", text=True).stdout), 20)
        assert extra_session.run(b"crypto_backup verify") == \
            b"\x1b[31mcommand `crypto_backup` can only be run once, try closing other instances of the CLI shell\x1b[0m"
    except AssertionError as failure:
        console.stop()
        raise AssertionError(f"{failure}\nconsole:\n{console.text.decode(errors='replace')}") from None
    finally:
        for c in connections:
            c.close()
        if console.process.poll() is None:
            console.stop()


def test_log_sessions_give_back_the_level_they_found_in_any_order(firmware, data_dir):
    """Two sessions raise the level in turn and end in either order: the level the latest one still
    running asked for is in force, and the one before the first comes back when the last ends."""
    console = Console(firmware, data_dir)
    connections = []
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")

        def session():
            connection, s = tcp_session(port)
            connections.append(connection)
            s.until(PROMPT)
            return s

        observer = session()

        def level():
            observer.write(b"log\r")
            found = re.search(rb"Current log level: (\w+)", observer.until(b"Press CTRL+C to stop...\r\n")).group(1)
            observer.write(b"\x03")
            observer.until(PROMPT)
            return found.decode()

        def start(s, word):
            s.write(b"log " + word + b"\r")
            s.until(b"Press CTRL+C to stop...\r\n")

        def stop(s):
            s.write(b"\x03")
            s.until(PROMPT)

        assert level() == "info"
        # (the session that ends first, the level while the other runs on)
        for first, meanwhile in [("debug", "trace"), ("trace", "debug")]:
            a, b = session(), session()
            start(a, b"debug")
            start(b, b"trace")
            assert level() == "trace"
            stop(a if first == "debug" else b)
            assert level() == meanwhile, first
            stop(b if first == "debug" else a)
            assert level() == "info", f"{first} ended first: the level stays raised"
    finally:
        for connection in connections:
            connection.close()
        console.stop()
