#!/usr/bin/env python3
"""A long run of backups through the stand-in's backup service, as a display run left up for days makes them:
each version of a disk image opened on the one before it, a few hundred blocks of it changed, closed and
checkpointed, while the kept state is saved about once a second. Prints, every tenth backup, what one backup
cost the stand-in: memory it kept, bytes the kept state wrote and processor time; then the first and the last
tenth side by side. Flat figures are the goal.

    python3 long_run_bench.py [--backups N] [--blocks N] [--changed N] [--saves N]"""

import argparse
import base64
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import tracemalloc

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import kept  # noqa: E402
from standin.agents import dedup_backup, received_files  # noqa: E402
from standin.http import Request  # noqa: E402
from standin.state import State  # noqa: E402

NEW = 1


def call(state, handler, method, target, body=None, match=None, token=None):
    headers = [("tolv-createfile-token", token)] if token else []
    data = json.dumps(body).encode() if body is not None else b""
    reply = handler(state, Request(method, target, headers, data, "https"), match)
    if reply.status != 200:
        raise RuntimeError("%s %s: %d %s" % (method, target, reply.status, reply.body[:200]))
    return json.loads(reply.body) if reply.body else None


class Match:
    def __init__(self, *groups):
        self.groups = groups

    def group(self, n):
        return self.groups[n - 1]


def compositions(runs):
    """The base64 composition list of (first block, count, first address) data runs."""
    raw = struct.pack(">Q", len(runs))
    for first, count, address in runs:
        raw += struct.pack(">QBQQ", first * received_files.CHUNK_SIZE, NEW, count, address)
    return base64.b64encode(raw).decode()


def kept_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, name)) for name in (kept.FILE, kept.PAGES)
               if os.path.exists(os.path.join(folder, name)))


class Saver:
    """Saves as the keeper does, and counts what each save wrote."""

    def __init__(self, state, folder):
        self.state, self.folder, self.bytes = state, folder, 0

    def save(self):
        wrote = kept.save(self.state, self.folder)
        # A save that does not say what it wrote replaced the file whole.
        self.bytes += wrote if wrote is not None else os.path.getsize(kept.path(self.folder))


def backup(state, saver, token, version, blocks, changed, saves, address):
    path, reference = "77/1001/1/%d/disk.img" % version, "77/1001/1/%d/disk.img" % (version - 1)
    file_id = call(state, dedup_backup.open_file, "POST", "/umbrixa/backup/v1/stream/file",
                   {"path": path, "reference_path": reference}, token=token)["file_id"]
    if version == 1:
        runs = [(first, min(1024, blocks - first), address + first) for first in range(0, blocks, 1024)]
    else:
        # Changed blocks spread over the disk in short runs, as a file system's writes land.
        step = max(1, blocks // max(1, changed // 8))
        runs = [((version * 131 + i * step) % (blocks - 8), 8, address + i * 8) for i in range(max(1, changed // 8))]
    per_save = max(1, len(runs) // saves)
    for at in range(0, len(runs), per_save):
        call(state, dedup_backup.stream_file, "POST", "/umbrixa/backup/v1/stream/file/%d/data" % file_id,
             {"upload_size": 4096 * 8, "comp_data": compositions(runs[at:at + per_save])},
             Match(str(file_id), "data"), token)
        saver.save()
    call(state, dedup_backup.stream_file, "DELETE",
         "/umbrixa/backup/v1/stream/file/%d?eof_size=%d" % (file_id, blocks * 4096), None,
         Match(str(file_id), None), token)
    call(state, dedup_backup.checkpoint, "POST", "/umbrixa/backup/v1/stream/checkpoint",
         {"stream_id_list": [0]}, token=token)
    call(state, dedup_backup.stat_files, "POST", "/umbrixa-proxy/backup/internal/v1/task/stat",
         {"file_paths": [path]}, token=token)
    saver.save()
    return address + 1 + sum(count for _, count, _ in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backups", type=int, default=120)
    parser.add_argument("--blocks", type=int, default=16000, help="blocks of the disk image's map")
    parser.add_argument("--changed", type=int, default=350, help="blocks each later backup changes")
    parser.add_argument("--saves", type=int, default=10, help="kept-state saves while one backup runs")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="standin-long-run-")
    try:
        state = State(folder, None)
        call(state, dedup_backup.create_task, "POST", "/umbrixa-proxy/backup/internal/v1/task",
             {"action": "backup", "target_id": "1", "identifier": "77"})
        token = call(state, dedup_backup.task_token, "GET",
                     "/umbrixa-proxy/backup/v1/task/token?target_id=1&identifier=77")["token"]
        saver = Saver(state, folder)
        tracemalloc.start()
        rows, address = [], 1 << 16
        print("backup  memory kept (KiB)  kept state written (KiB)  CPU (ms)")
        for version in range(1, args.backups + 1):
            memory, wrote, cpu = tracemalloc.get_traced_memory()[0], saver.bytes, time.process_time()
            address = backup(state, saver, token, version, args.blocks, args.changed, args.saves, address)
            rows.append(((tracemalloc.get_traced_memory()[0] - memory) / 1024, (saver.bytes - wrote) / 1024,
                         (time.process_time() - cpu) * 1000))
            if version % 10 == 0 or version == args.backups:
                print("%6d  %17.0f  %24.0f  %8.0f" % ((version,) + rows[-1]))
        later = rows[1:]  # the first backup sends the whole disk
        tenth = max(1, len(later) // 10)
        first = [sum(column) / tenth for column in zip(*later[:tenth])]
        last = [sum(column) / tenth for column in zip(*later[-tenth:])]
        print("per backup, the first and the last %d after the full one: memory %.0f -> %.0f KiB, written %.0f -> "
              "%.0f KiB, CPU %.0f -> %.0f ms" % (tenth, first[0], last[0], first[1], last[1], first[2], last[2]))
        print("kept state at the end: %.1f MiB" % (kept_bytes(folder) / 1048576))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
