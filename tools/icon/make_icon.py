#!/usr/bin/python3
"""Draws the Quorvel Host tray and application icon and writes it as a PNG.

The picture: a square with rounded corners in the brand blue #3D5BFF (transparent outside
the corners) carrying white artwork, an outlined bar holding three small squares (a row of
keys) above a large capital Q. Output: 256 x 256, 8-bit RGBA, not interlaced, with an sRGB
chunk and an eXIf chunk that holds only the colour space and the pixel dimensions.

Only the standard library is used, and the output is a pure function of this file, so the
committed PNG can be regenerated and compared:

    /usr/bin/python3 tools/icon/make_icon.py packaging/icons/quorvel-host.png
"""

import math
import struct
import sys
import zlib

SIZE = 256
SUB = 4  # samples per pixel along each axis, for smooth edges
BLUE = (0x3D, 0x5B, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in pixel units (floats; a pixel covers [x, x+1)).
CORNER = 56.0

BAR = (44.0, 38.0, 212.0, 92.0)  # outer box of the outlined bar: x0, y0, x1, y1
BAR_RADIUS = 14.0
BAR_STROKE = 9.0
KEY = 22.0  # side of each small square inside the bar
KEY_GAP = 20.0

Q_CENTER = (128.0, 163.0)
Q_OUTER = (58.0, 62.0)  # radii of the letter's outer ellipse: horizontal, vertical
Q_STROKE = 18.0
Q_TAIL = ((140.0, 184.0), (178.0, 226.0))  # the tail's centre line
Q_TAIL_HALF = 10.0


def in_round_rect(x, y, box, r):
    x0, y0, x1, y1 = box
    if x < x0 or x >= x1 or y < y0 or y >= y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_bar_outline(x, y):
    if not in_round_rect(x, y, BAR, BAR_RADIUS):
        return False
    x0, y0, x1, y1 = BAR
    inner = (x0 + BAR_STROKE, y0 + BAR_STROKE, x1 - BAR_STROKE, y1 - BAR_STROKE)
    return not in_round_rect(x, y, inner, BAR_RADIUS - BAR_STROKE)


def key_boxes():
    x0, y0, x1, y1 = BAR
    total = 3 * KEY + 2 * KEY_GAP
    left = (x0 + x1 - total) / 2.0
    top = (y0 + y1 - KEY) / 2.0
    return [(left + i * (KEY + KEY_GAP), top, left + i * (KEY + KEY_GAP) + KEY, top + KEY)
            for i in range(3)]


KEYS = key_boxes()


def in_keys(x, y):
    for (a, b, c, d) in KEYS:
        if a <= x < c and b <= y < d:
            return True
    return False


def in_ellipse(x, y, rx, ry):
    dx = (x - Q_CENTER[0]) / rx
    dy = (y - Q_CENTER[1]) / ry
    return dx * dx + dy * dy <= 1.0


def in_q(x, y):
    rx, ry = Q_OUTER
    ring = in_ellipse(x, y, rx, ry) and not in_ellipse(x, y, rx - Q_STROKE, ry - Q_STROKE)
    if ring:
        return True
    (ax, ay), (bx, by) = Q_TAIL
    vx, vy = bx - ax, by - ay
    t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)
    if t < 0.0 or t > 1.0:
        return False
    px, py = ax + t * vx, ay + t * vy
    return (x - px) ** 2 + (y - py) ** 2 <= Q_TAIL_HALF * Q_TAIL_HALF


def in_artwork(x, y):
    if BAR[1] - 1 <= y <= BAR[3] + 1:
        return in_bar_outline(x, y) or in_keys(x, y)
    return in_q(x, y)


def render():
    """Returns rows of RGBA bytes (non-premultiplied)."""
    box = (0.0, 0.0, float(SIZE), float(SIZE))
    n = SUB * SUB
    offsets = [(i + 0.5) / SUB for i in range(SUB)]
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            square = 0
            white = 0
            for oy in offsets:
                y = py + oy
                for ox in offsets:
                    x = px + ox
                    if in_round_rect(x, y, box, CORNER):
                        square += 1
                        if in_artwork(x, y):
                            white += 1
            if square == 0:
                row += bytes(4)
                continue
            blue = square - white
            rgb = [(WHITE[c] * white + BLUE[c] * blue + square // 2) // square for c in range(3)]
            alpha = (255 * square + n // 2) // n
            row += bytes(rgb + [alpha])
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows):
    """Picks, per row, the filter with the smallest sum of absolute residuals."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    bpp = 4
    for row in rows:
        candidates = []
        for ftype in range(5):
            res = bytearray(len(row))
            for i, v in enumerate(row):
                a = row[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[ftype]
                res[i] = (v - pred) & 0xFF
            score = sum(r if r < 128 else 256 - r for r in res)
            candidates.append((score, ftype, res))
        _, ftype, res = min(candidates, key=lambda t: (t[0], t[1]))
        out.append(ftype)
        out += res
        prev = row
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def exif_block():
    """Big-endian TIFF header, IFD0 with only the Exif pointer, and an Exif IFD with
    ColorSpace = sRGB and the pixel dimensions."""
    ifd0_offset = 8
    ifd0 = struct.pack(">H", 1)
    exif_ifd_offset = ifd0_offset + 2 + 12 + 4
    ifd0 += struct.pack(">HHII", 0x8769, 4, 1, exif_ifd_offset)  # ExifIFDPointer, LONG
    ifd0 += struct.pack(">I", 0)  # no next IFD
    exif = struct.pack(">H", 3)
    exif += struct.pack(">HHIHH", 0xA001, 3, 1, 1, 0)  # ColorSpace, SHORT, sRGB
    exif += struct.pack(">HHII", 0xA002, 4, 1, SIZE)  # PixelXDimension, LONG
    exif += struct.pack(">HHII", 0xA003, 4, 1, SIZE)  # PixelYDimension, LONG
    exif += struct.pack(">I", 0)
    return b"MM" + struct.pack(">HI", 42, ifd0_offset) + ifd0 + exif


def encode(rows):
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", ihdr)
            + chunk(b"sRGB", b"\x00")
            + chunk(b"eXIf", exif_block())
            + chunk(b"IDAT", zlib.compress(filter_rows(rows), 9))
            + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.png\n")
        return 2
    png = encode(render())
    with open(argv[1], "wb") as f:
        f.write(png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
