#!/usr/bin/env python3
"""Writes golden bucket data files from the documented layout with struct and zlib alone,
never from the C++ code: the "bFiL" header, the chunk size table (compressed only), the
chunk data, the parity slots and the size table's redundancy trailer. The chunk bytes
are patterns the tests rebuild. `--check` compares with the committed files instead of
writing."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "util", "testdata"))
import golden_fixtures  # noqa: E402
from make_golden import trailer  # noqa: E402

CHUNK = 4096
UNCOMPRESSED, ZSTD = 0, 2
MODE_COMPRESS, MODE_ENCRYPT, MODE_REQUIRED = 0x01, 0x08, 0x40
KEY_ID = 0x0102030405060708


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def chunk(index, length):
    """Chunk i of the tests: byte j is (i * 37 + j * 13 + (j >> 8)) mod 256."""
    return bytes((index * 37 + j * 13 + (j >> 8)) & 0xFF for j in range(length))


def size_table(entries):
    """15-bit entries (type << 12 | stored size, 0 for uncompressed), most significant bit first."""
    bits = "".join(format((t << 12) | (0 if t == UNCOMPRESSED else s), "015b") for t, s in entries)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def parity(chunks):
    slots = [bytearray() for _ in range(32)]
    for i, data in enumerate(chunks):
        slot = slots[i % 32]
        if len(slot) < len(data):
            slot.extend(b"\0" * (len(data) - len(slot)))
        for j, b in enumerate(data):
            slot[j] ^= b
    return b"".join(bytes(s) for s in slots)


def header(mode, count, table_crc, key_id, compress_type):
    fields = struct.pack(">IIIQB", mode, count, table_crc, key_id, compress_type)
    return golden_fixtures.engine_header(b"bFiL", 1, 0, fields)


def compressed_bucket():
    entries = [(UNCOMPRESSED, CHUNK), (ZSTD, 1000), (ZSTD, 500)]
    chunks = [chunk(i, size) for i, (_, size) in enumerate(entries)]
    table = size_table(entries)
    head = header(MODE_REQUIRED | MODE_COMPRESS | MODE_ENCRYPT, len(chunks), crc(table), KEY_ID, ZSTD) + table
    body = b"".join(chunks) + parity(chunks) + trailer(table, 256)
    return head.ljust(16384, b"\0") + body


def plain_bucket():
    chunks = [chunk(i, CHUNK) for i in range(3)]
    head = header(MODE_REQUIRED, len(chunks), 0, 0xFFFFFFFFFFFFFFFF, UNCOMPRESSED)
    return head.ljust(4096, b"\0") + b"".join(chunks) + parity(chunks)


def fixtures():
    return {"bucket_compressed.bin": compressed_bucket(), "bucket_plain.bin": plain_bucket()}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
