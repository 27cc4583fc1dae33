"""The backup service's task, stream, file, checkpoint, progress, file-status,
maintenance and key calls that the service agents make, with just enough memory to
answer a whole backup in order: a task created on a target yields a create-file token,
the token resumes the task, files opened on a stream get ids, written data gets commit
ids and a checkpoint commits each stream once more. Tests script anything else."""

import base64
import itertools
import secrets

from ..http import Reply, exception_reply, json_reply
from .. import block_map
from . import daemon_api, key_service, received_files

PROXY = "/umbrixa-proxy"


class Memory:
    def __init__(self):
        self.tasks = {}           # token -> {"target_id", "identifier", "action"}
        self.files = {}           # file id -> {"path", "eof_size", "commit_id", ...}
        self.streams = {}         # token -> stream id
        self.commits = {}         # stream id -> last commit id
        self.targets = []         # storage targets of the account
        self.ids = itertools.count(1)
        self.data_keys = {}       # data key id -> wrapped data key a connection sent


def memory(state):
    with state.lock:
        if not hasattr(state, "dedup_backup"):
            state.dedup_backup = Memory()
        return state.dedup_backup


def body_json(request):
    try:
        return request.json()
    except ValueError:
        return None


def bad_request(message):
    return exception_reply(400, "tolvkit::exception::server::InvalidArgument", message)


def token_of(request):
    return request.header("tolv-createfile-token") or ""


def known_task(state, request):
    token = token_of(request)
    with state.lock:
        return memory(state).tasks.get(token) if token else None


def no_task():
    return exception_reply(404, "tolvkit::exception::server::JobNotExist", "no task for this token")


# --- task and stream set-up -------------------------------------------------------

def create_task(state, request, match):
    body = body_json(request)
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("action", "target_id", "identifier")):
        return bad_request("task needs action, target_id and identifier")
    token = "dt_" + secrets.token_hex(12)
    with state.lock:
        memory(state).tasks[token] = {k: body[k] for k in ("action", "target_id", "identifier")}
    return json_reply(200, {})


def task_token(state, request, match):
    target, identifier = request.param("target_id"), request.param("identifier")
    with state.lock:
        for token, task in memory(state).tasks.items():
            if task["target_id"] == target and task["identifier"] == identifier:
                return json_reply(200, {"token": token})
    return exception_reply(404, "tolvkit::exception::NotFound", "no task on %s/%s" % (target, identifier))


def list_targets(state, request, match):
    with state.lock:
        return json_reply(200, list(memory(state).targets))


def capabilities(state, request, match):
    body = body_json(request)
    if not isinstance(body, dict) or not isinstance(body.get("capabilities_check_info"), dict):
        return bad_request("capabilities_check_info missing")
    return json_reply(200, {})


def resume_task(state, request, match):
    task = known_task(state, request)
    if task is None:
        return no_task()
    return json_reply(200, {"target_id": task["target_id"], "identifier": task["identifier"]})


def connect(state, request, match):
    if known_task(state, request) is None:
        return no_task()
    with state.lock:
        mem = memory(state)
        commits = [{"stream_id": s, "commit_id": c} for s, c in sorted(mem.commits.items())]
        session = next(mem.ids)
    body = body_json(request) or {}
    wanted = (body.get("capabilities_check_info") or {}).get("agent_capabilities") or []
    try:
        key_id = remember_data_key(state, base64.b64decode(str(body.get("enc_data_key") or ""), validate=True))
    except ValueError:
        return bad_request("enc_data_key is not base64")
    return json_reply(200, {"session_id": session, "swift_thread_num": 4, "data_key_id": key_id,
                            "last_commit_info": commits, "enabled_capabilities": wanted})


def remember_data_key(state, wrapped):
    """The id of a connection's wrapped data key: the first key is 1, each other key a new id."""
    with state.lock:
        keys = memory(state).data_keys
        if not wrapped:
            return 1
        for key_id, known in keys.items():
            if known == wrapped:
                return key_id
        key_id = len(keys) + 1
        keys[key_id] = wrapped
        return key_id


