"""Everything the stand-in remembers, behind one lock: settings, the request log,
scripted faults, accepted signing keys, issued storage tokens and stored data."""

import collections
import re
import secrets
import threading
import time

from cryptography.hazmat.primitives import serialization

from .blobs import BlobStore

DEFAULT_CONFIG = {
    # Account and container the storage-token call hands out.
    "account_id": "123456",
    "container": "korvi-test",
    # Seconds an issued X-Auth-Token stays valid.
    "token_ttl": 3600,
    # Most entries of one container listing page (Swift caps a page at 10000).
    "listing_page_size": 10000,
    # Largest accepted distance of X-Korvi-Date from the server clock, in seconds.
    "date_skew_seconds": 900,
    # Members merged over the storage-token reply (e.g. {"token": ""} to send an empty one).
    "storage_token_override": {},
    # Refuse a storage-token request on the normal (not internal) path that carries no
    # session: neither a non-empty cookie "id" nor header "x-korvi-authorization".
    "storage_token_requires_session": False,
    # The account password of the key service's real keys (agents/key_service.py); null
    # keeps the fixed placeholder replies.
    "key_password": None,
    # PBKDF2 iterations the pre-verify reply names with real keys.
    "key_iteration": 100000,
    # The stateful backup task of agents/backup_task.py (applied commands, resume answers).
    "backup_task_journal": False,
    # The daemon API's service checks (agents/daemon_api.py): signature, date and digest on
    # every route but Auth, issued sessions on the backup service, registered devices on the
    # device routes. Off, the routes answer anyone.
    "daemon_checks": False,
    # Public keys (PEM) whose signatures the daemon API refuses as blacklisted.
    "blacklisted_keys": [],
    # Session tokens the daemon API accepts besides those GetTokens issued.
    "daemon_sessions": [],
    # The next this many TLS handshakes present a certificate of a CA no client trusts (one
    # failed verification each), then the normal certificate again.
    "untrusted_handshakes": 0,
    # The request log holds the newest requests within these bounds, the newest always: at most this many records,
    # whose kept bodies come to at most this many bytes. Older ones are dropped and counted (log_totals), so that an
    # instance left up for days stays the same size.
    "log_records": 10000,
    "log_body_bytes": 32 << 20,
}

LOG_BODY_LIMIT = 65536


def _fresh_totals():
    # "dropped_through": the sequence number of the newest record the bounds dropped, 0 when none.
    return {"requests": 0, "dropped": 0, "dropped_through": 0, "put_bytes": 0, "uploaded_bytes": 0}


class Matcher:
    """Which requests a definition names: method, exact path, path prefix, path regex, query values."""

    def __init__(self, definition):
        self.method = definition.get("method")
        self.path = definition.get("path")
        self.path_prefix = definition.get("path_prefix")
        self.path_regex = re.compile(definition["path_regex"]) if definition.get("path_regex") else None
        self.query = definition.get("query") or {}

    def matches(self, request):
        if self.method and self.method.upper() != request.method:
            return False
        if self.path is not None and self.path != request.path:
            return False
        if self.path_prefix is not None and not request.path.startswith(self.path_prefix):
            return False
        if self.path_regex is not None and not self.path_regex.search(request.path):
            return False
        for key, value in self.query.items():
            if value not in request.query_params.get(key, []):
                return False
        return True


class Rule(Matcher):
    """One scripted fault: which requests it matches, from when, how often, and what it does."""

    def __init__(self, rule_id, definition):
        super().__init__(definition)
        self.id = rule_id
        self.definition = definition
        # A rule with "after" sleeps until a request the "after" matcher names has arrived (the
        # waking request itself is not the rule's): a reply that changes once the client made a call.
        self.after = Matcher(definition["after"]) if definition.get("after") else None
        self.awake = self.after is None
        self.skip = int(definition.get("skip", 0))
        times = int(definition.get("times", 1))
        self.remaining = times if times > 0 else None  # None: unlimited
        self.hits = 0
        self.released = threading.Event()  # lets the replies a "hold" rule keeps waiting go

    def describe(self):
        return {"id": self.id, "rule": self.definition, "hits": self.hits, "remaining": self.remaining,
                "awake": self.awake}


class Obj:
    """A stored object; its body is a Blob (a file of the data folder)."""

    __slots__ = ("blob", "etag", "mtime", "content_type")

    def __init__(self, blob, etag, mtime, content_type):
        self.blob = blob
        self.etag = etag
        self.mtime = mtime
        self.content_type = content_type


