"""What a backup sent, read back as the restore service reads it: the block map of each file
from the compositions of its data updates, and the stored chunks sliced from the bucket
objects the backup uploaded to the object store.

A file's map (a block_map.BlockMap) holds block number -> ("zero",) or ("data", chunk address);
holes and blocks never written are absent. A file opened with a reference path starts from a
copy of that file's map, sharing what it does not change, and each update overlays it. No routes: dedup_backup feeds the maps,
dedup_restore reads them."""

import base64
import os
import re
import struct

COMPOSITION_SIZE = 25
CHUNK_SIZE = 4096
MAX_RUN = 0xFFFF
UNCOMPRESSED_HEADER = 4096
COMPRESSED_HEADER = 16384
MODE_COMPRESS = 0x01

# Chunk types of a composition record (the engine's ChunkType).
ZERO, HOLE = 3, 6
ADDRESSED = (1, 2, 4, 5)  # New, Dup, ShortDup, ShortZero


class Refused(ValueError):
    """A request whose compositions or chunk addresses cannot be honoured."""


def overlay(blocks, comp_data, written=None):
    """Applies the base64 composition list of one data update to a block map; `written`, when given, gains the
    blocks the update gave data or zeros and loses those it made holes."""
    try:
        raw = base64.b64decode(comp_data, validate=True)
    except ValueError:
        raise Refused("comp_data is not base64")
    if len(raw) < 8:
        raise Refused("composition list of %d bytes" % len(raw))
    (count,) = struct.unpack(">Q", raw[:8])
    if len(raw) != 8 + COMPOSITION_SIZE * count:
        raise Refused("composition list of %d bytes for %d records" % (len(raw), count))
    for at in range(8, len(raw), COMPOSITION_SIZE):
        offset, kind, chunks, address = struct.unpack(">QBQQ", raw[at:at + COMPOSITION_SIZE])
        if offset % CHUNK_SIZE or chunks > 1 << 20:
            raise Refused("composition at %d of %d chunks" % (offset, chunks))
        first = offset // CHUNK_SIZE
        for i in range(chunks):
            if kind == ZERO:
                blocks[first + i] = ("zero",)
            elif kind == HOLE:
                blocks.pop(first + i, None)
            elif kind in ADDRESSED:
                blocks[first + i] = ("data", address + i)
            else:
                raise Refused("chunk type %d" % kind)
            if written is not None:
                if kind == HOLE:
                    written.discard(first + i)
                else:
                    written.add(first + i)


def block_numbers(blocks, first, last):
    """The numbers in [first, last) that the map holds, ascending. A disk's map is small beside its span (a few
    thousand blocks of hundreds of GiB): walking the span itself would take seconds."""
    if last - first <= len(blocks):
        return [n for n in range(first, last) if n in blocks]
    return sorted(n for n in blocks if first <= n < last)


