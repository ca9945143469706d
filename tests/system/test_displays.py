"""Both displays come up at boot, and `./tavrik ctl DIR screenshot SHOTS` shows them as a person would."""
import os
import pathlib
import struct
import subprocess
import time
import zlib

CTL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "tavrik-ctl"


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


def ctl(data_dir, *words):
    return subprocess.run(["/usr/bin/python3", str(CTL), str(data_dir), *words],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_screenshot_shows_both_displays_after_boot(firmware, data_dir, tmp_path):
    console = tmp_path / "console.txt"
    with open(console, "wb") as out:
        device = subprocess.Popen([firmware, "--data", str(data_dir), "--for", "30"], stdout=out, stderr=subprocess.STDOUT)
        try:
            started = wait_for(lambda: b"Front Display Service started" in console.read_bytes()
                               and os.path.exists(data_dir / "control.sock"), 20)
            assert started, console.read_text(errors="replace")
            shots = tmp_path / "shots"
            # The warm-up frames take about 70 ms after the start line; the rows then stay on.
            time.sleep(0.5)
            result = ctl(data_dir, "screenshot", str(shots))
            assert result.returncode == 0, result.stderr.decode()
            assert str(shots / "front.png") in result.stdout.decode()

            width, height, channels, rows = read_png(shots / "front.png")
            assert (width, height, channels) == (72 * 8, 16 * 8, 3)
            assert all(row == bytes(len(row)) for row in rows), "nothing drawn yet: a black matrix"
            width, height, channels, rows = read_png(shots / "back.png")
            assert (width, height, channels) == (160, 80, 1)
            assert all(row == bytes(len(row)) for row in rows), "the cleared panel"

            bad = ctl(data_dir, "screenshot")
            assert bad.returncode == 1
            assert "usage: screenshot DIR" in bad.stderr.decode()
            bad = ctl(data_dir, "screenshot", str(tmp_path / "missing" / "deeper"))
            assert bad.returncode == 1
        finally:
            device.terminate()
            device.wait(timeout=30)
    text = console.read_text(errors="replace")
    for tag in ("FrontDisplaySrv", "FrontDisplayDriver", "BackDisplaySrv"):
        assert f"[E][{tag}]" not in text, text
