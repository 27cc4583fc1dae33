"""Real bytes behind a container: a btrfs file system on a loop device over a sparse file,
one subvolume per volume (mounted volumes really mounted at their mount point below the
platform root) and read-only btrfs snapshots for the volumes' snapshots.

The world records what it made: container["backing"] = {"image", "loop", "top"} and
volume["backing"] = the subvolume's path, snapshot["backing"] = the snapshot's path.

A container made on a published disk of the device host (createContainer on a disk with a loop
device) is btrfs on that disk's own loop device: container["backing"] = {"loop", "top", "device":
true}, no image of its own, and its description (reference, uuid, volumes with names and roles,
groups) is kept in the file system itself, so that the container is found again from the disk's
bytes when a disk holding them is published in a later run (sync_published). Such a container
goes from the world when its disk does.

Needs root, a loop device and btrfs; available() says why not."""
import os

from standin import host_tools
from standin import json_text
from standin import loop_device
from standin import reconcile
from standin import record
from standin import subvolumes
from standin import world as w
# What the modules below this one do for it, under the names it has always used.
from standin.subvolumes import BTRFS_MAGIC, BTRFS_MAGIC_OFFSET, ensure_mounted, mount_volume, on_device  # noqa: F401

_tool = host_tools.tool
_run = host_tools.run
_snapshot = subvolumes.snapshot

# Every diskutil run imports this module, few make real bytes: their modules are imported where used.


def available():
    """"" when real bytes can be made here, else the reason."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    for tool in ("losetup", "mkfs.btrfs", "btrfs", "mount", "umount"):
        if _tool(tool) is None:
            return f"{tool} is not installed"
    with open("/proc/filesystems") as f:
        if "btrfs" not in f.read():
            return "the kernel has no btrfs"
    return ""


def unmount_volume(volume):
    """Undoes mount_volume."""
    where = volume.pop("backing_mount", None)
    if where:
        record.unmount(where)


# Below 1 GiB, btrfs' separate data and metadata block groups strand the space: data's groups keep what metadata
# needs next, and writes fail with "No space left on device" while over a third of the disk is free. Mixed groups
# (btrfs' own advice for such sizes) let either use all of it.
MIXED_BELOW_MIB = 1024


def back(world, reference, size_mib):
    """Gives container `reference` real bytes; its volumes become subvolumes. A container whose image an earlier run
    kept (release with keep) has it attached again and mounted with its volumes (reconcile)."""
    container = next((c for c in w.containers(world) if c["reference"] == reference), None)
    if container is None:
        raise w.Failure(1, stderr=f"no container {reference}\n")
    if container.get("backing"):
        if not container["backing"].get("loop"):
            reconcile.reconcile(world, attach=reference)
        return
    base = os.path.join(w.world_dir(), "backing-" + reference)
    image, top = base + ".img", base
    with open(image, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    container["backing"] = {"image": image, "top": top}
    try:
        _run("mkfs.btrfs", "-q", "-f", *(["--mixed"] if size_mib < MIXED_BELOW_MIB else []), image)
        reconcile.reconcile(world, attach=reference, fresh=True)
    except w.Failure:
        release(world)
        raise


def add_volume(container, volume):
    """A volume added to a backed container: a subvolume of its own, mounted at its mount point."""
    ensure_mounted(container)
    path = os.path.join(container["backing"]["top"], volume["identifier"])
    _run("btrfs", "subvolume", "create", path)
    volume["backing"] = path
    save_description(container)
    mount_volume(container, volume)


# ---- containers on published disks ----

DESCRIPTION = ".standin-container.json"
def unmount_device_container(container):
    """Unmounts a published disk's container whole (its volumes first), as unmountDisk does."""
    if not on_device(container):
        return
    for volume in container.get("volumes", []):
        unmount_volume(volume)
    if container["backing"].pop("mounted", None):
        record.unmount(container["backing"]["top"])


