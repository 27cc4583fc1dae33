"""The daemon's REST API on the backup, authentication and encryption-key hosts (one instance
plays whichever host a test reaches it as): every operation of the daemon's API table answers
200 with {"operation": <name>} (scripted rules override it), also under "/scope". Unsigned, so
that transport tests need no key; the log still records each request's signature verdict.

With the setting "daemon_checks" the routes check what the service checks, in the forms the
daemon maps: every route but Auth wants a valid signature (else 403) whose key is not in
"blacklisted_keys" (else 403 {"message": "public key is in blacklist"}), a fresh X-Korvi-Date
(else 403 {"message": "invalid date string"}) and a matching x-korvi-digest when one is sent (else
400). Auth and AuthFork register the X-Korvi-Public-Key they carry (base64 of the PEM); GetTokens issues a session in
the header x-korvi-authorization; CreateDevice registers a new device and answers its id and
agent token in the registration reply form. The backup service wants a session it issued or one of
"daemon_sessions" (header x-korvi-authorization or cookie "id"); the device routes want a
registered XAgentDeviceID with its XAgentToken, else 403 {"service": "bkp-srv", "error_code": 28673}.

Redirect routes for the sender's redirect policy:
  /redirect/same?to=<path>[&status=n]         Location: <path> (this host)
  /redirect/host?host=<host[:port]>&to=<path>  Location: https://<host><path>
  /redirect/plain?to=<path>                    Location: http://<this Host><path>
  /redirect/chain/<n>                          n > 0: Location /redirect/chain/<n-1>; 0: 200
Each redirect reply also carries "X-Hop: <route>" and "X-Same: redirect"; the final reply of a
chain carries "X-Hop: end".

The account of this instance (one instance plays one zone): once a test sets it (control call
"account", see ACCOUNT_DEFAULTS) the account requests answer from it as the service does, after the
checks above when they are on: GetAccounts (the key service's route) and GetPublicKey (the backup
service's) its key state, GetSiteInfo its site, PreviewBackupPolicy its default policy or the
service's NoDefaultPolicy / RoleInvalid errors, GetBackupPolicy its policies (the same policy as the preview
unless a test sets them apart, see POLICY_MEMBERS), GetRunningTasks its running tasks, BackupFinish the
"client_status" the device reported as the run's "backup_status", CreateDevice a new device with the account's user, AuthFork (also under "/scope") a token for a registered device and
the body {"public_key", "korvi_date"}, Auth a sign-in page, GetTokens a session for the sign-in token
only, Logout the end of the caller's session. Without it the placeholder replies stay.

The sign-in page itself (GET /login?redirect_url=korvibackup://korvibackupprotocol, as Auth names it)
plays the browser's half: without "login_user" a form, with the account's user a 302 to
"korvibackup://korvibackupprotocol?access_token=<sign_in_token>", with another user 403; 404 while no
account is set, 400 for any other redirect_url."""

import base64
import hashlib
import itertools
import json
import secrets
import time

from cryptography.hazmat.primitives import serialization

from .. import signing
from ..http import Reply, json_reply

