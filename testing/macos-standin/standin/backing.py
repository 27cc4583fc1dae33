"""Real bytes behind a container: a btrfs file system on a loop device over a sparse file,
one subvolume per volume (mounted volumes really mounted at their mount point below the
platform root) and read-only btrfs snapshots for the volumes' snapshots.

The world records what it made: container["backing"] = {"image", "loop", "top"} and
volume["backing"] = the subvolume's path, snapshot["backing"] = the snapshot's path.
Needs root, a loop device and btrfs; available() says why not."""
import os

from standin import world as w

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


STANDIN_BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "bin")


def _tool(name):
    """The system's own tool, never a stand-in program of the same name."""
    dirs = [d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and os.path.realpath(d) != os.path.realpath(STANDIN_BIN)]
    import shutil
    return shutil.which(name, path=os.pathsep.join(dirs + ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]))


def _run(*argv):
    argv = (_tool(argv[0]) or argv[0],) + argv[1:]
    import subprocess
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise w.Failure(1, stderr=f"{' '.join(argv)}: {done.stderr.strip() or done.stdout.strip()}\n")
    return done.stdout.strip()


def _mapped(path):
    return os.environ.get("KORVI_PLATFORM_ROOT", "").rstrip("/") + path


def mount_volume(container, volume):
    """Really mounts a backed volume at its mount point below the platform root."""
    target = volume.get("mount_point")
    if not target or target == "/" or not os.environ.get("KORVI_PLATFORM_ROOT"):
        return
    where = _mapped(target)
    os.makedirs(where, exist_ok=True)
    _run("mount", "-o", "subvol=" + volume["identifier"], container["backing"]["loop"], where)
    volume["backing_mount"] = where


def unmount_volume(volume):
    """Undoes mount_volume."""
    where = volume.pop("backing_mount", None)
    if where:
        _run("umount", where)


def back(world, reference, size_mib):
    """Gives container `reference` real bytes; its volumes become subvolumes."""
    container = next((c for c in w.containers(world) if c["reference"] == reference), None)
    if container is None:
        raise w.Failure(1, stderr=f"no container {reference}\n")
    if container.get("backing"):
        return
    base = os.path.join(w.world_dir(), "backing-" + reference)
    image, top = base + ".img", base
    with open(image, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    loop = _run("losetup", "--find", "--show", image)
    container["backing"] = {"image": image, "loop": loop, "top": top}
    try:
        _run("mkfs.btrfs", "-q", "-f", loop)
        os.makedirs(top, exist_ok=True)
        _run("mount", loop, top)
        container["backing"]["mounted"] = True
        os.makedirs(os.path.join(top, ".snapshots"), exist_ok=True)
        for volume in container.get("volumes", []):
            path = os.path.join(top, volume["identifier"])
            _run("btrfs", "subvolume", "create", path)
            volume["backing"] = path
            for snap in volume.get("snapshots", []):
                _snapshot(container, volume, snap)
            mount_volume(container, volume)
    except w.Failure:
        release(world)
        raise


def add_volume(container, volume):
    """A volume added to a backed container: a subvolume of its own, mounted at its mount point."""
    path = os.path.join(container["backing"]["top"], volume["identifier"])
    _run("btrfs", "subvolume", "create", path)
    volume["backing"] = path
    mount_volume(container, volume)


def _snapshot(container, volume, snap):
    folder = os.path.join(container["backing"]["top"], ".snapshots", volume["identifier"])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, snap["name"])
    _run("btrfs", "subvolume", "snapshot", "-r", volume["backing"], path)
    snap["backing"] = path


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


def release(world):
    """Unmounts and detaches everything the world's backings and attached images hold; safe to
    repeat."""
    import subprocess
    for disk in world.get("disks", []):
        loop = disk.pop("loop", None)
        if loop:
            subprocess.run([_tool("losetup"), "-d", loop], capture_output=True)
    for container in w.containers(world):
        backing = container.get("backing")
        if not backing:
            continue
        for volume in container.get("volumes", []):
            where = volume.pop("backing_mount", None)
            if where:
                subprocess.run([_tool("umount"), where], capture_output=True)
        if backing.get("mounted"):
            subprocess.run([_tool("umount"), backing["top"]], capture_output=True)
        subprocess.run([_tool("losetup"), "-d", backing["loop"]], capture_output=True)
        if os.path.exists(backing["image"]):
            os.remove(backing["image"])
        container.pop("backing")
        for volume in container.get("volumes", []):
            volume.pop("backing", None)
            for snap in volume.get("snapshots", []):
                snap.pop("backing", None)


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
    return os.path.getsize(backing["image"]), stats.f_bavail * stats.f_frsize, used
