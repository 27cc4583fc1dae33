"""diskutil: list, info, apfs list / listvolumegroups / listsnapshots, renameVolume; the verbs that
mount, unmount and make disks are in diskutil_changes."""
import sys

from standin import backing
from standin import diskutil_changes
from standin import plist as plist_xml
from standin import world as w


def emit_plist(value):
    plist_xml.emit(value)


def human(size):
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if size < 1000 or unit == "TB":
            return f"{size:.1f} {unit}" if unit != "B" else f"{size} B"
        size /= 1000.0
    return ""


def not_found(name):
    return w.Failure(1, stderr=f"Could not find disk: {name}\n")


def take_plist(args):
    plist = "-plist" in args
    return plist, [a for a in args if a != "-plist"]


# ---- diskutil list ----

def apfs_volume_entry(v):
    entry = {"DeviceIdentifier": v["identifier"], "DiskUUID": v.get("uuid", ""), "OSInternal": False,
             "Size": int(v.get("consumed", 0)), "VolumeName": v.get("name", ""), "VolumeUUID": v.get("uuid", "")}
    if v.get("mount_point"):
        entry["MountPoint"] = v["mount_point"]
    return entry


def listed_disks(world, only):
    out = []
    for d in w.all_disks(world):
        if only is None or only == d["identifier"]:
            out.append(("disk", d))
    for c in w.containers(world):
        if only is None or only == c["reference"]:
            out.append(("container", c))
    return out


def cmd_list(args):
    plist, rest = take_plist(args)
    only = w.strip_dev(rest[0]) if rest and rest[0] not in ("physical", "internal", "external") else None
    with backing.locked() as world:
        disks = listed_disks(world, only)
        if only is not None and not disks:
            holder = w.find_container(world, rest[0])  # a volume or mount point lists its container
            disks = listed_disks(world, holder["reference"]) if holder else []
    if only is not None and not disks:
        raise not_found(rest[0])
    all_disks, whole, names, entries = [], [], [], []
    for kind, d in disks:
        if kind == "disk":
            parts = d.get("partitions", [])
            all_disks += [d["identifier"]] + [p["identifier"] for p in parts]
            whole.append(d["identifier"])
            entries.append({"Content": d.get("scheme", ""), "DeviceIdentifier": d["identifier"], "OSInternal": False,
                            "Size": int(d.get("size", 0)),
                            "Partitions": [{"Content": p.get("content", ""), "DeviceIdentifier": p["identifier"],
                                            "DiskUUID": p.get("uuid", ""), "Size": int(p.get("size", 0)),
                                            **({"VolumeName": p["name"]} if p.get("name") else {})}
                                           for p in parts]})
            names += [p["name"] for p in parts if p.get("name")]
        else:
            vols = d.get("volumes", [])
            all_disks += [d["reference"]] + [v["identifier"] for v in vols]
            whole.append(d["reference"])
            entries.append({"APFSPhysicalStores": [{"DeviceIdentifier": s} for s in d.get("stores", [])],
                            "APFSVolumes": [apfs_volume_entry(v) for v in vols], "Content": "",
                            "DeviceIdentifier": d["reference"], "OSInternal": False,
                            "Size": int(d.get("ceiling", 0))})
            names += [v.get("name", "") for v in vols]
    if plist:
        emit_plist({"AllDisks": all_disks, "AllDisksAndPartitions": entries, "VolumesFromDisks": names,
                    "WholeDisks": whole})
        return 0
    for kind, d in disks:
        if kind == "disk":
            where = "internal" if d.get("internal", True) else "external"
            print(f"/dev/{d['identifier']} ({where}, physical):")
            print("   #:                       TYPE NAME                    SIZE       IDENTIFIER")
            print(f"   0:{d.get('scheme', ''):>27} {'':<23} *{human(int(d.get('size', 0))):<10} {d['identifier']}")
            for i, p in enumerate(d.get("partitions", []), 1):
                print(f"{i:>4}:{p.get('content', ''):>27} {p.get('name', ''):<23} "
                      f"{human(int(p.get('size', 0))):<11} {p['identifier']}")
        else:
            stores = ", ".join(d.get("stores", []))
            print(f"/dev/{d['reference']} (synthesized):")
            print("   #:                       TYPE NAME                    SIZE       IDENTIFIER")
            print(f"   0:      APFS Container Scheme -                      +{human(int(d.get('ceiling', 0))):<10} "
                  f"{d['reference']}")
            print(f"                                 Physical Store {stores}")
            for i, v in enumerate(d.get("volumes", []), 1):
                role = f"({v['roles'][0]}) " if v.get("roles") else ""
                print(f"{i:>4}:                APFS Volume {(v.get('name', '') + ' ' + role).strip():<23} "
                      f"{human(int(v.get('consumed', 0))):<11} {v['identifier']}")
        print()
    return 0


