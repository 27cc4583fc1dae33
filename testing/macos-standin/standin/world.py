"""The world file, its lock, the call log and scripted faults.

A world folder (environment variable KORVI_MACOS_WORLD) holds:
  world.json   the world (see README.md), replaced atomically
  lock         flock(2) target, root's alone (0600): every read-modify-write of world.json holds it
  calls.jsonl  one line per stand-in program root runs: {"argv": [...], "uid": n, "time": t}, root's alone
  calls.UID.jsonl  the same for the programs user UID runs (the console user's session), that user's
  calls.unlogged, calls.others.unlogged  how many runs of root's, and of other users', could not be logged (sizes)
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


# How long a tool waits for the world's lock before it fails naming the holder (KORVI_MACOS_LOCK_WAIT, seconds).
LOCK_WAIT_SECONDS = 10.0
LOCK_FAILED = 75


def _lock_holder(fd):
    """"pid N (command)" of the process that holds flock on `fd`'s file, as /proc/locks names it; "" when none shows."""
    st = os.fstat(fd)
    wanted = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return ""
    for line in lines:
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK" or fields[5] != wanted:
            continue
        command = command_of(fields[4])
        if command:
            return f"pid {fields[4]} ({command})"
        # The locker is gone; what it started holds its descriptor of the file and so the lock.
        sharing = [pid for pid in opening(st) if pid != str(os.getpid())]
        return (f"pid {fields[4]} (gone), whose descriptor " +
                (f"pid {sharing[0]} ({command_of(sharing[0])}) keeps" if sharing else "lives on"))
    return ""


