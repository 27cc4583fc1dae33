"""The world file, its lock, the call log and scripted faults.

A world folder (environment variable KORVI_MACOS_WORLD) holds:
  world.json   the world (see README.md), replaced atomically
  lock         flock(2) target; every read-modify-write of world.json holds it
  calls.jsonl  one line per stand-in program run: {"argv": [...], "uid": n, "time": t}
"""
import fcntl
import os
import sys
import time

from standin import json_text

# Every tool run pays its imports: modules only some verbs need are imported where they are used.


def world_dir():
    path = os.environ.get("KORVI_MACOS_WORLD")
    if not path:
        sys.stderr.write("KORVI_MACOS_WORLD is not set\n")
        sys.exit(70)
    return path


class locked:
    """Yields the world for reading and changing; a changed world is written back atomically
    (not when the body raises). A class, not a generator: contextlib costs every call its import."""

    def __enter__(self):
        folder = world_dir()
        self._folder = folder
        self._lock = open(os.path.join(folder, "lock"), "a")
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX)
            self._world = _read(folder)
            self._before = json_text.dumps(self._world, sort_keys=True)
            # The published disks' bookkeeping is root's: a tool of the console user's session reads the world as
            # it stands.
            if os.geteuid() == 0 and (self._world.get("kext") or "published_probed" in self._world):
                from standin import backing  # only worlds with published disks pay for it
                backing.sync_published(self._world)
        except BaseException:
            self._lock.close()
            raise
        return self._world

    def __exit__(self, kind, value, traceback):
        with self._lock:
            if kind is None and json_text.dumps(self._world, sort_keys=True) != self._before:
                _write(self._folder, self._world)
        return False


def _read(folder):
    with open(os.path.join(folder, "world.json")) as f:
        return json_text.load(f)


def _write(folder, world):
    path = os.path.join(folder, "world.json")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        # Readable by the console user's tools, whatever the writer's umask.
        os.fchmod(f.fileno(), 0o644)
        json_text.dump_indented(world, f)
    os.replace(tmp, path)


def _matching_fault(world, argv):
    """The first scripted fault whose program and argument prefix match argv, used up once in
    `world` (a fault without "times" never runs out); None when none matches."""
    program = os.path.basename(argv[0])
    for fault in world.get("faults", []):
        prefix = fault.get("args", [])
        if fault.get("program") != program or list(argv[1:1 + len(prefix)]) != prefix:
            continue
        if "times" in fault:
            if fault["times"] <= 0:
                continue
            fault["times"] -= 1
        return fault
    return None


def record_call_and_take_fault(argv):
    """Appends the call to the log and takes the fault it meets (None when none), under one hold
    of the lock; the world is written back only when a fault was used up."""
    entry = {"argv": [os.path.basename(argv[0])] + list(argv[1:]), "uid": os.getuid(), "time": time.time()}
    folder = world_dir()
    with open(os.path.join(folder, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(folder, "calls.jsonl"), "a") as f:
            f.write(json_text.dumps(entry) + "\n")
        world = _read(folder)
        fault = _matching_fault(world, argv)
        if fault is None:
            return None
        if "times" in fault:
            _write(folder, world)
        return dict(fault)


_ends_with_caller = False


def end_with_caller():
    """This tool (and whatever it starts after) is killed when the process that ran it ends, as a tool's caller
    that is gone wants nothing more of it; one whose caller is already gone ends at once."""
    global _ends_with_caller
    import ctypes
    import signal
    parent = os.getppid()
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
    if os.getppid() != parent or parent == 1:
        os.kill(os.getpid(), signal.SIGKILL)
    _ends_with_caller = True


def ends_with_caller():
    return _ends_with_caller


def run(argv, handler):
    """Entry of every stand-in program: log the call, play a matching fault, else the handler.
    The handler returns an exit code and may raise Failure."""
    fault = record_call_and_take_fault(argv)
    if fault is not None:
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        sys.stdout.write(fault.get("stdout", ""))
        sys.stderr.write(fault.get("stderr", ""))
        if fault.get("signal"):
            # Ended from outside: the signal's default action, not an exit status.
            sys.stdout.flush()
            sys.stderr.flush()
            import signal
            signal.signal(int(fault["signal"]), signal.SIG_DFL)
            os.kill(os.getpid(), int(fault["signal"]))
        sys.exit(int(fault.get("exit", 1)))
    try:
        if os.geteuid() == 0 and _publishes_disks():
            from standin import backing
            backing.probe_published()
        code = handler(argv[1:])
    except Failure as e:
        sys.stdout.write(e.stdout)
        sys.stderr.write(e.stderr)
        code = e.code
    sys.stdout.flush()
    sys.exit(code)


def _publishes_disks():
    """Whether a device host is loaded (its record in the world), read without the lock: a hint only."""
    try:
        with open(os.path.join(world_dir(), "world.json")) as f:
            return '"kext"' in f.read()
    except OSError:
        return False


class Failure(Exception):
    """A refusal the real tool prints and exits with."""

    def __init__(self, code, stdout="", stderr=""):
        super().__init__(stderr or stdout)
        self.code = code
        self.stdout = stdout
        self.stderr = stderr


# ---- lookups over the world ----

def containers(world):
    return world.get("containers", [])


def volumes(world):
    for c in containers(world):
        for v in c.get("volumes", []):
            yield c, v


def strip_dev(name):
    return name[len("/dev/"):] if name.startswith("/dev/") else name


def find_volume(world, name):
    """A volume by identifier, /dev node (its sealed snapshot's too), UUID, name or mount point:
    (container, volume) or None."""
    ident = strip_dev(name)
    for c, v in volumes(world):
        if ident in (v.get("identifier"), v.get("uuid"), v.get("name"), v.get("mount_device")) or (
                v.get("mount_point") and name == v.get("mount_point")):
            return c, v
    return None


def find_container(world, name):
    ident = strip_dev(name)
    for c in containers(world):
        if ident in (c.get("reference"), c.get("uuid")) or ident in c.get("stores", []):
            return c
    found = find_volume(world, name)
    return found[0] if found else None


# The device host's disks are listed under numbers of their own, clear of the world's: disk100 + the disk's id.
KEXT_DISK_BASE = 100


def kext_disks(world):
    """The loaded device host's disks as whole disks without partitions, read from its device list."""
    kext = world.get("kext") or {}
    if not kext.get("device_list"):
        return []
    try:
        with open(kext["device_list"]) as f:
            listed = json_text.load(f).get("disks", [])
    except (OSError, ValueError):
        return []
    return [{"identifier": f"disk{KEXT_DISK_BASE + int(d['id'])}", "media_name": d["media_name"],
             "registry_name": d["media_name"], "size": int(d["size"]), "block_size": int(d["block_size"]),
             "bus": "Virtual Interface", "internal": False, "scheme": "", "partitions": [], "loop": d["loop_device"]}
            for d in listed]


def all_disks(world):
    """The world's disks and the device host's."""
    return world.get("disks", []) + kext_disks(world)


def find_disk(world, name):
    ident = strip_dev(name)
    for d in all_disks(world):
        if ident == d.get("identifier"):
            return d, None
        for p in d.get("partitions", []):
            if ident == p.get("identifier"):
                return d, p
    return None
