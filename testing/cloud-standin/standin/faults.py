"""What a scripted fault does to one request (see README.md, "Scripted faults")."""

import json

from .http import Reply, exception_reply


def scripted_reply(rule):
    """The reply a rule answers with by itself, or None when the request is handled normally."""
    spec = rule.spec
    if spec.get("close"):
        reply = Reply(0)
        reply.drop = True
        return reply
    if "exception" in spec:
        e = spec["exception"]
        return exception_reply(int(spec.get("status", 500)), e.get("name", ""), e.get("error_msg", ""),
                               e.get("error_code", 0), e.get("error_params"))
    if "status" in spec:
        if "json" in spec:
            body, content_type = json.dumps(spec["json"]), "application/json; charset=utf-8"
        else:
            body, content_type = spec.get("body", ""), None
        headers = spec.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        return Reply(int(spec["status"]), body, [tuple(h) for h in headers], content_type)
    return None


def modify(rule, reply):
    """Applies the modifiers of a rule to a reply (scripted or normal)."""
    spec = rule.spec
    if "etag" in spec:
        reply.set_header("Etag", str(spec["etag"]))
    if "truncate_body" in spec:
        reply.truncate = int(spec["truncate_body"])
    if "stall" in spec:
        reply.stall = float(spec["stall"])
        if "stall_after_bytes" in spec:
            reply.stall_after = int(spec["stall_after_bytes"])
    return reply