def write_out(container):
    """Writes out the file system of a container on a published disk while it stays mounted, without the world's lock:
    its last writes go through a disk the daemon serves and may take long (a copy onto it just ended), and the
    unmount under the lock then has little left to write, so that the other tools are not held up meanwhile."""
    if not on_device(container) or not container["backing"].get("mounted"):
        return
    import ctypes
    try:
        fd = os.open(container["backing"]["top"], os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        # Its own file system, not the folder below a mount that is already gone.
        if os.fstat(fd).st_dev != os.stat("..", dir_fd=fd).st_dev:
            ctypes.CDLL(None, use_errno=True).syncfs(fd)
    finally:
        os.close(fd)


# How long unmountDisk waits, by default, for a file system that lives on after its mounts here are gone.
RELEASE_WAIT_SECONDS = 30.0


def still_held(containers, seconds):
    """The loop devices of these containers on published disks whose file system has not ended within `seconds`:
    on a Mac an unmount returns once the file system is gone, its last writes on the disk."""
    import time
    loops = [c["backing"]["loop"] for c in containers if on_device(c) and c["backing"].get("loop")]
    deadline = time.monotonic() + seconds
    while True:
        # A file system on a disk lives on while some mount namespace keeps it (a copy of the mount table made
        # before the unmount), and writes its last commit only when that copy ends.
        held = [loop for loop in loops if loop_device.claimed(loop)]
        if not held or time.monotonic() >= deadline:
            return held
        time.sleep(0.05)


FORMAT_PROGRESS = "format-progress"


def format_device(store, loop, pace=0.0):
    """createContainer on a published disk: btrfs on the disk's loop device, written through the disk, and mounted.
    Runs without the world's lock (the disk may not answer); adopt_formatted records it under the lock. With a
    `pace`, the disk's first MiBs are cleared first, one a step with that many seconds after each."""
    top = os.path.join(w.world_dir(), "backing-" + store)
    if pace > 0:
        _clear_paced(store, loop, pace)
    _run("mkfs.btrfs", "-q", "-f", "-K", loop)
    os.makedirs(top, exist_ok=True)
    record.mount(loop, top, store, lazy=True)
    os.makedirs(os.path.join(top, ".snapshots"), exist_ok=True)
    return {"loop": loop, "top": top}


def _clear_paced(store, loop, pace, steps=8):
    """Each MiB is synced to the disk, then recorded as a line "<store> <step>" in the world folder's format-progress:
    a test that sees a line knows the tool is writing through the disk."""
    import time
    zeros = bytes(1 << 20)
    fd = os.open(loop, os.O_WRONLY | os.O_CLOEXEC)
    try:
        for step in range(steps):
            os.pwrite(fd, zeros, step << 20)
            os.fsync(fd)
            with open(os.path.join(w.world_dir(), FORMAT_PROGRESS), "a") as f:
                f.write(f"{store} {step}\n")
            time.sleep(pace)
    finally:
        os.close(fd)


def adopt_formatted(world, container, made):
    container["backing"] = {"loop": made["loop"], "top": made["top"], "device": True, "mounted": True}
    save_description(container, world)


def drop_formatted(made):
    """A file system made for a disk that left meanwhile."""
    _lazy_unmount(made["top"])


def save_description(container, world=None):
    """Keeps what the world knows of a published disk's container inside its file system."""
    if not on_device(container):
        return
    ensure_mounted(container)
    ids = {v["identifier"] for v in container.get("volumes", [])}
    description = {"reference": container["reference"], "uuid": container["uuid"],
                   "volumes": [{k: v.get(k) for k in ("identifier", "uuid", "name", "roles", "group")}
                               for v in container.get("volumes", [])]}
    if world is not None:
        description["groups"] = [g for g in world.get("volume_groups", []) if set(g.get("volumes", [])) & ids]
    else:
        previous = _read_description(container["backing"]["top"]) or {}
        description["groups"] = previous.get("groups", [])
    path = os.path.join(container["backing"]["top"], DESCRIPTION)
    with open(path + ".tmp", "w") as f:
        f.write(json_text.dumps(description))
    os.replace(path + ".tmp", path)


def _read_description(top):
    try:
        with open(os.path.join(top, DESCRIPTION)) as f:
            return json_text.load(f)
    except (OSError, ValueError):
        return None


def _holds_btrfs(loop):
    """Whether the disk's bytes, read through the disk, start a btrfs file system."""
    import fcntl
    try:
        fd = os.open(loop, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.ioctl(fd, 0x1261)  # BLKFLSBUF: the disk's bytes, not what the cache kept of an earlier disk
        return os.pread(fd, len(BTRFS_MAGIC), BTRFS_MAGIC_OFFSET) == BTRFS_MAGIC
    except OSError:
        return False
    finally:
        os.close(fd)


def _lazy_unmount(path):
    record.unmount(path, lazy=True)


def _found_again(world, disk):
    """The container a newly published disk holds, from its own bytes; None when it holds none."""
    import uuid
    probe = os.path.join(w.world_dir(), "probe-" + disk["identifier"])
    os.makedirs(probe, exist_ok=True)
    try:
        record.mount(disk["loop"], probe, disk["identifier"], lazy=True)
    except w.Failure:
        return None
    description = _read_description(probe)
    reference = (description or {}).get("reference", "")
    if not description or any(c.get("reference") == reference for c in w.containers(world)):
        record.unmount(probe)
        return None
    top = os.path.join(w.world_dir(), "backing-" + reference)
    container = {"reference": reference, "uuid": description["uuid"], "ceiling": disk["size"], "free": disk["size"],
                 "stores": [disk["identifier"]], "volumes": [],
                 "backing": {"loop": disk["loop"], "top": top, "device": True}}
    _move_mount(probe, container)
    for saved in description.get("volumes", []):
        folder = os.path.join(top, ".snapshots", saved["identifier"])
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        volume = dict(saved, mount_point="", locked=False, consumed=0,
                      backing=os.path.join(top, saved["identifier"]),
                      snapshots=[{"name": n, "uuid": str(uuid.uuid4()).upper(), "xid": 0,
                                  "backing": os.path.join(folder, n)} for n in names])
        if volume.get("group") is None:
            volume.pop("group")
        container["volumes"].append(volume)
    world.setdefault("volume_groups", []).extend(description.get("groups", []))
    return container


def _move_mount(probe, container):
    """The probe's mount becomes the container's: every unmount and mount reads and writes through the published
    disk, whose server is the daemon. Where mounts cannot move (a shared parent mount), the disk is mounted again."""
    top = container["backing"]["top"]
    os.makedirs(top, exist_ok=True)
    moving = record.moving(probe, top)
    try:
        _run("mount", "--move", probe, top)
    except w.Failure:
        for entry in moving:
            record.forget(entry)
        record.unmount(probe)
        ensure_mounted(container)
        return
    record.moved(probe, top)
    container["backing"]["mounted"] = True


def _probe_key(ident, disk):
    return f"{ident} {disk.get('loop')} {disk.get('media_name')}"


def sync_published(world):
    """Containers on published disks follow their disks: one goes when its disk does, and a disk whose bytes
    were found to hold one (probe_published) brings it back."""
    listed = {d["identifier"]: d for d in w.kext_disks(world)}
    for container in [c for c in w.containers(world) if on_device(c)]:
        disk = listed.get((container.get("stores") or [""])[0])
        if disk is not None and disk.get("loop") == container["backing"]["loop"]:
            continue
        for volume in container.get("volumes", []):
            where = volume.pop("backing_mount", None)
            if where:
                _lazy_unmount(where)
        if container["backing"].get("mounted"):
            _lazy_unmount(container["backing"]["top"])
        ids = {v["identifier"] for v in container.get("volumes", [])}
        world["containers"].remove(container)
        world["volume_groups"] = [g for g in world.get("volume_groups", []) if not set(g.get("volumes", [])) & ids]
    held = {(c.get("stores") or [""])[0] for c in w.containers(world) if on_device(c)}
    probed = world.get("published_probed", {})
    kept = {}
    for ident, disk in listed.items():
        key = _probe_key(ident, disk)
        if key not in probed:
            continue
        kept[key] = probed[key]
        if probed[key] and ident not in held:
            container = _found_again(world, disk)
            if container is not None:
                world["containers"].append(container)
            kept[key] = False  # found once; a container made later on the disk is the world's own
    if kept or "published_probed" in world:
        world["published_probed"] = kept


# How long a tool waits for the probe of newly published disks before going on without it.
PROBE_WAIT_SECONDS = 3.0


def probe_published():
    """Reads each newly published disk once, outside the world's lock: a disk that does not answer holds up this
    tool only, never every other one."""
    with locked() as world:
        held = {(c.get("stores") or [""])[0] for c in w.containers(world) if on_device(c)}
        probed = world.get("published_probed", {})
        wanted = [(ident, disk) for ident, disk in ((d["identifier"], d) for d in w.kext_disks(world))
                  if ident not in held and _probe_key(ident, disk) not in probed]
    if not wanted:
        return
    # Read in a child of its own: a disk whose server does not answer (a test's own thread, say, that is
    # waiting for this very tool) keeps the read in the kernel until the disk goes. The tool waits a
    # moment, then goes on without the result, which the child records once the read ends.
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            quiet = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(quiet, fd)
            found = {_probe_key(ident, disk): _holds_btrfs(disk["loop"]) for ident, disk in wanted}
            if os.path.isdir(w.world_dir()):
                with locked() as world:
                    world.setdefault("published_probed", {}).update(found)
        finally:
            os._exit(0)
    import time
    deadline = time.monotonic() + PROBE_WAIT_SECONDS
    while os.waitpid(pid, os.WNOHANG)[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.005)


class locked(w.locked):
    """The world's hold (world.locked) for the tools that see the published disks: the containers on them brought up to
    date first (sync_published). That bookkeeping is root's: a tool of the console user's session reads the world as
    it stands."""

    def __enter__(self):
        world = super().__enter__()
        if os.geteuid() == 0 and (world.get("kext") or "published_probed" in world):
            try:
                sync_published(world)
            except BaseException as e:
                super().__exit__(type(e), e, e.__traceback__)  # nothing written, the lock let go
                raise
        return world


def _publishes_disks():
    """Whether a device host is loaded (its record in the world), read without the lock: a hint only."""
    try:
        with open(os.path.join(w.world_dir(), "world.json")) as f:
            return '"kext"' in f.read()
    except OSError:
        return False


def run(argv, handler):
    """world.run for the tools that see the published disks: root's run probes the newly published ones first
    (probe_published)."""
    def probed(args):
        if os.geteuid() == 0 and _publishes_disks():
            probe_published()
        return handler(args)

    w.run(argv, probed)


def snapshot(world, volume_name, name, uuid, xid=0):
    """Adds snapshot `name` to a volume; a read-only btrfs snapshot when the volume has bytes."""
    found = w.find_volume(world, volume_name)
    if found is None:
        raise w.Failure(1, stderr=f"Could not find disk: {volume_name}\n")
    container, volume = found
    snap = {"name": name, "uuid": uuid, "xid": xid}
    if volume.get("backing"):
        _snapshot(container, volume, snap)
    volume.setdefault("snapshots", []).append(snap)
    return snap


def release(world, keep=False):
    """Ends every loop device and mount the world's record names (reconcile); safe to repeat. With `keep`, a
    container's own image stays with its records (volumes, snapshots) for a later back() to attach again, and must
    end cleanly; containers on published disks go as without it."""
    reconcile.reconcile(world, strict=keep)
    for container in w.containers(world):
        backing_ = container.get("backing")
        if not backing_ or (keep and not on_device(container)):
            continue
        if backing_.get("image") and os.path.exists(backing_["image"]):
            os.remove(backing_["image"])
        container.pop("backing")
        for volume in container.get("volumes", []):
            volume.pop("backing", None)
            volume.pop("backing_mount", None)
            for snap in volume.get("snapshots", []):
                snap.pop("backing", None)


def restart(world):
    """The Mac as a restart finds it after its last run ended without shutting down (killed): no extension loaded, so
    no published disk and no container on one; no image attached; what the earlier run recorded as attached or
    mounted ended (reconcile), each backed container's kept image detached with its records, for back() to attach
    again and mount its volumes as the world says."""
    world.pop("kext", None)
    sync_published(world)  # no disk is published: the containers on published disks go
    release(world, keep=True)


def _bytes_below(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass
    return total


def live_sizes(container):
    """(ceiling, free, {volume identifier: bytes in use}): the file system's own figures when the
    container has real bytes, else the world's."""
    backing = container.get("backing")
    if not backing or not backing.get("mounted"):
        return (int(container.get("ceiling", 0)), int(container.get("free", 0)),
                {v["identifier"]: int(v.get("consumed", 0)) for v in container.get("volumes", [])})
    stats = os.statvfs(backing["top"])
    used = {v["identifier"]: _bytes_below(v["backing"]) if v.get("backing") else int(v.get("consumed", 0))
            for v in container.get("volumes", [])}
    size = os.path.getsize(backing["image"]) if backing.get("image") else int(container.get("ceiling", 0))
    # Bytes not yet written back already count in their files' blocks, but not yet in the file system's free figure:
    # the container never shows less in use than its volumes hold.
    free = max(0, min(stats.f_bavail * stats.f_frsize, size - sum(used.values())))
    return size, free, used
