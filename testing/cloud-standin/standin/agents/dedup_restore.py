"""The restore service's stream calls: a restore stream hands out its token in the reply
header "Tolv-Restorefile-Token"; files that a backup closed on the stand-in (see
dedup_backup) can then be opened by path (the newest closed version) and read through a
descriptor. A file whose data updates carried compositions is read back as it was received
(received_files): its blocks are the runs of its block map, its sizes count its data and zero
blocks, and a read answers the read-result payload of its data runs with the stored chunks
sliced from the uploaded bucket objects. A file without compositions reads as a fixed
pattern (byte i is i % 251) over the size the backup closed the file with.

Bucket data answers each chunk-map record asked for with its chunk-meta record (the map, the
data key id of its first chunk, one compress word per chunk) and the stored bytes of its
chunks, as the service does: a chunk a test handed over (`POST /__control/restore/chunks`) as
handed, any other sliced from the uploaded bucket objects (received_files); a chunk found in
neither answers 404. Maps that hold no records are echoed while nothing was handed over. `GET /__control/restore` shows the live tokens and
every create, keep-alive and delete with its token."""

import base64
import itertools
import secrets
import struct

from ..http import Reply, exception_reply, json_reply
from . import dedup_backup, received_files

PROXY = "/umbrixa-proxy"


class Memory:
    def __init__(self):
        self.streams = {}   # token -> {"own_self_cache", "local_repo_uuid"}
        self.fds = {}       # fd -> {"token", "path", "size", "read"}
        self.ids = itertools.count(3)
        self.chunks = {}    # 64-bit chunk address -> {"kind", "stored", "key_id"}
        self.events = []    # {"call": "create" | "keep_alive" | "delete", "token"}
        self.deletions = 0


def memory(state):
    with state.lock:
        if not hasattr(state, "dedup_restore"):
            state.dedup_restore = Memory()
        return state.dedup_restore


def pattern(start, end):
    return bytes(i % 251 for i in range(start, end))


def stream_token(state, request):
    token = request.header("tolv-restorefile-token") or ""
    with state.lock:
        return token if token in memory(state).streams else None


def unauthorized():
    return exception_reply(401, "tolvkit::exception::Unauthorized", "unknown restore token")


def open_fd_record(state, request):
    token = stream_token(state, request)
    if token is None:
        return None, unauthorized()
    try:
        fd = int(request.param("fd", request.param("fds", "")))
    except ValueError:
        return None, exception_reply(400, "tolvkit::exception::server::InvalidArgument", "bad fd")
    with state.lock:
        record = memory(state).fds.get(fd)
    if record is None or record["token"] != token:
        return None, exception_reply(404, "tolvkit::exception::NotFound", "fd %d is not open" % fd)
    return (fd, record), None


def span(request, record):
    offset = int(request.param("offset", "0"))
    end = min(int(request.param("end_offset", "0")), record["size"])
    return offset, max(offset, end)


def create_stream(state, request, match):
    try:
        body = request.json()
    except ValueError:
        body = None
    token = "rt_" + secrets.token_hex(12)
    with state.lock:
        mem = memory(state)
        mem.streams[token] = body if isinstance(body, dict) else {}
        mem.events.append({"call": "create", "token": token})
    return json_reply(200, {}, [("Tolv-Restorefile-Token", token)])


def delete_stream(state, request, match):
    token = request.header("tolv-restorefile-token") or ""
    with state.lock:
        mem = memory(state)
        mem.streams.pop(token, None)
        mem.events.append({"call": "delete", "token": token})
        mem.deletions += 1
        for fd in [fd for fd, r in mem.fds.items() if r["token"] == token]:
            del mem.fds[fd]
    return json_reply(200, {})


def open_fd(state, request, match):
    token = stream_token(state, request)
    if token is None:
        return unauthorized()
    if request.method == "DELETE":
        body = request.json() or {}
        with state.lock:
            memory(state).fds.pop(body.get("fd"), None)
        return json_reply(200, {})
    path = (request.json() or {}).get("path", "")
    with state.lock:
        record = dedup_backup.latest_closed(dedup_backup.memory(state), path)
    if record is None:
        return exception_reply(404, "tolvkit::exception::FileNotExist", "no backed-up file %s" % path)
    with state.lock:
        mem = memory(state)
        fd = next(mem.ids)
        mem.fds[fd] = {"token": token, "path": path, "size": record["eof_size"], "read": 0,
                       "blocks": record.get("blocks")}
    return json_reply(200, {"fd": fd, "file_size": record["eof_size"]})


