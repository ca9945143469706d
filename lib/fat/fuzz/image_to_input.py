#!/usr/bin/env python3
"""image_to_input.py IMAGE OUTPUT: a disk image as an input of the fat_image fuzz target
(the sector count, then each sector that is not all zeros with its number)."""
import struct
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    image = open(sys.argv[1], "rb").read()
    sectors = (len(image) + 511) // 512
    out = [struct.pack("<I", sectors)]
    for n in range(sectors):
        sector = image[n * 512:(n + 1) * 512].ljust(512, b"\0")
        if any(sector):
            out.append(struct.pack("<I", n) + sector)
    open(sys.argv[2], "wb").write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
