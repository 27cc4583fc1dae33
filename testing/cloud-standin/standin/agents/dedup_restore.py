"""The restore service's stream calls: a restore stream hands out its token in the reply
header "Tolv-Restorefile-Token"; files that a backup closed on the stand-in (see
dedup_backup) can then be opened by path and read through a descriptor. File content is
a fixed pattern (byte i is i % 251) over the size the backup closed the file with."""

import itertools
import secrets

from ..http import Reply, exception_reply, json_reply
from . import dedup_backup

PROXY = "/umbrixa-proxy"


class Memory:
    def __init__(self):
        self.streams = {}   # token -> {"own_self_cache", "local_repo_uuid"}
        self.fds = {}       # fd -> {"token", "path", "size", "read"}
        self.ids = itertools.count(3)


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
        memory(state).streams[token] = body if isinstance(body, dict) else {}
    return json_reply(200, {}, [("Tolv-Restorefile-Token", token)])


def delete_stream(state, request, match):
    token = request.header("tolv-restorefile-token") or ""
    with state.lock:
        mem = memory(state)
        mem.streams.pop(token, None)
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
    record = dedup_backup.find_file(state, path)
    if record is None or record["eof_size"] is None:
        return exception_reply(404, "tolvkit::exception::FileNotExist", "no backed-up file %s" % path)
    with state.lock:
        mem = memory(state)
        fd = next(mem.ids)
        mem.fds[fd] = {"token": token, "path": path, "size": record["eof_size"], "read": 0}
    return json_reply(200, {"fd": fd, "file_size": record["eof_size"]})


def size(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    return json_reply(200, {"data_chunk_byte": end - offset, "zero_chunk_byte": 0})


def blocks(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    if end <= offset:
        return json_reply(200, [])
    return json_reply(200, [{"is_zero": False, "offset": offset, "chunk_count": (end - offset + 4095) // 4096}])


def data(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    offset, end = span(request, found[1])
    with state.lock:
        found[1]["read"] += end - offset
    return Reply(200, pattern(offset, end), None, "application/octet-stream")


def progress(state, request, match):
    found, error = open_fd_record(state, request)
    if error:
        return error
    return json_reply(200, [{"fd": found[0], "read_size": found[1]["read"]}])


def bucket_data(state, request, match):
    if stream_token(state, request) is None:
        return unauthorized()
    body = request.json() or {}
    return Reply(200, b"bucket\x00" + str(body.get("chunk_maps", "")).encode(), None, "application/octet-stream")


def keep_alive(state, request, match):
    if stream_token(state, request) is None:
        return unauthorized()
    return json_reply(200, {})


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
