#!/usr/bin/env python3
"""Draws Drevik's icon and writes res/drevik.ico (icon group 128 of the program).

The picture: a dark controller chip with pins on all four sides and a rainbow light bar across it - the
lighting controller whose firmware the tool updates.

The file holds 13 images, in this order: 48, 32, 24 and 16 pixels at 4 bits per pixel (the 16 standard
Windows colours); the same four sizes at 8 bits per pixel; 256, 48, 32, 24 and 16 pixels at 32 bits per
pixel with alpha, the 256-pixel one stored as PNG. Python's standard library only; the output is the same
byte for byte on every run.

Usage: python3 res/make_icon.py [output.ico]   (default: drevik.ico beside this script)
"""

import colorsys
import os
import struct
import sys
import zlib

# (size, bits per pixel), in the order of the icon directory.
IMAGES = [(48, 4), (32, 4), (24, 4), (16, 4),
          (48, 8), (32, 8), (24, 8), (16, 8),
          (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)]

BODY = (38, 42, 52)
BODY_EDGE = (92, 100, 116)
PIN = (214, 172, 64)
MARK = (128, 136, 152)

# Geometry in units of the icon's side.
BODY_LO, BODY_HI, BODY_RADIUS, EDGE = 0.20, 0.80, 0.07, 0.035
PIN_LO, PIN_HI = 0.07, 0.93
BAR_X0, BAR_X1, BAR_Y0, BAR_Y1 = 0.27, 0.73, 0.43, 0.57
MARK_X, MARK_Y, MARK_R = 0.31, 0.31, 0.04


def pin_count(size):
    if size <= 16:
        return 3
    if size <= 32:
        return 4
    if size <= 48:
        return 5
    return 7


def in_rounded_rect(x, y, lo, hi, radius):
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_pin(x, y, pins):
    # Pins sit in `pins` equal slots along each side of the body, each half a slot wide.
    span = BODY_HI - BODY_LO
    slot = span / pins
    for along, across in ((x, y), (y, x)):
        if BODY_LO <= along <= BODY_HI and (PIN_LO <= across < BODY_LO or BODY_HI < across <= PIN_HI):
            offset = (along - BODY_LO) % slot
            if slot * 0.25 <= offset <= slot * 0.75:
                return True
    return False


def bar_colour(x):
    hue = (x - BAR_X0) / (BAR_X1 - BAR_X0) * 0.83  # red through violet
    r, g, b = colorsys.hsv_to_rgb(min(max(hue, 0.0), 0.83), 1.0, 1.0)
    return (round(r * 255), round(g * 255), round(b * 255))


def sample(x, y, pins):
    """The colour (r, g, b, a) of the picture at the point (x, y) of the unit square."""
    if BAR_X0 <= x <= BAR_X1 and BAR_Y0 <= y <= BAR_Y1:
        return bar_colour(x) + (255,)
    if in_rounded_rect(x, y, BODY_LO, BODY_HI, BODY_RADIUS):
        if (x - MARK_X) ** 2 + (y - MARK_Y) ** 2 <= MARK_R ** 2:
            return MARK + (255,)
        inner = in_rounded_rect(x, y, BODY_LO + EDGE, BODY_HI - EDGE, max(BODY_RADIUS - EDGE, 0.0))
        return (BODY if inner else BODY_EDGE) + (255,)
    if in_pin(x, y, pins):
        return PIN + (255,)
    return (0, 0, 0, 0)


def render(size):
    """Rows of (r, g, b, a), top row first, anti-aliased by supersampling."""
    pins = pin_count(size)
    grid = 3 if size >= 128 else 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(grid):
                for sx in range(grid):
                    x = (px + (sx + 0.5) / grid) / size
                    y = (py + (sy + 0.5) / grid) / size
                    r, g, b, a = sample(x, y, pins)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = grid * grid
            alpha = acc[3] / n
            if acc[3]:
                pixel = tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),)
            else:
                pixel = (0, 0, 0, 0)
            row.append(pixel)
        rows.append(row)
    return rows


# The 16 standard Windows colours.
PALETTE_16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
              (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
              (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette_256():
    colours = list(PALETTE_16)
    steps = (0, 51, 102, 153, 204, 255)
    colours += [(r, g, b) for r in steps for g in steps for b in steps]
    colours += [(v, v, v) for v in range(8, 248, 16)]
    colours += [(0, 0, 0)] * (256 - len(colours))
    return colours


def nearest(palette, rgb):
    best, best_d = 0, None
    for i, c in enumerate(palette):
        d = (c[0] - rgb[0]) ** 2 * 3 + (c[1] - rgb[1]) ** 2 * 4 + (c[2] - rgb[2]) ** 2 * 2
        if best_d is None or d < best_d:
            best, best_d = i, d
    return best


def row_bytes(bits_per_row):
    return (bits_per_row + 31) // 32 * 4


def and_mask(rows):
    size = len(rows)
    out = bytearray()
    for row in reversed(rows):  # DIBs are stored bottom-up
        line = bytearray(row_bytes(size))
        for x, pixel in enumerate(row):
            if pixel[3] < 128:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def dib_image(rows, bpp):
    size = len(rows)
    if bpp == 32:
        colours = b""
        xor = bytearray()
        for row in reversed(rows):
            for r, g, b, a in row:
                xor += bytes((b, g, r, a))
    else:
        palette = PALETTE_16 if bpp == 4 else palette_256()
        colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
        cache = {}
        xor = bytearray()
        for row in reversed(rows):
            indices = []
            for r, g, b, a in row:
                if a < 128:
                    indices.append(0)
                    continue
                key = (r, g, b)
                if key not in cache:
                    cache[key] = nearest(palette, key)
                indices.append(cache[key])
            line = bytearray(row_bytes(size * bpp))
            for x, index in enumerate(indices):
                if bpp == 8:
                    line[x] = index
                else:
                    line[x // 2] |= index << (4 if x % 2 == 0 else 0)
            xor += line
    mask = and_mask(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, len(xor) + len(mask), 0, 0,
                         0 if bpp == 32 else (16 if bpp == 4 else 256), 0)
    return header + colours + bytes(xor) + mask


def png_image(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def build_ico():
    rendered = {}
    blobs = []
    for size, bpp in IMAGES:
        if size not in rendered:
            rendered[size] = render(size)
        rows = rendered[size]
        blobs.append(png_image(rows) if size == 256 else dib_image(rows, bpp))
    directory = struct.pack("<HHH", 0, 1, len(IMAGES))
    offset = 6 + 16 * len(IMAGES)
    for (size, bpp), blob in zip(IMAGES, blobs):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 16 if bpp == 4 else 0, 0, 1, bpp,
                                 len(blob), offset)
        offset += len(blob)
    return directory + b"".join(blobs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "drevik.ico")
    data = build_ico()
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(IMAGES)} images, {len(data)} bytes")


if __name__ == "__main__":
    main()
