#!/usr/bin/env python3
"""Writes the golden bytes of bucket metadata and extent reference tables from their
documented layouts with struct and zlib alone, never from the C++ code: information
records of both versions, the head of a new group's ".inf" (header, both slot tables
and three information records), a reference table with widened segments, and the
sample and hot index files the index updater writes for a small repository.
`--check` compares with the committed files instead of writing."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import golden_fixtures  # noqa: E402
# The redundancy trailer renderer, as the index file fixtures load it.
from index_files_golden import util_golden  # noqa: E402

header = golden_fixtures.engine_header


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def fingerprint(bucket, chunk):
    fp = bytearray((bucket * 131 + chunk * 7 + k * 29) & 0xFF for k in range(32))
    fp[0], fp[1], fp[2] = chunk & 0xFF, (chunk >> 8) & 0xFF, bucket & 0xFF
    return bytes(fp)


def block_crcs(data):
    return [crc(data[i:i + 4096]) for i in range(0, len(data), 4096)]


def info_record(mode, session, seq, sampled, crcs, major, minor):
    samples = b"".join(struct.pack(">H", s) for s in sampled)
    fields = struct.pack(">IQHIH", mode, session, len(sampled), crc(samples), len(crcs))
    fields += struct.pack(">Q", seq if major >= 1 else 0)
    body = samples + b"".join(struct.pack(">I", c) for c in crcs)
    return (header(b"biNF", major, minor, fields) + body).ljust(4096, b"\0")


def slot(offset, count, slot_crc):
    return struct.pack(">II", (offset // 4096) << 15 | count, slot_crc)


def new_group_head():
    # Stream 2, commit 0: buckets 0 (100 chunks), 1 (3) and 5 (8192) of a new group.
    buckets = [(0, 100, [0, 50]), (1, 3, []), (5, 8192, [7])]
    info_table = bytearray(8192)
    fp_table = bytearray(8192)
    records = b""
    fp_offset, info_offset = 0, 20480
    for bucket, count, sampled in buckets:
        data = b"".join(fingerprint(bucket, c) for c in range(count))
        fp_table[bucket * 8:bucket * 8 + 8] = slot(fp_offset, count, crc(data))
        info_table[bucket * 8:bucket * 8 + 8] = slot(info_offset, 1, 0)
        records += info_record(0, 77, 9, sampled, block_crcs(data), 1, 0)
        fp_offset += (len(data) + 4095) // 4096 * 4096
        info_offset += 4096
    meta = header(b"GMet", 0, 0, struct.pack(">IIII", crc(bytes(info_table)), crc(bytes(fp_table)), 0, 0))
    return meta.ljust(4096, b"\0") + bytes(info_table) + bytes(fp_table) + records


def ref_table():
    # Group of pool 1, bucket 4096: segment 1 two bytes wide, segment 63 three.
    widths = [1] * 64
    widths[1], widths[63] = 2, 3
    starts = [0]
    for w in widths:
        starts.append(starts[-1] + w)
    body = bytearray(starts[64] * 4096)
    counters = [(0, 0, 1), (17, 5, 300), (1023, 255, 70000)]
    for bucket, extent, value in counters:
        segment = (bucket >> 4) & 63
        at = starts[segment] * 4096 + widths[segment] * ((bucket & 15) * 256 + extent)
        body[at:at + widths[segment]] = value.to_bytes(widths[segment], "big")
    fields = bytearray(16)
    for segment, w in enumerate(widths):
        fields[segment // 4] |= (w - 1) << (2 * (segment % 4))
    head = header(b"bRfC", 0, 0, struct.pack(">I", crc(bytes(body))) + bytes(fields))
    return head.ljust(4096, b"\0") + bytes(body)


# The updater's repository: pool 1, every old record names a (bucket, chunk) of it.
UPDATE_POOL = 1
# (bucket, chunk, hot id) of the old sample index, in file order.
OLD_SAMPLES = [(0, 5, 3), (0, 40, 7), (1, 70, 3), (1, 8, 7), (0, 99, 3), (1, 100, 9)]
HOT_INFOS = [(3, 2, 3), (7, 1, 1), (9, 1, 1)]
# (hot id, candidate) -> [(bucket, chunk, popularity)], old record order.
OLD_HOT = {(3, False): [(1, 70, 5), (0, 5, 9)], (3, True): [(1, 8, 2)], (7, False): [(0, 99, 1)], (9, False): []}


def updated_head(bucket, chunk):
    return fingerprint(bucket, chunk)[:10] + struct.pack(">Q", UPDATE_POOL << 40 | bucket)[2:]


def updated_sample_index():
    records = b"".join(updated_head(b, c) + struct.pack(">HIBB", hot, 0, c // 32, 0) for b, c, hot in OLD_SAMPLES)
    infos = b"".join(struct.pack(">HIH", *info) for info in HOT_INFOS)
    fields = struct.pack(">IIIIII", len(OLD_SAMPLES), crc(records), 64, 5, len(HOT_INFOS), crc(infos)) + b"\x01"
    head = header(b"sMPl", 0, 1, fields) + infos
    return head.ljust(4096, b"\0") + records + util_golden.trailer(records, 0x80000)


def updated_hot_file(entries):
    records = b"".join(updated_head(b, c) + struct.pack(">IB3x", pop, c // 32) for b, c, pop in entries)
    head = header(b"HoOt", 1, 0, struct.pack(">III", len(entries), crc(records), 1))
    return head + records + util_golden.trailer(records, 65536)


def fixtures():
    sampled, crcs = [3, 40, 4095], [0xDEADBEEF, 0x01020304]
    return {
        "bucket_info_v1.bin": info_record(1, 0x1122334455667788, 0x0102030405060708, sampled, crcs, 1, 0),
        "bucket_info_v0.bin": info_record(1, 0x1122334455667788, 0, sampled, crcs, 0, 1),
        "bucket_group_head.bin": new_group_head(),
        "ref_table_widened.bin": ref_table(),
        "updated_sample.index": updated_sample_index(),
        "updated_hot_3.idx": updated_hot_file(OLD_HOT[(3, False)]),
        "updated_hot_3.cand": updated_hot_file(OLD_HOT[(3, True)]),
        "updated_hot_7.idx": updated_hot_file(OLD_HOT[(7, False)]),
        "updated_hot_9.idx": updated_hot_file(OLD_HOT[(9, False)]),
    }


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
