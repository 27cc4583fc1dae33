"""From what this machine shows to what the world says: the one step behind restart, release and back.

What the Mac must look like is the world's: after a restart nothing of an earlier run is attached or mounted (no
extension, no published disk, no image attached); a container whose kept image is backed again has that image on one
loop device of its own, its file system mounted at its top and each backed volume at its mount point. What the
machine shows is read, never guessed: the record of what this world attached and mounted (record.py) against the
loop devices that are each recorded attachment (its device, bound to its file by device and inode, with its sequence
number) and the mount table. Each difference meets one rule:

  record-earlier   a backing field of a world written before the record (a loop device, a mount) becomes an entry,
                   one that names no boot
  boot-ended       an entry of another boot, or one that names none: that boot's end ended what it names, and what
                   shows there now (the same device numbers, the same image) is another's: nothing is touched, its
                   entry goes
  mount-ended      a recorded mount the table no longer shows: its entry goes
  mount-left       a recorded mount the table shows: unmounted (lazily where a published disk's refuses), then its
                   entry goes
  loop-ended       a recorded loop device no longer that attachment: its entry goes
  loop-left        a recorded loop device still that attachment: detached, waited for within the bound while a file
                   system on it lives on elsewhere (another mount namespace) or anything has it open, then its entry
                   goes
  loop-held        such a loop device still held when the bound runs out: the detach stays asked for (the kernel ends
                   the device once the holder lets go) and the step fails in one line naming the holder's pid and
                   command, exit 75
  image-foreign    a kept image that a loop device the record does not name is bound to: refused, naming it
  image-refused    a kept image that is missing, holds no btrfs or lacks a recorded volume's subvolume: refused with
                   nothing of it left attached
  image-attached   a kept image nothing holds: attached and mounted as the world says

A rule that cannot do its part fails (Failure, one line on standard error); nothing gives up silently."""
import os

from standin import host_tools
from standin import loop_device
from standin import mount_table
from standin import record
from standin import subvolumes
from standin import world as w

# How long a held or busy loop device is waited for, by default (world["reconcile"]["wait"], seconds).
WAIT_SECONDS = 20.0


# Every rule applied by this process, [(rule, subject)] in order (admin.py prints them).
applied = []


def _wait(world):
    return float((world.get("reconcile") or {}).get("wait", WAIT_SECONDS))


def _fold_earlier_record(world, steps):
    """record-earlier: the backing fields a world kept before its record existed name what its run made."""
    owned = {e.get("owner") for e in record.entries(world)}

    def loop_entry(owner, image, loop, fields):
        try:
            file = loop_device.identity(image)
        except OSError:
            fields.pop("loop")  # the image is gone: no loop device can be told to be this world's
            return
        world.setdefault("attached", []).append(
            {"kind": "loop", "owner": owner, "path": image, "file": file, "device": loop})
        steps.append(("record-earlier", loop))

    def mount_entry(owner, loop, target):
        world.setdefault("attached", []).append(
            {"kind": "mount", "owner": owner, "source": loop, "number": mount_table.device_number(loop),
             "target": os.path.realpath(target)})
        steps.append(("record-earlier", target))

    for container in w.containers(world):
        backing_ = container.get("backing") or {}
        loop = backing_.get("loop")
        if container["reference"] in owned or not loop or not backing_.get("image"):
            continue
        for volume in container.get("volumes", []):
            if volume.get("backing_mount"):
                mount_entry(container["reference"], loop, volume["backing_mount"])
        if backing_.get("mounted"):
            mount_entry(container["reference"], loop, backing_["top"])
        loop_entry(container["reference"], backing_["image"], loop, backing_)
    for disk in world.get("disks", []):
        if disk["identifier"] not in owned and disk.get("loop") and disk.get("image"):
            loop_entry(disk["identifier"], disk["image"], disk["loop"], disk)