def create_stream(state, request, match):
    token = token_of(request)
    if known_task(state, request) is None:
        return no_task()
    with state.lock:
        mem = memory(state)
        stream = mem.streams.setdefault(token, len(mem.streams))
        # A stream slot goes on from the bucket id its last checkpoint acknowledged, as the service's does (the
        # client refuses a slot whose acknowledged id is below what it committed locally), and never from below
        # the buckets its pool already holds: a stream id comes back once its stream was deleted.
        reply = {"stream_id": stream,
                 "avail_bucket_id": max(mem.commits.get(stream, 1), received_files.next_bucket_id(state, stream)),
                 "sequence_id": next(mem.ids)}
    if request.header("umbrixa-is-resume") == "true":
        reply["last_command_id"] = int(request.header("umbrixa-command-id") or 0)
    return json_reply(200, reply)


def delete_stream(state, request, match):
    with state.lock:
        memory(state).streams.pop(request.param("stream", ""), None)
    return json_reply(200, {})


# --- stream files -----------------------------------------------------------------

def open_file(state, request, match):
    if known_task(state, request) is None:
        return no_task()
    body = body_json(request)
    if not isinstance(body, dict) or not isinstance(body.get("path"), str):
        return bad_request("path missing")
    with state.lock:
        mem = memory(state)
        file_id = next(mem.ids)
        mem.files[file_id] = {"path": body["path"], "eof_size": None, "commit_id": None,
                              "transfer_size": 0, "dedup_bytes": 0}
        reference = latest_closed(mem, body.get("reference_path") or "")
        if reference is not None and "blocks" in reference:
            mem.files[file_id]["blocks"] = reference["blocks"].copy()
    return json_reply(200, {"file_id": file_id})


def stream_file(state, request, match):
    if known_task(state, request) is None:
        return no_task()
    file_id, action = int(match.group(1)), match.group(2)
    with state.lock:
        mem = memory(state)
        record = mem.files.get(file_id)
        if record is None:
            return exception_reply(404, "tolvkit::exception::FileNotExist", "no file %d" % file_id)
        if action == "dedup" and request.method == "PUT":
            record["dedup_bytes"] += len(request.body)
            return json_reply(200, {})
        if action == "data" and request.method == "POST":
            body = body_json(request) or {}
            record["transfer_size"] += int(body.get("upload_size", 0))
            if "comp_data" in body and not record.get("opaque"):
                if isinstance(record.get("written"), block_map.WrittenSet):
                    record["written"] = set(record["written"])  # a closed file written again
                try:
                    received_files.overlay(record.setdefault("blocks", block_map.BlockMap()),
                                           str(body["comp_data"]), record.setdefault("written", set()))
                except received_files.Refused:
                    # Not a composition list (wire tests send any text): the file reads as the fixed pattern.
                    record.pop("blocks", None)
                    record["opaque"] = True
            record["commit_id"] = next(mem.ids)
            return json_reply(200, {"commit_id": record["commit_id"]})
        if action == "offset" and request.method == "POST":
            return json_reply(200, {})
        if action is None and request.method == "DELETE":
            record["eof_size"] = int(request.param("eof_size", "0"))
            # What a closed version holds stays as it is: the kept state writes it once.
            if "blocks" in record:
                record["blocks"].freeze()
            record["written"] = block_map.WrittenSet(record.get("written", ()))
            return json_reply(200, {})
    return Reply(405)


def checkpoint(state, request, match):
    if known_task(state, request) is None:
        return no_task()
    body = body_json(request)
    if not isinstance(body, dict) or not isinstance(body.get("stream_id_list"), list):
        return bad_request("stream_id_list missing")
    with state.lock:
        mem = memory(state)
        result = []
        for stream in body["stream_id_list"]:
            mem.commits[stream] = next(mem.ids)
            result.append({"stream_id": stream, "commit_id": mem.commits[stream]})
    return json_reply(200, {"commit_id_list": result})


# --- file status and progress -----------------------------------------------------

def file_record(path, record):
    size = record["eof_size"] or 0
    block, delta = (size + 4095) // 4096, 0
    if "blocks" in record:
        # A file received with compositions counts its data and zero blocks below its end, and as its delta the
        # blocks this version's own updates gave data or zeros.
        last = (size + 4095) // 4096
        block = sum(1 for number in record["blocks"] if number < last)
        delta = sum(4096 for number in record.get("written", ()) if number < last)
    return {"path": path, "crtime": 1700000000, "mtime": 1700000000,
            "file_size": size, "transfer_size": record["transfer_size"],
            "delta_size": delta, "block": block,
            "status": 0 if record["eof_size"] is not None else 1}


