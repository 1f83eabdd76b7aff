#!/usr/bin/env python3
"""Draws the application icon as a PNG: a photograph (a dusk sky over hills)
on a dark rounded tile, with the corner marks of a frame closing in on it,
the pan and zoom the slideshows are made of. Standard library only.

usage: make_icon.py OUTPUT.png [SIZE]
"""
import math
import struct
import sys
import zlib

SUPER = 3  # samples per pixel along each axis


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def colour_at(u, v):
    """RGBA of the icon at (u, v) in [0, 1]^2, or None outside it."""
    if not rounded_rect(u, v, 0.02, 0.02, 0.98, 0.98, 0.18):
        return None
    colour = mix((40, 42, 54), (22, 22, 30), v)  # the tile
    # The photograph: a frame, then the sky, sun and hills inside it.
    if rounded_rect(u, v, 0.14, 0.22, 0.86, 0.78, 0.03):
        colour = (236, 236, 240)
        if 0.17 <= u <= 0.83 and 0.25 <= v <= 0.75:
            t = (v - 0.25) / 0.5
            colour = mix((255, 170, 92), (120, 72, 160), 1 - t)  # dusk, warm near the hills
            if (u - 0.62) ** 2 + (v - 0.46) ** 2 <= 0.065 ** 2:
                colour = (255, 226, 140)
            far = 0.60 + 0.06 * math.sin(u * 9.0 + 1.2)
            near = 0.66 + 0.05 * math.sin(u * 13.0 - 0.4)
            if v >= far:
                colour = (72, 60, 110)
            if v >= near:
                colour = (38, 34, 62)
    # The corner marks of the frame the camera closes in on.
    x0, y0, x1, y1, arm, w = 0.30, 0.34, 0.70, 0.66, 0.08, 0.022
    for cx, cy, dx, dy in ((x0, y0, 1, 1), (x1, y0, -1, 1), (x0, y1, 1, -1), (x1, y1, -1, -1)):
        horizontal = abs(v - cy) <= w / 2 and 0 <= (u - cx) * dx <= arm
        vertical = abs(u - cx) <= w / 2 and 0 <= (v - cy) * dy <= arm
        if horizontal or vertical:
            colour = (255, 255, 255)
    return colour


def render(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            r = g = b = a = 0.0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((x + (sx + 0.5) / SUPER) / size, (y + (sy + 0.5) / SUPER) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = SUPER * SUPER
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main():
    output = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with open(output + ".part", "wb") as f:
        f.write(png(size, render(size)))
    import os
    os.replace(output + ".part", output)


if __name__ == "__main__":
    main()
