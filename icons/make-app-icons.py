#!/usr/bin/env python3
"""Draws the application icon for the desktop's icon theme: the window icon's picture (a white
mountain with a flat-topped peak on a plum square) as an SVG and as PNGs of the usual sizes, laid
out as the hicolor theme wants them (hicolor/<size>x<size>/apps/<app-id>.png,
hicolor/scalable/apps/<app-id>.svg). `make install` copies the hicolor folder.

Run from anywhere: python3 icons/make-app-icons.py. Deterministic: same bytes every run.
"""
import os
import struct
import zlib

APP_ID = "app.velmor.desktop"
PLUM = (0x25, 0x44, 0x71)
WHITE = (0xFF, 0xFF, 0xFF)
# Mountain outline on a 32-unit grid (x right, y down), as the window icon draws it.
MOUNTAIN = [(3, 27), (13.25, 8.5), (18.75, 8.5), (29, 27)]
SIZES = (32, 48, 128, 256)
SS = 4  # supersamples per pixel edge


def inside(x, y):
    hit = False
    j = len(MOUNTAIN) - 1
    for i, (xi, yi) in enumerate(MOUNTAIN):
        xj, yj = MOUNTAIN[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def png(size):
    scale = 32 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            covered = sum(inside((px + (sx + 0.5) / SS) * scale, (py + (sy + 0.5) / SS) * scale)
                          for sy in range(SS) for sx in range(SS)) / (SS * SS)
            row += bytes(round(p + (w - p) * covered) for p, w in zip(PLUM, WHITE)) + b"\xff"
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack("!I", len(data)) + kind + data + struct.pack("!I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def svg():
    points = " ".join(f"{x:g},{y:g}" for x, y in MOUNTAIN)
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="32" height="32">'
            '<rect width="32" height="32" fill="#254471"/>'
            f'<polygon points="{points}" fill="#fff"/></svg>\n')


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hicolor")
    for size in SIZES:
        folder = os.path.join(root, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, APP_ID + ".png"), "wb") as f:
            f.write(png(size))
    folder = os.path.join(root, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, APP_ID + ".svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
