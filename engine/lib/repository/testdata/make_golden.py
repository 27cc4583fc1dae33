#!/usr/bin/env python3
"""Writes the golden chunk size table, packed bit by bit from the documented layout
(15-bit entries, type << 12 | size, most significant bit first), never from the C++
code. `--check` compares with the committed files instead of writing."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

UNCOMPRESSED, ZSTD, COMPACTED = 0, 2, 4

# (type, stored size); Uncompressed chunks store size 0.
ENTRIES = [(ZSTD, 100), (UNCOMPRESSED, 0), (ZSTD, 4095), (COMPACTED, 0), (ZSTD, 1),
           (ZSTD, 2048), (UNCOMPRESSED, 0), (ZSTD, 3000), (ZSTD, 7)]


def pack(entries):
    bits = "".join(format((t << 12) | s, "015b") for t, s in entries)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def fixtures():
    return {"size_table.bin": pack(ENTRIES)}


def main():
    check = "--check" in sys.argv[1:]
    failed = False
    for name, data in sorted(fixtures().items()):
        path = os.path.join(HERE, name)
        if check:
            with open(path, "rb") as f:
                if f.read() != data:
                    print("stale fixture: " + name)
                    failed = True
        else:
            with open(path, "wb") as f:
                f.write(data)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
