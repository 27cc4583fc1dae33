"""The world's record of what the stand-in attached and mounted on this machine (world["attached"]), written before
each loop device or mount is made and cleared after it is ended: a run killed at any moment leaves a record of
everything of its own that may still be there, which the next run's reconcile ends.

  {"kind": "loop", "owner": REF, "path": IMAGE, "file": [st_dev, st_ino], "device": "/dev/loopN", "number": "7:N"}
  {"kind": "mount", "owner": REF, "source": "/dev/loopN", "number": "7:N", "target": PATH, "lazy": true}

"owner" is the container reference or disk identifier the entry serves; "device" and "number" are filled in once the
kernel has chosen the loop device; "lazy" marks a mount on a published disk, whose server may be gone, so that it is
ended without waiting for the disk."""
import os

from standin import host_tools
from standin import loop_device
from standin import mount_table
from standin import world as w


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
    entry = _add({"kind": "loop", "owner": owner, "path": path, "file": loop_device.identity(path)})
    try:
        device = loop_device.attach(path)
    except w.Failure:
        forget(entry)
        raise
    _change(entry, device=device, number=mount_table.device_number(device))
    return device


def detach(entry, seconds):
    """Ends a recorded loop device within `seconds` (loop_device.detach), then its entry."""
    for device in loop_device.on_file(entry["file"]):
        loop_device.detach(device, entry["file"], entry["path"], seconds)
    forget(entry)


def mount(source, target, owner, options=(), lazy=False):
    """mount -t btrfs [options] source target, recorded before it is made. Told the type: left to guess, mount(8)
    probes the disk for every file system it knows, and on a published disk each of those reads waits for the
    daemon."""
    entry = {"kind": "mount", "owner": owner, "source": source, "number": mount_table.device_number(source),
             "target": os.path.realpath(target)}
    if lazy:
        entry["lazy"] = True
    _add(entry)
    try:
        host_tools.run("mount", "-t", "btrfs", *options, source, target)
    except w.Failure:
        forget(entry)
        raise


def moved(old, new):
    """A recorded mount moved from `old` to `new` (mount --move)."""
    with _noted() as world:
        for e in entries(world, "mount"):
            if e["target"] == os.path.realpath(old):
                e["target"] = os.path.realpath(new)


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
