#!/usr/bin/env python3
"""Draws the program icon (a rounded blue tile with a white tunnel arch) as an .ico file.

The picture is computed, not stored, so the repository holds no binary and every size is crisp.
Usage: make_icon.py OUT.ico
"""
import struct
import sys

SIZES = (16, 24, 32, 48, 64, 256)
BLUE = (255, 122, 0)  # BGR of RGB(0,122,255), the program's action colour
WHITE = (255, 255, 255)


def coverage(x, y, n, inside):
    """Fraction of a pixel's 4x4 sub-samples that lie inside the shape: cheap anti-aliasing."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            if inside((x + (sx + 0.5) / 4) / n, (y + (sy + 0.5) / 4) / n):
                hits += 1
    return hits / 16.0


def in_tile(u, v):
    r = 0.2
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def in_arch(u, v):
    # An arch: the ring between two half circles over two legs, opening at the bottom like a tunnel.
    cx, cy = 0.5, 0.5
    outer, inner = 0.32, 0.19
    if v <= cy:
        d = ((u - cx) ** 2 + (v - cy) ** 2) ** 0.5
        return inner <= d <= outer
    return 0.78 >= v and (cx - outer <= u <= cx - inner or cx + inner <= u <= cx + outer)


def image(n):
    rows = []
    for y in range(n - 1, -1, -1):  # DIBs are stored bottom-up
        row = bytearray()
        for x in range(n):
            tile = coverage(x, y, n, in_tile)
            arch = coverage(x, y, n, in_arch)
            b, g, r = (round(BLUE[i] * (1 - arch) + WHITE[i] * arch) for i in range(3))
            row += bytes((b, g, r, round(255 * tile)))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask_row = ((n + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels + bytes(mask_row * n)


def main():
    images = [image(n) for n in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
