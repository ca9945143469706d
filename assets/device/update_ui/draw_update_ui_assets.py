#!/usr/bin/env python3
"""Draws the update progress screen's icons as PNG files in this folder and writes the list the
build converts them from (images.txt). Run it again after a change and check in what it wrote;
the build does not run it."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REL = os.path.relpath(HERE, os.path.dirname(os.path.dirname(HERE)))  # list paths are relative to assets/
WHITE = (255, 255, 255, 255)


def png(name, w, h, pixels):
    """pixels: the set of (x, y) drawn in white on transparency."""
    raw = b''.join(b'\0' + b''.join(bytes(WHITE if (x, y) in pixels else (0, 0, 0, 0)) for x in range(w))
                   for y in range(h))

    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)
    return f'{REL}/{name}'


def download(size):
    """An arrow pointing down into a tray."""
    mid = size // 2
    px = {(mid, y) for y in range(0, size - 4)}
    for i in range(1, 4):
        px |= {(mid - i, size - 5 - i), (mid + i, size - 5 - i)}
    px |= {(x, size - 1) for x in range(size)} | {(0, size - 2), (size - 1, size - 2)}
    return px


def arrow_back(size):
    """A hooked arrow turning back to the left, as on the Back key."""
    px = {(x, 3) for x in range(2, size - 2)}
    px |= {(size - 2, y) for y in range(4, size - 3)} | {(x, size - 3) for x in range(3, size - 2)}
    px |= {(3, 2), (4, 1), (3, 4), (4, 5)}
    return px


ICONS = [
    ('apps_assets/update_ui/images/download_back_12x12.image', 12, 12, download(12), 'download_back_12x12.png'),
    ('apps_assets/update_ui/images/arrow_back_11x11.image', 11, 11, arrow_back(11), 'arrow_back_11x11.png'),
]

if __name__ == '__main__':
    rows = ['# Made by draw_update_ui_assets.py: "path on /ext|tavrik-imageconv arguments" (sources here).']
    for path, w, h, pixels, name in ICONS:
        rows.append(f'{path}|--cf ARGB8888 {png(name, w, h, pixels)}')
    with open(os.path.join(HERE, 'images.txt'), 'w') as f:
        f.write('\n'.join(rows) + '\n')