def _clear_mount_fields(world, target):
    for container in w.containers(world):
        backing_ = container.get("backing") or {}
        if backing_.get("top") and os.path.realpath(backing_["top"]) == target:
            backing_.pop("mounted", None)
        for volume in container.get("volumes", []):
            if volume.get("backing_mount") and os.path.realpath(volume["backing_mount"]) == target:
                volume.pop("backing_mount")


def _clear_loop_fields(world, entry):
    for holder in [c.get("backing") or {} for c in w.containers(world)] + world.get("disks", []):
        if holder.get("image") == entry["path"]:
            holder.pop("loop", None)


def _standing(entry):
    """What the machine shows of one record entry, as the rule that ends it: (rule, the loop devices that are its
    attachment). boot-ended for an entry of another boot or naming none, whatever shows at its numbers now; else
    mount-left or mount-ended by the mount table, loop-left (with its devices) or loop-ended by the devices that are
    that very attachment (its device, file and sequence number), never by its file alone. The one reading of the record
    that both ending it (_end) and listing what is left of it (left) go by."""
    if not record.of_this_boot(entry):
        return "boot-ended", []
    if entry["kind"] == "mount":
        return ("mount-left" if record.showing(entry) else "mount-ended"), []
    devices = record.attachments(entry)
    return ("loop-left" if devices else "loop-ended"), devices


def _subject(entry):
    return entry["target"] if entry["kind"] == "mount" else entry.get("device") or entry["path"]


def _end(world, owners, strict, steps):
    """Ends the recorded attachments of `owners` (None: every one), mounts deepest first, then loop devices."""
    wait = _wait(world)
    owned = [e for e in record.entries(world) if owners is None or e.get("owner") in owners]
    for entry in [e for e in owned if _standing(e)[0] == "boot-ended"]:
        steps.append(("boot-ended", _subject(entry)))
        if entry["kind"] == "mount":
            _clear_mount_fields(world, entry["target"])
        else:
            _clear_loop_fields(world, entry)
        record.forget(entry)
    mounts = [e for e in record.entries(world, "mount") if owners is None or e.get("owner") in owners]
    for entry in sorted(mounts, key=lambda e: -e["target"].count("/")):
        rule, _ = _standing(entry)
        steps.append((rule, entry["target"]))
        if rule == "mount-left":
            # A published disk's file system may wait for a server that is gone: detached lazily where it refuses.
            record.unmount(entry["target"], strict=strict and not entry.get("lazy"))
        _clear_mount_fields(world, entry["target"])
        record.forget(entry)
    for entry in [e for e in record.entries(world, "loop") if owners is None or e.get("owner") in owners]:
        rule, devices = _standing(entry)
        _clear_loop_fields(world, entry)
        try:
            record.detach(entry, wait)
        except w.Failure:
            steps.append(("loop-held", devices[0]))
            raise
        steps.append((rule, devices[0] if devices else _subject(entry)))


def _check_image(container, steps):
    """image-refused: a kept image that cannot be the container's."""
    image = container["backing"].get("image")
    why = ""
    if not image or not os.path.isfile(image):
        why = f"the kept image of {container['reference']} is missing: {image}"
    else:
        with open(image, "rb") as f:
            f.seek(subvolumes.BTRFS_MAGIC_OFFSET)
            if f.read(len(subvolumes.BTRFS_MAGIC)) != subvolumes.BTRFS_MAGIC:
                why = f"the kept image {image} holds no btrfs file system"
    if why:
        steps.append(("image-refused", image or container["reference"]))
        raise w.Failure(1, stderr=why + "\n")


