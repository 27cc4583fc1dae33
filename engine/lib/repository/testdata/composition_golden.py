#!/usr/bin/env python3
"""Writes the golden first sub-file of a new composition from the documented layouts
with struct, zlib and json alone, never from the C++ code: the "cMpS" header, then a
complete record with three chunk maps and attributes, a suspended record with one map,
and a complete record without maps. `--check` compares with the committed file
instead of writing."""
import json
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 4096
BLOCK = 8192  # redundancy coverage of composition records


def crc(data, previous=0):
    return zlib.crc32(data, previous) & 0xFFFFFFFF


def header():
    """Common 64-byte header: magic, major 1, minor 1, sub-file size 2^24 at 8..11."""
    block = b"cMpS" + struct.pack(">HHI", 1, 1, 1 << 24) + b"\0" * 48
    return block + struct.pack(">I", crc(block))


def address(pool, bucket, index):
    return (pool << 56) | (bucket << 16) | index


def address_map(offset, addr, map_num, repeat, inherit=False):
    type_byte = 0x10 if inherit else 0x00
    return struct.pack(">QQHH", (type_byte << 56) | (offset // CHUNK), addr, map_num, repeat)


def zero_map(offset, count):
    return struct.pack(">QQI", (0x01 << 56) | (offset // CHUNK), 0, count)


def trailer(data):
    """"RD" trailer: cumulative CRC at every block end (and the partial end), then the
    parity window: byte p XORed into position p mod 2B, min(2B, L) bytes stored."""
    steps = []
    running = 0
    for start in range(0, len(data), BLOCK):
        running = crc(data[start:start + BLOCK], running)
        steps.append(running)
    window = bytearray(2 * BLOCK)
    for p, byte in enumerate(data):
        window[p % (2 * BLOCK)] ^= byte
    stored = bytes(window[:min(2 * BLOCK, len(data))])
    return (b"RD" + struct.pack(">HIQ", 0, BLOCK, len(data)) + b"".join(struct.pack(">I", s) for s in steps)
            + stored)


def record(status, hot_id, maps, attributes=None):
    data = b"".join(maps)
    text = b"" if attributes is None else json.dumps(attributes, separators=(",", ":")).encode()
    head = b"Mu" + struct.pack(">HHQIHII", status, hot_id, len(maps), crc(data), 1, len(text),
                               crc(text) if text else 0)
    head += struct.pack(">I", crc(head))
    return head + data + text + trailer(data)


def composition():
    first = record(0, 3, [
        address_map(0, address(3, 0x0102030405, 77), 9, 2),  # 27 chunks
        zero_map(27 * CHUNK, 5),
        address_map(40 * CHUNK, address(1, 7, 0), 1, 0, inherit=True),  # after a hole
    ], {"path": "/home/u/a.txt"})
    second = record(1, 0x1234, [address_map(0xABCDEF * CHUNK, address(0xFE, 0xFFFFFFFFFF, 8191), 1, 0)])
    third = record(0, 0, [], {"path": "/empty"})
    return header() + first + second + third


def fixtures():
    return {"composition_new.bin": composition()}


def main():
    check = "--check" in sys.argv[1:]
    failed = False
    for name, data in sorted(fixtures().items()):
        path = os.path.join(HERE, name)
        if check:
            with open(path, "rb") as f:
                if f.read() != data:
                    print("stale fixture: " + name)
                    failed = True
        else:
            with open(path, "wb") as f:
                f.write(data)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
