#!/usr/bin/env python3
"""Draws the desktop app's own pictures into images/ (PNG, four times their shown size) and lists them
in images.json. Run it again after changing a shape or a colour; the PNGs are kept in the tree so that
building needs no drawing step.

The menu-bar icon is a cloud with an arrow pointing up, one colour per backup state. The plain names are
for a dark menu bar (light glyphs); the "_dark" names for a light menu bar (deeper tones)."""

import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4  # per pixel side, for smooth edges

# state name: (colour on a dark menu bar, colour on a light one)
TRAY_COLOURS = {
    "connect": ((0xF2, 0xF2, 0xF2), (0x26, 0x26, 0x2A)),
    "green": ((0x4C, 0xC7, 0x5E), (0x1F, 0x8A, 0x36)),
    "blue": ((0x55, 0x9C, 0xF0), (0x1F, 0x62, 0xB8)),
    "red": ((0xF0, 0x5A, 0x55), (0xC0, 0x25, 0x25)),
    "orange": ((0xF5, 0xA2, 0x3C), (0xC2, 0x69, 0x08)),
}


def write_png(path, side, pixel):
    rows = bytearray()
    for y in range(side):
        rows.append(0)
        for x in range(side):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def coverage(inside, x, y):
    hits = 0
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            if inside(x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def in_circle(px, py, cx, cy, r):
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def in_cloud(px, py, s):
    """A cloud on a square of side s: three puffs on a flat, rounded base."""
    u, v = px / s, py / s
    if in_circle(u, v, 0.31, 0.56, 0.17) or in_circle(u, v, 0.52, 0.44, 0.23) or in_circle(u, v, 0.74, 0.60, 0.14):
        return True
    return 0.20 <= u <= 0.82 and 0.56 <= v <= 0.74 or in_circle(u, v, 0.22, 0.64, 0.10) or in_circle(u, v, 0.80, 0.65, 0.09)


def in_arrow(px, py, s):
    """An arrow pointing up in the middle of the cloud."""
    u, v = px / s, py / s
    head = 0.30 <= v <= 0.50 and abs(u - 0.52) <= (v - 0.30) * 0.75
    shaft = 0.48 <= v <= 0.70 and abs(u - 0.52) <= 0.05
    return head or shaft


def draw_tray(name, colour, side=72):
    def pixel(x, y):
        body = coverage(lambda u, v: in_cloud(u, v, side) and not in_arrow(u, v, side), x, y)
        return bytes((*colour, round(255 * body)))

    write_png(os.path.join(HERE, "images", name + ".png"), side, pixel)


def draw_information(name, side=96):
    """A blue disc with a white "i": the estimate's information icon."""
    blue = (0x2F, 0x7F, 0xD8)

    def dot_or_stem(u, v):
        return in_circle(u, v, 0.5, 0.29, 0.075) or (0.44 <= u <= 0.56 and 0.42 <= v <= 0.76)

    def pixel(x, y):
        disc = coverage(lambda u, v: in_circle(u / side, v / side, 0.5, 0.5, 0.46), x, y)
        glyph = coverage(lambda u, v: dot_or_stem(u / side, v / side), x, y)
        r, g, b = (round(c * (1 - glyph) + 255 * glyph) for c in blue)
        return bytes((r, g, b, round(255 * disc)))

    write_png(os.path.join(HERE, "images", name + ".png"), side, pixel)


def draw_arrow(name, pointing_down, side=48):
    """A small filled triangle in the section headers' blue: pointing down for an expanded section
    ("grid_arrow_on"), to the right for a collapsed one ("grid_arrow_down")."""
    blue = (0x6B, 0x95, 0xB2)

    def inside(u, v):
        u, v = u / side, v / side
        if pointing_down:
            return 0.25 <= v <= 0.70 and abs(u - 0.5) <= (0.70 - v) * 0.55
        return 0.30 <= u <= 0.75 and abs(v - 0.5) <= (0.75 - u) * 0.55

    def pixel(x, y):
        return bytes((*blue, round(255 * coverage(inside, x, y))))

    write_png(os.path.join(HERE, "images", name + ".png"), side, pixel)


def main():
    names = []
    for state, (on_dark, on_light) in TRAY_COLOURS.items():
        base = "logo_tray_icn_" + state
        draw_tray(base, on_dark)
        draw_tray(base + "_dark", on_light)
        names += [base, base + "_dark"]
    draw_information("icn_imsg")
    draw_arrow("grid_arrow_on", pointing_down=True)
    draw_arrow("grid_arrow_down", pointing_down=False)
    names += ["icn_imsg", "grid_arrow_on", "grid_arrow_down"]
    listing = os.path.join(HERE, "images.json")
    with open(listing, "w") as out:
        json.dump({"images": sorted(names), "tmp_images": []}, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()
