#!/usr/bin/env python3
"""Writes the golden "public.key" of the repository key pair from the documented layout
with struct and zlib alone, never from the C++ code: the "pBkY" header with the CRC-32 of
salt and public key and the create time, then the 16-byte salt and the 32-byte public
key. `--check` compares with the committed file instead of writing."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

CREATE_TIME = 1700000000
SALT = bytes(range(0x40, 0x50))
PUBLIC_KEY = bytes((0x90 + 3 * i) & 0xFF for i in range(32))


def public_key_file():
    body = SALT + PUBLIC_KEY
    fields = struct.pack(">IQ", zlib.crc32(body) & 0xFFFFFFFF, CREATE_TIME)
    return golden_fixtures.engine_header(b"pBkY", 0, 0, fields) + body


def fixtures():
    return {"public_key.bin": public_key_file()}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
