#!/usr/bin/env python3
"""The simulated device's development certification declaration: the co-processor's back end
takes the bytes as they are, so a small DER structure of our own stands in for a signed one.
Usage: make_cd.py OUT"""
import sys


def der(tag, body):
    assert len(body) < 0x10000
    if len(body) < 0x80:
        length = bytes([len(body)])
    elif len(body) < 0x100:
        length = bytes([0x81, len(body)])
    else:
        length = bytes([0x82, len(body) >> 8, len(body) & 0xFF])
    return bytes([tag]) + length + body


def main():
    version = der(0x02, b"\x01")
    note = der(0x0C, b"development declaration of the simulated device")
    with open(sys.argv[1], "wb") as out:
        out.write(der(0x30, version + note))


if __name__ == "__main__":
    main()
