#!/usr/bin/env python3
"""Writes the golden byte fixtures of the engine's value records.

Built from the documented layouts with struct alone, never from the C++ code, so
the tests compare the code against an independent rendering. Run it to refresh the
files; `--check` only compares them with what is committed (golden_fixtures.run).
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

CHUNK = 4096


def address(pool, bucket, index):
    return (pool << 56) | (bucket << 16) | index


def chunk_map_address(offset, addr, map_num, repeat, inherit):
    type_byte = 0x10 if inherit else 0x00
    return struct.pack(">QQHH", (type_byte << 56) | (offset // CHUNK), addr, map_num, repeat)


def chunk_map_zero(offset, count, inherit):
    type_byte = 0x11 if inherit else 0x01
    return struct.pack(">QQI", (type_byte << 56) | (offset // CHUNK), 0, count)


def segment(offset, chunk_type, count, addr):
    return struct.pack(">QBQQ", offset, chunk_type, count, addr)


def fingerprint(first):
    return bytes((first + i) & 0xFF for i in range(32))


def address_id(addr):
    return struct.pack(">Q", addr)[:6]


def pattern(length, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(length))


def trailer(data, block):
    length = len(data)
    steps = (length + block - 1) // block
    crcs = [zlib.crc32(data[:min((k + 1) * block, length)]) for k in range(steps)]
    window = bytearray(2 * block)
    for p, b in enumerate(data):
        window[p % (2 * block)] ^= b
    return (b"RD" + struct.pack(">HIQ", 0, block, length) + struct.pack(">%dI" % steps, *crcs)
            + bytes(window[:min(2 * block, length)]))


def fixtures():
    files = {}
    # Common file headers: a bare one, a 32-bit record header and a 64-bit one.
    files["header_dTkY.bin"] = golden_fixtures.engine_header(b"dTkY", 0, 0)
    files["header_record32.bin"] = golden_fixtures.engine_header(b"sMPl", 1, 2, struct.pack(">II", 77, 0xDEADBEEF) + b"kind")
    files["header_record64.bin"] = golden_fixtures.engine_header(b"deBt", 0, 0, struct.pack(">QI", 0x0102030405060708, 0xCAFEBABE))
    # Redundancy trailers: 5 whole blocks and a partial one, and the empty trailer.
    files["trailer_data.bin"] = pattern(5 * 128 + 37, 3)
    files["trailer_128.bin"] = trailer(files["trailer_data.bin"], 128)
    files["trailer_empty_4096.bin"] = trailer(b"", 4096)
    files["chunkmap_address.bin"] = chunk_map_address(123 * CHUNK, address(3, 0x0102030405, 77), 9, 2, False)
    files["chunkmap_address_inherit.bin"] = chunk_map_address(
        0xABCDEF012345 * CHUNK, address(0xFE, 0xFFFFFFFFFF, 8191), 0xFFFF, 0xFFFF, True)
    files["chunkmap_zero_inherit.bin"] = chunk_map_zero(7 * CHUNK, 0x12345678, True)

    # New (3 chunks), Zero (2), Dup (1) at the top of the address space, Hole (4).
    segments = [
        segment(0, 1, 3, address(1, 5, 10)),
        segment(3 * CHUNK, 3, 2, 0),
        segment(5 * CHUNK, 2, 1, address(255, 0xFFFFFFFFFF, 8191)),
        segment(6 * CHUNK, 6, 4, 0),
    ]
    files["segment_list.bin"] = struct.pack(">Q", len(segments)) + b"".join(segments)

    # Restore metadata of a 3-chunk run: ZSTD 1234, Uncompressed 4096, Compacted 0.
    words = [(2 << 13) | 1234, (0 << 13) | 4096, (4 << 13) | 0]
    files["restore_meta.bin"] = (chunk_map_address(40 * CHUNK, address(9, 0x42, 100), 3, 0, False)
                                 + struct.pack(">Q", 0x1122334455667788)
                                 + struct.pack(">3H", *words))

    # Sample record: key of fingerprint 0x10.., address (7, 0x0A0B0C0D0E, 8191),
    # hot id 0x806B, popularity then set to 0x01020304, extent 255, reserved 0.
    fp = fingerprint(0x10)
    sample_addr = address(7, 0x0A0B0C0D0E, 8191)
    sample = fp[:10] + address_id(sample_addr) + struct.pack(">HIBB", 0x806B, 0x01020304, 8191 // 32, 0)
    files["sample_record.bin"] = sample
    # The hot record made from it: bytes 0-15, popularity, extent index, zeros.
    files["hot_record.bin"] = sample[:16] + struct.pack(">IB3x", 0x01020304, 8191 // 32)
    # Last-level record: whole fingerprint, address (2, 99, 5) with the mark in bit 15.
    files["ll_record.bin"] = fingerprint(0xA0) + struct.pack(">Q", address(2, 99, 5) | 0x8000)
    return files


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
