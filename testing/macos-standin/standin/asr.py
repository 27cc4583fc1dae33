"""asr restore --source S --target T [--fromSnapshot F] [--toSnapshot N] --erase --noprompt
--puppetstring --no-personalization --no-bless.

Prints the machine-readable progress lines "XSTA", then per copied volume "PSTT", "PINF <n>"
for every percent and "PSTP". A full copy of a group member copies the whole group (System
first): the target takes the first member's name and roles, each further member becomes a new
volume of the target's container beside it, and the target volumes form a new volume group. An
incremental copy (--fromSnapshot) copies only the source, and the target must hold the
from-snapshot; with real bytes it writes only the files that changed between the source's from- and
to-snapshots and removes those gone: a file whose extents the two snapshots share is unchanged
without reading it, as the native tool knows from the file system's own records. When a member (or
its to-snapshot) and its target volume have real bytes, the member's files replace the target's,
copied in large blocks whose writeback starts as each is written. The to-snapshot is then recorded
on each target volume whose member has a snapshot of that name. world["asr"]["pace"] seconds pass
per percent (default 0); SIGTERM ends it."""
import fcntl
import os
import shutil
import struct
import sys
import time
import uuid

from standin import backing
from standin import world as w

BLOCK = 4 << 20
FLAGS = {"--erase", "--noprompt", "--puppetstring", "--no-personalization", "--no-bless"}
VALUED = {"--source", "--target", "--fromSnapshot", "--toSnapshot"}


def _options(args):
    if not args or args[0] != "restore":
        raise w.Failure(1, stderr="asr: only 'restore' is stood in for\n")
    opts, i = {}, 1
    while i < len(args):
        if args[i] in VALUED and i + 1 < len(args):
            opts[args[i]] = args[i + 1]
            i += 2
        elif args[i] in FLAGS:
            i += 1
        else:
            raise w.Failure(1, stderr=f"asr: unknown option {args[i]}\n")
    if "--source" not in opts or "--target" not in opts:
        raise w.Failure(1, stderr="asr: --source and --target are required\n")
    return opts


def _snapshot(volume, name):
    return next((s for s in volume.get("snapshots", []) if s.get("name") == name), None)


def _members(world, volume):
    group = next((g for g in world.get("volume_groups", []) if volume["identifier"] in g.get("volumes", [])), None)
    if group is None:
        return [volume]
    found = [w.find_volume(world, ident)[1] for ident in group["volumes"] if w.find_volume(world, ident)]
    return sorted(found, key=lambda v: 0 if "System" in v.get("roles", []) else 1)


def _plan(opts):
    """(pairs of (source member, bytes source folder or None), bytes target folder or None, the source's
    from-snapshot folder or None, pace)."""
    with backing.locked() as world:
        found_source = w.find_volume(world, opts["--source"])
        found_target = w.find_volume(world, opts["--target"])
        if found_source is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find source {opts['--source']}\n")
        if found_target is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find target {opts['--target']}\n")
        source, target = found_source[1], found_target[1]
        backing.ensure_mounted(found_target[0])
        to = opts.get("--toSnapshot")
        snap = _snapshot(source, to) if to else None
        if to and snap is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find snapshot {to} on {opts['--source']}\n")
        if "--fromSnapshot" in opts:
            if _snapshot(target, opts["--fromSnapshot"]) is None:
                raise w.Failure(1, stderr=f"asr: Couldn't find snapshot {opts['--fromSnapshot']} on the target\n")
            members = [source]
        else:
            members = _members(world, source)
        origins = [_origin(member, to) for member in members]
        since = (_snapshot(source, opts["--fromSnapshot"]) or {}).get("backing") if "--fromSnapshot" in opts else None
        pace = float(world.get("asr", {}).get("pace", 0))
        return list(zip(members, origins)), target.get("backing"), since, pace


def _origin(volume, to):
    """Where a member's bytes are read from: its to-snapshot, else the live volume; None without bytes."""
    if to:
        return (_snapshot(volume, to) or {}).get("backing")
    return volume.get("backing")


def _restore_group(opts, members):
    """A full copy recreates the source's volumes on the target's container: the target takes the first
    member's name and roles, each further member a volume of its own beside it, all in one new volume group.
    Each target volume keeps the to-snapshot when its source member has one of that name (an ordinary copy
    carries no other snapshot across). Returns the target volumes in member order."""
    to = opts.get("--toSnapshot")
    with backing.locked() as world:
        container, target = w.find_volume(world, opts["--target"])
        target["name"] = members[0].get("name", target.get("name", ""))
        target["roles"] = list(members[0].get("roles", []))
        targets = [target]
        for member in members[1:]:
            slices = [int(v["identifier"].rsplit("s", 1)[1]) for v in container.get("volumes", [])]
            volume = {"identifier": f"{container['reference']}s{max(slices + [0]) + 1}", "uuid": _new_uuid(),
                      "name": member.get("name", ""), "roles": list(member.get("roles", [])), "mount_point": "",
                      "locked": False, "consumed": 0, "snapshots": []}
            container.setdefault("volumes", []).append(volume)
            if container.get("backing"):
                backing.add_volume(container, volume)
            targets.append(volume)
        if len(members) > 1:
            group = _new_uuid()
            for volume in targets:
                volume["group"] = group
            world.setdefault("volume_groups", []).append(
                {"uuid": group, "volumes": [v["identifier"] for v in targets]})
        destinations = [v.get("backing") for v in targets]
        backing.save_description(container, world)
    return [v["identifier"] for v in targets], destinations