# ---- diskutil info ----

APFS_BLOCK_SIZE = 4096
DISK_BLOCK_SIZE = 512
# Where a GUID partition map's first partition starts when the world names no offset (sector 40).
FIRST_PARTITION_OFFSET = 20480


def partition_offsets(disk):
    """Each partition's byte offset: its own `offset`, else just past the partition before it."""
    offsets, cursor = {}, FIRST_PARTITION_OFFSET
    for p in disk.get("partitions", []):
        start = int(p["offset"]) if "offset" in p else cursor
        offsets[p["identifier"]] = start
        cursor = start + int(p.get("size", 0))
    return offsets


def registry_name(disk):
    return disk.get("registry_name", (disk.get("media_name", "") + " Media").strip())


def info_of(world, name):
    found = w.find_volume(world, name)
    if found:
        c, v = found
        # The system volume is mounted from its sealed snapshot: asked by where it is mounted, the
        # tool names the snapshot's node (disk3s1s1).
        by_mount = w.strip_dev(name) != v["identifier"] and name not in (v.get("uuid"), v.get("name"))
        ident = v.get("mount_device") if by_mount and v.get("mount_device") else v["identifier"]
        return {"APFSContainerReference": c["reference"],
                "APFSPhysicalStores": [{"APFSPhysicalStore": s} for s in c.get("stores", [])],
                "APFSVolumeGroupID": v.get("group", ""), "BusProtocol": "PCI-Express", "Content": "41504653-0000-11AA-AA11-00306543ECAC",
                "DeviceBlockSize": APFS_BLOCK_SIZE, "DeviceIdentifier": ident, "DeviceNode": "/dev/" + ident,
                "DiskUUID": v.get("uuid", ""), "Encryption": bool(v.get("encrypted", False)),
                "IORegistryEntryName": v.get("name", ""),
                "FileVault": bool(v.get("filevault", False)), "FilesystemName": "APFS", "FilesystemType": "apfs",
                "Internal": True, "Locked": bool(v.get("locked", False)), "MediaName": "",
                "MountPoint": v.get("mount_point", ""), "ParentWholeDisk": c["reference"],
                "Size": int(c.get("ceiling", 0)), "TotalSize": int(c.get("ceiling", 0)),
                "VolumeAllocationBlockSize": 4096, "VolumeName": v.get("name", ""), "VolumeUUID": v.get("uuid", ""),
                "WholeDisk": False, "Writable": not v.get("read_only", False), "Roles": v.get("roles", [])}
    for c in w.containers(world):
        if w.strip_dev(name) == c["reference"]:
            return {"APFSPhysicalStores": [{"APFSPhysicalStore": s} for s in c.get("stores", [])],
                    "BusProtocol": container_bus(world, c), "Content": "EF57347C-0000-11AA-AA11-00306543ECAC",
                    "DeviceBlockSize": APFS_BLOCK_SIZE, "DeviceIdentifier": c["reference"],
                    "DeviceNode": "/dev/" + c["reference"], "IORegistryEntryName": "AppleAPFSMedia", "Internal": True,
                    "MediaName": "AppleAPFSMedia", "ParentWholeDisk": c["reference"], "Size": int(c.get("ceiling", 0)),
                    "TotalSize": int(c.get("ceiling", 0)), "WholeDisk": True, "Writable": True}
    found = w.find_disk(world, name)
    if found:
        d, p = found
        node = p or d
        info = {"BusProtocol": d.get("bus", ""), "Content": node.get("content", d.get("scheme", "")),
                "DeviceBlockSize": int(d.get("block_size", DISK_BLOCK_SIZE)),
                "DeviceIdentifier": node["identifier"], "DeviceNode": "/dev/" + node["identifier"],
                "DiskUUID": node.get("uuid", ""), "Internal": bool(d.get("internal", True)),
                "IORegistryEntryName": registry_name(d) if p is None else (p.get("name") or p.get("content", "")),
                "MediaName": d.get("media_name", ""), "MountPoint": node.get("mount_point", ""),
                "ParentWholeDisk": d["identifier"], "Size": int(node.get("size", 0)),
                "TotalSize": int(node.get("size", 0)), "VolumeName": node.get("name", ""),
                "WholeDisk": p is None, "Writable": True}
        if p is not None:
            info["PartitionMapPartitionOffset"] = partition_offsets(d)[p["identifier"]]
        for key, member in (("FilesystemName", "file_system"), ("VolumeUUID", "volume_uuid")):
            if node.get(member):
                info[key] = node[member]
        return info
    return None


