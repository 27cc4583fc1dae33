#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into its corpus folder
(<module>/testdata/fuzz/<target>/seed-*) from the committed golden fixtures, adding
the selector bytes each harness reads first. Inputs the campaigns found are kept
beside the seeds under their own names and are never touched here."""
import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ENGINE = os.path.join(ROOT, "engine", "lib")
CORE = os.path.join(ROOT, "core", "lib")


def golden(module, name):
    with open(os.path.join(ENGINE, module, "testdata", name), "rb") as f:
        return f.read()


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def header(magic, major, minor, fields):
    head = magic + struct.pack(">HH", major, minor) + fields.ljust(52, b"\0")
    return head + struct.pack(">I", crc(head))


def move_record(moves):
    items = "".join(f" {len(s)} {s} {len(d)} {d} {a}" for s, d, a in moves)
    first = " 0 0" if moves else ""
    body = f"22 serialization::archive 18 0 0 {len(moves)} 0{first}{items}\n".encode()
    # The element class header sits between the item version and the first element.
    return header(b"mOve", 0, 0, struct.pack(">IQ", crc(body), len(body))) + body


def seeds():
    util, repo = "util", "repository"
    out = {}
    out[(ENGINE, util, "record_file_fuzz")] = {
        "list64": bytes([1]) + golden(util, "record_list_deBt.bin"),
        "header32": bytes([0]) + golden(util, "header_record32.bin") + golden(util, "sample_record.bin"),
        "header64": bytes([1 | 4]) + golden(util, "header_record64.bin") + golden(util, "chunkmap_address.bin"),
        "meta": bytes([2]) + golden(util, "header_record64.bin") + bytes(64) + golden(util, "ll_record.bin"),
    }
    out[(ENGINE, util, "var_record_fuzz")] = {
        "var": bytes([0 | 8]) + golden(util, "var_records.bin"),
        "indexed": bytes([1 | 2 | 8]) + golden(util, "index_var_records.bin"),
    }
    out[(ENGINE, util, "chunk_map_fuzz")] = {
        "maps": golden(util, "chunkmap_address.bin") + golden(util, "chunkmap_address_inherit.bin") +
        golden(util, "chunkmap_zero_inherit.bin"),
    }
    out[(ENGINE, util, "segment_info_fuzz")] = {"list": golden(util, "segment_list.bin")}
    data = golden(util, "trailer_data.bin")
    out[(ENGINE, util, "redundancy_fuzz")] = {
        "trailer128": struct.pack(">H", len(data)) + data + golden(util, "trailer_128.bin"),
        "empty": struct.pack(">H", 0) + golden(util, "trailer_empty_4096.bin"),
    }
    out[(ENGINE, repo + "/state", "repo_state_fuzz")] = {
        n[:-4]: golden(repo, n) for n in os.listdir(os.path.join(ENGINE, repo, "testdata"))
        if n.startswith("repo_state_") and n.endswith(".bin")}
    out[(ENGINE, repo + "/state", "repo_info_fuzz")] = {
        n[:-4]: golden(repo, n) for n in ("repo_info_key.bin", "repo_info_plain.bin", "repo_info_v0.bin",
                                          "repo_info_v0_2.bin")}
    out[(ENGINE, repo + "/state", "repo_size_fuzz")] = {
        n[:-4]: golden(repo, n) for n in ("repo_size_string.bin", "repo_size_v2.bin", "repo_size_v3.bin",
                                          "repo_size_v3_one_entry.bin")}
    out[(ENGINE, repo + "/state", "move_file_fuzz")] = {
        "empty": move_record([]),
        "two": move_record([("/a", "/b", 0), ("/w/with space", "/d/x", 3)]),
    }
    out[(ENGINE, repo + "/index", "sample_index_fuzz")] = {
        "sample": golden(repo, "sample_index.bin"), "updated": golden(repo, "updated_sample.index")}
    out[(ENGINE, repo + "/index", "hot_index_fuzz")] = {
        "v0": bytes([0]) + golden(repo, "hot_index_v0.bin"),
        "v1": bytes([0]) + golden(repo, "hot_index_v1.bin"),
        "updated3": bytes([0]) + golden(repo, "updated_hot_3.idx"),
        "cand3": bytes([1]) + golden(repo, "updated_hot_3.cand"),
    }
    out[(ENGINE, repo + "/bucket", "compact_list_fuzz")] = {"small": golden(repo, "compact_list_small.bin")}
    out[(ENGINE, repo + "/composition", "composition_fuzz")] = {"new": golden(repo, "composition_new.bin")}
    plain = golden(repo, "bucket_plain.bin")
    encrypted = bytearray(plain)
    encrypted[8:12] = struct.pack(">I", struct.unpack(">I", plain[8:12])[0] | 0x08)
    encrypted[20:28] = struct.pack(">Q", 3)
    out[(ENGINE, repo + "/bucket", "bucket_file_fuzz")] = {
        "plain": plain, "compressed": golden(repo, "bucket_compressed.bin"), "encrypted": bytes(encrypted)}
    drf = golden(repo, "datakey_0.drf")
    out[(ENGINE, repo + "/keys", "data_key_fuzz")] = {
        "pair": struct.pack(">H", len(drf)) + drf + golden(repo, "datakey_0.dky")}
    out[(ENGINE, repo + "/keys", "key_pair_file_fuzz")] = {"public": bytes([1]) + golden(repo, "public_key.bin")}
    out[(CORE, "config", "config_fuzz")] = {
        "agent": b'# agent\nlog_level = 4\nname="a b"\nquoted=\'x"y\'\nflag=true # on\n  spaced_key  =  v\n',
        "bad": b"=novalue\nkey\nk=v w\n",
    }
    out[(CORE, "fmt", "json_fuzz")] = {
        "object": b'{"name":"x","count":18446744073709551615,"neg":-1,"f":1.5,"b":true,"a":[1,2],"o":{"k":"v"}}',
        "array": b'[null,"s",1e308,-0.0]',
    }
    out[(CORE, "transfer_agent", "transfer_response_fuzz")] = {
        "ok": struct.pack(">H", 200) + b"Content-Length: 12\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
        b"Etag: abc\n\n",
        "named": struct.pack(">H", 409) + b"\n" +
        b'{"name":"tolvkit::exception::FileExist","error_code":17,"error_msg":"exists","parameters":{}}',
        "quota": struct.pack(">H", 413) + b"\nUpload exceeds quota",
        "forbidden": struct.pack(">H", 403) + b"\ninvalid date string",
    }
    out.update(received_seeds())
    return out


def frame(text):
    return struct.pack("<I", len(text)) + text


def message(cmd, body):
    return frame(b"22 serialization::archive 18 0 0 %d 0 0" % cmd) + frame(body)


def received_seeds():
    """Seeds of the readers of what the engine receives, from the golden fixtures."""
    wire = lambda name: golden("worker/protocol", name)
    tail = b"one suspended tail"
    out = {}
    out[(ENGINE, "worker/protocol", "wire_frame_fuzz")] = {
        # The first byte picks the side: 0 the worker reading requests, 1 the client reading responses.
        "requests": bytes([0]) + message(1, wire("empty_body.txt")) + message(5, wire("write_shm.txt")) +
        message(9, wire("backup_progress_7.txt")),
        "responses": bytes([1]) + message(1, wire("empty_body.txt")) + message(14, wire("query_speed.txt")),
    }
    out[(ENGINE, "worker", "suspend_tail_fuzz")] = {
        "tail": struct.pack(">QII", 8192, len(tail), crc(tail)) + tail,
        "empty": struct.pack(">QII", 4096, 0, 0),
    }
    out[(ENGINE, "worker", "repo_path_fuzz")] = {
        "image": b"korvi/disk0/1/disk.img", "dotdot": b"korvi/../disk.img", "absolute": b"/disk.img",
    }
    out[(ENGINE, "suspend_resume", "command_history_fuzz")] = {
        n[:-4]: golden("suspend_resume", n) for n in ("command_history_empty.bin", "command_history_five.bin")}
    saved = golden("rafile", "cache_meta_saved.meta")
    out[(ENGINE, "rafile", "cache_meta_fuzz")] = {"next-run": bytes([0]) + saved, "same-reference": bytes([1]) + saved}
    out[(ENGINE, "reader", "read_payload_fuzz")] = {"empty": b"\0\0\0\0"}
    return out


def main():
    for (base, module, target), files in seeds().items():
        folder = os.path.join(base, module, "testdata", "fuzz", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