def opening(st):
    """The pids (text) of the processes whose descriptors lead to the file of `st` (an os.stat)."""
    found = []
    for name in (n for n in os.listdir("/proc") if n.isdigit()):
        try:
            fds = os.listdir(f"/proc/{name}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                other = os.stat(f"/proc/{name}/fd/{fd}")
            except OSError:
                continue
            if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
                found.append(name)
                break
    return found


def command_of(pid):
    """A process's command line as ps shows it, "" once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            text = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
        if text:
            return text
        with open(f"/proc/{pid}/comm") as f:
            return "[" + f.read().strip() + "]"
    except OSError:
        return ""


def _private_lock_fd(folder):
    """The world's lock file opened for root alone. A lock others could once open (an earlier mode, or a console
    user's) is theirs to hold for ever through a descriptor they kept: it gives its name to a fresh private file."""
    import stat
    path = os.path.join(folder, "lock")
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & 0o077 and st.st_nlink == 1:
            return fd
        os.close(fd)
        fresh = f"{path}.{os.getpid()}"
        try:
            os.unlink(fresh)  # a killed process's of this pid: nobody else makes names in root's folder
        except FileNotFoundError:
            pass
        made = os.open(fresh, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        os.close(made)
        os.replace(fresh, path)


def lock_world(folder):
    """Root's exclusive hold of the world's lock, waited for within LOCK_WAIT_SECONDS: a descriptor to close.
    Failure (exit LOCK_FAILED) naming the holder when the wait runs out."""
    wait = float(os.environ.get("KORVI_MACOS_LOCK_WAIT") or LOCK_WAIT_SECONDS)
    deadline = time.monotonic() + wait
    path = os.path.join(folder, "lock")
    while True:
        fd = _private_lock_fd(folder)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _lock_holder(fd)
            if time.monotonic() >= deadline:
                os.close(fd)
                raise Failure(LOCK_FAILED, stderr=f"{path} stays locked by {holder or 'another process'} for more "
                                                  f"than {wait:g} s\n")
            os.close(fd)
            time.sleep(0.02)
            continue
        try:
            now = os.stat(path, follow_symlinks=False)
        except FileNotFoundError:
            now = None
        st = os.fstat(fd)
        if now is not None and (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
            return fd
        os.close(fd)  # the name went to a fresh file meanwhile: this one guards nothing


def _as_root():
    return os.geteuid() == 0


_hold = None


class locked:
    """Yields the world for reading and changing; a changed world is written back atomically
    (not when the body raises). A class, not a generator: contextlib costs every call its import.

    Root's tools hold the world's lock (lock_world). Another user's (the console user's session) neither may open
    it nor write the world: they read it as it stands, replaced whole by each change."""

    def __enter__(self):
        global _hold
        folder = world_dir()
        self._folder = folder
        self._lock = lock_world(folder) if _as_root() else None
        try:
            self._world = _read(folder)
            self._before = json_text.dumps(self._world, sort_keys=True)
            _hold = self
        except BaseException:
            _hold = None
            if self._lock is not None:
                os.close(self._lock)
            raise
        return self._world

    def commit(self):
        """Writes the world now, the lock still held: what is recorded before it is made."""
        after = json_text.dumps(self._world, sort_keys=True)
        if after != self._before:
            _write(self._folder, self._world)
            self._before = after

    def __exit__(self, kind, value, traceback):
        global _hold
        _hold = None
        try:
            if kind is None and self._lock is not None:
                self.commit()
        finally:
            if self._lock is not None:
                os.close(self._lock)
        return False


def held():
    """The hold of the world this process is in (locked), None outside one."""
    return _hold


def as_it_stands():
    """The world read without the lock, as its last change left it (each replaces it whole): a hint for a step that
    must not wait for the lock."""
    return _read(world_dir())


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


def _matching_fault(world, argv, use=True):
    """The first scripted fault whose program and argument prefix match argv, used up once in
    `world` with `use` (a fault without "times" never runs out); None when none matches."""
    program = os.path.basename(argv[0])
    for fault in world.get("faults", []):
        prefix = fault.get("args", [])
        if fault.get("program") != program or list(argv[1:1 + len(prefix)]) != prefix:
            continue
        if "times" in fault:
            if fault["times"] <= 0:
                continue
            if use:
                fault["times"] -= 1
        return fault
    return None


# The count of the runs whose call is not in their log, each as one byte of its file's size: root's runs' (root's
# alone), and other users' runs' (root's, made with the world, every user may append to it).
UNLOGGED = "calls.unlogged"
OTHERS_UNLOGGED = "calls.others.unlogged"


def _log_call(folder, entry):
    """One append of one line: lines of tools that log at once never mix, lock or not. Root's tools log to root's own
    file and another user's to theirs (admin.py console makes it), so that nothing a user owns lies on the path root
    takes under the world's lock. The log is a record, never a reason to stop a tool: an append that would wait (a
    lease its owner holds) or fails (a full disk, a file grown to its limit, a user's log never made) is left out,
    and counted (_count_unlogged) for the reader to say."""
    root = _as_root()
    name = "calls.jsonl" if root else f"calls.{os.getuid()}.jsonl"
    flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | (os.O_CREAT if root else 0)
    line = (json_text.dumps(entry) + "\n").encode()
    try:
        fd = os.open(os.path.join(folder, name), flags, 0o644)
    except OSError:
        _count_unlogged(folder, root)
        return
    try:
        if os.write(fd, line) != len(line):
            _count_unlogged(folder, root)
    except OSError:
        _count_unlogged(folder, root)
    finally:
        os.close(fd)


def _count_unlogged(folder, root):
    """One more run whose call is not in its log. Root's count grows by its size alone, which takes no block of a full
    disk, one run at a time under the world's lock; another user's run appends a byte to the others' count, which
    lies on no path of root's tools. Where even that fails (a world made without the others' count), the run goes
    uncounted."""
    try:
        if root:
            fd = os.open(os.path.join(folder, UNLOGGED), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644)
            try:
                os.ftruncate(fd, os.fstat(fd).st_size + 1)
            finally:
                os.close(fd)
        else:
            fd = os.open(os.path.join(folder, OTHERS_UNLOGGED),
                         os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                os.write(fd, b"1")
            finally:
                os.close(fd)
    except OSError:
        pass


def record_call_and_take_fault(argv):
    """Appends the call to the log and takes the fault it meets (None when none), under one hold
    of the lock; the world is written back only when a fault was used up. Another user than root reads the faults
    as the world stands and uses none up (the world is root's to write)."""
    entry = {"argv": [os.path.basename(argv[0])] + list(argv[1:]), "uid": os.getuid(), "time": time.time()}
    folder = world_dir()
    if not _as_root():
        _log_call(folder, entry)
        return _matching_fault(_read(folder), argv, use=False)
    lock = lock_world(folder)
    try:
        _log_call(folder, entry)
        world = _read(folder)
        fault = _matching_fault(world, argv)
        if fault is None:
            return None
        if "times" in fault:
            _write(folder, world)
        return dict(fault)
    finally:
        os.close(lock)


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
    try:
        fault = record_call_and_take_fault(argv)
    except Failure as e:
        sys.stderr.write(e.stderr)
        sys.exit(e.code)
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
        code = handler(argv[1:])
    except Failure as e:
        sys.stdout.write(e.stdout)
        sys.stderr.write(e.stderr)
        code = e.code
    sys.stdout.flush()
    sys.exit(code)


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