def latest_closed(mem, path):
    """The newest version of `path` a backup closed, or None; the caller holds the lock."""
    closed = [i for i, r in mem.files.items() if r["path"] == path and r["eof_size"] is not None]
    return mem.files[max(closed)] if closed else None


def find_file(state, path):
    with state.lock:
        for record in memory(state).files.values():
            if record["path"] == path:
                return record
    return None


def stat_files(state, request, match):
    body = body_json(request) or {}
    result = []
    for path in body.get("file_paths") or []:
        with state.lock:
            record = latest_closed(memory(state), path)
        record = record if record is not None else find_file(state, path)
        if record is not None:
            result.append(file_record(path, record))
    return json_reply(200, result)


def stat_ref_file(state, request, match):
    path = request.param("file_path", "")
    record = find_file(state, path)
    if record is None:
        return json_reply(200, {"path": path, "status": -1, "deleted": True, "mtime": 0, "crtime": 0})
    return json_reply(200, {"path": path, "status": 0, "deleted": False, "mtime": 1700000000, "crtime": 1700000000})


def get_progress(state, request, match):
    tokens = request.query_params.get("token_list", [])
    return json_reply(200, [{"token": t, "transfer_size": 0} for t in tokens])


def update_progress(state, request, match):
    if known_task(state, request) is None:
        return no_task()
    return json_reply(200, {})


# --- maintenance ------------------------------------------------------------------

def delete_files(state, request, match):
    with state.lock:
        mem = memory(state)
        doomed = set(request.query_params.get("paths", []))
        for file_id in [i for i, r in mem.files.items() if r["path"] in doomed]:
            del mem.files[file_id]
    return json_reply(200, {})


def deleted(state, request, match):
    return json_reply(200, {})


def compact_sync(state, request, match):
    body = body_json(request)
    if not isinstance(body, dict) or not isinstance(body.get("file_paths"), list):
        return bad_request("file_paths missing")
    return json_reply(200, {"file_exists": [find_file(state, p) is not None for p in body["file_paths"]]})


# --- keys -------------------------------------------------------------------------

def public_key(state, request, match):
    refused = daemon_api.key_pair_refusal(state)
    if refused is not None:
        return refused
    keys = key_service.real_keys(state)
    if keys is not None:
        return json_reply(200, {"key_id": key_service.REPOSITORY_KEY_ID, "key": keys[0].repository_public_pem()})
    return json_reply(200, {"key_id": 1, "key": "-----BEGIN PUBLIC KEY-----stand-in-----END PUBLIC KEY-----"})


def enc_private_key(state, request, match):
    received_files.count_private_key_request(state)
    keys = key_service.real_keys(state)
    if keys is not None:
        return json_reply(200, [{"dkey_start_idx": 0, "key_id": key_service.REPOSITORY_KEY_ID,
                                 "key": keys[0].top_level_key(), "master_key_id": keys[0].master_id}])
    return json_reply(200, [{"dkey_start_idx": 0, "key_id": 1, "key": "enc-private-key", "master_key_id": "mk-1"}])


def enc_data_key(state, request, match):
    if not request.header("tolv-restorefile-token"):
        return exception_reply(401, "tolvkit::exception::Unauthorized", "restore token missing")
    ids = request.query_params.get("ids", [])
    received_files.count_data_key_request(state, [int(i) for i in ids])
    with state.lock:
        keys = dict(memory(state).data_keys)
    # A key a backup's connection sent goes back as it came: wrapped under the repository key pair the
    # stand-in serves (RSA-OAEP, default digest); an id nobody sent answers a placeholder.
    return json_reply(200, [{"id": int(i), "data": base64.b64encode(keys.get(int(i)) or
                                                                    ("data-key-%s" % i).encode()).decode()}
                            for i in ids])


def asymmetric_key(state, request, match):
    body = body_json(request)
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str)
                                             for k in ("public_key_pem", "enc_private_key", "master_key_id")):
        return bad_request("asymmetric key needs public_key_pem, enc_private_key and master_key_id")
    return json_reply(200, {})


