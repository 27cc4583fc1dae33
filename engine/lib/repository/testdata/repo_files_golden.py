#!/usr/bin/env python3
"""Writes the golden bytes of the repository's small files (repo_state, repo_info,
repo_size) from their documented layouts with struct and zlib alone, never from the
C++ code, including the damaged variants whose refusal texts the tests check.
`--check` compares with the committed files instead of writing."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

UUID = bytes(range(0x10, 0x20))


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


header = golden_fixtures.engine_header


def repo_state(body, major=1, minor=2, compress=2, encrypt=1, storage_major=0, length=None):
    body = body.encode()
    length = len(body) if length is None else length
    fields = struct.pack(">IHH", crc(body), length, storage_major) + UUID + bytes([compress, encrypt])
    return header(b"rSta", major, minor, fields) + body


def repo_info(ids, key=None, minor=1):
    ids_bytes = b"".join(struct.pack(">Q", i) for i in ids)
    if minor == 0:
        body = ids_bytes
        key_id, pub_crc = 0xFFFFFFFFFFFFFFFF, 0
    else:
        local, wrapped = (key[1], key[2]) if key else (b"", b"")
        body = ids_bytes + (local or b"\0" * 48) + (wrapped or b"\0" * 512)
        key_id, pub_crc = (key[0], key[3]) if key else (0xFFFFFFFFFFFFFFFF, 0)
    return header(b"rEpO", 0, minor, struct.pack(">IQI", crc(body), key_id, pub_crc)) + body


def repo_size(body, minor=3):
    body = body.encode()
    return header(b"sIze", 0, minor, struct.pack(">IQ", crc(body), len(body))) + body


def fixtures():
    files = {}
    files["repo_state_ready.bin"] = repo_state('["ready",-1,"",false]')
    files["repo_state_write_rollback.bin"] = repo_state(
        '["write",4242,"KorviBackupEngine",true]', compress=0, encrypt=0)
    files["repo_state_v1_1.bin"] = repo_state('["ready",-1,"",false]', minor=1)
    files["repo_state_v2_0.bin"] = repo_state('["ready",-1,"",false]', major=2, minor=0)
    files["repo_state_unset_algorithms.bin"] = repo_state('["ready",-1,"",false]', compress=255, encrypt=255)
    files["repo_state_storage_major.bin"] = repo_state('["ready",-1,"",false]', storage_major=1)
    files["repo_state_bad_name.bin"] = repo_state('["Ready",-1,"",false]')
    files["repo_state_bad_types.bin"] = repo_state('["write","12","KorviBackupEngine",true]')
    files["repo_state_empty_body.bin"] = repo_state("")
    files["repo_state_three_entries.bin"] = repo_state('["ready",-1,""]')
    files["repo_state_not_json.bin"] = repo_state("[not json")
    files["repo_state_short_body.bin"] = repo_state('["ready",-1,"",false]', length=30)
    files["repo_state_ready_with_pid.bin"] = repo_state('["ready",5,"",false]')

    ids = [(i * 0x0101010101 + 7) & 0xFFFFFFFFFFFFFFFF for i in range(256)]
    key = (0x1122334455667788, bytes((i * 7) & 0xFF for i in range(48)),
           bytes((i * 13 + 5) & 0xFF for i in range(512)), 0xCAFEBABE)
    files["repo_info_plain.bin"] = repo_info(ids)
    files["repo_info_key.bin"] = repo_info(ids, key)
    files["repo_info_v0.bin"] = repo_info(ids, minor=0)
    files["repo_info_zero_key_with_id.bin"] = repo_info(ids, (99, b"\0" * 48, b"\0" * 512, 0))
    files["repo_info_key_without_crc.bin"] = repo_info(ids, (99, key[1], key[2], 0))
    files["repo_info_v0_2.bin"] = header(b"rEpO", 0, 2, struct.pack(">IQI", crc(b""), 0xFFFFFFFFFFFFFFFF, 0))

    files["repo_size_v3.bin"] = repo_size("[123456789012,0,4096]")
    files["repo_size_v2.bin"] = repo_size("[777]", minor=2)
    files["repo_size_v3_one_entry.bin"] = repo_size("[777]")
    files["repo_size_string.bin"] = repo_size('["777",0,0]')
    return files


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, fixtures()))
