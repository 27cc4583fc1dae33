"""What a scripted fault does to one request (see README.md, "Scripted faults")."""

import base64
import json

from .http import Reply, exception_reply


def scripted_reply(rule):
    """The reply a rule answers with by itself, or None when the request is handled normally."""
    definition = rule.definition
    if definition.get("close"):
        reply = Reply(0)
        reply.drop = True
        return reply
    if "exception" in definition:
        e = definition["exception"]
        return exception_reply(int(definition.get("status", 500)), e.get("name", ""), e.get("error_msg", ""),
                               e.get("error_code", 0), e.get("error_params"))
    if "status" in definition:
        if "json" in definition:
            body, content_type = json.dumps(definition["json"]), "application/json; charset=utf-8"
        elif "body_base64" in definition:  # binary replies (read-result payloads)
            body, content_type = base64.b64decode(definition["body_base64"]), "application/octet-stream"
        else:
            body, content_type = definition.get("body", ""), None
        headers = definition.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        return Reply(int(definition["status"]), body, [tuple(h) for h in headers], content_type)
    return None


def modify(rule, reply):
    """Applies the modifiers of a rule to a reply (scripted or normal)."""
    definition = rule.definition
    if "etag" in definition:
        reply.set_header("Etag", str(definition["etag"]))
    if "truncate_body" in definition:
        reply.truncate = int(definition["truncate_body"])
    if definition.get("hold"):
        reply.hold = rule.released
    if "stall" in definition:
        reply.stall = float(definition["stall"])
        if "stall_after_bytes" in definition:
            reply.stall_after = int(definition["stall_after_bytes"])
    return reply
