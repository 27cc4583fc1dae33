"""What an instance on a kept data folder (--keep-state) takes over from the instance before it: the
stored objects' index, the services' memory (tasks, streams, files, received buckets' owners, devices,
sessions, the account, the keys) and the settings. Not kept: the request log, the scripted rules,
the storage tokens (they live on the monotonic clock) and caches rebuilt on demand.

The file is replaced whole (written aside, synced, renamed), so a stop at any moment leaves the
last complete picture; a body stored after it is an orphan file, an object deleted after it is
dropped on load as its file is gone."""

import os
import pickle
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization

from .agents import daemon_api
from .blobs import Blob
from .state import Obj

FILE = "standin-state.pickle"
# Bumped when what the file holds changes shape: an older file is then not taken.
LAYOUT = 1
# The services' memories, by the attribute each keeps on the state.
SERVICES = ("dedup_backup", "backup_tasks", "daemon_account", "key_material", "key_registration", "quota_projects")


def path(folder):
    return os.path.join(folder, FILE)


def _picture(state):
    with state.lock:
        accounts = {account: {container: {name: (os.path.basename(obj.blob.path), obj.blob.size, obj.etag,
                                                 obj.mtime, obj.content_type)
                                          for name, obj in objects.items()}
                              for container, objects in containers.items()}
                    for account, containers in state.accounts.items()}
        picture = {
            "layout": LAYOUT,
            "config": dict(state.config),
            "public_keys": [k.public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo) for k in state.public_keys],
            "accounts": accounts,
            "repos": dict(state.repos),
            "sessions": set(state.sessions),
            "devices": dict(state.devices),
            "services": {name: getattr(state, name) for name in SERVICES if hasattr(state, name)},
        }
        # Pickled under the lock: the services' memories are the live objects.
        return pickle.dumps(picture, protocol=pickle.HIGHEST_PROTOCOL)


def save(state, folder):
    """Replaces the folder's state file with the state as it is now."""
    data = _picture(state)
    target = path(folder)
    aside = target + ".part"
    with open(aside, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(aside, target)


def load(state, folder):
    """Takes over the state file of `folder` when there is one; a file that cannot be read is said in one
    line and left aside (renamed), and the instance starts empty."""
    target = path(folder)
    if not os.path.exists(target):
        return False
    try:
        with open(target, "rb") as f:
            picture = pickle.load(f)
        if not isinstance(picture, dict) or picture.get("layout") != LAYOUT:
            raise ValueError("layout %r, not %d" % (picture.get("layout") if isinstance(picture, dict) else None,
                                                    LAYOUT))
    except Exception as e:  # noqa: BLE001 - any unreadable file is set aside the same way
        os.replace(target, target + ".unusable")
        print("cloud stand-in: the kept state %s is unusable (%s); starting empty" % (target, e),
              file=sys.stderr, flush=True)
        return False
    with state.lock:
        state.config.update({k: v for k, v in picture["config"].items() if k in state.config})
        for pem in picture["public_keys"]:
            state.add_public_key(pem)
        for account, containers in picture["accounts"].items():
            kept = state.accounts.setdefault(account, {})
            for container, objects in containers.items():
                into = kept.setdefault(container, {})
                for name, (file, size, etag, mtime, content_type) in objects.items():
                    body = os.path.join(folder, file)
                    if os.path.exists(body):
                        into[name] = Obj(Blob(body, size), etag, mtime, content_type)
        state.repos.update(picture["repos"])
        state.sessions.update(picture["sessions"])
        state.devices.update(picture["devices"])
        for name, memory in picture["services"].items():
            setattr(state, name, memory)
        daemon_api.continue_device_ids(int(d) for d in state.devices)
    return True


class Keeper:
    """Saves the state shortly after requests changed it, and once more at the end."""

    def __init__(self, state, folder, interval=1.0):
        self.state = state
        self.folder = folder
        self.interval = interval
        self.lock = threading.Lock()  # one save at a time
        self.changed = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def touch(self):
        self.changed.set()

    def save_now(self):
        with self.lock:
            self.changed.clear()
            try:
                save(self.state, self.folder)
            except Exception as e:  # noqa: BLE001 - a failed save is said, and tried again on the next change
                print("cloud stand-in: cannot keep the state in %s: %s" % (self.folder, e), file=sys.stderr,
                      flush=True)

    def _run(self):
        while True:
            self.changed.wait()
            time.sleep(self.interval)  # requests of one call sequence make one save
            self.save_now()