def runs(blocks, offset, end):
    """The runs of [offset, end) in file order: (is_zero, first block, count, first address); data runs
    hold consecutive addresses of one bucket, at most 0xFFFF chunks."""
    result = []
    for number in block_numbers(blocks, offset // CHUNK_SIZE, (end + CHUNK_SIZE - 1) // CHUNK_SIZE):
        entry = blocks[number]
        last = result[-1] if result else None
        if last is not None and last[1] + last[2] == number and last[0] == (entry[0] == "zero"):
            if entry[0] == "zero":
                last[2] += 1
                continue
            if last[2] < MAX_RUN and last[3] + last[2] == entry[1] and entry[1] >> 16 == last[3] >> 16:
                last[2] += 1
                continue
        result.append([entry[0] == "zero", number, 1, entry[1] if entry[0] == "data" else 0])
    return result


def data_sizes(blocks, offset, end):
    """(bytes of data chunks, bytes of zero chunks) of the whole blocks in [offset, end)."""
    data = zero = 0
    for number in block_numbers(blocks, offset // CHUNK_SIZE, end // CHUNK_SIZE):
        if blocks[number][0] == "zero":
            zero += CHUNK_SIZE
        else:
            data += CHUNK_SIZE
    return data, zero


def bucket_name_pattern(address):
    pool, bucket = address >> 56, (address >> 16) & ((1 << 40) - 1)
    layers = [str(bucket)]
    v = bucket >> 10
    while v:
        layers.insert(0, str(v))
        v >>= 10
    return re.compile(r"(?:^|/)@data/Pool/%d/%s\.buk\.(\d+)$" % (pool, "/".join(layers)))


BUCKET_NAME = re.compile(r"(?:^|/)@data/Pool/(\d+)/(?:\d+/)*(\d+)\.buk\.\d+$")


def next_bucket_id(state, pool):
    """The bucket id after the highest one uploaded into `pool` (a stream's pool is its stream id); 1 when none."""
    highest = 0
    with state.lock:
        for containers in state.accounts.values():
            for objects in containers.values():
                for name in objects:
                    found = BUCKET_NAME.search(name)
                    if found and int(found.group(1)) == pool:
                        highest = max(highest, int(found.group(2)))
    return highest + 1


def find_bucket(state, address):
    """(path, open file) of the newest uploaded object of the address's bucket, or None."""
    pattern = bucket_name_pattern(address)
    best = None
    with state.lock:
        for containers in state.accounts.values():
            for objects in containers.values():
                for name, obj in objects.items():
                    found = pattern.search(name)
                    if found and (best is None or int(found.group(1)) > best[0]):
                        best = (int(found.group(1)), obj.blob)
        # Opened under the lock: a later replacement or deletion leaves this reader its bytes.
        return None if best is None else (best[1].path, best[1].open())


class Bucket:
    """One uploaded bucket object's table: its data key id and each chunk's compress word and place, parsed from
    the object's file."""

    def __init__(self, file):
        data = os.pread(file.fileno(), COMPRESSED_HEADER, 0)  # the longer of the two headers
        if len(data) < 64 or data[:4] != b"bFiL":
            raise Refused("not a bucket object")
        flags, count = struct.unpack(">II", data[8:16])
        (self.key_id,) = struct.unpack(">Q", data[20:28])
        self.count = count
        if flags & MODE_COMPRESS:
            self.start = COMPRESSED_HEADER
            table_end = 64 + count * 15 // 8 + 4
            if table_end > len(data):
                data = os.pread(file.fileno(), table_end, 0)
            self.sizes = []
            for i in range(count):
                byte, shift = i * 15 // 8, 17 - (i * 15) % 8
                (word,) = struct.unpack(">I", (data[64 + byte:64 + byte + 4] + b"\0\0\0\0")[:4])
                entry = (word >> shift) & 0x7FFF
                kind, size = entry >> 12, entry & 0xFFF
                self.sizes.append((0, CHUNK_SIZE) if kind == 0 else (kind, size))
        else:
            self.start = UNCOMPRESSED_HEADER
            self.sizes = [(0, CHUNK_SIZE)] * count
        self.ends = []
        total = 0
        for _, size in self.sizes:
            total += size
            self.ends.append(total)

    def chunks(self, file, index, count):
        """[(compress word, stored bytes)] of chunks index .. index + count - 1, read from `file` at once."""
        if index + count > self.count:
            raise Refused("chunk %d of a bucket of %d" % (index + count - 1, self.count))
        first = self.ends[index] - self.sizes[index][1]
        stored = os.pread(file.fileno(), self.ends[index + count - 1] - first, self.start + first)
        if len(stored) != self.ends[index + count - 1] - first:
            raise Refused("bucket object cut short")
        out = []
        at = 0
        for kind, size in self.sizes[index:index + count]:
            out.append((kind << 13 | size, stored[at:at + size]))
            at += size
        return out


def parsed_bucket(state, path, file):
    """The table of the bucket object stored at `path`, parsed once: a stored body never changes, and a
    replaced object has another path."""
    with state.lock:
        tables = state.__dict__.setdefault("bucket_tables", {})
        table = tables.get(path)
    if table is None:
        table = Bucket(file)
        with state.lock:
            tables[path] = table
    return table


class BucketCache:
    """The buckets one request reads, each opened once."""

    def __init__(self, state):
        self.state = state
        self.opened = {}

    def chunks(self, address, count):
        """[(data key id, compress word, stored bytes)] of the `count` chunks from `address` on, in one bucket."""
        key = address >> 16
        if key not in self.opened:
            found = find_bucket(self.state, address)
            self.opened[key] = None if found is None else (parsed_bucket(self.state, *found), found[1])
        opened = self.opened[key]
        if opened is None:
            raise Refused("no bucket object for chunk address %x" % address)
        bucket, file = opened
        return [(bucket.key_id,) + chunk for chunk in bucket.chunks(file, address & 0xFFFF, count)]

    def chunk(self, address):
        """(data key id, compress word, stored bytes) of the chunk at `address`."""
        return self.chunks(address, 1)[0]

    def close(self):
        for opened in self.opened.values():
            if opened is not None:
                opened[1].close()
        self.opened.clear()


def payload(units):
    """The read-result payload: for each unit its 20-byte chunk-map record, the data key id of its first chunk
    and one compress word per chunk, then every unit's stored bytes. A unit is (record, [(key id, compress word,
    stored bytes)])."""
    meta, data = [], []
    for record, chunks in units:
        meta.append(record + struct.pack(">Q", chunks[0][0]) + b"".join(struct.pack(">H", c[1]) for c in chunks))
        data.extend(c[2] for c in chunks)
    meta = b"".join(meta)
    return struct.pack(">i", len(meta)) + meta + b"".join(data)


def read_payload(state, blocks, offset, end):
    """The read-result payload of the data runs of [offset, end)."""
    cache = BucketCache(state)
    units = []
    try:
        for is_zero, first, count, address in runs(blocks, offset, end):
            if not is_zero:
                units.append((struct.pack(">QQHH", first, address, count, 0), cache.chunks(address, count)))
    finally:
        cache.close()
    return payload(units)


class Counts:
    def __init__(self):
        self.private_key_requests = 0
        self.data_key_requests = []  # the ids of each request, in order


def counts(state):
    with state.lock:
        if not hasattr(state, "received_key_counts"):
            state.received_key_counts = Counts()
        return state.received_key_counts


def count_private_key_request(state):
    with state.lock:
        counts(state).private_key_requests += 1


def count_data_key_request(state, ids):
    with state.lock:
        counts(state).data_key_requests.append(sorted(ids))