def size(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    if found[1]["blocks"] is not None:
        data_bytes, zero_bytes = received_files.data_sizes(found[1]["blocks"], offset, end)
        return json_reply(200, {"data_chunk_byte": data_bytes, "zero_chunk_byte": zero_bytes})
    return json_reply(200, {"data_chunk_byte": end - offset, "zero_chunk_byte": 0})


def blocks(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    if end <= offset:
        return json_reply(200, [])
    if found[1]["blocks"] is not None:
        most = int(request.param("max_block_number", "0") or 0)
        runs = received_files.runs(found[1]["blocks"], offset, end)
        return json_reply(200, [{"is_zero": z, "offset": first * received_files.CHUNK_SIZE, "chunk_count": count}
                                for z, first, count, _ in runs[:most if most > 0 else None]])
    return json_reply(200, [{"is_zero": False, "offset": offset, "chunk_count": (end - offset + 4095) // 4096}])


def data(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    if found[1]["blocks"] is not None:
        try:
            payload = received_files.read_payload(state, found[1]["blocks"], offset, end)
        except received_files.Refused as e:
            return exception_reply(404, "tolvkit::exception::NotFound", str(e))
    else:
        payload = pattern(offset, end)
    with state.lock:
        found[1]["read"] += end - offset
    return Reply(200, payload, None, "application/octet-stream")


def progress(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    return json_reply(200, [{"fd": found[0], "read_size": found[1]["read"]}])


def chunk_map_records(maps):
    """The 20-byte chunk-map records of a request's base64 `chunk_maps`, or None when it holds none."""
    try:
        records = base64.b64decode(maps, validate=True)
    except ValueError:
        return None
    if not records or len(records) % 20:
        return None
    return [records[at:at + 20] for at in range(0, len(records), 20)]


def bucket_data(state, request, match):
    if stream_token(state, request) is None:
        return unauthorized()
    body = request.json() or {}
    maps = str(body.get("chunk_maps", ""))
    with state.lock:
        handed = dict(memory(state).chunks)
    records = chunk_map_records(maps)
    if records is None:
        if not handed:  # a wire test's text: echo it
            return Reply(200, b"bucket\x00" + maps.encode(), None, "application/octet-stream")
        return exception_reply(400, "tolvkit::exception::server::InvalidArgument", "chunk_maps of no records")
    cache = received_files.BucketCache(state)
    try:
        return bucket_reply(records, handed, cache)
    finally:
        cache.close()


def bucket_reply(records, handed, cache):
    units = []
    for record in records:
        if record[0] & 0x0f != 0:
            return exception_reply(400, "tolvkit::exception::server::InvalidArgument", "not an address map")
        (first,) = struct.unpack(">Q", record[8:16])
        count, _repeat = struct.unpack(">HH", record[16:20])
        chunks = []
        for i in range(count):
            address = (first & ~0xffff) | ((first + i) & 0xffff)
            chunk = handed.get(address)
            if chunk is not None:
                size = 4096 if chunk["kind"] == 0 else len(chunk["stored"])
                chunks.append((chunk["key_id"], chunk["kind"] << 13 | size, chunk["stored"]))
                continue
            try:
                chunks.append(cache.chunk(address))
            except received_files.Refused as e:
                return exception_reply(404, "tolvkit::exception::NotFound", str(e))
        if not chunks:
            return exception_reply(400, "tolvkit::exception::server::InvalidArgument", "a map of no chunks")
        units.append((record, chunks))
    return Reply(200, received_files.payload(units), None, "application/octet-stream")


def keep_alive(state, request, match):
    token = stream_token(state, request)
    if token is None:
        return unauthorized()
    with state.lock:
        memory(state).events.append({"call": "keep_alive", "token": token})
    return json_reply(200, {})


def store_chunks(state, chunks):
    """Control: chunks [{"address", "kind", "stored" (base64 of the encrypted stored bytes), "key_id"}]."""
    with state.lock:
        mem = memory(state)
        for chunk in chunks:
            mem.chunks[int(chunk["address"])] = {"kind": int(chunk["kind"]), "key_id": int(chunk.get("key_id", 0)),
                                                 "stored": base64.b64decode(chunk["stored"])}


def describe(state):
    with state.lock:
        mem = memory(state)
        keys = received_files.counts(state)
        return {"streams": sorted(mem.streams), "events": list(mem.events), "deletions": mem.deletions,
                "private_key_requests": keys.private_key_requests,
                "data_key_requests": list(keys.data_key_requests)}


def forget(state):
    """Control: drop every stream, descriptor, stored chunk and event."""
    with state.lock:
        state.dedup_restore = Memory()
        state.received_key_counts = received_files.Counts()


ROUTES = [
    ("POST", r"^" + PROXY + r"/restore/v1/stream$", create_stream, True),
    ("DELETE", r"^/umbrixa/restore/v1/stream$", delete_stream, True),
    (None, r"^/umbrixa/restore/v1/stream/fd$", open_fd, True),
    ("GET", r"^/umbrixa/restore/v1/stream/size$", size, True),
    ("GET", r"^/umbrixa/restore/v1/stream/blocks$", blocks, True),
    ("GET", r"^/umbrixa/restore/v1/stream/data$", data, True),
    ("GET", r"^" + PROXY + r"/restore/internal/v1/stream/progress$", progress, True),
    ("POST", r"^/umbrixa/restore/v1/stream/bucket_data$", bucket_data, True),
    ("GET", r"^/umbrixa/restore/v1/stream/keep_alive$", keep_alive, True),
]
