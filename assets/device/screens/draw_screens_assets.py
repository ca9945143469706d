#!/usr/bin/env python3
"""Draws the icons of the clock and the apps menu as PNG files in this folder and writes the lists
the build converts them from (images.txt, anims.txt). Run it again after a change and check in
what it wrote; the build does not run it."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REL = os.path.relpath(HERE, os.path.dirname(os.path.dirname(HERE)))  # list paths are relative to assets/

WHITE = (255, 255, 255, 255)
GREY = (150, 150, 150, 255)
RED = (230, 30, 30, 255)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0, 0, 0, 0] for _ in range(w * h)]

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = list(c)

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, c)

    def ring(self, cx, cy, r, c):
        for y in range(self.h):
            for x in range(self.w):
                if abs(math.hypot(x + 0.5 - cx, y + 0.5 - cy) - r) < 0.6:
                    self.put(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            self.put(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps), c)

    def save(self, name):
        raw = b''.join(b'\0' + bytes(v for p in self.px[y * self.w:(y + 1) * self.w] for v in p) for y in range(self.h))

        def chunk(t, d):
            return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
        data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
        return f'{REL}/{name}'


def clock_face(size, hour_hand=(0, -1), minute_hand=(1, 0)):
    c = Canvas(size, size)
    mid = size / 2
    c.ring(mid, mid, mid - 0.8, WHITE)
    cx, cy = int(mid), int(mid)
    r = size / 2 - 2
    c.line(cx, cy, round(cx + hour_hand[0] * r * 0.6), round(cy + hour_hand[1] * r * 0.6), WHITE)
    c.line(cx, cy, round(cx + minute_hand[0] * r * 0.9), round(cy + minute_hand[1] * r * 0.9), WHITE)
    return c


def calendar():
    c = Canvas(13, 14)
    c.rect(0, 1, 13, 14, WHITE)
    c.rect(0, 1, 13, 4, RED)
    c.rect(3, 0, 4, 2, GREY)
    c.rect(9, 0, 10, 2, GREY)
    return c


def back_arrow():
    """A chevron pointing left: the way back."""
    c = Canvas(12, 12)
    for i in range(5):
        for t in range(2):
            c.put(3 + i + t, 5 - i, WHITE)
            c.put(3 + i + t, 6 + i, WHITE)
    return c


def grid(size, filled):
    """Four squares; filled says which of them are drawn (the icon builds up square by square)."""
    c = Canvas(size, size)
    cell = (size - 1) // 2
    for i, on in enumerate(filled):
        if on:
            x = (i % 2) * (cell + 1)
            y = (i // 2) * (cell + 1)
            c.rect(x, y, x + cell, y + cell, WHITE if i != 3 else RED)
    return c


images = [
    ('shared/images/apps_menu_back_12x12.image', back_arrow().save('apps_menu_back_12x12.png')),
    ('apps_assets/clock/images/calendar_13x14.image', calendar().save('calendar_13x14.png')),
    ('apps_assets/apps_menu/images/apps_menu_back_18x18.image', grid(18, [1, 1, 1, 1]).save('apps_menu_back_18x18.png')),
    ('apps_assets/apps_menu/images/clock_front_8x8.image', clock_face(8).save('clock_front_8x8.png')),
    ('apps_assets/apps_menu/images/clock_back_11x11.image', clock_face(11).save('clock_back_11x11.png')),
]
with open(os.path.join(HERE, 'images.txt'), 'w') as f:
    f.write('# Made by draw_screens_assets.py: "path on /ext|tavrik-imageconv arguments" (sources relative to assets/).\n')
    for out, src in images:
        f.write(f'{out}|--cf ARGB8888 {src}\n')

# The apps menu's front icon: "enter" builds the grid square by square, "steady" holds it,
# "exit" takes it apart again.
steps = [[0, 0, 0, 0], [1, 0, 0, 0], [1, 1, 0, 0], [1, 1, 1, 0], [1, 1, 1, 1]]
frames = [grid(13, s).save(f'apps_menu_front_13x13_{i:02d}.png') for i, s in enumerate(steps)]
frames += [grid(13, s).save(f'apps_menu_front_13x13_{len(steps) + i:02d}.png') for i, s in enumerate(reversed(steps[:-1]))]
last = len(frames) - 1
with open(os.path.join(HERE, 'anims.txt'), 'w') as f:
    f.write('# Made by draw_screens_assets.py: "path on /ext|tavrik-animconv arguments" (frames relative to assets/).\n')
    f.write('apps_assets/apps_menu/animations/apps_menu_front_13x13.anim|--fps 10 '
            f'--section enter:0:4 --section steady:4:4 --section exit:4:{last} ' + ' '.join(frames) + '\n')
