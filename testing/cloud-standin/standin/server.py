"""The HTTP(S) server: reads each request, logs it, applies scripted faults and routes
it to the service that plays its path."""

import re
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from . import blobs, control, faults, signing
from .agents import AGENTS, object_store
from .http import Reply, Request
from .state import LOG_BODY_LIMIT

HOLD_LIMIT_SECONDS = 120

ROUTES = [(m, re.compile(p), h, s) for agent in AGENTS for (m, p, h, s) in agent.ROUTES]


def route(state, request, verdict):
    for method, pattern, handler, signed in ROUTES:
        match = pattern.match(request.path)
        if not match or (method and method != request.method):
            continue
        if signed:
            if verdict[0] != "valid":
                return Reply(403, "signature verification failed: " + verdict[1])
            if not signing.date_ok(request, int(time.time() * 1000), state.setting("date_skew_seconds")):
                return Reply(403, "invalid date string")
        return handler(state, request, match)
    return Reply(404, "no service at %s %s" % (request.method, request.path))


def digest_verdict(request):
    """"absent", "valid" or "invalid": x-korvi-digest against the SHA-256 of the body received."""
    values = request.header_values("x-korvi-digest")
    if not values:
        return "absent"
    return "valid" if values == [request.body_sha256()] else "invalid"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloud-standin/1"
    timeout = 120  # idle keep-alive connections end after this long

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def __getattr__(self, name):
        # do_GET, do_PUT, ... and any other method name all go to one place.
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def read_body(self, sink):
        """Passes the body to `sink` piece by piece."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                self.read_exactly(size, sink)
                self.rfile.readline()
        self.read_exactly(int(self.headers.get("Content-Length") or 0), sink)

    def read_exactly(self, length, sink):
        while length > 0:
            piece = self.rfile.read(min(length, blobs.PIECE))
            if not piece:
                return  # the client hung up; the body is short
            sink(piece)
            length -= len(piece)

    def dispatch(self):
        state = self.server.state
        # The request line's own target: self.path has leading "//" folded into "/".
        target = self.requestline.split(" ")[1]
        spool = None
        body = b""
        if object_store.is_upload(self.command, urlsplit(target).path):
            spool = state.blobs.spool(LOG_BODY_LIMIT, bool(self.headers.get_all("x-korvi-digest")))
            try:
                self.read_body(spool.write)
            finally:
                spool.finish()
        else:
            pieces = []
            self.read_body(pieces.append)
            body = b"".join(pieces)
        request = Request(self.command, target, list(self.headers.items()), body,
                          "https" if self.server.tls else "http", spool)
        try:
            self.answer(state, request)
        finally:
            if spool is not None:
                spool.discard()  # unless the object store kept it
            state.changed()

    def answer(self, state, request):
        if request.path.startswith(control.PREFIX):
            self.send(request, control.handle(state, request))
            return
        verdict = signing.verify(request, state.keys())
        rule = state.take_rule(request)
        request.fault_rule = rule  # for services whose rules act on their own state
        reply = faults.scripted_reply(rule) if rule else None
        if reply is None:
            reply = route(state, request, verdict)
        if rule:
            faults.modify(rule, reply)
        state.record({
            "time": time.time(),
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "query": request.query,
            "query_params": request.query_params,
            "headers": [[n, v] for n, v in request.headers],
            "body_length": request.body_length(),
            "body": request.body_head(LOG_BODY_LIMIT).decode("latin-1"),
            "signature": verdict[0],
            "signature_detail": verdict[1],
            "digest": digest_verdict(request),
            "status": reply.status,
            "fault": rule.id if rule else None,
        }, upload=request.spool is not None)
        self.send(request, reply)

    def send(self, request, reply):
        if reply.hold is not None:
            # Bounded, so a test that fails before releasing does not hang its client.
            reply.hold.wait(HOLD_LIMIT_SECONDS)
        if reply.drop:
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if reply.stall and reply.stall_after is None:
            time.sleep(reply.stall)
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.header("Content-Length") is None and reply.status not in (204, 304):
            self.send_header("Content-Length", str(len(reply.body)))
        if reply.truncate is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        body = reply.body
        if request.method == "HEAD" or reply.status in (204, 304):
            if isinstance(body, blobs.FileRange):
                body.file.close()
            return
        if isinstance(body, blobs.FileRange):
            if reply.truncate is None and reply.stall_after is None:
                body.write_to(self.wfile)
                return
            body = body.read()
        if reply.truncate is not None:
            body = body[:reply.truncate]
            self.close_connection = True
        if reply.stall_after is not None:
            self.wfile.write(body[:reply.stall_after])
            time.sleep(reply.stall)
            body = body[reply.stall_after:]
        self.wfile.write(body)


class StandinServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, state, tls_context, untrusted_tls_context=None):
        self.state = state
        self.tls = tls_context
        self.untrusted_tls = untrusted_tls_context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = super().get_request()
        # Headers and body leave in separate writes; without this each reply waits out
        # the client's delayed acknowledgement (about 40 ms).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            # The handshake runs in the request's own thread (Handler.setup), so a slow
            # or refusing client never holds up the accept loop.
            context = self.tls
            if self.untrusted_tls is not None and self.state.take_untrusted_handshake():
                context = self.untrusted_tls
            sock = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError, socket.timeout)):
            return  # the client refused our certificate, hung up or went quiet
        super().handle_error(request, client_address)
