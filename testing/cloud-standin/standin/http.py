"""The request and reply records that the server, the agents and the fault rules share."""

import hashlib
import json
from urllib.parse import parse_qs, urlsplit


class Request:
    """`body` holds the body received, except for an object upload: that one is in `spool`
    (a blobs.Spool) and `body` is empty."""

    def __init__(self, method, target, headers, body, scheme, spool=None):
        self.method = method
        self.target = target                  # path with query, exactly as received
        parts = urlsplit(target)
        self.path = parts.path                # still percent-encoded
        self.query = parts.query
        self.query_params = parse_qs(parts.query, keep_blank_values=True)
        self.headers = headers                # [(name, value)] in arrival order
        self.body = body
        self.scheme = scheme
        self.spool = spool

    def body_length(self):
        return self.spool.length if self.spool is not None else len(self.body)

    def body_head(self, limit):
        return bytes(self.spool.head[:limit]) if self.spool is not None else self.body[:limit]

    def body_sha256(self):
        """Of the whole body; a spool hashes only when the request carried x-korvi-digest."""
        return self.spool.sha256() if self.spool is not None else hashlib.sha256(self.body).hexdigest()

    def header_values(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    def header(self, name, default=None):
        values = self.header_values(name)
        return values[-1] if values else default

    def param(self, name, default=None):
        values = self.query_params.get(name)
        return values[-1] if values else default

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else None


class Reply:
    """`body` is bytes, or a blobs.FileRange that is streamed from its file."""

    def __init__(self, status, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = list(headers or [])    # [(name, value)]
        if content_type:
            self.headers.append(("Content-Type", content_type))
        # Set by fault rules:
        self.drop = False                     # close the connection without any reply
        self.truncate = None                  # send only this many body bytes, then close
        self.stall = 0.0                      # seconds to wait ...
        self.stall_after = None               # ... after this many body bytes (None: before the reply)
        self.hold = None                      # an Event the reply waits for before anything is sent

    def set_header(self, name, value):
        self.headers = [(n, v) for n, v in self.headers if n.lower() != name.lower()]
        self.headers.append((name, value))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def json_reply(status, value, headers=None):
    return Reply(status, json.dumps(value), headers, "application/json; charset=utf-8")


def exception_reply(status, name, message, error_code=0, error_params=None):
    """An error body in the exception JSON form the client library rebuilds."""
    body = {"name": name, "error_code": error_code, "error_msg": message,
            "error_params": error_params if error_params is not None else {}}
    return json_reply(status, body)
