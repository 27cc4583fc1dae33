"""The world's record of what the stand-in attached and mounted on this machine (world["attached"]), written before
each loop device or mount is made and cleared after it is ended: a run killed at any moment leaves a record of
everything of its own that may still be there, which the next run's reconcile ends.

  {"kind": "loop", "owner": REF, "boot": ID, "path": IMAGE, "file": [st_dev, st_ino], "device": "/dev/loopN",
   "number": "7:N"}
  {"kind": "mount", "owner": REF, "boot": ID, "source": "/dev/loopN", "number": "7:N", "target": PATH, "lazy": true}

"owner" is the container reference or disk identifier the entry serves; "boot" the kernel's id of the boot it was made
in: a boot ends every loop device and mount, and the kernel hands device numbers out again, so an entry of another
boot, or one that names none (an earlier build's), names nothing of this world's (of_this_boot). "device" and
"number" (and "seq", its sequence number) are filled in once the kernel has chosen the loop device; "lazy" marks a mount on a published disk, whose
server may be gone, so that it is ended without waiting for the disk."""
import os

from standin import host_tools
from standin import loop_device
from standin import mount_table
from standin import world as w


def boot_id():
    """The kernel's id of the running boot; "" where it tells none."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return ""


def of_this_boot(entry):
    """Whether `entry` was made in the running boot."""
    return bool(entry.get("boot")) and entry["boot"] == boot_id()


def entries(world, kind=None, owner=None):
    return [e for e in world.get("attached", [])
            if (kind is None or e["kind"] == kind) and (owner is None or e.get("owner") == owner)]


class _noted:
    """The world to record in: the hold this process is in, or a hold of its own for the one change."""

    def __enter__(self):
        self._hold = w.held()
        if self._hold is not None:
            return self._hold._world
        self._own = w.locked()
        return self._own.__enter__()

    def __exit__(self, kind, value, traceback):
        if self._hold is not None:
            if kind is None:
                self._hold.commit()
            return False
        return self._own.__exit__(kind, value, traceback)


def _add(entry):
    with _noted() as world:
        world.setdefault("attached", []).append(entry)
    return entry


def _change(entry, **fields):
    with _noted() as world:
        for e in world.get("attached", []):
            if e == entry:
                e.update(fields)
        entry.update(fields)


def forget(entry):
    with _noted() as world:
        kept = [e for e in world.get("attached", []) if e != entry]
        if kept:
            world["attached"] = kept
        else:
            world.pop("attached", None)


def attach(path, owner):
    """A loop device over `path`, recorded before it is made."""
    entry = _add({"kind": "loop", "owner": owner, "boot": boot_id(), "path": path, "file": loop_device.identity(path)})
    try:
        device = loop_device.attach(path)
    except w.Failure:
        forget(entry)
        raise
    _change(entry, device=device, number=mount_table.device_number(device), seq=loop_device.disk_seq(device))
    return device


def detach(entry, seconds):
    """Ends a recorded loop device within `seconds` (loop_device.detach), then its entry."""
    for device in attachments(entry):
        loop_device.detach(device, entry["file"], entry["path"], seconds, entry.get("seq"))
    forget(entry)


def attachments(entry):
    """The loop devices that are the attachment a loop entry names (loop_device.attachments); by its file alone where
    the run was killed before the kernel named the device."""
    return loop_device.attachments(entry["file"], entry.get("device"), entry.get("seq"))


def mount(source, target, owner, options=(), lazy=False):
    """mount -t btrfs [options] source target, recorded before it is made. Told the type: left to guess, mount(8)
    probes the disk for every file system it knows, and on a published disk each of those reads waits for the
    daemon."""
    entry = {"kind": "mount", "owner": owner, "boot": boot_id(), "source": source,
             "number": mount_table.device_number(source), "target": os.path.realpath(target)}
    if lazy:
        entry["lazy"] = True
    _add(entry)
    try:
        host_tools.run("mount", "-t", "btrfs", *options, source, target)
    except w.Failure:
        forget(entry)
        raise


def moving(old, new):
    """A recorded mount about to move from `old` to `new` (mount --move): recorded at `new` too before it moves, so
    that a run killed meanwhile leaves a record of wherever it is. Returns the entries at `new`, for a move that
    fails to forget."""
    with _noted() as world:
        added = [dict(e, target=os.path.realpath(new)) for e in entries(world, "mount")
                 if e["target"] == os.path.realpath(old)]
        world.setdefault("attached", []).extend(added)
    return [dict(e) for e in added]


def moved(old, new):
    """A recorded mount moved from `old` to `new` (mount --move), recorded at `new` before (moving): its entries at
    `old` go."""
    with _noted() as world:
        kept = [e for e in world.get("attached", [])
                if not (e["kind"] == "mount" and e["target"] == os.path.realpath(old))]
        if kept:
            world["attached"] = kept
        else:
            world.pop("attached", None)


def showing(entry):
    """Whether the mount table here shows the recorded mount: its mount point, on its device."""
    return any(m.target == entry["target"] and mount_table.on_device(m, entry["number"], {})
               for m in mount_table.read())


def unmount(target, lazy=False, strict=True):
    """Unmounts `target` and ends the records of mounts there. With `strict`, a refusal is a Failure naming the
    mount point; without, a busy mount point is detached lazily."""
    import subprocess
    real = os.path.realpath(target)
    done = subprocess.run([host_tools.tool("umount")] + (["-l"] if lazy else []) + [target], capture_output=True,
                          text=True)
    if done.returncode != 0 and mount_table.mounted(real):
        if strict and not lazy:
            raise w.Failure(1, stderr=f"cannot unmount {target}: {done.stderr.strip()}\n")
        subprocess.run([host_tools.tool("umount"), "-l", target], capture_output=True)
    with _noted() as world:
        for e in entries(world, "mount"):
            if e["target"] == real and not showing(e):
                forget(e)
