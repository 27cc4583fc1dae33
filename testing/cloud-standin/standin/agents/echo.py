"""GET/POST/... /echo[/anything]: answers 200 with what arrived, for request-building tests."""

from ..http import json_reply


def echo(state, request, match):
    return json_reply(200, {
        "method": request.method,
        "target": request.target,
        "headers": [[n, v] for n, v in request.headers],
        "body": request.body.decode("latin-1"),
    })


ROUTES = [(None, r"^/echo(/.*)?$", echo, False)]
