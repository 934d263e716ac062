#!/usr/bin/env python3
"""Prints the size of a PNG picture and the colour of chosen pixels, for the
tests that check what a renderer drew.

    png_pixels.py FILE.png X,Y ...

First line "WIDTH HEIGHT", then "R G B A" for each pixel asked for (8-bit
truecolour or greyscale, with or without alpha, not interlaced)."""
import struct
import sys
import zlib


def read_png(path, last_row):
    """The picture's size and its rows up to `last_row` (-1: none)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit("unsupported PNG layout")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(min(height, last_row + 1)):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, channels, rows


def main():
    points = [tuple(int(v) for v in shape.split(",")) for shape in sys.argv[2:]]
    width, height, channels, rows = read_png(sys.argv[1], max((y for _, y in points), default=-1))
    print(width, height)
    for x, y in points:
        px = rows[y][x * channels:(x + 1) * channels]
        if channels == 1:
            r = g = b = px[0]
            a = 255
        elif channels == 2:
            r = g = b = px[0]
            a = px[1]
        else:
            r, g, b = px[0], px[1], px[2]
            a = px[3] if channels == 4 else 255
        print(r, g, b, a)


if __name__ == "__main__":
    main()
