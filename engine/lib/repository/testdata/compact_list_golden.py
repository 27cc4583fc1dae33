#!/usr/bin/env python3
"""Writes a golden joined compaction list from the documented layout with struct and
zlib alone, never from the C++ code: the "deBt" list of unused buckets, the "deeT" list
of deleted extents and the "CpSL" list of removed composition records, back to back.
`--check` compares with the committed file instead of writing."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

SEQUENCE_ID = 0x0A0B0C0D0E0F1011
# (pool, bucket id), in the order a walk of the set gives them.
BUCKETS = [(0, 7), (0, 9), (2, 1)]
# (pool, bucket id, extent index).
EXTENTS = [(0, 2, 255), (1, 5, 3)]
# (stream, session id, record head offset, value).
COMPOSITIONS = [(3, 0x1122334455667788, 4096, 0xFFFFFFFFFFFFFFFF), (255, 1, 0, 42)]


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def u64_list(magic, values):
    """Record count u64 at 8 and record CRC at 16; 8-byte records from 64."""
    records = b"".join(struct.pack(">Q", v) for v in values)
    return golden_fixtures.engine_header(magic, 0, 0, struct.pack(">QI", len(values), crc(records))) + records


def composition_list(sequence_id, records):
    """As u64_list, plus the sequence id u64 at 20; 25-byte records."""
    body = b"".join(struct.pack(">BQQQ", *r) for r in records)
    fields = struct.pack(">QIQ", len(records), crc(body), sequence_id)
    return golden_fixtures.engine_header(b"CpSL", 0, 0, fields) + body


def compact_list():
    buckets = u64_list(b"deBt", [pool << 40 | bucket for pool, bucket in BUCKETS])
    extents = u64_list(b"deeT", [pool << 56 | bucket << 16 | extent for pool, bucket, extent in EXTENTS])
    return buckets + extents + composition_list(SEQUENCE_ID, COMPOSITIONS)


def fixtures():
    return {"compact_list_small.bin": compact_list()}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