INFO_LABELS = [("DeviceIdentifier", "Device Identifier"), ("DeviceNode", "Device Node"),
               ("WholeDisk", "Whole"), ("ParentWholeDisk", "Part of Whole"), ("MediaName", "Device / Media Name"),
               ("VolumeName", "Volume Name"), ("MountPoint", "Mount Point"), ("Content", "Partition Type"),
               ("FilesystemName", "File System Personality"), ("BusProtocol", "Protocol"),
               ("VolumeUUID", "Volume UUID"), ("DiskUUID", "Disk / Partition UUID"),
               ("APFSContainerReference", "APFS Container"), ("Locked", "Locked"), ("FileVault", "FileVault")]


def cmd_info(args):
    plist, rest = take_plist(args)
    if not rest:
        raise w.Failure(1, stderr="Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode\n")
    with backing.locked() as world:
        info = info_of(world, rest[0])
    if info is None:
        raise not_found(rest[0])
    if plist:
        emit_plist(info)
        return 0
    for key, label in INFO_LABELS:
        if key not in info:
            continue
        value = info[key]
        if isinstance(value, bool):
            value = "Yes" if value else "No"
        print(f"   {label + ':':<29}{value}")
    print(f"   {'Disk Size:':<29}{human(info['Size'])} ({info['Size']} Bytes)")
    return 0


# ---- diskutil apfs ----

def container_bus(world, c):
    """The bus of the disk that holds the container's first store (PCI-Express when none does)."""
    for s in c.get("stores", []):
        found = w.find_disk(world, s)
        if found:
            return found[0].get("bus", "") or "PCI-Express"
    return "PCI-Express"


def store_entry(world, c, s):
    found = w.find_disk(world, s)
    node = (found[1] or found[0]) if found else {}
    return {"DeviceIdentifier": s, "DiskUUID": node.get("uuid", ""), "Size": int(node.get("size", c.get("ceiling", 0)))}


def container_entry(world, c):
    ceiling, free, used = backing.live_sizes(c)
    return {"APFSContainerUUID": c.get("uuid", ""), "CapacityCeiling": ceiling, "CapacityFree": free,
            "ContainerReference": c["reference"],
            "DesignatedPhysicalStore": (c.get("stores") or [""])[0], "Fusion": False,
            "PhysicalStores": [store_entry(world, c, s) for s in c.get("stores", [])],
            "Volumes": [{"APFSVolumeUUID": v.get("uuid", ""), "CapacityInUse": used[v["identifier"]],
                         "CapacityQuota": int(v.get("quota", 0)), "CapacityReserve": int(v.get("reserve", 0)),
                         "CryptoMigrationOn": False, "DeviceIdentifier": v["identifier"],
                         "Encryption": bool(v.get("encrypted", False)), "FileVault": bool(v.get("filevault", False)),
                         "Locked": bool(v.get("locked", False)), "Name": v.get("name", ""),
                         "Roles": v.get("roles", [])} for v in c.get("volumes", [])]}


def cmd_apfs_list(args):
    plist, rest = take_plist(args)
    with backing.locked() as world:
        if rest:
            c = w.find_container(world, rest[0])
            if c is None:
                raise not_found(rest[0])
            chosen = [c]
        else:
            chosen = w.containers(world)
        entries = [container_entry(world, c) for c in chosen]
    if plist:
        emit_plist({"Containers": entries})
        return 0
    print(f"APFS Containers ({len(entries)} found)")
    for e in entries:
        print("|")
        print(f"+-- Container {e['ContainerReference']} {e['APFSContainerUUID']}")
        print("    ====================================================")
        print(f"    APFS Container Reference:     {e['ContainerReference']}")
        print(f"    Size (Capacity Ceiling):      {e['CapacityCeiling']} B ({human(e['CapacityCeiling'])})")
        print(f"    Capacity Not Allocated:       {e['CapacityFree']} B ({human(e['CapacityFree'])})")
        for v in e["Volumes"]:
            print("    |")
            print(f"    +-> Volume {v['DeviceIdentifier']} {v['APFSVolumeUUID']}")
            print("        ---------------------------------------------------")
            print(f"        APFS Volume Disk (Role):   {v['DeviceIdentifier']} ({', '.join(v['Roles']) or 'No specific role'})")
            print(f"        Name:                      {v['Name']} (Case-insensitive)")
            print(f"        Capacity Consumed:         {v['CapacityInUse']} B ({human(v['CapacityInUse'])})")
            print(f"        FileVault:                 {'Yes' if v['FileVault'] else 'No'}")
    return 0


