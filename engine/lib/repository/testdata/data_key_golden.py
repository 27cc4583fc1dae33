#!/usr/bin/env python3
"""Writes golden data-key files from the documented layouts with struct and zlib alone,
never from the C++ code: key file 0 after its first three keys (slots of 512 bytes, a
hole up to 65536, the key trailer of block 4096) and its reference file ("dTkY" header
with record count, record CRC, key start index and key CRC; 8-byte range records in
order; the record trailer of block 512). `--check` compares with the committed files
instead of writing."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "util", "testdata"))
import golden_fixtures  # noqa: E402
from make_golden import trailer  # noqa: E402

SLOT = 512
KEY_FILE_DATA = 128 * SLOT
MAX_COUNT = 65535


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def wrapped_key(key_id):
    """The tests' stand-in for an RSA-wrapped key: byte j is (id * 11 + j * 7) mod 256."""
    return bytes((key_id * 11 + j * 7) & 0xFF for j in range(SLOT))


def record(stream, first, count):
    return struct.pack(">Q", (stream << 56) | (first << 16) | count)


def split(stream, first, end):
    out = []
    while first < end:
        count = min(end - first, MAX_COUNT)
        out.append((stream, first, count))
        first += count
    return out


def key_file(ids):
    data = b"".join(wrapped_key(i) for i in ids)
    return data.ljust(KEY_FILE_DATA, b"\0") + trailer(data, 4096), data


def reference_file(ranges, key_start, key_crc):
    records = b"".join(record(*r) for r in sorted(ranges))
    fields = struct.pack(">QIII", len(ranges), crc(records), key_start, key_crc)
    return golden_fixtures.engine_header(b"dTkY", 0, 0, fields) + records + trailer(records, 512)


def fixtures():
    dky, data = key_file([0, 1, 2])
    # Buckets 100..200099 of stream 0 under key 1, 10..14 of stream 1 under key 2.
    ranges = split(0, 100, 200100) + split(1, 10, 15)
    return {"datakey_0.dky": dky, "datakey_0.drf": reference_file(ranges, 3, crc(data))}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
