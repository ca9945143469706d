#!/usr/bin/env python3
"""Draws the device's images and animation frames as PNG files under assets/device/ and writes
the lists the build converts them from (images.txt, anims.txt). Run it again after a change and
check in what it wrote; the build does not run it."""
import math
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.dirname(HERE)  # the list's source paths are relative to assets/


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def get(self, x, y):
        return self.px[y * self.w + x]

    def put(self, x, y, c, a=1.0):
        x, y = int(x), int(y)
        if not (0 <= x < self.w and 0 <= y < self.h) or a <= 0:
            return
        p = self.px[y * self.w + x]
        a = min(a, 1.0)
        ca = (c[3] if len(c) > 3 else 255) / 255 * a
        for i in range(3):
            p[i] = round(p[i] * (1 - ca) + c[i] * ca)
        p[3] = round(min(255, p[3] + (255 - p[3]) * ca))

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.put(x, y, c)

    def disc(self, cx, cy, rx, ry, c, soft=1.0):
        for y in range(self.h):
            for x in range(self.w):
                if rx <= 0 or ry <= 0:
                    continue
                d = math.hypot((x + 0.5 - cx) / rx, (y + 0.5 - cy) / ry)
                if d < 1:
                    self.put(x, y, c)
                elif d < 1 + soft / max(rx, ry):
                    self.put(x, y, c, 1 - (d - 1) * max(rx, ry) / soft)

    def text(self, x, y, s, c, scale=1):
        for ch in s:
            rows = FONT.get(ch.upper(), FONT[' '])
            for j, row in enumerate(rows):
                for i, bit in enumerate(row):
                    if bit == '#':
                        self.rect(x + i * scale, y + j * scale, x + (i + 1) * scale, y + (j + 1) * scale, c)
            x += (len(rows[0]) + 1) * scale
        return x

    def save(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        raw = b''.join(b'\0' + bytes(v for p in self.px[y * self.w:(y + 1) * self.w] for v in p) for y in range(self.h))
        def chunk(t, d):
            return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
        data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
        with open(path, 'wb') as f:
            f.write(data)


FONT = {
    ' ': ['...', '...', '...', '...', '...'],
    'M': ['#...#', '##.##', '#.#.#', '#...#', '#...#'],
    'I': ['#', '#', '#', '#', '#'],
    'V': ['#...#', '#...#', '#...#', '.#.#.', '..#..'],
    'O': ['.##.', '#..#', '#..#', '#..#', '.##.'],
    'C': ['.###', '#...', '#...', '#...', '.###'],
    'U': ['#..#', '#..#', '#..#', '#..#', '.##.'],
    'S': ['.###', '#...', '.##.', '...#', '###.'],
    'T': ['###', '.#.', '.#.', '.#.', '.#.'],
}

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
RED = (255, 0, 2, 255)
GREEN = (0, 233, 107, 255)

images = []  # (device path, png path relative to HERE, colour format)
anims = []  # (device path, fps, [frame paths], sections)


def image(dest, canvas, cf='ARGB8888', source=None):
    rel = source or 'device/images/' + dest.replace('/', '__').replace('.image', '.png')
    canvas.save(os.path.join(ASSETS, rel))
    images.append((dest, rel, cf))


def anim(dest, fps, frames, sections=(), folder=None):
    base = folder or 'device/anims/' + os.path.basename(dest).replace('.anim', '')
    names = []
    for i, c in enumerate(frames):
        rel = '%s/frame_%02d.png' % (base, i)
        c.save(os.path.join(ASSETS, rel))
        names.append(rel)
    anims.append((dest, fps, names, sections))


def scaled(c, k):
    return tuple(round(v * k) for v in c[:3]) + (255,)


# ---- images ----
c = Canvas(5, 5)
c.rect(0, 0, 2, 5, WHITE)
c.rect(3, 0, 5, 5, WHITE)
image('apps_assets/mivo/images/pause_5x5.image', c)

c = Canvas(6, 5)
for x, y in [(0, 2), (1, 3), (2, 4), (3, 3), (4, 2), (5, 1), (5, 0), (4, 1)]:
    c.put(x, y, RED)
image('apps_assets/mivo/images/tick_red_6x5.image', c)

for name, word in [('mivo', 'MIVO'), ('custom', 'CUSTOM')]:
    c = Canvas(41, 16)
    c.disc(4.5, 8, 3.5, 3.5, WHITE)
    c.text(11, 5, word, WHITE)
    image('apps_assets/mivo/images/header_%s_41x16.image' % name, c)

# The timer indicator's frame over its progress fill: a rounded outline, open inside.
for name, colour in [('mivo', RED), ('rest', GREEN)]:
    c = Canvas(41, 16)
    for x in range(41):
        for y in range(16):
            edge = x in (0, 40) or y in (0, 15)
            corner = (x in (0, 40)) and (y in (0, 15))
            if edge and not corner:
                c.put(x, y, colour)
            elif (x in (1, 39)) and (y in (1, 14)):
                c.put(x, y, colour)
    image('apps_assets/mivo/images/indicator_%s_41x16.image' % name, c)


def hourglass(n):
    c = Canvas(n, n)
    for y in range(n):
        half = abs(y - (n - 1) / 2) / ((n - 1) / 2)
        w = max(1, round(half * (n - 2) / 2))
        c.rect(round(n / 2 - w), y, round(n / 2 + w), y + 1, WHITE)
    c.rect(0, 0, n, 1, WHITE)
    c.rect(0, n - 1, n, n, WHITE)
    return c


def palette(n):
    c = Canvas(n, n)
    c.disc(n / 2, n / 2, n / 2, n / 2 - 0.5, WHITE)
    for (x, y) in [(0.3, 0.35), (0.55, 0.25), (0.72, 0.5)]:
        c.disc(x * n, y * n, n / 10 + 0.4, n / 10 + 0.4, (0, 0, 0, 0) if False else BLACK)
    c.disc(0.38 * n, 0.7 * n, n / 7, n / 7, BLACK)
    return c


def house(n):
    c = Canvas(n, n)
    mid = (n - 1) / 2
    for y in range(n // 2):
        for x in range(n):
            if abs(x - mid) <= y + 0.5:
                c.put(x, y, WHITE)
    c.rect(1, n // 2, n - 1, n, WHITE)
    c.rect(round(mid - n / 8), n - max(2, n // 3), round(mid + n / 8) + 1, n, (0, 0, 0, 0) if False else BLACK)
    return c


def play(n):
    c = Canvas(n, n)
    for x in range(1, n - 1):
        h = (n - 1 - x) / (n - 2) * (n / 2)
        for y in range(n):
            if abs(y - (n - 1) / 2) <= h:
                c.put(x + 1, y, WHITE)
    return c


def sliders(n):
    c = Canvas(n, n)
    for i, knob in enumerate([0.3, 0.7, 0.45]):
        y = 1 + i * (n - 2) // 2
        c.rect(0, y, n, y + 1, WHITE)
        k = round(knob * (n - 3))
        c.rect(k, y - 1, k + 3, y + 2, WHITE)
    return c


image('apps_assets/mivo/images/hourglass_11x11.image', hourglass(11))
image('apps_assets/mivo/images/palette_11x11.image', palette(11))
image('apps_assets/mivo/images/smart_home_11x11.image', house(11))
image('apps_assets/mivo/images/smart_home_8x8.image', house(8))
image('shared/images/start_11x11.image', play(11))
image('shared/images/setup_11x11.image', sliders(11))

for side in ['left', 'right']:
    c = Canvas(28, 7)
    for i in range(6):
        x = 1 + i * 5 if side == 'left' else 26 - i * 5 - 2
        k = (i + 1) / 6
        if side == 'right':
            k = (6 - i) / 6
        grey = (0, 0, 0, round(255 * (0.3 + 0.7 * k)))
        c.rect(x, 2, x + 3, 5, grey)
    image('shared/images/active_indicator_%s_28x7.image' % side, c)


# ---- the status bar's images (back display: white on transparent) ----
SB = 'apps_assets/status_bar/images/'


def pixels(rows):
    c = Canvas(len(rows[0]), len(rows))
    for y, row in enumerate(rows):
        for x, bit in enumerate(row):
            if bit == '#':
                c.put(x, y, WHITE)
            elif bit == '+':
                c.put(x, y, (255, 255, 255, 110))
    return c


BLE = ['...#....', '...##...', '.#.#.#..', '..###...', '..###...', '.#.#.#..', '...##...', '...#....']
WIFI = ['.######.', '#......#', '..####..', '.#....#.', '...##...', '..#..#..', '...##...', '........']
image(SB + 'ble_8x8.image', pixels(BLE))
image(SB + 'ble_connecting_8x8.image', pixels([r.replace('#', '+') for r in BLE]))
image(SB + 'ble_disconnected_8x8.image', pixels([''.join('#' if x == y else ('+' if b == '#' else '.') for x, b in enumerate(r))
                                                 for y, r in enumerate(BLE)]))
image(SB + 'wifi_8x8.image', pixels(WIFI))
image(SB + 'wifi_connecting_8x8.image', pixels(['+' * 0 + r.replace('#', '+') if i < 4 else r for i, r in enumerate(WIFI)]))
image(SB + 'wifi_disconnected_8x8.image', pixels([''.join('#' if x == y else ('+' if b == '#' else '.') for x, b in enumerate(r))
                                                  for y, r in enumerate(WIFI)]))
image(SB + 'sound_on_8x8.image', pixels(['...#....', '..##..#.', '####.#.#', '####.#.#', '####.#.#', '####.#.#',
                                         '..##..#.', '...#....']))
image(SB + 'sound_off_8x8.image', pixels(['...#....', '..##....', '####.#.#', '####..#.', '####..#.', '####.#.#',
                                          '..##....', '...#....']))
image(SB + 'usb_8x12.image', pixels(['...##...', '..####..', '...##...', '#..##...', '#..##..#', '#..##..#', '.#.##.#.',
                                     '..####..', '...##...', '...##...', '..####..', '..####..']))
image(SB + 'battery_8x18.image', pixels(['..####..', '########'] + ['#......#'] * 15 + ['########']))
# Black on the white fill.
bolt = pixels(['..#.', '.##.', '##..', '####', '..##', '.##.', '.#..'])
bolt.px = [[0, 0, 0, p[3]] for p in bolt.px]
image(SB + 'battery_charging_4x7.image', bolt)
image(SB + 'battery_error_2x9.image', pixels(['##', '##', '##', '##', '##', '##', '..', '##', '##']))


# ---- animations ----
def frames_of(n, draw, w=72, h=16, fill=BLACK):
    out = []
    for i in range(n):
        c = Canvas(w, h, fill)
        draw(c, i, n)
        out.append(c)
    return out


def wave(c, i, n):
    # a soft band of light crossing the display, then darkness
    if i >= 24:
        return
    x0 = -12 + i * 84 / 23
    for x in range(72):
        k = max(0.0, 1 - abs(x - x0) / 10)
        if k > 0:
            c.rect(x, 0, x + 1, 16, scaled((90, 90, 110), k))


wave_frames = frames_of(36, wave)
wave_frames.append(Canvas(72, 16, BLACK))
anim('shared/animations/wave_invitation_72x16.anim', 30, wave_frames, [('idle', 36, 36)])


def oval(c, i, n):
    # an iris closing to black and opening again (a multiply mask: white keeps)
    t = 1 - abs(i - (n - 1) / 2) / ((n - 1) / 2)
    r = (1 - t) * 44
    c.rect(0, 0, 72, 16, BLACK)
    c.disc(36, 8, r, r * 0.45, WHITE)


anim('apps_assets/mivo/animations/transition_oval_72x16.anim', 30, frames_of(21, oval))


def sweep(colour):
    def draw(c, i, n):
        t = i / (n - 1)
        edge = t * 2 * 80 - 80
        for x in range(72):
            k = max(0.0, 1 - abs(x - 36 - edge * 0.55) / 30) if t < 1 else 0
            if k > 0:
                c.rect(x, 0, x + 1, 16, scaled(colour, k))
    return draw


anim('apps_assets/mivo/animations/transition_skip_72x16.anim', 30, frames_of(16, sweep(WHITE)))


def flash(colour, rise):
    def draw(c, i, n):
        k = i / rise if i < rise else max(0.0, 1 - (i - rise) / (n - 1 - rise))
        c.rect(0, 0, 72, 16, scaled(colour, k))
    return draw


anim('shared/animations/transition_select_72x16.anim', 30, frames_of(33, flash(WHITE, 3)))
anim('apps_assets/mivo/animations/transition_select_red_72x16.anim', 30, frames_of(33, flash(RED, 3)))
anim('apps_assets/mivo/animations/transition_select_green_72x16.anim', 30, frames_of(33, flash(GREEN, 3)))
anim('apps_assets/mivo/animations/transition_flash_72x16.anim', 30, frames_of(8, flash(WHITE, 4)))


def burst(colour):
    def draw(c, i, n):
        t = i / (n - 1)
        k = min(1.0, t * 5) * (1 - t)
        c.disc(36, 8, 6 + t * 50, 3 + t * 14, scaled(colour, k), soft=4)
    return draw


anim('apps_assets/mivo/animations/transition_done_mivo_72x16.anim', 30, frames_of(19, burst(RED)))
anim('apps_assets/mivo/animations/transition_done_rest_72x16.anim', 30, frames_of(19, burst(GREEN)))


def pause_wipe(c, i, n):
    k = max(0.0, 1 - i / (n - 1))
    x = i * 72 // (n - 1)
    c.rect(0, 0, x, 16, scaled((60, 60, 70), k))


anim('apps_assets/mivo/animations/transition_pause_72x16.anim', 30, frames_of(10, pause_wipe))


def indicator(colour):
    def draw(c, i, n):
        for x in range(72):
            phase = 2 * math.pi * (x / 36 - i / n)
            k = 0.45 + 0.25 * (1 + math.sin(phase)) / 2 + 0.3 * (x / 71)
            c.rect(x, 2, x + 1, 14, scaled(colour, k))
    return draw


anim('apps_assets/mivo/animations/indicator_mivo_72x16.anim', 20, frames_of(20, indicator(RED)))


def grow(colour):
    def draw(c, i, n):
        x = round((i + 1) / n * 72)
        for xx in range(x):
            c.rect(xx, 2, xx + 1, 14, scaled(colour, 0.45 + 0.55 * xx / 71))
    return draw


anim('apps_assets/mivo/animations/indicator_mivo_transition_72x16.anim', 30, frames_of(12, grow(RED)))


def shimmer(c, i, n):
    for x in range(72):
        k = 0.08 + 0.06 * (1 + math.sin(2 * math.pi * (x / 24 + i / n))) / 2
        c.rect(x, 0, x + 1, 16, scaled(WHITE, k))


anim('apps_assets/mivo/animations/overview_72x16.anim', 20, frames_of(20, shimmer))


def confetti(seed, colours, w=72, h=16):
    rnd = random.Random(seed)
    bits = [(rnd.uniform(0, w), rnd.uniform(-h, h), rnd.uniform(0.3, 0.9), rnd.choice(colours)) for _ in range(24)]

    def draw(c, i, n):
        for x, y, speed, colour in bits:
            yy = (y + i * speed * 32 / n) % (2 * h) - h / 2
            c.put(x, yy, colour)
    return draw


anim('apps_assets/mivo/animations/finished_confetti_72x16.anim', 20,
     frames_of(32, confetti(7, [RED, GREEN, WHITE, (255, 200, 0, 255), (60, 140, 255, 255)])))


def ending(c, i, n):
    t = i / (n - 1)
    k = math.sin(math.pi * t)
    c.disc(36, 8, 10 + 26 * t, 4 + 4 * t, scaled(RED, k * 0.8), soft=6)
    if i >= n - 1:
        c.rect(0, 0, 72, 16, BLACK)


anim('apps_assets/mivo/animations/mivo_ending_72x16.anim', 30, frames_of(30, ending))


def start_logo(word):
    def draw(c, i, n):
        k = 0.6 + 0.4 * (1 + math.sin(2 * math.pi * i / n)) / 2
        c.disc(5, 8, 3.5, 3.5, scaled(RED, k))
        c.text(11, 5, word, WHITE)
    return draw


anim('apps_assets/mivo/animations/start_logo_mivo_41x16.anim', 15, frames_of(16, start_logo('MIVO'), 41, 16))
anim('apps_assets/mivo/animations/start_logo_custom_41x16.anim', 15, frames_of(16, start_logo('CUSTOM'), 41, 16))


def particles(colour):
    return confetti(3, [colour, scaled(colour, 0.6)], 41, 16)


anim('apps_assets/mivo/animations/particles_mivo_41x16.anim', 20, frames_of(24, particles(RED), 41, 16))
anim('apps_assets/mivo/animations/particles_rest_41x16.anim', 20, frames_of(24, particles(GREEN), 41, 16))


def arrow(colour):
    def draw(c, i, n):
        dx = [0, 0, 1, 1, 2, 1, 1, 0][i % 8] - 1
        for y in range(5):
            w = 3 - abs(y - 2)
            for x in range(w):
                c.put(1 + x + dx + (1 if y != 2 else 0) * 0, y, colour)
        c.rect(0 + dx, 2, 3 + dx, 3, colour)
    return draw


anim('apps_assets/mivo/animations/arrow_red_5x5.anim', 15, frames_of(8, arrow(RED), 5, 5))
anim('apps_assets/mivo/animations/arrow_green_5x5.anim', 15, frames_of(8, arrow(GREEN), 5, 5))


def timer_icon(c, i, n):
    c.disc(4, 4, 3.7, 3.7, WHITE)
    c.disc(4, 4, 2.7, 2.7, BLACK)
    a = 2 * math.pi * i / n
    for r in (0.5, 1.2, 1.9):
        c.put(4 + r * math.sin(a), 4 - r * math.cos(a), WHITE)


def theme_icon(c, i, n):
    colours = [RED, GREEN, (60, 140, 255, 255), (255, 200, 0, 255)]
    for k, (x, y) in enumerate([(0, 0), (4, 0), (4, 4), (0, 4)]):
        c.rect(x, y, x + 4, y + 4, scaled(colours[(k + i) % 4], 1))


anim('apps_assets/mivo/animations/timer_icon_8x8.anim', 8, frames_of(8, timer_icon, 8, 8))
anim('apps_assets/mivo/animations/theme_icon_8x8.anim', 4, frames_of(4, theme_icon, 8, 8))


# The start menu: "item-0" (Start) and "item-1" (Setup), each looped, and the moves between them.
SMALL = {
    'S': ['###', '#..', '###', '..#', '###'], 'T': ['###', '.#.', '.#.', '.#.', '.#.'],
    'A': ['.#.', '#.#', '###', '#.#', '#.#'], 'R': ['##.', '#.#', '##.', '#.#', '#.#'],
    'E': ['###', '#..', '##.', '#..', '###'], 'U': ['#.#', '#.#', '#.#', '#.#', '###'],
    'P': ['##.', '#.#', '##.', '#..', '#..'],
}


def draw_word(c, x, y, word, colour):
    for ch in word:
        for j, row in enumerate(SMALL[ch]):
            for i, bit in enumerate(row):
                if bit == '#':
                    c.put(x + i, y + j, colour)
        x += 4


def menu_frame(offset, pulse):
    c = Canvas(31, 16, BLACK)
    for k, word in enumerate(['START', 'SETUP']):
        y = 5 + (k - offset) * 12
        selected = abs(k - offset) < 0.5
        draw_word(c, 6, round(y), word, scaled(WHITE, pulse if selected else 0.35))
        if selected:
            c.rect(1, round(y) + 1, 3, round(y) + 4, scaled(RED, pulse))
    return c


menu = []
sections = []
for k in range(2):
    start = len(menu)
    for i in range(8):
        menu.append(menu_frame(k, 0.75 + 0.25 * math.sin(2 * math.pi * i / 8)))
    sections.append(('item-%d' % k, start, len(menu) - 1))
for a, b in [(0, 1), (1, 0)]:
    start = len(menu)
    for i in range(1, 7):
        menu.append(menu_frame(a + (b - a) * i / 6, 1.0))
    sections.append(('transition-%d-to-%d' % (a, b), start, len(menu) - 1))
anim('shared/animations/start_menu_31x16.anim', 20, menu, sections)


# The desktop's mask between applications (multiply: white keeps): black sweeping across.
def mask_sweep(right_to_left):
    out = []
    for i in range(12):
        c = Canvas(72, 16, WHITE)
        edge = (i + 1) * 80 / 12 - 8
        for x in range(72):
            xx = 71 - x if right_to_left else x
            k = min(1.0, max(0.0, (xx - edge) / 8 + 1))
            # the covered part clears behind the moving edge
            v = 1 - min(1.0, max(0.0, 1 - abs(xx - edge) / 8))
            c.rect(x, 0, x + 1, 16, scaled(WHITE, v if xx < edge + 8 else 1.0))
            del k
        out.append(c)
    return out


left = mask_sweep(False)
right = mask_sweep(True)
anim('apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim', 30, left + right,
     [('left_to_right', 0, 11), ('right_to_left', 12, 23)])


def turn_off(c, i, n):
    t = i / (n - 1)
    h = max(0.0, 8 * (1 - t * 2))
    w = 36 * (1 - max(0.0, t * 2 - 1))
    if h >= 0.5:
        c.rect(0, round(8 - h), 72, round(8 + h), scaled(WHITE, 0.7))
    elif w >= 0.5:
        c.rect(round(36 - w), 7, round(36 + w), 9, WHITE)


anim('apps_assets/soft_off/animations/turn_off_72x16.anim', 30, frames_of(16, turn_off))


# ---- themes: assets/themes/NAME holds theme.json and the background's sources ----
THEMES = 'apps_assets/mivo/themes/'


def horizon(top, bottom, sun):
    c = Canvas(72, 16, BLACK)
    for y in range(16):
        k = y / 15
        c.rect(0, y, 72, y + 1, tuple(round(top[i] * (1 - k) + bottom[i] * k) for i in range(3)) + (255,))
    if sun:
        c.disc(52, 15, 7, 7, sun, soft=2)
    return c


image(THEMES + 'sunset/bg_72x16.image', horizon((60, 10, 80), (255, 110, 20), (255, 220, 120, 255)), 'RGB888',
      'themes/sunset/bg_72x16.png')


def forest(c):
    rnd = random.Random(11)
    for x in range(0, 72, 3):
        h = rnd.randint(6, 13)
        for y in range(16 - h, 16):
            w = (y - (16 - h)) // 3
            c.rect(x + 1 - w, y, x + 2 + w, y + 1, (10, 90 + rnd.randint(0, 60), 30, 255))
    return c


image(THEMES + 'forest/bg_72x16.image', forest(horizon((5, 20, 10), (20, 60, 30), None)), 'RGB888',
      'themes/forest/bg_72x16.png')


def ocean(c, i, n):
    for x in range(72):
        for y in range(16):
            k = 0.5 + 0.5 * math.sin(2 * math.pi * (x / 24 - i / n) + y / 3)
            c.put(x, y, (0, round(40 + 60 * k), round(110 + 100 * k), 255))


anim(THEMES + 'ocean/bg_72x16.anim', 15, frames_of(15, ocean), folder='themes/ocean/bg')


# ---- the power-on screens, on the backup volume (/bkp) with the recovery's resources ----
bkp_anims = []


def bkp_anim(dest, fps, frames, sections):
    before = len(anims)
    anim(dest, fps, frames, sections)
    bkp_anims.append(anims.pop(before))


def power_on(w, h, scale):
    def draw(c, i, n):
        intro = 12
        if i < intro:
            k = (i + 1) / intro
            c.disc(w / 2, h / 2, k * w * 0.6, k * h * 0.6, scaled(RED, 1 - k * 0.7), soft=3)
        pulse = 0.55 + 0.45 * math.sin(2 * math.pi * max(0, i - intro) / (n - intro)) if i >= intro else min(1, i / intro)
        word_w = (sum(len(FONT[ch][0]) + 1 for ch in 'MIVO') - 1) * scale
        c.text(round(w / 2 - word_w / 2), round(h / 2 - 2.5 * scale), 'MIVO', scaled(WHITE, pulse), scale)
    return draw


bkp_anim('recovery/resources/power_on/animations/front_power_on_72x16.anim', 15, frames_of(28, power_on(72, 16, 1)),
         [('loop', 12, 27)])
bkp_anim('recovery/resources/power_on/animations/back_power_on_148x80.anim', 15,
         frames_of(28, power_on(148, 80, 4), 148, 80), [('loop', 12, 27)])


# ---- the lists ----
def write_list(name, header, rows):
    with open(os.path.join(HERE, name), 'w') as f:
        f.write(header)
        for row in rows:
            f.write(row + '\n')


write_list('images.txt', '# Made by draw_assets.py: "path on /ext|tavrik-imageconv arguments" (sources here).\n',
           ['%s|--cf %s %s' % (d, cf, p) for d, p, cf in images])
rows = []
for d, fps, names, secs in anims:
    args = '--fps %d' % fps + ''.join(' --section %s:%d:%d' % s for s in secs)
    rows.append('%s|%s %s' % (d, args, ' '.join(names)))
write_list('anims.txt', '# Made by draw_assets.py: "path on /ext|tavrik-animconv arguments" (frames here).\n', rows)
rows = []
for d, fps, names, secs in bkp_anims:
    args = '--fps %d' % fps + ''.join(' --section %s:%d:%d' % s for s in secs)
    rows.append('%s|%s %s' % (d, args, ' '.join(names)))
write_list('bkp_anims.txt', '# Made by draw_assets.py: "path on /bkp|tavrik-animconv arguments" (frames here).\n', rows)
