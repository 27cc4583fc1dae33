#!/usr/bin/env python3
"""Writes the golden first sub-file of a new composition from the documented layouts,
never from the C++ code: the "cMpS" header, then a complete record with three chunk
maps and attributes, a suspended record with one map, and a complete record without
maps. `--check` compares with the committed file instead of writing."""
import json
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "util", "testdata"))
import golden_fixtures  # noqa: E402
from make_golden import address, chunk_map_address, chunk_map_zero, trailer  # noqa: E402

CHUNK = 4096
BLOCK = 8192  # redundancy coverage of composition records


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def header():
    """Version 1.1 with the sub-file size 2^24 in the first field bytes."""
    return golden_fixtures.engine_header(b"cMpS", 1, 1, struct.pack(">I", 1 << 24))


def record(status, hot_id, maps, attributes=None):
    """32-byte head ("Mu", status, hot id, count, map CRC, flags 1, attribute length and
    CRC, head CRC), the maps, the compact attribute text, the trailer over the maps."""
    data = b"".join(maps)
    text = b"" if attributes is None else json.dumps(attributes, separators=(",", ":")).encode()
    head = b"Mu" + struct.pack(">HHQIHII", status, hot_id, len(maps), crc(data), 1, len(text),
                               crc(text) if text else 0)
    head += struct.pack(">I", crc(head))
    return head + data + text + trailer(data, BLOCK)


def composition():
    first = record(0, 3, [
        chunk_map_address(0, address(3, 0x0102030405, 77), 9, 2, False),  # 27 chunks
        chunk_map_zero(27 * CHUNK, 5, False),
        chunk_map_address(40 * CHUNK, address(1, 7, 0), 1, 0, True),  # after a hole
    ], {"path": "/home/u/a.txt"})
    second = record(1, 0x1234, [
        chunk_map_address(0xABCDEF * CHUNK, address(0xFE, 0xFFFFFFFFFF, 8191), 1, 0, False)])
    third = record(0, 0, [], {"path": "/empty"})
    return header() + first + second + third


def fixtures():
    return {"composition_new.bin": composition()}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