# --- test provisioning ------------------------------------------------------------

def customer(state, request, match):
    return json_reply(200, {})


def storage(state, request, match):
    if request.method == "DELETE":
        return json_reply(200, {})
    return json_reply(200, {"project_id": "prj-" + secrets.token_hex(4),
                            "container_name": state.setting("container"), "cluster": "standin"})


def create_target(state, request, match):
    with state.lock:
        mem = memory(state)
        target = {"container_name": state.config["container"], "id": "tgt-%d" % next(mem.ids),
                  "project_id": "prj", "used_bytes": 0}
        mem.targets.append(target)
    return json_reply(200, {"id": target["id"]})


def delete_repo(state, request, match):
    with state.lock:
        state.repos.clear()
    return json_reply(200, {})


def gen_private_key(state, request, match):
    return json_reply(200, [{"key_id": 1, "key": "test-private-key"}])


ROUTES = [
    ("POST", r"^" + PROXY + r"/backup/internal/v1/task$", create_task, True),
    ("GET", r"^" + PROXY + r"/backup/v1/task/token$", task_token, True),
    ("GET", r"^" + PROXY + r"/backup/internal/v1/task/token$", task_token, True),
    ("GET", r"^/umbrixa/backup/internal/v1/storage/target$", list_targets, False),
    ("POST", r"^/umbrixa/backup/internal/v1/storage/target$", create_target, False),
    ("POST", r"^" + PROXY + r"/backup/v1/task/capabilities$", capabilities, True),
    ("POST", r"^/umbrixa/backup/v1/task/resume$", resume_task, True),
    ("POST", r"^/umbrixa/backup/v1/task/connection$", connect, True),
    ("POST", r"^/umbrixa/backup/v1/stream$", create_stream, True),
    ("DELETE", r"^/umbrixa/backup/v1/stream$", delete_stream, True),
    ("POST", r"^/umbrixa/backup/v1/stream/file$", open_file, True),
    (None, r"^/umbrixa/backup/v1/stream/file/(\d+)(?:/(dedup|data|offset))?$", stream_file, True),
    ("POST", r"^/umbrixa/backup/v1/stream/checkpoint$", checkpoint, True),
    ("POST", r"^" + PROXY + r"/backup/internal/v1/task/stat$", stat_files, True),
    ("GET", r"^/umbrixa/backup/internal/v1/task/file/ref$", stat_ref_file, True),
    ("GET", r"^" + PROXY + r"/backup/v2/stream/progress$", get_progress, True),
    ("POST", r"^/umbrixa/backup/v1/stream/progress$", update_progress, True),
    ("POST", r"^/umbrixa/backup/v2/stream/progress$", update_progress, True),
    ("DELETE", r"^" + PROXY + r"/backup/internal/v1/task/file$", delete_files, True),
    ("DELETE", r"^" + PROXY + r"/backup/internal/v1/task/version$", deleted, True),
    ("DELETE", r"^" + PROXY + r"/backup/internal/v2/task/version$", deleted, True),
    ("DELETE", r"^" + PROXY + r"/backup/internal/v1/repo/target$", deleted, True),
    ("POST", r"^/umbrixa/backup/v1/task/compact/sync$", compact_sync, True),
    ("GET", r"^/umbrixa/backup/v1/key/publickey$", public_key, True),
    ("GET", r"^/umbrixa/backup/v1/key/enc-privatekey$", enc_private_key, True),
    ("GET", r"^/umbrixa/restore/v1/stream/enc-datakey$", enc_data_key, True),
    ("POST", r"^/umbrixa/backup/v1/key/asymmetric-key$", asymmetric_key, True),
    (None, r"^/umbrixa/backup/internal/v1/test/billing/customer$", customer, False),
    (None, r"^/umbrixa/backup/internal/v1/storage$", storage, False),
    ("DELETE", r"^" + PROXY + r"/backup/internal/v1/repo$", delete_repo, False),
    ("POST", r"^/umbrixa/backup/internal/v1/test/gen-privatekey$", gen_private_key, False),
]

# "/scope" in front of any dedup route reaches the same call.
ROUTES += [(m, r"^/scope" + p[1:], h, s) for (m, p, h, s) in ROUTES if "internal" not in p]
