#!/usr/bin/env python3
"""Writes the expected bytes of the request caches' files with Python's struct and hashlib alone,
never from the C++ code. Every index is packed little-endian unsigned 64-bit words: the interval
index 24-byte records (offset, length, position), the small-write and LRU indexes 16-byte records
(offset, length). One line per file: its name, then the index bytes in hex, or for the small-write
data file its size and SHA-256. `--check` compares with the committed file instead of writing."""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "cache_layouts.golden")

# The intervals set on a new interval cache, in order; positions pack them back to back.
INTERVALS = [(0, 4096), (0x0102030405060708, 512), (0xA00000, 0x200000)]

# The small writes, in order, of a 24 KiB disk; write k fills byte i with (37 * k + i) % 251.
SMALL_DISK = 24576
SMALL_WRITES = [(8192, 4096), (0, 4096), (20000, 100), (4096, 4096)]

# The ranges offered to an LRU cache, in order; its index lists the newest first.
LRU_UPDATES = [(0, 4096), (8192, 1024), (1 << 33, 512)]


def fill(k, length):
    return bytes((37 * k + i) % 251 for i in range(length))


def interval_index():
    out = b""
    position = 0
    for offset, length in INTERVALS:
        out += struct.pack("<QQQ", offset, length, position)
        position += length
    return out


def stored_runs(writes):
    runs = []
    for offset, length in sorted(writes):
        if runs and offset <= runs[-1][0] + runs[-1][1]:
            start = runs[-1][0]
            runs[-1] = (start, max(runs[-1][1], offset + length - start))
        else:
            runs.append((offset, length))
    return runs


def small_write_index():
    return b"".join(struct.pack("<QQ", o, n) for o, n in stored_runs(SMALL_WRITES))


def small_write_data():
    disk = bytearray(SMALL_DISK)
    for k, (offset, length) in enumerate(SMALL_WRITES):
        disk[offset:offset + length] = fill(k, length)
    return bytes(disk)


def lru_index():
    return b"".join(struct.pack("<QQ", o, n) for o, n in reversed(LRU_UPDATES))


def text():
    data = small_write_data()
    return "".join([
        "interval_index %s\n" % interval_index().hex(),
        "small_write_index %s\n" % small_write_index().hex(),
        "small_write_data %d %s\n" % (len(data), hashlib.sha256(data).hexdigest()),
        "lru_index %s\n" % lru_index().hex(),
    ])


def main():
    if "--check" in sys.argv[1:]:
        with open(OUT) as f:
            if f.read() != text():
                sys.exit("cache_layouts.golden differs from what cache_golden.py writes")
        return
    with open(OUT, "w") as f:
        f.write(text())


if __name__ == "__main__":
    main()
