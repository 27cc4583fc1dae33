#!/usr/bin/env python3
"""Writes golden command journals from the documented layout with struct, zlib and json
alone, never from the C++ code: the "cOMd" 0.0 header with the record count at 8 and the
running CRC at 16, then per record a u32 big-endian length and the compact JSON object
{"command_id", "name", "params", "response"} (members sorted by name, as the writer's
JSON library orders them). `--check` compares with the committed files instead."""
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

# (command id, name, params, response): a stream creation, one file opened, queried,
# updated and closed, in the order the recorder journals them.
RECORDS = [
    (1, "createStream", {"repo_uuid": "AQIDBA==", "crypto_key_id": 7},
     {"stream_id": 0, "avail_bucket_id": 1, "sequence_id": 99}),
    (2, "openForWrite", {"destination_relpath": "/vol/a.img", "source_relpath": "", "target_id": "tgt",
                         "hot_id": 3, "extra_flag": 0}, {"file_id": 11}),
    (3, "dedupQuery", {"file_id": 11, "data": "AAEC"}, None),
    (4, "writeUpdate", {"file_id": 11, "upload_size": 4096, "compress_size": 100, "compositions": "c2Vn",
                        "charge_info_list": [{"offset": 0, "charge_type": 1}]}, {"bucket_id": 5}),
    (6, "close", {"file_id": 11, "file_size": 8192}, None),
]


def compact(command_id, name, params, response):
    record = {"command_id": command_id, "name": name, "params": params, "response": response}
    return json.dumps(record, sort_keys=True, separators=(",", ":")).encode("ascii")


def journal(records):
    body = b"".join(struct.pack(">I", len(r)) + r for r in (compact(*rec) for rec in records))
    fields = struct.pack(">QI", len(records), zlib.crc32(body) & 0xFFFFFFFF)
    return golden_fixtures.engine_header(b"cOMd", 0, 0, fields) + body


def fixtures():
    return {"command_history_empty.bin": journal([]), "command_history_five.bin": journal(RECORDS)}


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
