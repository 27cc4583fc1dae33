"""A backed container's volumes as btrfs subvolumes: mounted at their mount points below the platform root, and their
snapshots read-only btrfs snapshots. Also what tells a btrfs file system from other bytes (its magic)."""
import os

from standin import host_tools
from standin import record

BTRFS_MAGIC_OFFSET = 65536 + 64
BTRFS_MAGIC = b"_BHRfS_M"


def _mapped(path):
    return os.environ.get("KORVI_PLATFORM_ROOT", "").rstrip("/") + path


def on_device(container):
    return bool((container.get("backing") or {}).get("device"))


def ensure_mounted(container):
    """A container on a published disk is unmounted with its disk; whatever works on its files mounts it again."""
    backing_ = container.get("backing") or {}
    if not backing_.get("device") or backing_.get("mounted"):
        return
    os.makedirs(backing_["top"], exist_ok=True)
    record.mount(backing_["loop"], backing_["top"], container["reference"], lazy=True)
    backing_["mounted"] = True


def mount_volume(container, volume):
    """Really mounts a backed volume at its mount point below the platform root."""
    target = volume.get("mount_point")
    if not target or target == "/" or not os.environ.get("KORVI_PLATFORM_ROOT"):
        return
    ensure_mounted(container)
    where = _mapped(target)
    os.makedirs(where, exist_ok=True)
    record.mount(container["backing"]["loop"], where, container["reference"], ["-o", "subvol=" + volume["identifier"]],
                 lazy=on_device(container))
    volume["backing_mount"] = where


def snapshot(container, volume, snap):
    """A read-only btrfs snapshot of a backed volume for `snap`, whose "backing" it records."""
    ensure_mounted(container)
    folder = os.path.join(container["backing"]["top"], ".snapshots", volume["identifier"])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, snap["name"])
    host_tools.run("btrfs", "subvolume", "snapshot", "-r", volume["backing"], path)
    snap["backing"] = path
