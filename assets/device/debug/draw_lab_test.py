#!/usr/bin/env python3
"""Draws lab_test_front_display_72x16.png, the front display's sign while a radio test runs: "LAB
TEST" in a 3 x 5 pixel font on a dark red band with an aerial. Run it again after a change and check
in what it wrote."""
import os
import struct
import zlib

W, H = 72, 16
FONT = {
    "L": ["100", "100", "100", "100", "111"], "A": ["010", "101", "111", "101", "101"],
    "B": ["110", "101", "110", "101", "110"], "T": ["111", "010", "010", "010", "010"],
    "E": ["111", "100", "110", "100", "111"], "S": ["011", "100", "010", "001", "110"], " ": ["000"] * 5,
}

px = [[(0, 0, 0, 0)] * W for _ in range(H)]
for y in range(2, 14):
    for x in range(2, 70):
        px[y][x] = (90, 0, 0, 255)
x = 8
for ch in "LAB TEST":
    for row, bits in enumerate(FONT[ch]):
        for col, bit in enumerate(bits):
            if bit == "1":
                for dy in range(2):
                    for dx in range(2):
                        px[3 + row * 2 + dy][x + col * 2 + dx] = (255, 255, 255, 255)
    x += 8 if ch != " " else 4
# The aerial: a mast and two arcs of dots on the right.
for y in range(4, 12):
    px[y][63] = (255, 200, 0, 255)
for dx, dy in ((-2, -1), (2, -1), (-3, -3), (3, -3)):
    px[6 + dy][63 + dx] = (255, 200, 0, 255)


def png(path):
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in px)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


png(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab_test_front_display_72x16.png"))
