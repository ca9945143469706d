#!/usr/bin/env python3
"""Draws the icons of the settings menu and the settings applications as PNG files in this folder
and writes the lists the build converts them from (images.txt, anims.txt). Run it again after a
change and check in what it wrote; the build does not run it. A settings application adds its
icons to ICONS (or ANIMS) below."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REL = os.path.relpath(HERE, os.path.dirname(os.path.dirname(HERE)))  # list paths are relative to assets/

WHITE = (255, 255, 255, 255)
GREY = (120, 120, 120, 255)
RED = (237, 0, 24, 255)
GREEN = (22, 200, 80, 255)
BLUE = (0, 120, 255, 255)
CYAN = (0, 184, 217, 255)
YELLOW = (250, 200, 20, 255)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0, 0, 0, 0] for _ in range(w * h)]

    def put(self, x, y, c):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = list(c)

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1):
            self.put(x, y0, c)
            self.put(x, y1 - 1, c)
        for y in range(y0, y1):
            self.put(x0, y, c)
            self.put(x1 - 1, y, c)

    def ring(self, cx, cy, r, c, width=0.6, arc=None):
        for y in range(self.h):
            for x in range(self.w):
                dx, dy = x + 0.5 - cx, y + 0.5 - cy
                if abs(math.hypot(dx, dy) - r) >= width:
                    continue
                if arc and not arc(math.atan2(dy, dx)):
                    continue
                self.put(x, y, c)

    def disc(self, cx, cy, r, c):
        for y in range(self.h):
            for x in range(self.w):
                if math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= r:
                    self.put(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(int(steps) + 1):
            self.put(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, c)

    def save(self, name):
        raw = b''.join(b'\0' + bytes(v for p in self.px[y * self.w:(y + 1) * self.w] for v in p) for y in range(self.h))

        def chunk(t, d):
            return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
        data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
        return f'{REL}/{name}'


def gear(size, c=WHITE, turn=0.0):
    """A cog: a ring with teeth; turn rotates the teeth (for the animation)."""
    k = Canvas(size, size)
    mid = size / 2
    k.ring(mid, mid, size * 0.28, c, width=size * 0.1)
    for i in range(6):
        a = turn + i * math.pi / 3
        for r in (size * 0.38, size * 0.45):
            k.put(mid - 0.5 + math.cos(a) * r, mid - 0.5 + math.sin(a) * r, c)
    return k


def back_chevron(w, h, c=WHITE):
    k = Canvas(w, h)
    mid = (h - 1) / 2
    for i in range(int(mid) + 1):
        k.put(w - 2 - i, mid - i if mid - i >= 0 else 0, c)
        k.put(w - 2 - i, mid + i, c)
    return k


def wifi(size, c=WHITE, dot=None):
    """Three arcs over a dot."""
    k = Canvas(size, size)
    cx, cy = size / 2, size - 1.0
    up = lambda a: -2.4 < a < -0.75
    for r in (size * 0.3, size * 0.58, size * 0.86):
        k.ring(cx, cy, r, c, width=0.55, arc=up)
    k.disc(cx, cy - 0.3, max(0.8, size * 0.09), dot or c)
    return k


def wifi_badge(size, c, badge):
    k = wifi(size, c)
    if badge:
        k.disc(size - 2.0, 2.0, 1.6, badge)
    return k


def checkmark(w, h, c=GREEN):
    k = Canvas(w, h)
    third = w // 3
    k.line(0, h // 2, third, h - 1, c)
    k.line(third, h - 1, w - 1, 0, c)
    k.line(1, h // 2, third + 1, h - 1, c) if w > 8 else None
    return k


def cross(w, h, c=RED):
    k = Canvas(w, h)
    k.line(0, 0, w - 1, h - 1, c)
    k.line(w - 1, 0, 0, h - 1, c)
    if w > 8:
        k.line(1, 0, w - 1, h - 2, c)
        k.line(w - 2, 0, 0, h - 2, c)
    return k


def info(size, c=CYAN):
    k = Canvas(size, size)
    k.ring(size / 2, size / 2, size / 2 - 0.6, c)
    mid = size // 2
    k.put(mid, size * 0.25, WHITE)
    k.rect(mid, int(size * 0.42), mid + 1, int(size * 0.8), WHITE)
    return k


def spinner(size, c=WHITE):
    k = Canvas(size, size)
    k.ring(size / 2, size / 2, size / 2 - 1, c, width=0.7 if size < 10 else 1.0, arc=lambda a: a > -1.0 or a < -2.6)
    return k


def warning(size, c=YELLOW):
    k = Canvas(size, size)
    for y in range(size):
        half = y / 2
        k.rect(int(size / 2 - half - 0.5), y, int(size / 2 + half + 0.5), y + 1, c)
    mid = size // 2
    k.rect(mid - 1 if size % 2 == 0 else mid, 2, mid + 1 if size % 2 == 0 else mid + 1, size - 3, (0, 0, 0, 255))
    k.put(mid, size - 2, (0, 0, 0, 255))
    return k


def ble(size, c=WHITE, mark=None):
    """The rune: a vertical stroke with two loops to the right."""
    k = Canvas(size, size)
    x = size // 2 - 1
    top, bottom = 0, size - 1
    k.line(x, top, x, bottom, c)
    q = size // 4
    k.line(x, top, x + q + 1, top + q, c)
    k.line(x + q + 1, top + q, x - q, bottom - q, c)
    k.line(x, bottom, x + q + 1, bottom - q, c)
    k.line(x + q + 1, bottom - q, x - q, top + q, c)
    if mark:
        k.disc(size - 1.5, size - 1.5, 1.5, mark)
    return k


def house(size, c=WHITE):
    k = Canvas(size, size)
    mid = (size - 1) / 2
    roof = size // 2
    for i in range(roof + 1):
        k.put(mid - i, roof - i, c)
        k.put(mid + i, roof - i, c)
    k.frame(1, roof, size - 1, size, c)
    return k


def speaker(size, c=WHITE):
    k = Canvas(size, size)
    k.rect(0, size // 3, size // 4 + 1, size - size // 3, c)
    for i in range(size // 2):
        k.rect(size // 4, size // 3 - i // 2, size // 4 + i + 1, size - size // 3 + i // 2, c) if i < 2 else None
    k.line(size // 4 + 1, size // 3, size // 2, 0, c)
    k.line(size // 4 + 1, size - size // 3, size // 2, size - 1, c)
    k.line(size // 2, 0, size // 2, size - 1, c)
    k.ring(size / 2, size / 2, size / 2 - 0.5, c, arc=lambda a: -0.8 < a < 0.8)
    return k


def account(size, c=WHITE):
    k = Canvas(size, size)
    k.disc(size / 2, size * 0.3, size * 0.22, c)
    k.ring(size / 2, size * 1.05, size * 0.45, c, width=0.7, arc=lambda a: a < 0)
    return k


def chip(size, c=WHITE):
    k = Canvas(size, size)
    k.frame(2, 2, size - 2, size - 2, c)
    for i in range(3, size - 3, 2):
        k.put(i, 0, c)
        k.put(i, size - 1, c)
        k.put(0, i, c)
        k.put(size - 1, i, c)
    return k


def lock(size, c=WHITE):
    """A padlock: a shackle over a body with a keyhole."""
    k = Canvas(size, size)
    body = size // 2 - 1
    k.rect(1, body, size - 1, size, c)
    k.ring(size / 2, body, size / 2 - 2.2, c, width=0.7, arc=lambda a: a < 0.1 and a > -math.pi - 0.1)
    k.put(size // 2, body + (size - body) // 2, (0, 0, 0, 255))
    k.put(size // 2 - 1 if size % 2 == 0 else size // 2, body + (size - body) // 2, (0, 0, 0, 255))
    return k


def battery(size, c=WHITE, level=0.2, fill=RED, bolt=False):
    """A battery lying on its side, filled to level; bolt marks charging."""
    k = Canvas(size, size)
    top, bottom = size // 4, size - size // 4
    k.frame(0, top, size - 1, bottom, c)
    k.rect(size - 1, top + 1, size, bottom - 1, c)
    k.rect(1, top + 1, 1 + max(1, int((size - 3) * level)), bottom - 1, fill)
    if bolt:
        mid = size // 2
        k.line(mid + 1, top, mid - 1, size // 2, YELLOW)
        k.line(mid - 1, size // 2, mid + 1, size // 2, YELLOW)
        k.line(mid + 1, size // 2, mid - 1, bottom - 1, YELLOW)
    return k


def error_mark(size, c=RED):
    """A ring with an exclamation mark."""
    k = Canvas(size, size)
    mark = (0, 0, 0, 255) if c == WHITE else WHITE
    k.disc(size / 2, size / 2, size / 2 - 0.2, c)
    mid = size // 2
    k.rect(mid - (1 if size % 2 == 0 else 0), 2, mid + 1, size - 4, mark)
    k.rect(mid - (1 if size % 2 == 0 else 0), size - 3, mid + 1, size - 2, mark)
    return k


def spinner_turn(size, turn, c=WHITE):
    """The spinner's arc turned by turn radians (the frames of the spinner animations)."""
    k = Canvas(size, size)

    def gap(a):
        d = (a - turn) % (2 * math.pi)
        return d > 1.6
    k.ring(size / 2, size / 2, size / 2 - 1, c, width=0.7 if size < 10 else 1.0, arc=gap)
    return k


