"""An object store speaking the part of the OpenStack Swift API the client uses:
/v1/AUTH_<account>[/<container>[/<object>]] with X-Auth-Token, PUT/GET (Range)/HEAD/DELETE
of objects and JSON or plain container listings with prefix, delimiter, marker,
end_marker and limit (pages capped by the "listing_page_size" setting)."""

import datetime
import email.utils
import json
import math
import re
import time
from urllib.parse import unquote

from ..blobs import FileRange
from ..http import Reply, json_reply
from ..state import Obj

PATH = re.compile(r"^/v1/AUTH_([^/]+)(?:/([^/]*)(?:/(.*))?)?$")

UNAUTHORIZED = ("<html><h1>Unauthorized</h1><p>This server could not verify that you are "
                "authorized to access the document you requested.</p></html>")


def is_upload(method, path):
    """Whether a request is an object PUT, whose body the server spools to a file."""
    match = PATH.match(path) if method == "PUT" else None
    return bool(match and match.group(2) and match.group(3))


def http_date(seconds):
    return email.utils.formatdate(math.ceil(seconds), usegmt=True)


def listing_time(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%f")


def object_headers(obj):
    return [("Etag", obj.etag), ("Last-Modified", http_date(obj.mtime)),
            ("X-Timestamp", "%.5f" % obj.mtime), ("Accept-Ranges", "bytes"),
            ("Content-Type", obj.content_type)]


def parse_range(value, size):
    """(start, end) inclusive for a single "bytes=" range; None to ignore; "bad" if unsatisfiable."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", value or "")
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        length = int(m.group(2))
        if length == 0 or size == 0:
            return "bad"
        return max(0, size - length), size - 1
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if end < start:
        return None
    if start >= size:
        return "bad"
    return start, min(end, size - 1)


def handle(state, request, match):
    account = match.group(1)
    token = request.header("x-auth-token")
    token_account = state.token_account(token) if token else None
    if token_account is None:
        return Reply(401, UNAUTHORIZED, [("Www-Authenticate", 'Swift realm="AUTH_%s"' % account)],
                     "text/html; charset=UTF-8")
    if token_account != account:
        return Reply(403, "<html><h1>Forbidden</h1></html>", None, "text/html; charset=UTF-8")
    container = unquote(match.group(2)) if match.group(2) else ""
    name = unquote(match.group(3)) if match.group(3) else ""
    if not container:
        return account_request(state, request, account)
    if not name:
        return container_request(state, request, account, container)
    return object_request(state, request, account, container, name)


def account_request(state, request, account):
    if request.method not in ("GET", "HEAD"):
        return Reply(405)
    with state.lock:
        names = sorted(state.containers(account))
    return json_reply(200, [{"name": n} for n in names])


def container_request(state, request, account, container):
    with state.lock:
        containers = state.containers(account)
        if request.method == "PUT":
            existed = container in containers
            containers.setdefault(container, {})
            return Reply(202 if existed else 201)
        if container not in containers:
            return Reply(404, "<html><h1>Not Found</h1></html>", None, "text/html; charset=UTF-8")
        objects = containers[container]
        if request.method == "DELETE":
            if objects:
                return Reply(409, "There was a conflict when trying to complete your request.")
            del containers[container]
            return Reply(204)
        counts = [("X-Container-Object-Count", str(len(objects))),
                  ("X-Container-Bytes-Used", str(sum(o.blob.size for o in objects.values())))]
        if request.method == "HEAD":
            return Reply(204, b"", counts)
        if request.method != "GET":
            return Reply(405)
        return listing(state, request, objects, counts)


def listing(state, request, objects, counts):
    prefix = request.param("prefix", "")
    delimiter = request.param("delimiter", "")
    marker = request.param("marker", "")
    end_marker = request.param("end_marker")
    page = int(state.setting("listing_page_size"))
    limit = request.param("limit")
    if limit is not None:
        if not limit.isdigit() or int(limit) > 10000:
            return Reply(412, "Maximum limit is 10000")
        page = min(page, int(limit))
    entries = []
    last_subdir = None
    for name in sorted(objects):
        if len(entries) >= page:
            break
        if not name.startswith(prefix) or (end_marker is not None and name >= end_marker):
            continue
        if delimiter:
            cut = name.find(delimiter, len(prefix))
            if cut >= 0:
                subdir = name[:cut + len(delimiter)]
                if subdir > marker and subdir != last_subdir:
                    entries.append({"subdir": subdir})
                    last_subdir = subdir
                continue
        if name <= marker:
            continue
        obj = objects[name]
        entries.append({"name": name, "bytes": obj.blob.size, "hash": obj.etag,
                        "last_modified": listing_time(obj.mtime), "content_type": obj.content_type})
    if request.param("format") == "json":
        return Reply(200, json.dumps(entries), counts, "application/json; charset=utf-8")
    if not entries:
        return Reply(204, b"", counts)
    text = "".join((e.get("name") or e["subdir"]) + "\n" for e in entries)
    return Reply(200, text, counts, "text/plain; charset=utf-8")


def object_request(state, request, account, container, name):
    with state.lock:
        objects = state.containers(account).get(container)
        if objects is None:
            return Reply(404, "<html><h1>Not Found</h1></html>", None, "text/html; charset=UTF-8")
        if request.method == "PUT":
            etag = request.spool.md5()
            expected = request.header("etag")
            if expected is not None and expected.strip('"').lower() != etag:
                return Reply(422, "Unprocessable Entity")
            content_type = request.header("content-type") or "application/octet-stream"
            obj = Obj(state.blobs.keep(request.spool), etag, time.time(), content_type)
            replaced = objects.get(name)
            objects[name] = obj
            if replaced is not None:
                replaced.blob.remove()
            return Reply(201, b"", [("Etag", etag), ("Last-Modified", http_date(obj.mtime))],
                         "text/html; charset=UTF-8")
        obj = objects.get(name)
        if obj is None:
            return Reply(404, "<html><h1>Not Found</h1><p>The resource could not be found.</p></html>",
                         None, "text/html; charset=UTF-8")
        if request.method == "DELETE":
            del objects[name]
            obj.blob.remove()
            return Reply(204)
        size = obj.blob.size
        if request.method == "HEAD":
            return Reply(200, b"", object_headers(obj) + [("Content-Length", str(size))])
        if request.method != "GET":
            return Reply(405)
        span = parse_range(request.header("range"), size)
        if span == "bad":
            return Reply(416, "Requested Range Not Satisfiable",
                         [("Content-Range", "bytes */%d" % size)])
        # Opened under the lock: a later replacement or deletion leaves this reply its bytes.
        if span is None:
            return Reply(200, FileRange(obj.blob.open(), 0, size), object_headers(obj))
        start, end = span
        return Reply(206, FileRange(obj.blob.open(), start, end + 1 - start), object_headers(obj) +
                     [("Content-Range", "bytes %d-%d/%d" % (start, end, size))])


ROUTES = [(None, PATH.pattern, handle, False)]
