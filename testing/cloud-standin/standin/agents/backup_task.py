"""A stateful backup task for suspend and resume tests, on when the setting
`backup_task_journal` is true (otherwise every call goes to dedup_backup unchanged).

Per create-file token it keeps the session id, the stream's stream, bucket and sequence
ids, the file id each open command got, and the stream commands it applied in order with
their `Umbrixa-Command-Id`, `Umbrixa-Is-Resume` and token headers. A re-sent command (same
id) gets the same answers, as a resumed service gives them. A resumed `createStream`
answers `last_command_id`: the highest id applied (all bits set when none). A checkpoint
commits what was applied so far. A fault rule carrying `"forget_uncommitted": true` (and
no reply of its own) makes the request it matches forget every command applied after the
last checkpoint and answer `tolvkit::exception::server::NeedResume`.
`GET /__control/backup_task` returns the tasks."""

import json

from ..http import exception_reply, json_reply
from . import dedup_backup

NO_COMMAND = 2 ** 64 - 1


class Task:
    def __init__(self):
        self.session_id = None
        self.stream = None        # {"stream_id", "avail_bucket_id", "sequence_id"}
        self.file_ids = {}        # open command id -> file id
        self.applied = []         # {"command_id", "name", "resume", "token", "file_id"?}
        self.committed = 0        # how many of `applied` the last checkpoint committed

    def describe(self):
        return {"session_id": self.session_id, "stream": self.stream, "applied": list(self.applied),
                "committed": self.committed}


def enabled(state):
    return bool(state.setting("backup_task_journal"))


def tasks(state):
    with state.lock:
        if not hasattr(state, "backup_tasks"):
            state.backup_tasks = {}
        return state.backup_tasks


def task_of(state, request):
    token = dedup_backup.token_of(request)
    with state.lock:
        return tasks(state).setdefault(token, Task())


def describe(state):
    with state.lock:
        return {token: task.describe() for token, task in tasks(state).items()}


def command_id(request):
    value = request.header("umbrixa-command-id")
    return int(value) if value is not None else None


def is_resume(request):
    return request.header("umbrixa-is-resume") == "true"


def reply_json(reply):
    return json.loads(reply.body.decode("utf-8")) if reply.body else None


def forget_if_scripted(state, request):
    """The NeedResume reply of a `forget_uncommitted` rule, or None."""
    rule = getattr(request, "fault_rule", None)
    if rule is None or not rule.definition.get("forget_uncommitted"):
        return None
    task = task_of(state, request)
    with state.lock:
        del task.applied[task.committed:]
    return exception_reply(500, "tolvkit::exception::server::NeedResume", "task suspended, resume needed")


def note(state, request, name, **details):
    task = task_of(state, request)
    entry = {"command_id": command_id(request), "name": name, "resume": is_resume(request),
             "token": dedup_backup.token_of(request)}
    entry.update(details)
    with state.lock:
        task.applied.append(entry)


def stateful(handler):
    """Runs `handler` when the task is on and the request carries a known task; else dedup_backup's."""
    def route(state, request, match):
        if not enabled(state):
            return FALLBACK[handler.__name__](state, request, match)
        if dedup_backup.known_task(state, request) is None:
            return dedup_backup.no_task()
        forgotten = forget_if_scripted(state, request)
        if forgotten is not None:
            return forgotten
        return handler(state, request, match)
    route.__name__ = handler.__name__
    return route


@stateful
def connect(state, request, match):
    reply = dedup_backup.connect(state, request, match)
    if reply.status != 200:
        return reply
    body = reply_json(reply)
    task = task_of(state, request)
    with state.lock:
        if task.session_id is None:
            task.session_id = body["session_id"]
        body["session_id"] = task.session_id
    return json_reply(200, body)


@stateful
def create_stream(state, request, match):
    task = task_of(state, request)
    with state.lock:
        mem = dedup_backup.memory(state)
        token = dedup_backup.token_of(request)
        if task.stream is None:
            task.stream = {"stream_id": mem.streams.setdefault(token, len(mem.streams)), "avail_bucket_id": 1,
                           "sequence_id": next(mem.ids)}
        mem.streams[token] = task.stream["stream_id"]
        reply = dict(task.stream)
        applied = [e["command_id"] for e in task.applied if e["command_id"] is not None]
        if is_resume(request):
            reply["last_command_id"] = max(applied) if applied else NO_COMMAND
        already = command_id(request) in applied
    if not already:
        note(state, request, "createStream")
    return json_reply(200, reply)


@stateful
def open_file(state, request, match):
    task = task_of(state, request)
    cid = command_id(request)
    with state.lock:
        known = task.file_ids.get(cid)
    if known is None:
        reply = dedup_backup.open_file(state, request, match)
        if reply.status != 200:
            return reply
        known = reply_json(reply)["file_id"]
        with state.lock:
            task.file_ids[cid] = known
    else:
        with state.lock:
            dedup_backup.memory(state).files.setdefault(known, {
                "path": (dedup_backup.body_json(request) or {}).get("path"), "eof_size": None, "commit_id": None,
                "transfer_size": 0, "dedup_bytes": 0})
    note(state, request, "openForWrite", file_id=known)
    return json_reply(200, {"file_id": known})


FILE_ACTIONS = {("dedup", "PUT"): "dedupQuery", ("data", "POST"): "writeUpdate", ("offset", "POST"): "uploadOffset",
                (None, "DELETE"): "close"}


@stateful
def stream_file(state, request, match):
    reply = dedup_backup.stream_file(state, request, match)
    name = FILE_ACTIONS.get((match.group(2), request.method))
    if reply.status == 200 and name is not None:
        note(state, request, name, file_id=int(match.group(1)))
    return reply


@stateful
def checkpoint(state, request, match):
    reply = dedup_backup.checkpoint(state, request, match)
    if reply.status == 200:
        note(state, request, "checkpoint")
        task = task_of(state, request)
        with state.lock:
            task.committed = len(task.applied)
    return reply


FALLBACK = {"connect": dedup_backup.connect, "create_stream": dedup_backup.create_stream,
            "open_file": dedup_backup.open_file, "stream_file": dedup_backup.stream_file,
            "checkpoint": dedup_backup.checkpoint}

# Listed before dedup_backup, so these paths reach the wrappers first.
ROUTES = [
    ("POST", r"^/umbrixa/backup/v1/task/connection$", connect, True),
    ("POST", r"^/umbrixa/backup/v1/stream$", create_stream, True),
    ("POST", r"^/umbrixa/backup/v1/stream/file$", open_file, True),
    (None, r"^/umbrixa/backup/v1/stream/file/(\d+)(?:/(dedup|data|offset))?$", stream_file, True),
    ("POST", r"^/umbrixa/backup/v1/stream/checkpoint$", checkpoint, True),
]
ROUTES += [(m, r"^/scope" + p[1:], h, s) for (m, p, h, s) in ROUTES]
