#!/usr/bin/env python3
"""Draws the privilege wizard's pictures into images/ (run once; the PNGs are kept in the repository).

Flat drawings of our own, each at four times its shown size as the image registry expects: the four
permission illustrations (a settings window with the agent's row), the security-policy picture (a chip and a
shield), the system dialog's icon (a lock on a disk), the inline lock, and the QR code of the help page the
security-policy page links to (made with qrencode). Python's standard library only, besides qrencode.
"""
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "images")
HELP_ADDRESS = "https://kb.korvi.example/mac/allow-kernel-extension"

GREEN = (0x00, 0xA2, 0x82, 255)
INK = (0x1E, 0x28, 0x32, 255)
GREY = (0xD9, 0xDD, 0xE2, 255)
LIGHT = (0xF3, 0xF5, 0xF7, 255)
WHITE = (255, 255, 255, 255)
BLUE = (0x00, 0x7A, 0xFF, 255)
AMBER = (0xF5, 0xA6, 0x23, 255)


class Canvas:
    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.w, self.h = width, height
        self.px = bytearray(bytes(background) * (width * height))

    def rect(self, x, y, w, h, colour):
        x0, y0, x1, y1 = max(0, x), max(0, y), min(self.w, x + w), min(self.h, y + h)
        if x1 <= x0:
            return
        row = bytes(colour) * (x1 - x0)
        for yy in range(y0, y1):
            at = (yy * self.w + x0) * 4
            self.px[at:at + len(row)] = row

    def rounded(self, x, y, w, h, r, colour):
        r = min(r, w // 2, h // 2)
        self.rect(x + r, y, w - 2 * r, h, colour)
        self.rect(x, y + r, r, h - 2 * r, colour)
        self.rect(x + w - r, y + r, r, h - 2 * r, colour)
        for cx, cy in ((x + r, y + r), (x + w - r - 1, y + r), (x + r, y + h - r - 1), (x + w - r - 1, y + h - r - 1)):
            self.circle(cx, cy, r, colour)

    def circle(self, cx, cy, r, colour):
        for dy in range(-r, r + 1):
            half = int((r * r - dy * dy) ** 0.5)
            self.rect(cx - half, cy + dy, 2 * half + 1, 1, colour)

    def write(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[y * self.w * 4:(y + 1) * self.w * 4]) for y in range(self.h))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def settings_window(settings_style, kind):
    """A settings window listing the agent with its switch on; `settings_style` draws the newer sidebar."""
    s = 4
    c = Canvas(345 * s, 300 * s)
    c.rounded(10 * s, 20 * s, 325 * s, 260 * s, 10 * s, GREY)
    c.rounded(11 * s, 21 * s, 323 * s, 258 * s, 9 * s, WHITE)
    for i, colour in enumerate(((0xFF, 0x5F, 0x57, 255), (0xFE, 0xBC, 0x2E, 255), (0x28, 0xC8, 0x40, 255))):
        c.circle((26 + 14 * i) * s, 34 * s, 4 * s, colour)
    if settings_style:
        c.rect(11 * s, 46 * s, 90 * s, 232 * s, LIGHT)
        for i in range(6):
            c.rounded(20 * s, (58 + 22 * i) * s, 70 * s, 12 * s, 3 * s, GREEN if i == 3 else GREY)
        left = 112
    else:
        c.rect(11 * s, 46 * s, 323 * s, 1 * s, GREY)
        for i in range(4):
            c.rounded((24 + 40 * i) * s, 54 * s, 32 * s, 10 * s, 3 * s, GREEN if i == (3 if kind == "fda" else 0) else GREY)
        left = 24
        c.rounded(24 * s, 244 * s, 18 * s, 22 * s, 3 * s, AMBER)  # the lock to click
        c.rounded(28 * s, 236 * s, 10 * s, 12 * s, 5 * s, AMBER)
        c.rounded(31 * s, 239 * s, 4 * s, 9 * s, 2 * s, WHITE)
    top = 80
    for i in range(4):
        y = (top + 36 * i) * s
        mine = i == 1
        c.rounded(left * s, y, (310 - left) * s, 28 * s, 5 * s, (0xE6, 0xF6, 0xF2, 255) if mine else LIGHT)
        c.rounded((left + 8) * s, y + 6 * s, 16 * s, 16 * s, 4 * s, GREEN if mine else GREY)
        c.rounded((left + 32) * s, y + 10 * s, (90 if mine else 70) * s, 8 * s, 4 * s, INK if mine else GREY)
        if kind == "fda":
            on = mine
            c.rounded((290 - 22) * s, y + 7 * s, 26 * s, 14 * s, 7 * s, GREEN if on else GREY)
            c.circle(((290 + 1) if on else (290 - 15)) * s, y + 14 * s, 5 * s, WHITE)
    if kind == "kext":
        c.rounded((left + 120) * s, 240 * s, 70 * s, 22 * s, 6 * s, BLUE)
        c.rounded((left + 132) * s, 248 * s, 46 * s, 6 * s, 3 * s, WHITE)
    return c