def _attach(world, container, fresh, steps):
    """image-foreign or image-attached: the container's image on a loop device of its own, mounted as the world says.
    `fresh`: a new image, whose volumes get their subvolumes here."""
    backing_ = container["backing"]
    image = backing_["image"]
    foreign = loop_device.on_file(loop_device.identity(image))
    if foreign:
        steps.append(("image-foreign", foreign[0]))
        holder = loop_device.holder_text(foreign[0])
        raise w.Failure(1, stderr=f"{image} is attached at {foreign[0]}, which this world's record does not name"
                                  f"{' (kept by ' + holder + ')' if holder else ''}: detach it (losetup -d "
                                  f"{foreign[0]}) once nothing uses it, then start again\n")
    steps.append(("image-attached", image))
    reference = container["reference"]
    backing_["loop"] = record.attach(image, reference)
    os.makedirs(backing_["top"], exist_ok=True)
    # A snapshot commits the file system; with barriers each commit waits for the host's disk to flush the image
    # file, seconds on a busy machine where the Mac's snapshot is a moment. The image is the world's and ends with
    # it: nothing needs it on the disk.
    record.mount(backing_["loop"], backing_["top"], reference, ["-o", "nobarrier"])
    backing_["mounted"] = True
    if fresh:
        os.makedirs(os.path.join(backing_["top"], ".snapshots"), exist_ok=True)
    for volume in container.get("volumes", []):
        if fresh:
            path = os.path.join(backing_["top"], volume["identifier"])
            host_tools.run("btrfs", "subvolume", "create", path)
            volume["backing"] = path
            for snap in volume.get("snapshots", []):
                subvolumes.snapshot(container, volume, snap)
        elif volume.get("backing") and not os.path.isdir(volume["backing"]):
            steps.append(("image-refused", image))
            raise w.Failure(1, stderr=f"the kept image {image} lacks {volume['backing']}\n")
        # A snapshot whose subvolume is gone was being deleted or renamed when its run was killed (the bytes change
        # before the record): as on a Mac after a restart, where such a change either happened or not, the snapshot
        # is gone from the record too.
        if "snapshots" in volume:
            volume["snapshots"] = [snap for snap in volume["snapshots"]
                                   if not snap.get("backing") or os.path.isdir(snap["backing"])]
        if volume.get("backing"):
            subvolumes.mount_volume(container, volume)


def left(world):
    """What of the record this machine still shows, [(rule, subject)] by the rule that would end it (_standing): a
    recorded mount the table shows (mount-left), a recorded loop device still that attachment (loop-left). Changes
    nothing."""
    import copy
    world = copy.deepcopy(world)
    _fold_earlier_record(world, [])
    found = []
    for entry in record.entries(world, "mount") + record.entries(world, "loop"):
        rule, devices = _standing(entry)
        if rule == "mount-left":
            found.append((rule, entry["target"]))
        elif rule == "loop-left":
            found += [(rule, f"{device} on {entry['path']}") for device in devices]
    return found


def end_owner(world, owner):
    """Ends what the record holds for one container or disk (its detach, eject or unmount)."""
    _end(world, {owner}, True, [])


def reconcile(world, attach=None, fresh=False, strict=True):
    """Brings the machine to what the world says, noting in `applied` each rule it applies.

    attach None: the Mac as a restart finds it, every recorded attachment ended. attach REF: the recorded leftovers
    of container REF ended, then its kept image attached and mounted (a `fresh` one made here); what this step
    attached is ended again when it fails. `strict`: a mount point that refuses its unmount fails the step (a kept
    image must end cleanly); without, it is detached lazily. Failure (one line) when a rule cannot do its part."""
    steps = applied
    _fold_earlier_record(world, steps)
    if attach is None:
        _end(world, None, strict, steps)
        return
    container = next((c for c in w.containers(world) if c["reference"] == attach), None)
    if container is None or not (container.get("backing") or {}).get("image"):
        raise w.Failure(1, stderr=f"no kept image behind {attach}\n")
    _end(world, {attach}, strict, steps)
    try:
        _check_image(container, steps)
        _attach(world, container, fresh, steps)
    except w.Failure as failure:
        try:
            _end(world, {attach}, False, [])
        except w.Failure as also:
            failure.stderr += also.stderr
        raise
