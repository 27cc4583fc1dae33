"""The quota service (HTTP basic authentication, "/v1/project/...") and the
authentication service's user look-up ("/v1/user"). Projects are made on first use;
a target's used bytes add up into the project's."""

import base64
from urllib.parse import unquote

from ..http import Reply, exception_reply, json_reply


def credentials(request):
    value = request.header("authorization") or ""
    if not value.startswith("Basic "):
        return None
    try:
        user, _, password = base64.b64decode(value[6:]).decode().partition(":")
    except ValueError:
        return None
    return user, password


def projects(state):
    with state.lock:
        if not hasattr(state, "quota_projects"):
            state.quota_projects = {}
        return state.quota_projects


def project_record(state, project_id):
    with state.lock:
        return projects(state).setdefault(project_id, {
            "account_id": state.config["account_id"], "id": project_id, "product": "backup",
            "quota": 1 << 40, "targets": {}, "metadata": {"tier": "standard"}})


def project(state, request, match):
    if credentials(request) is None:
        return Reply(401, "basic credentials required", [("WWW-Authenticate", 'Basic realm="quota"')])
    project_id, target = unquote(match.group(1)), match.group(2)
    record = project_record(state, project_id)
    if target is None and request.method == "GET":
        with state.lock:
            reply = {k: v for k, v in record.items() if k != "targets"}
            reply["used_bytes"] = sum(record["targets"].values())
        return json_reply(200, reply)
    if target is not None and request.method == "PUT":
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict) or not isinstance(body.get("used_bytes"), int):
            return exception_reply(400, "tolvkit::exception::server::InvalidArgument", "used_bytes missing")
        with state.lock:
            record["targets"][unquote(target)] = body["used_bytes"]
        return json_reply(200, {})
    return Reply(405)


def user(state, request, match):
    return json_reply(200, {"account_type": "personal", "client_id": "client-1", "country": "TW",
                            "email": "user@korvi.example", "gdpr": False, "id": "user-1", "language": "en",
                            "main_account_id": state.setting("account_id"), "name": "Stand In",
                            "timezone": "UTC"})


ROUTES = [
    (None, r"^/v1/project/([^/]*)(?:/target/([^/]*))?$", project, False),
    ("GET", r"^/v1/user$", user, True),
]
