"""The command line over TCP as a developer's program meets it: a large paste that arrives while a
command reads, "exit", more sessions than the device serves, and a peer from another network
(other loopback addresses stand for Wi-Fi peers)."""
import hashlib
import os
import socket
import time

from test_cli import PROMPT, Console, tcp_session

BUSY = b"Too many command-line sessions, try again later\r\n"
NOT_HERE = b"The command line is not open to this network\r\n"
# One peer's share of the 8 sessions.
LIMIT = 6


def refusal(port, source="127.0.0.1"):
    """The line a refused connection gets before the device closes it."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
    text = b""
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            break
        text += chunk
    connection.close()
    return text


def test_paste_exit_session_limit_and_other_networks(firmware, data_dir):
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        first, session = tcp_session(port)
        session.until(PROMPT)

        # A paste of 40000 bytes, four times the session pipe, sent at once behind the command (its
        # line ends in CR LF: a LF or NUL straight after a CR would be the rest of the Enter).
        paste = os.urandom(40000)
        session.write(b"storage write_chunk /ext/paste.bin 40000\r\n" + paste)
        session.until(b"Ready\r\n")
        session.until(PROMPT)
        assert session.run(b"storage md5 /ext/paste.bin") == hashlib.md5(paste).hexdigest().encode() + b"\r\n"

        others = [tcp_session(port) for _ in range(LIMIT - 1)]
        for _, other in others:
            assert b"Welcome" in other.until(PROMPT)
        for _ in range(2):
            assert refusal(port) == BUSY
        assert refusal(port, "127.0.0.2") == NOT_HERE

        # "exit" ends a shell and its connection; its place is free again.
        session.write(b"exit\r")
        session.until(b"exit\r\n")
        first.settimeout(20)
        assert first.recv(4096) == b""
        first.close()
        deadline = time.monotonic() + 20
        while True:
            again, again_session = tcp_session(port)
            try:
                greeting = again_session.until(PROMPT, timeout=5)
                break
            except AssertionError:
                again.close()
                assert time.monotonic() < deadline, "the freed place was not given again"
                time.sleep(0.2)
        assert b"Welcome" in greeting
        assert again_session.run(b"storage stat /ext/paste.bin") == b"File, size: 40000b\r\n"
        again.close()
        for connection, _ in others:
            connection.close()
    finally:
        console.stop()
    assert b"Refused 127.0.0.2:" in console.text


def take(session, count, timeout=20):
    """The next count bytes of the session."""
    deadline = time.monotonic() + timeout
    while len(session.pending) < count:
        assert time.monotonic() < deadline, f"only {session.pending!r}"
        chunk = session.read()
        assert chunk != b"", "the session ended"
        session.pending += chunk or b""
    data, session.pending = session.pending[:count], session.pending[count:]
    return data


def test_transfers_with_cr_lf_and_cr_nul_line_ends(firmware, data_dir):
    """nc -C and telnet end a line in CR LF (telnet may send CR NUL): the pair is one Enter, so
    neither the LF nor the NUL reaches the command the line starts, nor the next line."""
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        connection, session = tcp_session(port)
        session.until(PROMPT)
        chunk = bytes(range(256)) * 3
        for end in (b"\r\n", b"\r\x00"):
            name = b"/ext/line_end_%d" % end[1]

            def line(text):
                """Types a line with this client's line end; returns its output before the prompt."""
                session.write(text + end)
                session.until(text + b"\r\n")
                return session.until(PROMPT)[: -len(PROMPT)]

            line(b"storage remove " + name + b".txt")
            session.write(b"storage write " + name + b".txt" + end + b"hello\x03")
            session.until(b"exit by Ctrl+C.\r\n")
            assert session.until(PROMPT) == b"hello\r\n" + PROMPT
            assert line(b"storage read " + name + b".txt") == b"Size: 5\r\nhello\r\n"

            line(b"storage remove " + name + b".bin")
            session.write(b"storage write_chunk %s.bin %d" % (name, len(chunk)) + end + chunk)
            session.until(b"Ready\r\n")
            session.until(PROMPT)
            assert line(b"storage md5 " + name + b".bin") == hashlib.md5(chunk).hexdigest().encode() + b"\r\n"

            # Each "Ready?" takes one answer; the line end after the command is none.
            half = len(chunk) // 2
            session.write(b"storage read_chunks %s.bin %d" % (name, half) + end)
            session.until(b"Size: %d\r\n" % len(chunk))
            got = b""
            for _ in range(2):
                session.until(b"\r\nReady?\r\n")
                session.write(b"y")
                got += take(session, half)
            assert got == chunk
            session.until(PROMPT)
            # Nothing of the transfer is left on the line: the next command runs as typed.
            assert line(b"storage stat " + name + b".bin") == b"File, size: %db\r\n" % len(chunk)
        connection.close()
    finally:
        console.stop()