# (name, method, path with ":name" placeholders); GetAccounts and GetPublicKey are the key
# service's and the backup service's own signed routes and are answered there.
OPERATIONS = [
    ("CreateDevice", "POST", "/agent-backup/v1/device"),
    ("UpdateDevice", "PATCH", "/agent-backup/v1/device/:deviceId"),
    ("GetRunningTasks", "GET", "/agent-backup/v1/agent/running-task"),
    ("GetRunningTaskResult", "GET", "/agent-backup/v1/agent/running-task/result/:resultId"),
    ("PullEvents", "POST", "/agent-backup/v2/event"),
    ("DeleteEvents", "DELETE", "/agent-backup/v1/event"),
    ("GetBaseObject", "GET", "/agent-backup/v1/backup/base-object"),
    ("BackupStart", "POST", "/agent-backup/v1/backup/start"),
    ("BackupResume", "POST", "/agent-backup/v1/backup/resume"),
    ("BackupFinish", "POST", "/agent-backup/v1/backup/finish"),
    ("ReportProgress", "POST", "/agent-backup/v1/device/:deviceId/progress"),
    ("UpdateWebUiEvent", "PATCH", "/agent-backup/v1/event/web-ui"),
    ("UploadDeviceSpec", "POST", "/agent-backup/v1/agent/device-spec"),
    ("UpdateTargetObject", "PATCH", "/agent-backup/v1/agent/target-object"),
    ("GetBackupPolicy", "GET", "/agent-backup/v1/device/:deviceId/backup-policy"),
    ("UploadLog", "POST", "/agent-backup/v1/log"),
    ("UploadResultDetail", "POST", "/agent-backup/v1/result-detail"),
    ("GetRestoreDevices", "GET", "/image-restore/v1/device/:platformType"),
    ("GetRestoreInfo", "GET", "/image-restore/v1/info"),
    ("SearchVersions", "POST", "/agent-backup/v1/version/search"),
    ("StartRestore", "POST", "/image-restore/v1/restore"),
    ("FinishRestore", "POST", "/image-restore/v1/restore/finish"),
    ("Logout", "POST", "/api/v1/logout"),
    ("GetUpgradeInfo", "GET", "/agent-api/v1/upgrade-info"),
    ("GetBillingUserInfo", "GET", "/billing/v1/user/info"),
    ("GetUserRole", "GET", "/agent-backup/v1/user/korvi-user/role"),
    ("GetSiteInfo", "GET", "/billing/v2/user/site-info"),
    ("PreviewBackupPolicy", "GET", "/agent-backup/v1/backup-policy/preview"),
    ("GetUserInfo", "GET", "/agent-backup/v1/user/info"),
    ("Auth", "GET", "/api/v2/auth"),
    ("GetTokens", "GET", "/api/v1/tokens"),
    ("AuthFork", "POST", "/agent-backup/v1/device/:deviceId/authfork"),
]


def path_regex(path):
    # A placeholder may be empty: the running-task result is asked for without a result id ("/result/").
    parts = ["[^/]*" if p.startswith(":") else p for p in path.split("/")]
    return "/".join(parts) + "$"


# Operations of the authentication host, which knows no session of the backup service.
AUTH_HOST = {"Auth", "GetTokens", "Logout"}
# Operations about the account rather than one device.
ACCOUNT_ONLY = AUTH_HOST | {"CreateDevice", "GetUserRole", "GetUserInfo", "GetBillingUserInfo", "GetSiteInfo",
                            "PreviewBackupPolicy", "GetUpgradeInfo"}
DEVICE_IDS = itertools.count(1001)