def _new_uuid():
    return str(uuid.uuid4()).upper()


def _files(folder):
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, folder)


def _erase(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


class _Percent:
    """Prints "PINF <n>" once for each whole percent reached."""

    def __init__(self, pace):
        self.shown = -1
        self.pace = pace

    def reach(self, percent):
        while self.shown < percent:
            self.shown += 1
            if self.pace:
                time.sleep(self.pace)
            print(f"PINF {self.shown}", flush=True)


def _copy(origin, destination, percent):
    _erase(destination)
    _write_files(list(_files(origin)), destination, percent)


def _write_files(files, destination, percent):
    """Writes each (path, relative name) below `destination`, reporting progress by bytes written."""
    total = sum(os.path.getsize(p) for p, _ in files) or 1
    done = 0
    for path, rel in files:
        out_path = os.path.join(destination, rel)
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        with open(path, "rb") as src, open(out_path, "wb") as dst:
            at = 0
            while True:
                sent = os.sendfile(dst.fileno(), src.fileno(), at, BLOCK)
                if not sent:
                    break
                # A native restore writes the device as it goes: the block's writeback starts now instead of
                # waiting in the page cache for the to-snapshot's flush, so reading and writing the disk overlap.
                # DONTNEED starts the range's writeback without waiting; pages not yet written stay cached.
                os.posix_fadvise(dst.fileno(), at, sent, os.POSIX_FADV_DONTNEED)
                at += sent
                done += sent
                percent.reach(done * 100 // total)


FS_IOC_FIEMAP = 0xC020660B
FIEMAP_HEADER = struct.Struct("=QQLLLL")
FIEMAP_EXTENT = struct.Struct("=QQQQQL12x")
FIEMAP_EXTENT_LAST = 0x1
# Extents whose place says nothing of their bytes: not yet placed, or kept inside the file system's metadata.
FIEMAP_UNPLACED = 0x2 | 0x4 | 0x200
EXTENTS_PER_CALL = 256


def _extents(path):
    """The file's extents as (logical, physical, length, flags), or None when they cannot be read."""
    found = []
    start = 0
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        while True:
            request = bytearray(FIEMAP_HEADER.size + EXTENTS_PER_CALL * FIEMAP_EXTENT.size)
            FIEMAP_HEADER.pack_into(request, 0, start, 0xFFFFFFFFFFFFFFFF - start, 0, 0, EXTENTS_PER_CALL, 0)
            fcntl.ioctl(fd, FS_IOC_FIEMAP, request)
            mapped = FIEMAP_HEADER.unpack_from(request, 0)[3]
            if mapped == 0:
                return found
            for i in range(mapped):
                logical, physical, length, _, _, flags = FIEMAP_EXTENT.unpack_from(
                    request, FIEMAP_HEADER.size + i * FIEMAP_EXTENT.size)
                found.append((logical, physical, length, flags))
                if flags & FIEMAP_EXTENT_LAST:
                    return found
            start = found[-1][0] + found[-1][2]
    except OSError:
        return None
    finally:
        os.close(fd)


def _shared(a, b):
    """Whether two files of read-only snapshots hold the very same extents: then their bytes are the same."""
    first, second = _extents(a), _extents(b)
    if first is None or second is None or len(first) != len(second):
        return False
    for one, other in zip(first, second):
        if one[:3] != other[:3] or (one[3] | other[3]) & FIEMAP_UNPLACED:
            return False
    return True


def _same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    if _shared(a, b):
        return True
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            block_a, block_b = fa.read(BLOCK), fb.read(BLOCK)
            if block_a != block_b:
                return False
            if not block_a:
                return True


def _copy_changes(since, origin, destination, percent):
    """An incremental copy writes only what changed between the source's two snapshots: new and changed files
    are written, files gone are removed; the rest of the target is not touched."""
    before = dict((rel, path) for path, rel in _files(since))
    now = list(_files(origin))
    changed = [(path, rel) for path, rel in now if rel not in before or not _same(before[rel], path)]
    for rel in set(before) - {rel for _, rel in now}:
        gone = os.path.join(destination, rel)
        if os.path.lexists(gone):
            os.remove(gone)
    _write_files(changed, destination, percent)


def handle(args):
    opts = _options(args)
    # Writes on a disk whose server may be the caller: a caller that is gone wants no more of it.
    w.end_with_caller()
    pairs, destination, since, pace = _plan(opts)
    members = [member for member, _ in pairs]
    targets, destinations = [opts["--target"]], [destination]
    if "--fromSnapshot" not in opts:
        targets, destinations = _restore_group(opts, members)
    print("XSTA", flush=True)
    for (_, origin), bytes_target in zip(pairs, destinations):
        print("PSTT", flush=True)
        percent = _Percent(pace)
        if origin and bytes_target and since:
            _copy_changes(since, origin, bytes_target, percent)
        elif origin and bytes_target:
            _copy(origin, bytes_target, percent)
        percent.reach(100)
        print("PSTP", flush=True)
    to = opts.get("--toSnapshot")
    if to:
        with backing.locked() as world:
            for member, identifier in zip(members, targets):
                target = w.find_volume(world, identifier)[1]
                if _snapshot(member, to) is not None and _snapshot(target, to) is None:
                    backing.snapshot(world, identifier, to, _new_uuid())
    return 0


def main():
    backing.run(sys.argv, handle)
