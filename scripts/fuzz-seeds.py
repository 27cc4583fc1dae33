#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into its corpus folder
(<module>/testdata/fuzz/<target>/seed-*) from the committed golden fixtures, adding
the selector bytes each harness reads first. Inputs the campaigns found are kept
beside the seeds under their own names and are never touched here.

    fuzz-seeds.py --round-trip TRACE COPIES

adds the received formats as a round trip saw them (trip-*): worker frames and the cloud's
read payloads from TRACE, made by
    strace -f -qq -yy -xx -s 1048576 -o TRACE -e trace=read,write,recvfrom,sendto,sendmsg,recvmsg \
        build-dev/engine/korvi-round-trip 4M
and command journals and read-cache meta files from COPIES, a folder of copies taken of
them while a round trip ran."""
import collections
import hashlib
import os
import re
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


def trace_streams(path):
    """The bytes each (pid, fd, fd label) of an strace -f -yy -xx trace received."""
    call = re.compile(r'^(\d+) (\w+)\((\d+)<(.*?)>, (.*)$')
    resumed = re.compile(r'^(\d+) <\.\.\. (\w+) resumed>(.*)$')
    pending = {}
    received = collections.defaultdict(bytearray)

    def take(pid, name, fd, label, rest):
        ret = re.search(r'= (-?\d+)', rest)
        if name not in ("read", "recvfrom") or not ret or int(ret.group(1)) <= 0:
            return
        data = re.search(r'"((?:\\x[0-9a-f]{2})*)"', rest)
        if data:
            received[(pid, fd, label)] += bytes.fromhex(data.group(1).replace("\\x", ""))[:int(ret.group(1))]

    for line in open(path, "r", errors="replace"):
        line = line.rstrip("\n")
        m = call.match(line)
        if m:
            pid, name, fd, label, rest = m.groups()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (name, fd, label, rest)
            else:
                take(pid, name, fd, label, rest)
            continue
        m = resumed.match(line)
        if m and m.group(1) in pending:
            name, fd, label, head = pending.pop(m.group(1))
            take(m.group(1), name, fd, label, head + m.group(3))
    return received


def messages(stream):
    """The (header frame, body frame, command) messages of a worker protocol stream."""
    out, at = [], 0
    while at + 4 <= len(stream):
        n = struct.unpack_from("<I", stream, at)[0]
        header = stream[at:at + 4 + n]
        at += 4 + n
        if at + 4 > len(stream):
            break
        m = struct.unpack_from("<I", stream, at)[0]
        body = stream[at:at + 4 + m]
        at += 4 + m
        cmd = header[4:].split(b" ")[5] if header[4:].count(b" ") >= 5 else b"?"
        out.append((header + body, cmd))
    return out


def redact_keys(data):
    """PEM private keys with their bytes replaced one for one, so that archive lengths hold."""
    pem = re.compile(rb"(-----BEGIN [A-Z ]*PRIVATE KEY-----)(.*?)(-----END [A-Z ]*PRIVATE KEY-----)", re.S)
    return pem.sub(lambda m: m.group(1) + re.sub(rb"[^\n]", b"A", m.group(2)) + m.group(3), data)


def round_trip_seeds(trace, copies):
    wire, payloads = {}, {}
    for (pid, fd, label), data in trace_streams(trace).items():
        data = redact_keys(bytes(data))
        if label.startswith("UNIX-STREAM") and data[4:29] == b"22 serialization::archive":
            # The worker's end of the socket carries the path it listens on.
            side = 0 if ',"' in label else 1
            found = messages(data)
            firsts = {}
            for message, cmd in found:
                firsts.setdefault(cmd, message)
            for cmd, message in firsts.items():
                wire["%s-%s" % ("request" if side == 0 else "response", cmd.decode())] = bytes([side]) + message
            wire["%s-opening" % ("requests" if side == 0 else "responses")] = bytes([side]) + b"".join(
                m for m, _ in found[:6])
        elif label.startswith("TCP") and b"Content-Type: application/octet-stream" in data[:400]:
            head, _, body = data.partition(b"\r\n\r\n")
            if len(body) >= 4 and head.startswith(b"HTTP/1.1 200"):
                meta = struct.unpack(">i", body[:4])[0]
                # The meta area whole, the data area cut: runs past the cut are refused as too short.
                payloads[hashlib.sha1(body[:4 + meta]).hexdigest()[:8]] = body[:4 + meta + 32768]
    journals, metas = {}, {}
    for name in sorted(os.listdir(copies)):
        with open(os.path.join(copies, name), "rb") as f:
            data = f.read()
        if data[:4] == b"cOMd":
            journals["%d" % len(data)] = data
        elif data[:4] == b"gDIm":
            metas["next-run-%d" % len(data)] = bytes([0]) + data
            metas["same-reference-%d" % len(data)] = bytes([1]) + data
    return {
        (ENGINE, "worker/protocol", "wire_frame_fuzz"): wire,
        (ENGINE, "reader", "read_payload_fuzz"): payloads,
        (ENGINE, "suspend_resume", "command_history_fuzz"): journals,
        (ENGINE, "rafile", "cache_meta_fuzz"): metas,
    }


def write(all_seeds, prefix):
    for (base, module, target), files in all_seeds.items():
        folder = os.path.join(base, module, "testdata", "fuzz", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, prefix + name), "wb") as f:
                f.write(data)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--round-trip":
        write(round_trip_seeds(sys.argv[2], sys.argv[3]), "trip-")
        return 0
    if len(sys.argv) != 1:
        print("usage: fuzz-seeds.py [--round-trip TRACE COPIES]", file=sys.stderr)
        return 2
    write(seeds(), "seed-")
    return 0


if __name__ == "__main__":
    sys.exit(main())
