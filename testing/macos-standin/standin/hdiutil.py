"""hdiutil: attach (raw images, not mounted) and detach [-force].

An attached image becomes a world disk with "image" (its path); a loop device over the file
backs it ("loop") where the machine allows one. An image whose second 512-byte block starts
with a GPT header counts as partitioned: its whole disk then shows no content hint, its one
partition shows "Apple_APFS"."""
import os
import sys

from standin import backing
from standin import plist as plist_xml
from standin import world as w


def _partitioned(path):
    with open(path, "rb") as f:
        f.seek(512)
        return f.read(8) == b"EFI PART"


def _attach_loop(path, ident):
    if backing.available():
        return ""
    from standin import record
    try:
        return record.attach(path, ident)
    except w.Failure:
        return ""


def cmd_attach(args):
    plist = "-plist" in args
    rest = [a for a in args if a not in ("-plist", "-nomount", "-nobrowse", "-readwrite", "-kernel")]
    if "-imagekey" in rest:
        i = rest.index("-imagekey")
        del rest[i:i + 2]
    if len(rest) != 1:
        raise w.Failure(1, stderr="Usage: hdiutil attach [options] <image>\n")
    path = rest[0]
    if not os.path.isfile(path):
        raise w.Failure(1, stderr="hdiutil: attach failed - No such file or directory\n")
    partitioned = _partitioned(path)
    with backing.locked() as world:
        numbers = [int(d["identifier"][4:]) for d in world.get("disks", [])]
        numbers += [int(c["reference"][4:]) for c in w.containers(world)]
        ident = f"disk{max(numbers + [-1]) + 1}"
        disk = {"identifier": ident, "media_name": "Disk Image", "bus": "Disk Image", "internal": False,
                "scheme": "GUID_partition_scheme" if partitioned else "", "size": os.path.getsize(path),
                "image": path, "partitions": []}
        if partitioned:
            disk["partitions"] = [{"identifier": ident + "s1", "content": "Apple_APFS", "name": "",
                                   "size": os.path.getsize(path) - 40 * 512}]
        loop = _attach_loop(path, ident)
        if loop:
            disk["loop"] = loop
        world.setdefault("disks", []).append(disk)
    entities = [{"dev-entry": "/dev/" + ident, "potentially-mountable": False,
                 "unmapped-content-hint": disk["scheme"] or ident}]
    for p in disk["partitions"]:
        entities.append({"content-hint": p["content"], "dev-entry": "/dev/" + p["identifier"],
                         "potentially-mountable": True, "unmapped-content-hint": p["content"]})
    if plist:
        plist_xml.emit({"system-entities": entities})
    else:
        for e in entities:
            print(f"{e['dev-entry']:<24}\t{e.get('content-hint', '')}")
    return 0


def cmd_detach(args):
    rest = [a for a in args if a != "-force"]
    if len(rest) != 1:
        raise w.Failure(1, stderr="Usage: hdiutil detach [-force] <devname>\n")
    name = w.strip_dev(rest[0])
    with backing.locked() as world:
        disk = next((d for d in world.get("disks", []) if d["identifier"] == name and d.get("image")), None)
        if disk is None:
            raise w.Failure(1, stderr="hdiutil: detach failed - No such file or directory\n")
        if disk.get("loop"):
            from standin import reconcile
            try:
                reconcile.end_owner(world, name)
            except w.Failure as e:
                raise w.Failure(1, stderr="hdiutil: detach failed - Resource busy\n" + e.stderr)
        world["disks"].remove(disk)
        world["containers"] = [c for c in w.containers(world)
                               if not set(c.get("stores", [])) & ({name} | {p["identifier"] for p in disk["partitions"]})]
    print(f'"{name}" ejected.')
    return 0


def handle(args):
    verbs = {"attach": cmd_attach, "detach": cmd_detach, "eject": cmd_detach}
    if not args or args[0] not in verbs:
        raise w.Failure(1, stderr="Usage: hdiutil <verb> <options>\n")
    return verbs[args[0]](args[1:])


def main():
    backing.run(sys.argv, handle)
