"""What an instance on a kept data folder (--keep-state) takes over from the instance before it: the
stored objects' index, the services' memory (tasks, streams, files, received buckets' owners, devices,
sessions, the account, the keys) and the settings. Not kept: the request log, the scripted rules,
the storage tokens (they live on the monotonic clock) and caches rebuilt on demand.

The picture is replaced whole (written aside, synced, renamed), so a stop at any moment leaves the
last complete one; a body stored after it is an orphan file, an object deleted after it is
dropped on load as its file is gone. The block maps' frozen pages, most of a long run's memory, are
not in the picture: each is appended once to the page file (standin-state.pages), synced before the
picture that names it, so what a save writes stays the size of what changed since the last one."""

import os
import pickle
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization

from . import block_map
from .agents import daemon_api
from .blobs import Blob
from .state import Obj

FILE = "standin-state.pickle"
PAGES = "standin-state.pages"
# Bumped when what the file holds changes shape. 2: block maps in shared pages, the frozen ones in the page
# file; a file of layout 1 (plain dicts as block maps) is still taken.
LAYOUT = 2
TAKEN_LAYOUTS = (1, 2)
# The services' memories, by the attribute each keeps on the state.
SERVICES = ("dedup_backup", "backup_tasks", "daemon_account", "key_material", "key_registration", "quota_projects")


def path(folder):
    return os.path.join(folder, FILE)


class PageFile:
    """The frozen block maps, pages and written sets of one data folder (block_map.py): a sequence of pickled
    (id, kind, pickled data) records, each appended once, a map after its pages. One instance per state; used under the
    keeper's one-save-at-a-time lock."""

    def __init__(self, folder):
        self.path = os.path.join(folder, PAGES)
        self.objects = {}   # id -> the object, of the records read at load
        self.next_id = 1
        self.fresh = []     # (id, object, record) of what the picture being made names first

    def read(self):
        """Takes the records of the file; a record cut short (a stop while it was appended) and what follows
        it is cut off, as no picture can name it."""
        if not os.path.exists(self.path):
            return
        end = 0
        with open(self.path, "r+b") as f, block_map.loading(self.objects):
            while True:
                try:
                    pid, kind, payload = pickle.load(f)
                    data = pickle.loads(payload)
                except Exception:  # noqa: BLE001 - the end of the file, or of its last whole record
                    break
                if kind == "page":
                    self.objects[pid] = block_map.Page(data, frozen=True, pid=pid)
                elif kind == "map":
                    self.objects[pid] = block_map.BlockMap.of_pages(data[0], data[1], pid)
                else:
                    self.objects[pid] = block_map.WrittenSet(data, pid=pid)
                self.next_id = max(self.next_id, pid + 1)
                end = f.tell()
            f.truncate(end)

    def ref(self, obj):
        """The id that names a frozen object in a picture; one the file does not hold yet gets a record."""
        if obj.pid is None:
            if isinstance(obj, block_map.Page):
                kind, data = "page", dict(obj)
            elif isinstance(obj, block_map.BlockMap):
                kind, data = "map", (obj.pages(), len(obj))
            else:
                kind, data = "set", frozenset(obj)
            payload = pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)  # the records of its pages first
            pid = self.next_id + len(self.fresh)
            obj.pid = -pid  # provisional until the file holds it
            self.fresh.append((pid, obj, pickle.dumps((pid, kind, payload), protocol=pickle.HIGHEST_PROTOCOL)))
        return abs(obj.pid)

    def picture(self, value):
        """`value` pickled, with the records of what it names first in `fresh`."""
        self.fresh = []
        try:
            with block_map.saving(self):
                return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        finally:
            for _, obj, _ in self.fresh:
                obj.pid = None

    def append(self):
        """Appends the records of the last picture and syncs; only then does each object take its id."""
        fresh, self.fresh = self.fresh, []
        if not fresh:
            return 0
        data = b"".join(record for _, _, record in fresh)
        with open(self.path, "ab") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        for pid, obj, _ in fresh:
            obj.pid = pid
        self.next_id = fresh[-1][0] + 1
        return len(data)


def _page_file(state, folder):
    """The state's page file; a state that took over no picture starts it empty, since no picture names what an
    earlier one left there."""
    if state.kept_pages is None:
        state.kept_pages = PageFile(folder)
        if os.path.exists(state.kept_pages.path):
            os.unlink(state.kept_pages.path)
    return state.kept_pages


def _picture(state, pages):
    """The picture's bytes; the records of the frozen objects it names that the page file lacks wait in
    `pages.fresh`."""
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
        return pages.picture(picture)


def save(state, folder):
    """Replaces the folder's state file with the state as it is now, the new frozen pages appended to the page
    file first. Returns the bytes written."""
    pages = _page_file(state, folder)
    data = _picture(state, pages)
    wrote = pages.append()
    target = path(folder)
    aside = target + ".part"
    with open(aside, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(aside, target)
    return wrote + len(data)


def load(state, folder):
    """Takes over the state file of `folder` when there is one; a file that cannot be read is said in one
    line and left aside (renamed), and the instance starts empty."""
    target = path(folder)
    if not os.path.exists(target):
        return False
    pages = PageFile(folder)
    try:
        pages.read()
        with open(target, "rb") as f:
            with block_map.loading(pages.objects):
                picture = pickle.load(f)
        if not isinstance(picture, dict) or picture.get("layout") not in TAKEN_LAYOUTS:
            raise ValueError("layout %r, not %d" % (picture.get("layout") if isinstance(picture, dict) else None,
                                                    LAYOUT))
    except Exception as e:  # noqa: BLE001 - any unreadable file is set aside the same way
        os.replace(target, target + ".unusable")
        if os.path.exists(pages.path):
            os.replace(pages.path, pages.path + ".unusable")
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
        for record in getattr(getattr(state, "dedup_backup", None), "files", {}).values():
            # An earlier layout's plain maps and sets, shared from now on.
            if isinstance(record.get("blocks"), dict):
                record["blocks"] = block_map.of(record["blocks"])
                if record["eof_size"] is not None:
                    record["blocks"].freeze()
            if record["eof_size"] is not None and isinstance(record.get("written"), set):
                record["written"] = block_map.WrittenSet(record["written"])
        daemon_api.continue_device_ids(int(d) for d in state.devices)
        state.kept_pages = pages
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
