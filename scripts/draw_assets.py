#!/usr/bin/env python3
"""Draws the status icons, the tray picture and the application icon (run once; the results are committed)."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.join(HERE, "..", "assets")
WINDOWS = os.path.join(HERE, "..", "packaging", "windows")


def render(size, pixel):
    """Rows of straight RGBA bytes, top-down."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            row.extend(pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))
    return rows


def png_bytes(size, pixel):
    raw = b"".join(b"\x00" + row for row in render(size, pixel))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    return png


def write_png(path, size, pixel):
    with open(path, "wb") as f:
        f.write(png_bytes(size, pixel))


def write_ico(path, sizes, pixel_for_size):
    """A Windows icon: 32-bit bitmaps with alpha up to 128 pixels, PNG at 256 (as Windows does)."""
    images = []
    for size in sizes:
        pixel = pixel_for_size(size)
        if size >= 256:
            images.append(png_bytes(size, pixel))
            continue
        rows = render(size, pixel)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        colour = b"".join(
            bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
            for row in reversed(rows))
        mask = bytes(((size + 31) // 32 * 4) * size)
        images.append(header + colour + mask)
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        side = 0 if size >= 256 else size
        data += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(data + b"".join(images))


def cover(distance):
    """Anti-aliased coverage of a shape given the signed distance of a pixel centre."""
    return max(0.0, min(1.0, 0.5 - distance))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def badge(size, colour, glyph):
    c = size / 2
    radius = size / 2 - 2

    def pixel(x, y):
        disc = cover(math.hypot(x - c, y - c) - radius)
        mark = cover(glyph(x / size, y / size) * size)
        r, g, b = colour
        r = r + (255 - r) * mark
        g = g + (255 - g) * mark
        b = b + (255 - b) * mark
        return bytes([round(r), round(g), round(b), round(255 * disc)])

    return pixel


def stroke(width, *segments):
    def glyph(x, y):
        return min(seg_dist(x, y, *s) for s in segments) - width / 2
    return glyph


def ring_arrow(x, y):
    # An open ring whose upper end carries an arrow head: the reload mark.
    angle = math.atan2(y - 0.5, x - 0.5)
    ring = abs(math.hypot(x - 0.5, y - 0.5) - 0.22) - 0.045
    if -1.25 < angle < -0.15:
        ring = 1.0
    tip = (0.5 + 0.22 * math.cos(-1.25) + 0.06, 0.5 + 0.22 * math.sin(-1.25))
    head = stroke(0.09, (tip[0], tip[1], tip[0] - 0.11, tip[1] - 0.10),
                  (tip[0], tip[1], tip[0] - 0.11, tip[1] + 0.10))(x, y)
    return min(ring, head)


def main():
    os.makedirs(ASSETS, exist_ok=True)
    icons = {
        "status_ok.png": badge(64, (46, 160, 87), stroke(0.1, (0.28, 0.52, 0.44, 0.68), (0.44, 0.68, 0.73, 0.36))),
        "status_error.png": badge(64, (206, 52, 52), stroke(0.1, (0.34, 0.34, 0.66, 0.66), (0.66, 0.34, 0.34, 0.66))),
        "status_extension_missing.png": badge(64, (224, 142, 32), stroke(0.1, (0.5, 0.26, 0.5, 0.56), (0.5, 0.72, 0.5, 0.73))),
        "status_reload.png": badge(64, (52, 120, 214), ring_arrow),
    }
    for name, pixel in icons.items():
        write_png(os.path.join(ASSETS, name), 64, pixel)

    # The tray picture: a note on a dark rounded badge.
    def note(x, y):
        stem = seg_dist(x, y, 0.62, 0.22, 0.62, 0.66) - 0.05
        flag = seg_dist(x, y, 0.62, 0.22, 0.78, 0.34) - 0.05
        head = math.hypot((x - 0.5) / 1.25, y - 0.68) - 0.12
        return min(stem, flag, head)
    write_png(os.path.join(ASSETS, "tray.png"), 24, badge(24, (40, 40, 46), note))

    # The application icon: the same note on a warm badge, in the sizes desktops ask for,
    # laid out as an icon theme (hicolor) so it can be found by name.
    for size in (16, 32, 48, 64, 128, 256):
        folder = os.path.join(ASSETS, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, "wrenlet-popup.png"), size, badge(size, (200, 64, 52), note))

    # The same icon for the Windows executable, with the tray's sizes at 125 %, 150 % and
    # 250 % (20, 24, 40) so that no scale gets a stretched picture.
    sizes = (16, 20, 24, 32, 40, 48, 64, 128, 256)
    os.makedirs(WINDOWS, exist_ok=True)
    write_ico(os.path.join(WINDOWS, "wrenlet_popup.ico"), sizes, lambda size: badge(size, (200, 64, 52), note))


if __name__ == "__main__":
    main()
