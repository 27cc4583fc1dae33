"""Shared driver of the engine's golden fixture scripts (testdata/make_golden.py).

A script builds its fixtures with struct from the documented layouts, never from the
C++ code, and hands them to run(): without arguments the files are written beside the
script; with --check they are only compared with what is committed (exit status 1 and
one "stale fixture" line per difference).
"""
import os
import struct
import sys
import zlib


def engine_header(magic, major, minor, fields=b""):
    """The common 64-byte engine file header: magic, version, 52 field bytes, CRC-32."""
    body = magic + struct.pack(">HH", major, minor) + fields.ljust(52, b"\0")
    return body + struct.pack(">I", zlib.crc32(body))


def run(script, fixtures):
    here = os.path.dirname(os.path.abspath(script))
    check = "--check" in sys.argv[1:]
    failed = False
    for name, data in sorted(fixtures.items()):
        path = os.path.join(here, name)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except FileNotFoundError:
                same = False
            if not same:
                print("stale fixture: " + name)
                failed = True
        else:
            with open(path, "wb") as f:
                f.write(data)
    return 1 if failed else 0
