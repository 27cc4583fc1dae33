#!/usr/bin/env python3
"""Writes the golden bytes of the fingerprint index files (a sample index "sMPl" 0.1
and hot index files "HoOt" 1.0 and 0.0) from their documented layouts with struct and
zlib alone, never from the C++ code. `--check` compares with the committed files
instead of writing (golden_fixtures.run)."""
import importlib.util
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
import golden_fixtures  # noqa: E402

# The redundancy trailer renderer of the value-record fixtures.
_spec = importlib.util.spec_from_file_location("util_golden", os.path.join(HERE, "..", "..", "util", "testdata",
                                                                           "make_golden.py"))
util_golden = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(util_golden)


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def key(i):
    return bytes((i * 37 + j * 11 + 1) & 0xFF for j in range(10))


def address_id(pool, bucket):
    return struct.pack(">Q", (pool << 40) | bucket)[2:]


def sample_record(i, hot_id):
    # Chunk (pool i + 1, bucket 0x0100000000 + 3i, index 100i); popularity 0.
    return key(i) + address_id(i + 1, 0x0100000000 + 3 * i) + struct.pack(">HIBB", hot_id, 0, (100 * i) // 32, 0)


def sample_index():
    """Limit 8 (maxRecords 9): keys 0-7 fill positions 0-7; key 8 enters round 1 (step
    2) at position 1, doubling the rate to 32. Written grouped by position mod 2 with
    the cursor at file position 4 + 1 = 5."""
    slots = [sample_record(i, 0x8001 if i % 2 else 1) for i in range(8)]
    slots[1] = sample_record(8, 1)
    records = b"".join(slots[p] for p in (0, 2, 4, 6, 1, 3, 5, 7))
    infos = struct.pack(">HIH", 1, 5, 3) + struct.pack(">HIH", 0x8001, 2, 1)
    fields = struct.pack(">IIIIII", 8, crc(records), 32, 5, 2, crc(infos)) + b"\x01"
    head = golden_fixtures.engine_header(b"sMPl", 0, 1, fields) + infos
    return head.ljust(4096, b"\0") + records + util_golden.trailer(records, 0x80000)


# (key number, popularity); key 2 repeats and its second copy is not written.
HOT_RECORDS = [(0, 7), (1, 1), (2, 300), (3, 0xFFFFFFFF), (2, 9)]
HOT_WRITTEN = HOT_RECORDS[:4]


def hot_index_v1():
    records = b"".join(sample_record(i, 5)[:16] + struct.pack(">IB3x", pop, (100 * i) // 32) for i, pop in HOT_WRITTEN)
    head = golden_fixtures.engine_header(b"HoOt", 1, 0, struct.pack(">III", len(HOT_WRITTEN), crc(records), 1))
    return head + records + util_golden.trailer(records, 65536)


def hot_index_v0():
    records = b"".join(sample_record(i, 5)[:16] + struct.pack(">I", pop) for i, pop in HOT_WRITTEN)
    head = golden_fixtures.engine_header(b"HoOt", 0, 0, struct.pack(">II", len(HOT_WRITTEN), crc(records)))
    return head + records + util_golden.trailer(records, 65536)


def fixtures():
    return {
        "sample_index.bin": sample_index(),
        "hot_index_v1.bin": hot_index_v1(),
        "hot_index_v0.bin": hot_index_v0(),
    }


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
