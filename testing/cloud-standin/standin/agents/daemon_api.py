"""The daemon's REST API on the backup, authentication and encryption-key hosts (one instance
plays whichever host a test reaches it as): every operation of the daemon's API table answers
200 with {"operation": <name>} (scripted rules override it), also under "/scope". Unsigned, so
that transport tests need no key; the log still records each request's signature verdict.

Redirect routes for the sender's redirect policy:
  /redirect/same?to=<path>[&status=n]         Location: <path> (this host)
  /redirect/host?host=<host[:port]>&to=<path>  Location: https://<host><path>
  /redirect/plain?to=<path>                    Location: http://<this Host><path>
  /redirect/chain/<n>                          n > 0: Location /redirect/chain/<n-1>; 0: 200
Each redirect reply also carries "X-Hop: <route>" and "X-Same: redirect"; the final reply of a
chain carries "X-Hop: end"."""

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
    parts = ["[^/]+" if p.startswith(":") else p for p in path.split("/")]
    return "/".join(parts) + "$"


def operation(name):
    def handler(state, request, match):
        return json_reply(200, {"operation": name})
    return handler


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
    (None, r"^/redirect/same$", redirect_same, False),
    (None, r"^/redirect/host$", redirect_host, False),
    (None, r"^/redirect/plain$", redirect_plain, False),
    (None, r"^/redirect/chain/(\d+)$", redirect_chain, False),
]
