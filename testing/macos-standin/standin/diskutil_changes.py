"""diskutil verbs that change the world: apfs addVolume / deleteVolume / createContainer,
partitionDisk, mount, unmount [force], unmountDisk [force]."""
import os

from standin import backing
from standin import world as w


def _new_uuid():
    import uuid  # only the verbs that make volumes, containers and partitions need it
    return str(uuid.uuid4()).upper()


def _number(identifier):
    import re  # only the verbs that change the world: every diskutil call imports this module
    return int(re.match(r"disk(\d+)", identifier).group(1))


def _next_disk_number(world):
    used = [_number(d["identifier"]) for d in world.get("disks", [])]
    used += [_number(c["reference"]) for c in w.containers(world)]
    return max(used + [-1]) + 1


def cmd_add_volume(args):
    if len(args) < 3:
        raise w.Failure(1, stderr="Usage:  diskutil apfs addVolume ContainerRef FileSystemPersonality Name\n")
    with backing.locked() as world:
        c = w.find_container(world, args[0])
        if c is None:
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        slices = [int(v["identifier"].rsplit("s", 1)[1]) for v in c.get("volumes", [])]
        ident = f"{c['reference']}s{max(slices + [0]) + 1}"
        volume = {"identifier": ident, "uuid": _new_uuid(), "name": args[2], "roles": [],
                  "mount_point": _free_mount_point(world, args[2]), "locked": False, "consumed": 0, "snapshots": []}
        c.setdefault("volumes", []).append(volume)
        if c.get("backing"):
            backing.add_volume(c, volume)
        ref = c["reference"]
    print(f'Will export new APFS (Case-insensitive) Volume "{args[2]}" from APFS Container Reference {ref}')
    print(f"Started APFS operation on {ref}")
    print(f"Preparing to add APFS Volume to APFS Container {ref}")
    print("Creating APFS Volume")
    print(f"Created new APFS Volume {ident}")
    print("Mounting APFS Volume")
    print("Setting volume permissions")
    print(f"Disk from APFS operation: {ident}")
    print(f"Finished APFS operation on {ref}")
    return 0


def cmd_delete_volume(args):
    if len(args) != 1:
        raise w.Failure(1, stderr="Usage:  diskutil apfs deleteVolume VolumeDevice\n")
    with backing.locked() as world:
        found = w.find_volume(world, args[0])
        if found is None:
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        c, v = found
        _unmount(c, v)
        c["volumes"].remove(v)
        world["volume_groups"] = [dict(g, volumes=[i for i in g.get("volumes", []) if i != v["identifier"]])
                                  for g in world.get("volume_groups", [])]
    print(f"Started APFS operation on {c['reference']}")
    print("Deleting APFS Volume from its APFS Container")
    print(f"Finished APFS operation on {c['reference']}")
    return 0


def cmd_create_container(args):
    if len(args) != 1:
        raise w.Failure(1, stderr="Usage:  diskutil apfs createContainer DiskOrPartition\n")
    with backing.locked() as world:
        found = w.find_disk(world, args[0])
        if found is None:
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        d, p = found
        store = (p or d)["identifier"]
        loop = d.get("loop") if p is None and not backing.available() else None
        pace = float(world.get("format", {}).get("pace", 0))
        if loop:
            # A published disk: the container's file system is written through the disk itself.
            for old in [c for c in w.containers(world) if store in c.get("stores", [])]:
                backing.unmount_device_container(old)
                world["containers"].remove(old)
    made = None
    if loop:
        # Outside the world's lock: a disk whose server does not answer holds up this tool only. A tool whose
        # caller is gone ends with it rather than writing on for nobody.
        w.end_with_caller()
        made = backing.format_device(store, loop, pace)
    with backing.locked() as world:
        found = w.find_disk(world, args[0])
        if found is None or (loop and found[0].get("loop") != loop):
            if made:
                backing.drop_formatted(made)
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        d, p = found
        ref = f"disk{_next_disk_number(world)}"
        size = int((p or d).get("size", 0))
        container = {"reference": ref, "uuid": _new_uuid(), "ceiling": size, "free": size,
                     "stores": [store], "volumes": []}
        if made:
            backing.adopt_formatted(world, container, made)
        world.setdefault("containers", []).append(container)
        (p or d)["container"] = ref
    print(f"Started APFS operation on {store}")
    print("Creating a new empty APFS Container")
    print(f"Disk from APFS operation: {ref}")
    print(f"Finished APFS operation on {store}")
    return 0


def _size(text):
    import re
    m = re.fullmatch(r"(\d+)([BKMGT]?)", text.upper())
    if not m:
        raise w.Failure(1, stderr=f"Invalid size: {text}\n")
    scale = {"": 1, "B": 1, "K": 1000, "M": 1000 ** 2, "G": 1000 ** 3, "T": 1000 ** 4}[m.group(2)]
    return int(m.group(1)) * scale