def speaker_level(size, c=WHITE, waves=2):
    """A speaker cone with 0 (muted: a cross), 1 or 2 sound waves."""
    k = Canvas(size, size)
    body = max(2, size // 4)
    top, bottom = size // 3, size - size // 3
    k.rect(0, top, body, bottom, c)
    cone = size // 2
    for x in range(body, cone + 1):
        spread = (x - body) * top // max(1, cone - body)
        k.rect(x, top - spread, x + 1, bottom + spread, c)
    if waves == 0:
        k.line(cone + 1 + size // 8, top, size - 1, bottom - 1, c)
        k.line(cone + 1 + size // 8, bottom - 1, size - 1, top, c)
    for w in range(waves):
        k.ring(cone - 1, size / 2, 1.2 + (w + 1) * (size - cone) / 2.2, c, width=0.55, arc=lambda a: -0.9 < a < 0.9)
    return k


def sun(size, c=YELLOW):
    k = Canvas(size, size)
    mid = size / 2
    k.disc(mid, mid, size * 0.22, c)
    for i in range(8):
        a = i * math.pi / 4
        r0, r1 = size * 0.33, size * 0.48
        k.line(mid - 0.5 + r0 * math.cos(a), mid - 0.5 + r0 * math.sin(a),
               mid - 0.5 + r1 * math.cos(a), mid - 0.5 + r1 * math.sin(a), c)
    return k


def clock_face(size, c=WHITE):
    k = Canvas(size, size)
    mid = (size - 1) / 2
    k.ring(size / 2, size / 2, size / 2 - 0.6, c)
    k.line(mid, mid, mid, size * 0.2, c)
    k.line(mid, mid, size * 0.75, mid, c)
    return k


def bug(size, c=WHITE):
    k = Canvas(size, size)
    mid = size / 2
    k.disc(mid, size * 0.58, size * 0.3, c)
    k.disc(mid, size * 0.22, size * 0.16, c)
    for y in (0.45, 0.62, 0.8):
        k.line(0, size * y, size * 0.2, size * y, c)
        k.line(size * 0.8, size * y, size - 1, size * y, c)
    k.line(mid - 0.5, size * 0.4, mid - 0.5, size - 1, (0, 0, 0, 0))
    return k


def mark_box(size, text_rows, c=WHITE):
    """A certification mark: a frame with a few pixel rows of lettering inside."""
    k = Canvas(size, size)
    k.frame(0, 0, size, size, c)
    for j, row in enumerate(text_rows):
        for i, bit in enumerate(row):
            if bit == '#':
                k.rect(4 + i * 2, 8 + j * 2, 6 + i * 2, 10 + j * 2, c)
    return k


MARKS = {
    'fcc': ['###.###.###', '#...#...#..', '##..#...#..', '#...#...#..', '#...###.###'],
    'ce': ['###.###', '#...#..', '#...##.', '#...#..', '###.###'],
    'uk': ['#.#.#.#', '#.#.##.', '#.#.#..', '#.#.##.', '###.#.#'],
    'dispose': ['#.....#', '.#####.', '.#...#.', '.#####.', '#.....#'],
    'rohs': ['##..##.', '#.#.#.#', '##..#.#', '#.#.#.#', '#.#.##.'],
}

ICONS = [
    # The settings menu and the shared views.
    ('apps_assets/settings/images/settings_back_7x7.image', back_chevron(7, 7), 'settings_back_7x7.png'),
    ('apps_assets/settings/images/settings_back_18x18.image', gear(18), 'settings_back_18x18.png'),
    ('apps_assets/settings/images/wifi_front_7x7.image', wifi(7, CYAN), 'wifi_front_7x7.png'),
    ('apps_assets/settings/images/wifi_back_12x12.image', wifi(12), 'wifi_back_12x12.png'),
    ('apps_assets/settings/images/checkmark_front_8x6.image', checkmark(8, 6), 'checkmark_front_8x6.png'),
    ('apps_assets/settings/images/checkmark_back_12x10.image', checkmark(12, 10, WHITE), 'checkmark_back_12x10.png'),
    ('apps_assets/settings/images/cross_front_7x7.image', cross(7, 7), 'cross_front_7x7.png'),
    ('apps_assets/settings/images/cross_back_10x11.image', cross(10, 11, WHITE), 'cross_back_10x11.png'),
    ('apps_assets/settings/images/info_front_7x7.image', info(7), 'info_front_7x7.png'),
    ('apps_assets/settings/images/spinner_front_7x7.image', spinner(7), 'spinner_front_7x7.png'),
    ('apps_assets/settings/images/spinner_back_16x16.image', spinner(16), 'spinner_back_16x16.png'),
    ('apps_assets/settings/images/warning_front_8x8.image', warning(8), 'warning_front_8x8.png'),
    ('apps_assets/settings/images/error_back_11x11.image', warning(11, WHITE), 'error_back_11x11.png'),
    # Bluetooth.
    ('apps_assets/ble_settings/images/ble_front_gray_8x8.image', ble(8, GREY), 'ble_front_gray_8x8.png'),
    ('apps_assets/ble_settings/images/ble_front_8x8.image', ble(8, BLUE), 'ble_front_8x8.png'),
    ('apps_assets/ble_settings/images/ble_front_paired_8x8.image', ble(8, BLUE, CYAN), 'ble_front_paired_8x8.png'),
    ('apps_assets/ble_settings/images/ble_front_checkmark_8x8.image', ble(8, BLUE, GREEN), 'ble_front_checkmark_8x8.png'),
    ('apps_assets/ble_settings/images/ble_back_11x11.image', ble(11), 'ble_back_11x11.png'),
    ('apps_assets/ble_settings/images/ble_back_pairing_11x11.image', ble(11, WHITE, GREY), 'ble_back_pairing_11x11.png'),
    ('apps_assets/ble_settings/images/ble_back_paired_11x11.image', ble(11, WHITE, WHITE), 'ble_back_paired_11x11.png'),
    ('apps_assets/ble_settings/images/ble_back_white_11x11.image', ble(11), 'ble_back_white_11x11.png'),
    # Wi-Fi.
    ('apps_assets/wifi_settings/images/wifi_front_error_8x8.image', wifi_badge(8, WHITE, RED), 'wifi_front_error_8x8.png'),
    ('apps_assets/wifi_settings/images/wifi_front_ok_8x8.image', wifi(8, CYAN), 'wifi_front_ok_8x8.png'),
    ('apps_assets/wifi_settings/images/wifi_front_gray_8x8.image', wifi(8, GREY), 'wifi_front_gray_8x8.png'),
    ('apps_assets/wifi_settings/images/wifi_back_error_11x11.image', wifi_badge(11, WHITE, GREY), 'wifi_back_error_11x11.png'),
    ('apps_assets/wifi_settings/images/wifi_back_ok_11x11.image', wifi(11), 'wifi_back_ok_11x11.png'),
    ('apps_assets/wifi_settings/images/wifi_back_11x11.image', wifi(11, GREY), 'wifi_back_11x11.png'),
    ('apps_assets/wifi_settings/images/back_arrow_5x5.image', back_chevron(5, 5), 'back_arrow_5x5.png'),
    # Smart home.
    ('apps_assets/matter_settings/images/house_front_8x8.image', house(8, YELLOW), 'house_front_8x8.png'),
    ('apps_assets/matter_settings/images/house_back_11x11.image', house(11), 'house_back_11x11.png'),
    ('apps_assets/matter_settings/images/matter_back_14x14.image', house(14, (0, 0, 0, 255)), 'matter_back_14x14.png'),
    # Account, firmware: their rows.
    ('apps_assets/account_settings/images/account_front_ok_8x8.image', account(8, CYAN), 'account_front_ok_8x8.png'),
    ('apps_assets/account_settings/images/account_front_gray_8x8.image', account(8, GREY), 'account_front_gray_8x8.png'),
    ('apps_assets/account_settings/images/account_back_11x11.image', account(11), 'account_back_11x11.png'),
    ('apps_assets/account_settings/images/lock_front_12x12.image', lock(12), 'lock_front_12x12.png'),
    ('apps_assets/account_settings/images/lock_back_11x11.image', lock(11), 'lock_back_11x11.png'),
    ('apps_assets/settings/images/error_front_7x7.image', error_mark(7), 'error_front_7x7.png'),
    ('apps_assets/settings/images/error_back_10x10.image', error_mark(10, WHITE), 'error_back_10x10.png'),
    ('apps_assets/firmware/images/microchip_front_8x8.image', chip(8, GREEN), 'microchip_front_8x8.png'),
    ('apps_assets/firmware/images/microchip_back_11x11.image', chip(11), 'microchip_back_11x11.png'),
    ('apps_assets/firmware/images/checkmark_front_8x8.image', checkmark(8, 8), 'checkmark_front_8x8.png'),
    ('apps_assets/firmware/images/checkmark_back_11x11.image', checkmark(11, 11, WHITE), 'checkmark_back_11x11.png'),
    ('apps_assets/firmware/images/charging_battery_front_8x8.image', battery(8, fill=YELLOW, bolt=True),
     'charging_battery_front_8x8.png'),
    ('apps_assets/firmware/images/low_battery_front_8x8.image', battery(8), 'low_battery_front_8x8.png'),
    ('shared/images/error_front_8x8.image', error_mark(8), 'shared_error_front_8x8.png'),
    ('shared/images/error_back_11x11.image', error_mark(11, WHITE), 'shared_error_back_11x11.png'),
    # Sound, brightness, time and the debug application list.
    ('apps_assets/sound_settings/images/speaker_front_8x8.image', speaker_level(8, GREEN), 'speaker_front_8x8.png'),
    ('apps_assets/sound_settings/images/speaker_front_100_8x8.image', speaker_level(8, WHITE, 2), 'speaker_front_100_8x8.png'),
    ('apps_assets/sound_settings/images/speaker_front_50_8x8.image', speaker_level(8, WHITE, 1), 'speaker_front_50_8x8.png'),
    ('apps_assets/sound_settings/images/speaker_front_mute_8x8.image', speaker_level(8, WHITE, 0), 'speaker_front_mute_8x8.png'),
    ('apps_assets/sound_settings/images/speaker_back_100_11x11.image', speaker_level(11, WHITE, 2), 'speaker_back_100_11x11.png'),
    ('apps_assets/sound_settings/images/speaker_back_50_11x11.image', speaker_level(11, WHITE, 1), 'speaker_back_50_11x11.png'),
    ('apps_assets/sound_settings/images/speaker_back_mute_11x11.image', speaker_level(11, WHITE, 0), 'speaker_back_mute_11x11.png'),
    ('apps_assets/brightness_settings/images/sun_front_8x8.image', sun(8), 'sun_front_8x8.png'),
    ('apps_assets/brightness_settings/images/sun_back_11x11.image', sun(11, WHITE), 'sun_back_11x11.png'),
    ('apps_assets/time_settings/images/clock_front_8x8.image', clock_face(8, CYAN), 'clock_front_8x8.png'),
    ('apps_assets/time_settings/images/clock_back_11x11.image', clock_face(11), 'clock_back_11x11.png'),
    ('apps_assets/debug_app_list/images/debug_front_8x8.image', bug(8, RED), 'debug_front_8x8.png'),
    ('apps_assets/debug_app_list/images/debug_back_11x11.image', bug(11), 'debug_back_11x11.png'),
    # System and About.
    ('apps_assets/system_settings/images/system_settings_front_8x8.image', gear(8, GREY), 'system_settings_front_8x8.png'),
    ('apps_assets/system_settings/images/system_settings_back_11x11.image', gear(11), 'system_settings_back_11x11.png'),
    ('apps_assets/about/images/info_front_8x8.image', info(8), 'info_front_8x8.png'),
    ('apps_assets/about/images/info_back_11x11.image', info(11, WHITE), 'info_back_11x11.png'),
] + [
    (f'apps_assets/about/images/about_{name}_back_24x24.image', mark_box(24, rows), f'about_{name}_back_24x24.png')
    for name, rows in MARKS.items()
]

with open(os.path.join(HERE, 'images.txt'), 'w') as f:
    f.write('# Made by draw_settings_assets.py: "path on /ext|tavrik-imageconv arguments" (sources relative to assets/).\n')
    for out, canvas, name in ICONS:
        f.write(f'{out}|--cf ARGB8888 {canvas.save(name)}\n')


def anim(path, fps, frames, sections=''):
    return f'{path}|--fps {fps} {sections}' + ' '.join(frames)


# The settings menu's front icon: "enter" turns the cog in, "steady" holds it, "exit" turns it out.
turns = [i * math.pi / 18 for i in range(7)]
gear_frames = [gear(13, WHITE, t).save(f'settings_front_13x13_{i:02d}.png') for i, t in enumerate(turns)]
gear_frames += [gear(13, WHITE, -t).save(f'settings_front_13x13_{len(turns) + i:02d}.png') for i, t in enumerate(turns[1:])]
last = len(gear_frames) - 1
# Bluetooth pairing: the rune fades in and out.
pulse = [ble(8, tuple(int(v * s) for v in BLUE[:3]) + (255,)).save(f'ble_pairing_8x8_{i:02d}.png')
         for i, s in enumerate([1.0, 0.75, 0.5, 0.3, 0.5, 0.75])]
# The shared spinners: the arc goes round once.
spin_front = [spinner_turn(8, i * math.pi / 4).save(f'spinner_front_8x8_{i:02d}.png') for i in range(8)]
spin_back = [spinner_turn(16, i * math.pi / 4).save(f'spinner_back_16x16_{i:02d}.png') for i in range(8)]
ANIMS = [
    anim('apps_assets/settings/animations/settings_front_13x13.anim', 12, gear_frames,
         f'--section enter:0:6 --section steady:6:6 --section exit:6:{last} '),
    anim('apps_assets/ble_settings/animations/ble_pairing_8x8.anim', 8, pulse),
    anim('shared/animations/spinner_front_8x8.anim', 12, spin_front),
    anim('shared/animations/spinner_back_16x16.anim', 12, spin_back),
]
with open(os.path.join(HERE, 'anims.txt'), 'w') as f:
    f.write('# Made by draw_settings_assets.py: "path on /ext|tavrik-animconv arguments" (frames relative to assets/).\n')
    for row in ANIMS:
        f.write(row + '\n')
