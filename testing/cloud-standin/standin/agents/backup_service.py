"""The backup service's calls the core library makes: the object-storage token and
the test repository registration."""

from ..http import exception_reply, json_reply


def has_session(request):
    if request.header("x-korvi-authorization"):
        return True
    for cookie in request.header_values("cookie"):
        for pair in cookie.split(";"):
            name, _, value = pair.strip().partition("=")
            if name == "id" and value:
                return True
    return False


def storage_token(state, request, match):
    if ("/internal/" not in request.path and state.setting("storage_token_requires_session")
            and not has_session(request)):
        return exception_reply(401, "tolvkit::exception::Unauthorized", "no session credential")
    account = state.setting("account_id")
    container = state.setting("container")
    state.containers(account).setdefault(container, {})
    reply = {
        "storage_url": "%s://%s/v1/AUTH_%s" % (request.scheme, request.header("host"), account),
        "container": container,
        "token": state.issue_token(account),
    }
    reply.update(state.setting("storage_token_override"))
    return json_reply(200, reply)


def create_repo(state, request, match):
    try:
        body = request.json()
    except ValueError:
        body = None
    members = ("project_id", "container_name", "cluster")
    if not isinstance(body, dict) or not all(isinstance(body.get(m), str) for m in members):
        return exception_reply(400, "tolvkit::exception::server::InvalidArgument",
                               "body needs string members project_id, container_name and cluster")
    key = (body["project_id"], body["container_name"])
    with state.lock:
        if key in state.repos:
            return exception_reply(409, "tolvkit::exception::FileExist",
                                   "repository %s/%s exists" % key)
        state.repos[key] = {m: body[m] for m in members}
        state.containers(state.config["account_id"]).setdefault(body["container_name"], {})
    return json_reply(200, {m: body[m] for m in members})


ROUTES = [
    ("GET", r"^/umbrixa/backup/v1/storage/token$", storage_token, True),
    ("GET", r"^/umbrixa/backup/internal/v1/storage/token$", storage_token, True),
    ("POST", r"^/umbrixa-proxy/backup/internal/v1/repo$", create_repo, True),
]