def cmd_partition_disk(args):
    if len(args) < 2 or (len(args) - 2) % 3 != 0:
        raise w.Failure(1, stderr="Usage:  diskutil partitionDisk MountPoint|DiskIdentifier|DeviceNode "
                                  "[numberOfPartitions] [APM[Format]|MBR[Format]|GPT[Format]] "
                                  "[part1Format part1Name part1Size ...]\n")
    triples = [args[i:i + 3] for i in range(2, len(args), 3)]
    with backing.locked() as world:
        found = w.find_disk(world, args[0])
        if found is None or found[1] is not None:
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        d = found[0]
        d["scheme"] = "GUID_partition_scheme" if args[1].upper().startswith("GPT") else args[1]
        d["partitions"] = [{"identifier": f"{d['identifier']}s{i + 1}", "content": fmt, "name": name,
                            "size": _size(size), "uuid": _new_uuid()}
                           for i, (fmt, name, size) in enumerate(triples)]
    print(f"Started partitioning on {args[0]}")
    print("Unmounting disk")
    print("Creating the partition map")
    print(f"Finished partitioning on {args[0]}")
    return 0


def _below_root(path):
    root = os.environ.get("KORVI_PLATFORM_ROOT", "").rstrip("/")
    return root + path if root else ""


def _free_mount_point(world, name):
    """/Volumes/<name>, or "<name> 1", "<name> 2"... while another mounted volume holds it, as macOS does."""
    taken = {v.get("mount_point") for _, v in w.volumes(world)}
    point, n = "/Volumes/" + name, 0
    while point in taken:
        n += 1
        point = f"/Volumes/{name} {n}"
    return point


def _mount(world, c, v):
    """Mounts at /Volumes/<name>, a folder the mount makes (below the platform root) as macOS does."""
    if not v.get("mount_point"):
        v["mount_point"] = _free_mount_point(world, v.get("name", v["identifier"]))
    if _below_root(v["mount_point"]):
        os.makedirs(_below_root(v["mount_point"]), exist_ok=True)
    if c.get("backing") and v.get("backing") and not v.get("backing_mount"):
        backing.mount_volume(c, v)


def _unmount(c, v):
    if v.get("backing_mount"):
        backing.unmount_volume(v)
    where = _below_root(v.get("mount_point", ""))
    if where and v["mount_point"].startswith("/Volumes/"):
        try:
            os.rmdir(where)
        except OSError:
            pass
    v["mount_point"] = ""


def cmd_mount(args):
    if len(args) != 1:
        raise w.Failure(1, stderr="Usage:  diskutil mount [readOnly] [-mountOptions] [-mountPoint] Device\n")
    with backing.locked() as world:
        found = w.find_volume(world, args[0])
        if found is None:
            raise w.Failure(1, stderr=f"Could not find disk: {args[0]}\n")
        c, v = found
        if v.get("locked"):
            raise w.Failure(1, stderr=f"Volume on {v['identifier']} failed to mount because it appears to be an "
                                      "encrypted volume which is locked; use \"diskutil apfs unlockVolume\"\n")
        _mount(world, c, v)
    print(f"Volume {v.get('name', '')} on {v['identifier']} mounted")
    return 0


def cmd_unmount(args):
    force = bool(args) and args[0].lower() == "force"
    rest = args[1:] if force else args
    if len(rest) != 1:
        raise w.Failure(1, stderr="Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode\n")
    with backing.locked() as world:
        found = w.find_volume(world, rest[0])
        if found is None:
            raise w.Failure(1, stderr=f"Could not find disk: {rest[0]}\n")
        c, v = found
        if not v.get("mount_point"):
            raise w.Failure(1, stderr=f"Volume {v.get('name', '')} on {v['identifier']} is not mounted\n")
        _unmount(c, v)
    print(f"Volume {v.get('name', '')} on {v['identifier']} {'force ' if force else ''}unmounted")
    return 0


def _unmounted_by(world, name):
    """The containers unmountDisk `name` (a container's reference or a physical store) unmounts."""
    return [c for c in w.containers(world) if c["reference"] == name or name in c.get("stores", [])]


def cmd_unmount_disk(args):
    # Before the world's lock: the file system's last writes go through the disk the daemon serves, and may take long.
    if args:
        for c in _unmounted_by(w.as_it_stands(), w.strip_dev(args[-1])):
            backing.write_out(c)
    force = bool(args) and args[0].lower() == "force"
    rest = args[1:] if force else args
    if len(rest) != 1:
        raise w.Failure(1, stderr="Usage:  diskutil unmountDisk [force] MountPoint|DiskIdentifier|DeviceNode\n")
    with backing.locked() as world:
        name = w.strip_dev(rest[0])
        chosen = _unmounted_by(world, name)
        if not chosen and w.find_disk(world, name) is None:
            raise w.Failure(1, stderr=f"Could not find disk: {rest[0]}\n")
        for c in chosen:
            for v in c.get("volumes", []):
                if v.get("mount_point"):
                    _unmount(c, v)
            backing.unmount_device_container(c)
        wait = float((world.get("unmount") or {}).get("release_wait", backing.RELEASE_WAIT_SECONDS))
    # Waited for without the lock: the file system's last writes go through a disk the daemon serves.
    if backing.still_held(chosen, wait):
        raise w.Failure(1, stderr=f"{'Forced u' if force else 'U'}nmount of {name} failed: at least one volume "
                                  "could not be unmounted\n")
    print(f"{'Forced u' if force else 'U'}nmount of all volumes on {name} was successful")
    return 0


APFS_VERBS = {"addvolume": cmd_add_volume, "deletevolume": cmd_delete_volume,
              "createcontainer": cmd_create_container}
VERBS = {"partitiondisk": cmd_partition_disk, "mount": cmd_mount, "unmount": cmd_unmount,
         "unmountdisk": cmd_unmount_disk}