def security_policy():
    s = 4
    c = Canvas(345 * s, 300 * s)
    c.rounded(70 * s, 60 * s, 200 * s, 180 * s, 24 * s, INK)
    c.rounded(110 * s, 100 * s, 120 * s, 100 * s, 12 * s, (0x3A, 0x46, 0x52, 255))
    for i in range(6):
        for side in (52, 270):
            c.rect(side * s, (80 + 26 * i) * s, 18 * s, 8 * s, GREY)
    # the shield: a rounded top over a point
    c.rounded(205 * s, 150 * s, 90 * s, 80 * s, 18 * s, GREEN)
    for dy in range(40 * s):
        half = (45 * s) * (40 * s - dy) // (40 * s)
        c.rect(250 * s - half, 215 * s + dy, 2 * half, 1, GREEN)
    c.rect(238 * s, 185 * s, 24 * s, 8 * s, WHITE)
    c.rect(246 * s, 177 * s, 8 * s, 24 * s, WHITE)
    return c


def dialog_icon():
    s = 4
    c = Canvas(64 * s, 64 * s)
    c.rounded(6 * s, 14 * s, 52 * s, 40 * s, 8 * s, (0x8E, 0x99, 0xA4, 255))
    c.rounded(8 * s, 16 * s, 48 * s, 36 * s, 7 * s, (0xC9, 0xD0, 0xD6, 255))
    c.rounded(30 * s, 30 * s, 28 * s, 26 * s, 5 * s, AMBER)
    c.rounded(35 * s, 20 * s, 18 * s, 18 * s, 9 * s, AMBER)
    c.rounded(39 * s, 24 * s, 10 * s, 14 * s, 5 * s, (0xC9, 0xD0, 0xD6, 255))
    c.circle(44 * s, 42 * s, 3 * s, INK)
    return c


def lock():
    s = 4
    c = Canvas(24 * s, 24 * s)
    c.rounded(4 * s, 10 * s, 16 * s, 13 * s, 3 * s, (0x6B, 0x75, 0x80, 255))
    c.rounded(7 * s, 2 * s, 10 * s, 12 * s, 5 * s, (0x6B, 0x75, 0x80, 255))
    c.rounded(9 * s, 4 * s, 6 * s, 9 * s, 3 * s, (0, 0, 0, 0))
    return c


def main():
    os.makedirs(OUT, exist_ok=True)
    settings_window(False, "fda").write(os.path.join(OUT, "Full_disk_access.png"))
    settings_window(True, "fda").write(os.path.join(OUT, "Full_disk_access_macOS_13.png"))
    settings_window(False, "kext").write(os.path.join(OUT, "Kernel_extension.png"))
    settings_window(True, "kext").write(os.path.join(OUT, "Kernel_extension_macOS_13.png"))
    security_policy().write(os.path.join(OUT, "Security_policy.png"))
    dialog_icon().write(os.path.join(OUT, "Fake_Native_Dialog_Icon.png"))
    lock().write(os.path.join(OUT, "Lock.png"))
    # 240 pixels: four times the 60 it is shown at.
    subprocess.run(["qrencode", "-o", os.path.join(OUT, "KB_QR_code.png"), "-s", "8", "-m", "1", "-l", "M",
                    HELP_ADDRESS], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
