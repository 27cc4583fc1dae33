#!/usr/bin/env python3
"""Writes the golden chunk size table, packed bit by bit from the documented layout
(15-bit entries, type << 12 | size, most significant bit first), never from the C++
code. `--check` compares with the committed files instead of writing."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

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


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