def session_of(request):
    token = request.header("x-korvi-authorization", "")
    if token:
        return token
    for part in request.header("Cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == "id":
            return value
    return ""


def refusal(state, request, name):
    """The reply the service's checks give `request` for operation `name`, or None."""
    if name != "Auth":
        verdict = signing.verify(request, state.keys())
        if verdict[0] != "valid":
            return Reply(403, "signature verification failed: " + verdict[1])
        blacklisted = [serialization.load_pem_public_key(pem.encode()) for pem in state.setting("blacklisted_keys")]
        if blacklisted and signing.verify(request, blacklisted)[0] == "valid":
            return json_reply(403, {"message": "public key is in blacklist"})
        if not signing.date_ok(request, int(time.time() * 1000), state.setting("date_skew_seconds")):
            return json_reply(403, {"message": "invalid date string"})
        digests = request.header_values("x-korvi-digest")
        if digests and digests != [hashlib.sha256(request.body).hexdigest()]:
            return json_reply(400, {"message": "digest mismatch"})
    if name not in AUTH_HOST:
        session = session_of(request)
        with state.lock:
            known = session in state.sessions or session in state.setting("daemon_sessions")
        if not known:
            return json_reply(401, {"message": "no session"})
    if name not in ACCOUNT_ONLY:
        with state.lock:
            token = state.devices.get(request.header("XAgentDeviceID", ""))
        if token is None or token != request.header("XAgentToken", ""):
            return json_reply(403, {"service": "bkp-srv", "error_code": 28673, "error_desc": "device removed"})
    return None


def answer(state, request, name):
    if name in ("Auth", "AuthFork"):
        # A header holds no line break: the key comes base64-encoded.
        key = request.header("X-Korvi-Public-Key", "")
        if key:
            state.add_public_key(base64.b64decode(key))
    if name == "GetTokens":
        return json_reply(200, {"operation": name}, [("x-korvi-authorization", issue_session(state))])
    if name == "CreateDevice":
        device_id, token = register_device(state)
        return json_reply(200, {"data": {"display_name": "Test Mac", "agent_token": token, "device_id": device_id,
                                         "main_account_id": 77, "account_type": "korvi", "login_user": "tester",
                                         "backup_role": 1, "login_user_name": "tester", "tenant": "acme"}})
    return json_reply(200, {"operation": name})


# --- the account ------------------------------------------------------------------

# What an account set through the control call starts from; the call merges its members over these.
ACCOUNT_DEFAULTS = {
    # GetAccounts: whether the account's encryption key is set up, and the account's status.
    "is_registered": True,
    "account_status": "active",
    # GetPublicKey: false answers 404 with the storage service's KeyPairNotFound.
    "key_pair": True,
    # GetSiteInfo's reply; {} means no site in this zone.
    "site": {"site_id": 1, "site_name": "main"},
    # false: PreviewBackupPolicy answers RoleInvalid (403, bkp-srv 21).
    "role_valid": True,
    # GetRunningTasks' "data"."running_tasks": the device's running tasks as the service lists them.
    "running_tasks": [],
    # The signed-in user as the registration reply names it.
    "user": {"display_name": "Test Mac", "main_account_id": 77, "account_type": "business", "login_user": "tester",
             "backup_role": 1, "email": "tester@example.com", "login_user_name": "tester", "tenant": "acme"},
    # The token the browser hands over after the sign-in; GetTokens refuses any other (401).
    "sign_in_token": "browser-token",
}

# The account's policy while a test names none: an entire-device backup every night at 23:00.
DEFAULT_POLICY = {
    "policy_id": 1, "policy_name": "Entire device, nightly", "is_default": False, "platform_type": 2,
    "backup_type": 1, "source_type": 1, "custom_volume": [], "enable_backup_external": False,
    "schedule_setting_type": 2, "time_offset": 0,
    "sched_content": {"time": {"day_choose_by": 1, "repeat_type": 1, "start_by": 1, "run_hour": 23, "run_min": 0,
                               "run_weekday": [0, 1, 2, 3, 4, 5, 6]}},
}

# The account's policies, members an account holds only once a test sets them; each unset one follows the other, so
# that the preview and the device's list name one policy as the service's do:
#   "default_policy": PreviewBackupPolicy's "data" (the policy a new device gets); null answers NoDefaultPolicy
#     (bkp-srv 0x7004); unset, the first of "policies", else DEFAULT_POLICY.
#   "policies": GetBackupPolicy's "data"."backup_policys" (the device's policies); unset, the default policy alone
#     ([] when that is null).
POLICY_MEMBERS = ("default_policy", "policies")

REGISTRATION_BODY = {"device_uuid": str, "platform_type": int, "device_name": str, "os_version": str,
                     "backup_type": int, "version_number": str}


def account(state):
    """The account of this instance, or None while no test set one."""
    with state.lock:
        return getattr(state, "daemon_account", None)


def set_account(state, members):
    """Merges `members` over the account (the defaults when none is set); returns the account."""
    unknown = [k for k in members if k not in ACCOUNT_DEFAULTS and k not in POLICY_MEMBERS]
    if unknown:
        raise ValueError("unknown account members: %s" % ", ".join(sorted(unknown)))
    with state.lock:
        current = getattr(state, "daemon_account", None)
        if current is None:
            current = dict(ACCOUNT_DEFAULTS, forks=[], logouts=0)
        current.update(members)
        state.daemon_account = current
        return describe_account(state)


def describe_account(state):
    with state.lock:
        current = getattr(state, "daemon_account", None)
        return None if current is None else json.loads(json.dumps(current))


def forget_account(state):
    with state.lock:
        state.daemon_account = None


def key_status(state):
    """The members GetAccounts adds for the account: {} while none is set."""
    current = account(state)
    if current is None:
        return {}
    return {"is_registered": current["is_registered"], "account_status": current["account_status"]}


def key_pair_refusal(state):
    """GetPublicKey's answer for an account without a key pair, else None."""
    current = account(state)
    if current is None or current["key_pair"]:
        return None
    return json_reply(404, {"service": "bkp-stor", "name": "tolvkit::exception::server::KeyPairNotFound",
                            "error_code": "tolvkit::exception::server::KeyPairNotFound",
                            "error_msg": "key pair not found"})


def bad_request(message):
    return json_reply(400, {"service": "bkp-srv", "error_code": 400, "error_desc": message})


def register_key(state, pem):
    try:
        state.add_public_key(pem)
        return True
    except ValueError:
        return False


def issue_session(state):
    session = secrets.token_hex(16)
    with state.lock:
        state.sessions.add(session)
    return session


def continue_device_ids(known):
    """New devices get ids after `known` (the devices a kept state brought along)."""
    global DEVICE_IDS
    DEVICE_IDS = itertools.count(max(list(known) + [1000]) + 1)


def register_device(state):
    device_id = next(DEVICE_IDS)
    token = "agent-" + secrets.token_hex(12)
    with state.lock:
        state.devices[str(device_id)] = token
    return device_id, token


def account_auth(state, request, current):
    key = request.header("X-Korvi-Public-Key", "")
    if not key or not register_key(state, base64.b64decode(key)):
        return json_reply(400, {"message": "X-Korvi-Public-Key is not a public key"})
    page = "https://%s/login?redirect_url=%s" % (request.header("Host", ""), request.param("redirect_url", ""))
    return json_reply(200, {"redirect_to": page})


def account_tokens(state, request, current):
    if request.header("X-Korvi-Token", "") != current["sign_in_token"]:
        return json_reply(401, {"message": "invalid token"})
    return json_reply(200, {"login_user": current["user"].get("login_user", "")},
                      [("x-korvi-authorization", issue_session(state))])


def account_logout(state, request, current):
    with state.lock:
        state.sessions.discard(session_of(request))
        current["logouts"] += 1
    return json_reply(200, {})


def account_create_device(state, request, current):
    try:
        body = request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return bad_request("the registration is not a JSON object")
    for member, kind in REGISTRATION_BODY.items():
        if not isinstance(body.get(member), kind) or isinstance(body.get(member), bool):
            return bad_request("registration member %s missing or not %s" % (member, kind.__name__))
    device_id, token = register_device(state)
    return json_reply(200, {"data": dict(current["user"], device_id=device_id, agent_token=token)})


def account_auth_fork(state, request, current):
    device_id = request.path.rstrip("/").split("/")[-2]
    with state.lock:
        known = device_id in state.devices
    if not known:
        return json_reply(403, {"service": "bkp-srv", "error_code": 28673, "error_desc": "device removed"})
    try:
        body = request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not str(body.get("korvi_date", "")).isdigit():
        return bad_request("auth fork wants {\"public_key\", \"korvi_date\"}")
    if not register_key(state, str(body.get("public_key", "")).encode()):
        return bad_request("public_key is not a public key")
    token = issue_session(state)
    with state.lock:
        current["forks"].append({"device_id": device_id, "public_key": body["public_key"],
                                 "korvi_date": body["korvi_date"], "token": token})
    return json_reply(200, {"data": {"token": token}})


def account_site_info(state, request, current):
    return json_reply(200, current["site"])


def default_policy(current):
    """The policy a new device of the account gets, None when the account has none."""
    if "default_policy" in current:
        return current["default_policy"]
    if current.get("policies"):
        return current["policies"][0]
    return DEFAULT_POLICY


def device_policies(current):
    if "policies" in current:
        return current["policies"]
    policy = default_policy(current)
    return [] if policy is None else [policy]


def account_preview(state, request, current):
    if not all(p in request.query_params for p in ("device_uuid", "os_version")) or \
            not (request.param("platform_type") or "").isdigit():
        return bad_request("preview wants device_uuid, os_version and platform_type")
    if not current["role_valid"]:
        return json_reply(403, {"service": "bkp-srv", "error_code": 21, "error_desc": "role invalid"})
    policy = default_policy(current)
    if policy is None:
        return json_reply(400, {"service": "bkp-srv", "error_code": 0x7004, "error_desc": "no default policy"})
    return json_reply(200, {"data": policy})


def account_backup_policy(state, request, current):
    return json_reply(200, {"data": {"backup_policys": device_policies(current)}})


def account_backup_finish(state, request, current):
    """The service takes the run's outcome as the device reports it: a failed or cancelled run is never answered
    complete."""
    try:
        body = request.json()
    except ValueError:
        body = None
    status = body.get("client_status") if isinstance(body, dict) else None
    if not isinstance(status, int) or isinstance(status, bool):
        return bad_request("finish wants an integer client_status")
    return json_reply(200, {"data": {"backup_status": status}})


def account_running_tasks(state, request, current):
    return json_reply(200, {"data": {"running_tasks": current["running_tasks"]}})


ACCOUNT_ANSWERS = {
    "Auth": account_auth,
    "GetTokens": account_tokens,
    "Logout": account_logout,
    "CreateDevice": account_create_device,
    "AuthFork": account_auth_fork,
    "GetSiteInfo": account_site_info,
    "PreviewBackupPolicy": account_preview,
    "GetBackupPolicy": account_backup_policy,
    "GetRunningTasks": account_running_tasks,
    "BackupFinish": account_backup_finish,
}


def operation(name):
    def handler(state, request, match):
        checks = state.setting("daemon_checks")
        if checks:
            refused = refusal(state, request, name)
            if refused is not None:
                return refused
        current = account(state)
        if current is not None and name in ACCOUNT_ANSWERS:
            return ACCOUNT_ANSWERS[name](state, request, current)
        if checks:
            return answer(state, request, name)
        return json_reply(200, {"operation": name})
    return handler


# The desktop app's address, the only place the sign-in page sends a browser back to.
APP_ADDRESS = "korvibackup://korvibackupprotocol"

SIGN_IN_FORM = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body><form method="get" action="/login">
<input type="hidden" name="redirect_url" value="%s">
<label>User <input type="text" name="login_user" value=""></label>
<button type="submit">Sign in</button>
</form></body></html>
"""


def sign_in_page(state, request, match):
    """The browser half of the sign-in, at the address Auth's "redirect_to" names: without a user the
    form, with the account's "login_user" a redirect to the app's address carrying the account's
    "sign_in_token" (unchanged: the app does not decode it), which GetTokens accepts."""
    current = account(state)
    if current is None:
        return Reply(404, "no account in this zone\n", content_type="text/plain")
    back = request.param("redirect_url", "")
    if back != APP_ADDRESS:
        return Reply(400, "redirect_url must be the app's address\n", content_type="text/plain")
    user = request.param("login_user")
    if user is None:
        return Reply(200, SIGN_IN_FORM % APP_ADDRESS, content_type="text/html; charset=utf-8")
    if user != current["user"].get("login_user", ""):
        return Reply(403, "unknown user\n", content_type="text/plain")
    return Reply(302, "", [("Location", "%s?access_token=%s" % (APP_ADDRESS, current["sign_in_token"]))])


def redirect(status, location, hop):
    return Reply(status, "", [("Location", location), ("X-Hop", hop), ("X-Same", "redirect")])


def redirect_same(state, request, match):
    return redirect(int(request.param("status", "302")), request.param("to", "/echo"), "same")


def redirect_host(state, request, match):
    return redirect(int(request.param("status", "302")),
                    "https://%s%s" % (request.param("host", ""), request.param("to", "/echo")), "host")


def redirect_plain(state, request, match):
    return redirect(302, "http://%s%s" % (request.header("Host", ""), request.param("to", "/echo")), "plain")


def redirect_chain(state, request, match):
    left = int(match.group(1))
    if left == 0:
        return json_reply(200, {"chain": "end"}, [("X-Hop", "end")])
    return redirect(302, "/redirect/chain/%d" % (left - 1), "chain")


ROUTES = [(m, "^" + path_regex(p), operation(n), False) for (n, m, p) in OPERATIONS]
ROUTES += [(m, "^/scope" + path_regex(p), operation(n), False) for (n, m, p) in OPERATIONS]
ROUTES += [
    ("GET", r"^/login$", sign_in_page, False),
    (None, r"^/redirect/same$", redirect_same, False),
    (None, r"^/redirect/host$", redirect_host, False),
    (None, r"^/redirect/plain$", redirect_plain, False),
    (None, r"^/redirect/chain/(\d+)$", redirect_chain, False),
]
