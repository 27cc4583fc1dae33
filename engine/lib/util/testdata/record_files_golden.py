#!/usr/bin/env python3
"""Writes the golden bytes of the generic record files (a fixed-size list, a
length-prefixed file and a size-indexed file) from their documented layouts with
struct and zlib alone, never from the C++ code. `--check` compares with the committed
files instead of writing (golden_fixtures.run)."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def fixed_list():
    """"deBt" 0.0, 64-bit count at 8 and record CRC at 16, three 8-byte records from 64."""
    records = b"".join(struct.pack(">Q", v) for v in (1, 0x0102030405060708, 0xFFFFFFFFFFFFFFFF))
    return golden_fixtures.engine_header(b"deBt", 0, 0, struct.pack(">QI", 3, crc(records))) + records


VAR_RECORDS = [b"abc", b"", b"hello"]


def var_records():
    """"tVaR" 0.0: count u64 at 8, CRC at 16 over everything behind the header; each
    record a u32 length and its bytes."""
    body = b"".join(struct.pack(">I", len(r)) + r for r in VAR_RECORDS)
    return golden_fixtures.engine_header(b"tVaR", 0, 0, struct.pack(">QI", len(VAR_RECORDS), crc(body))) + body


INDEX_VAR_RECORDS = [b"a", b"", b"bcd"]


def index_var_records():
    """"tIdX" 0.0: count u64 at 8, record CRC at 16, size-block offset u64 at 20,
    size-block CRC at 28; records back to back from 64, then the u32 lengths."""
    area = b"".join(INDEX_VAR_RECORDS)
    sizes = b"".join(struct.pack(">I", len(r)) for r in INDEX_VAR_RECORDS)
    fields = struct.pack(">QIQI", len(INDEX_VAR_RECORDS), crc(area), 64 + len(area), crc(sizes))
    return golden_fixtures.engine_header(b"tIdX", 0, 0, fields) + area + sizes


def fixtures():
    return {
        "record_list_deBt.bin": fixed_list(),
        "var_records.bin": var_records(),
        "index_var_records.bin": index_var_records(),
    }


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