def cmd_apfs_listvolumegroups(args):
    plist, rest = take_plist(args)
    with backing.locked() as world:
        chosen = w.containers(world)
        if rest:
            c = w.find_container(world, rest[0])
            if c is None:
                raise not_found(rest[0])
            chosen = [c]
        # Every container is listed, with the groups whose members it holds (none is an empty list).
        listed, groups = [], []
        for c in chosen:
            own = []
            for g in world.get("volume_groups", []):
                members = [v for v in c.get("volumes", []) if v.get("identifier") in g.get("volumes", [])]
                if members:
                    own.append({"APFSVolumeGroupUUID": g["uuid"],
                                "Volumes": [{"APFSVolumeUUID": v.get("uuid", ""), "DeviceIdentifier": v["identifier"],
                                             "Name": v.get("name", ""), "Roles": v.get("roles", [])}
                                            for v in members]})
            listed.append({"APFSContainerUUID": c.get("uuid", ""), "ContainerReference": c["reference"],
                           "VolumeGroups": own})
            groups += own
    if plist:
        emit_plist({"Containers": listed})
        return 0
    print(f"Volume Groups ({len(groups)} found)")
    for g in groups:
        print("|")
        print(f"+-- {g['APFSVolumeGroupUUID']}")
        for v in g["Volumes"]:
            print(f"    +-> {v['DeviceIdentifier']} {v['APFSVolumeUUID']} {v['Name']} ({', '.join(v['Roles'])})")
    return 0


def cmd_apfs_listsnapshots(args):
    plist, rest = take_plist(args)
    if not rest:
        raise w.Failure(1, stderr="Usage:  diskutil apfs listSnapshots [-plist] MountPoint|DiskIdentifier|DeviceNode\n")
    with backing.locked() as world:
        found = w.find_volume(world, rest[0])
        if found is None:
            raise not_found(rest[0])
        c, v = found
        snaps = [{"SnapshotName": s["name"], "SnapshotUUID": s.get("uuid", ""), "SnapshotXID": int(s.get("xid", 0)),
                  "Purgeable": bool(s.get("purgeable", False)),
                  **({"LimitingContainerShrink": True} if s.get("blessed") else {})}
                 for s in v.get("snapshots", [])]
    if plist:
        emit_plist({"Snapshots": snaps})
        return 0
    print(f"Snapshots for {v['identifier']} ({len(snaps)} found)")
    for s in snaps:
        print("|")
        print(f"+-- {s['SnapshotUUID']}")
        print(f"    Name:        {s['SnapshotName']}")
        print(f"    XID:         {s['SnapshotXID']}")
        print(f"    Purgeable:   {'Yes' if s['Purgeable'] else 'No'}")
        if s.get("LimitingContainerShrink"):
            print(f"    NOTE:        This snapshot limits the minimum size of APFS Container {c['reference']}")
    return 0


def cmd_rename_volume(args):
    if len(args) != 2:
        raise w.Failure(1, stderr="Usage:  diskutil rename[Volume] MountPoint|DiskIdentifier|DeviceNode NewName\n")
    with backing.locked() as world:
        found = w.find_volume(world, args[0])
        if found is None:
            raise not_found(args[0])
        old = found[1].get("name", "")
        found[1]["name"] = args[1]
    print(f'Volume on {found[1]["identifier"]} renamed to {args[1]}' if old else f"Volume renamed to {args[1]}")
    return 0


APFS_VERBS = {"list": cmd_apfs_list, "listvolumegroups": cmd_apfs_listvolumegroups,
              "listsnapshots": cmd_apfs_listsnapshots, **diskutil_changes.APFS_VERBS}
VERBS = {"list": cmd_list, "info": cmd_info, "information": cmd_info, "renamevolume": cmd_rename_volume,
         "rename": cmd_rename_volume, **diskutil_changes.VERBS}


def handle(args):
    if not args:
        raise w.Failure(1, stderr="Usage:  diskutil <verb> <options>\n")
    verb = args[0].lower()
    if verb == "apfs":
        sub = args[1].lower() if len(args) > 1 else ""
        if sub not in APFS_VERBS:
            raise w.Failure(1, stderr=f"Unknown APFS verb {sub}\n")
        return APFS_VERBS[sub](args[2:])
    if verb not in VERBS:
        raise w.Failure(1, stderr=f"Unknown verb {args[0]}\n")
    return VERBS[verb](args[1:])


def main():
    backing.run(sys.argv, handle)