class State:
    def __init__(self, data_folder, key_folder):
        self.lock = threading.RLock()
        self.blobs = BlobStore(data_folder)  # the object bodies
        self.key_folder = key_folder  # where real keys' RSA keys are kept across instances, or None
        self.config = dict(DEFAULT_CONFIG)
        self.log = collections.deque()
        self.log_bytes = 0  # of the bodies the log holds
        self.totals = _fresh_totals()
        self.seq = 0
        self.rules = []
        self.rule_seq = 0
        self.public_keys = []
        self.tokens = {}          # token -> (account, expiry on the monotonic clock)
        self.accounts = {}        # account -> {container -> {object name -> Obj}}
        self.repos = {}           # (project_id, container_name) -> record
        self.sessions = set()     # session tokens GetTokens issued
        self.devices = {}         # device id text -> agent token, from CreateDevice
        self.keeper = None        # kept.Keeper when the state outlives the instance
        self.kept_pages = None    # kept.PageFile of the kept state's frozen block-map pages

    # --- settings ---------------------------------------------------------------
    def setting(self, name):
        with self.lock:
            return self.config[name]

    def take_untrusted_handshake(self):
        """Whether the next handshake presents the untrusted certificate (used up when it does)."""
        with self.lock:
            left = int(self.config["untrusted_handshakes"])
            if left <= 0:
                return False
            self.config["untrusted_handshakes"] = left - 1
            return True

    def update_config(self, values):
        with self.lock:
            unknown = [k for k in values if k not in DEFAULT_CONFIG]
            if unknown:
                raise ValueError("unknown settings: %s" % ", ".join(sorted(unknown)))
            for name in ("log_records", "log_body_bytes"):
                if name in values and not (isinstance(values[name], int) and values[name] >= 0):
                    raise ValueError("%s is a count, not %r" % (name, values[name]))
            self.config.update(values)
            return dict(self.config)

    # --- signing keys -----------------------------------------------------------
    def add_public_key(self, pem):
        key = serialization.load_pem_public_key(pem if isinstance(pem, bytes) else pem.encode())
        with self.lock:
            if key not in self.public_keys:  # a kept state and a test may both bring one
                self.public_keys.append(key)

    def keys(self):
        with self.lock:
            return list(self.public_keys)

    def clear_keys(self):
        with self.lock:
            self.public_keys.clear()

    # --- request log ------------------------------------------------------------
    def record(self, entry, upload=False):
        """Logs a request (`upload`: an object store upload), dropping the oldest records beyond the bounds."""
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
            self.log_bytes += len(entry["body"])
            totals = self.totals
            totals["requests"] += 1
            if entry["method"] == "PUT":
                totals["put_bytes"] += entry["body_length"]
            if upload:
                totals["uploaded_bytes"] += entry["body_length"]
            records, body_bytes = int(self.config["log_records"]), int(self.config["log_body_bytes"])
            while len(self.log) > 1 and (len(self.log) > records or self.log_bytes > body_bytes):
                dropped = self.log.popleft()
                self.log_bytes -= len(dropped["body"])
                totals["dropped"] += 1
                totals["dropped_through"] = dropped["seq"]

    def log_since(self, seq, path=None, bodies=True):
        """The records after `seq`; only those of `path` when one is given (a poll of one route
        need not carry every body the log holds); without their `body` when `bodies` is false
        (a sum over the uploads need not carry their first 64 KiB each)."""
        with self.lock:
            found = [e for e in self.log if e["seq"] > seq and (path is None or e["path"] == path)]
            return found if bodies else [{k: v for k, v in e.items() if k != "body"} for e in found]

    def log_after(self, seq, path=None, bodies=True):
        """log_since read together with where it ends: {"records", "through" (the newest request's sequence number,
        where the next read goes on from), "complete" (false when the bounds dropped a record after `seq`: the reader
        fell behind the log)}."""
        with self.lock:
            return {"records": self.log_since(seq, path, bodies), "through": self.seq,
                    "complete": self.totals["dropped_through"] <= seq}

    def log_totals(self):
        """What the log took since it was last cleared, the records its bounds dropped included: "requests",
        "dropped", "dropped_through", "put_bytes" (the bodies of every PUT), "uploaded_bytes" (of the object store's
        uploads) and "last_seq" (the newest request's, 0 before any)."""
        with self.lock:
            return dict(self.totals, last_seq=self.seq)

    def clear_log(self):
        with self.lock:
            self.log.clear()
            self.log_bytes = 0
            self.totals = _fresh_totals()

    # --- scripted faults --------------------------------------------------------
    def add_rule(self, definition):
        with self.lock:
            self.rule_seq += 1
            rule = Rule(str(definition.get("id") or "rule-%d" % self.rule_seq), definition)
            self.rules.append(rule)
            return rule.id

    def take_rule(self, request):
        """The first live rule matching `request`, counted as used; None when none fires."""
        with self.lock:
            fired = None
            for rule in self.rules:
                if not rule.awake or rule.remaining == 0 or not rule.matches(request):
                    continue
                if rule.skip > 0:
                    rule.skip -= 1
                    continue
                rule.hits += 1
                if rule.remaining is not None:
                    rule.remaining -= 1
                fired = rule
                break
            for rule in self.rules:
                if not rule.awake and rule.after.matches(request):
                    rule.awake = True
            return fired

    def describe_rules(self):
        with self.lock:
            return [r.describe() for r in self.rules]

    def clear_rules(self):
        with self.lock:
            for rule in self.rules:
                rule.released.set()  # nothing stays held by a rule that is gone
            self.rules.clear()

    def release_rule(self, rule_id):
        """Lets the replies held by rule `rule_id` go, and those it holds later; KeyError when unknown."""
        with self.lock:
            for rule in self.rules:
                if rule.id == rule_id:
                    rule.released.set()
                    return
        raise KeyError("no rule %s" % rule_id)

    # --- storage tokens ---------------------------------------------------------
    def issue_token(self, account):
        token = "tk_" + secrets.token_hex(16)
        with self.lock:
            self.tokens[token] = (account, time.monotonic() + float(self.config["token_ttl"]))
        return token

    def token_account(self, token):
        """The account of a live token, or None."""
        with self.lock:
            entry = self.tokens.get(token)
            if entry is None or entry[1] <= time.monotonic():
                return None
            return entry[0]

    def expire_tokens(self):
        with self.lock:
            for token, (account, _) in list(self.tokens.items()):
                self.tokens[token] = (account, 0.0)

    def changed(self):
        """A request was answered: a kept state is saved soon."""
        if self.keeper is not None:
            self.keeper.touch()

    # --- stored data ------------------------------------------------------------
    def containers(self, account):
        with self.lock:
            return self.accounts.setdefault(account, {})
