"""The mount table as the kernel shows it (/proc/PID/mountinfo): the stand-in's one reader of it, and who keeps a
block device's file system alive in a mount namespace of their own."""
import os


class Mount:
    __slots__ = ("device", "target", "fstype", "source")

    def __init__(self, device, target, fstype, source):
        self.device = device  # the file system's own "major:minor"
        self.target = target
        self.fstype = fstype
        self.source = source


def _unescape(text):
    if "\\" not in text:
        return text
    import re
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def read(pid="self"):
    """The mounts of process `pid`'s namespace, in the table's order; [] when it cannot be read (gone)."""
    try:
        with open(f"/proc/{pid}/mountinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    mounts = []
    for line in lines:
        fields = line.split()
        try:
            dash = fields.index("-", 6)
        except ValueError:
            continue
        if len(fields) < dash + 3:
            continue
        mounts.append(Mount(fields[2], _unescape(fields[4]), fields[dash + 1], _unescape(fields[dash + 2])))
    return mounts


def mounted(path):
    """Whether `path` is a mount point here now."""
    path = os.path.realpath(path)
    return any(m.target == path for m in read())


def device_number(path):
    """"major:minor" of block device `path`, "" when it is none."""
    import stat
    try:
        st = os.stat(path)
    except OSError:
        return ""
    return f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}" if stat.S_ISBLK(st.st_mode) else ""


def on_device(mount, number, sources):
    """Whether `mount` lives on the block device `number`: its file system's own number, or its source's (a btrfs
    shows a number of its own). `sources` caches the sources' numbers."""
    if mount.device == number:
        return True
    if not mount.source.startswith("/dev/"):
        return False
    if mount.source not in sources:
        sources[mount.source] = device_number(mount.source)
    return sources[mount.source] == number


def holders(number):
    """The mount namespaces other than this one in which a file system on block device `number` ("major:minor") is
    mounted: [(pid, mount point)], one process of each (the lowest pid)."""
    try:
        own = os.readlink("/proc/self/ns/mnt")
    except OSError:
        own = ""
    seen = {own}
    sources = {}
    found = []
    for name in sorted((n for n in os.listdir("/proc") if n.isdigit()), key=int):
        try:
            namespace = os.readlink(f"/proc/{name}/ns/mnt")
        except OSError:
            continue
        if namespace in seen:
            continue
        seen.add(namespace)
        target = next((m.target for m in read(name) if on_device(m, number, sources)), None)
        if target is not None:
            found.append((int(name), target))
    return found
