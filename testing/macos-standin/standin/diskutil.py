"""diskutil: list, info, apfs list / listvolumegroups / listsnapshots, renameVolume; the verbs that
mount, unmount and make disks are in diskutil_changes."""
import plistlib
import sys

from standin import diskutil_changes
from standin import world as w


def emit_plist(value):
    sys.stdout.write(plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=True).decode())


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
    for d in world.get("disks", []):
        if only is None or only == d["identifier"]:
            out.append(("disk", d))
    for c in w.containers(world):
        if only is None or only == c["reference"]:
            out.append(("container", c))
    return out


def cmd_list(args):
    plist, rest = take_plist(args)
    only = w.strip_dev(rest[0]) if rest and rest[0] not in ("physical", "internal", "external") else None
    with w.locked() as world:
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

def info_of(world, name):
    found = w.find_volume(world, name)
    if found:
        c, v = found
        return {"APFSContainerReference": c["reference"],
                "APFSPhysicalStores": [{"APFSPhysicalStore": s} for s in c.get("stores", [])],
                "APFSVolumeGroupID": v.get("group", ""), "BusProtocol": "PCI-Express", "Content": "41504653-0000-11AA-AA11-00306543ECAC",
                "DeviceIdentifier": v["identifier"], "DeviceNode": "/dev/" + v["identifier"],
                "DiskUUID": v.get("uuid", ""), "Encryption": bool(v.get("encrypted", False)),
                "FileVault": bool(v.get("filevault", False)), "FilesystemName": "APFS", "FilesystemType": "apfs",
                "Internal": True, "Locked": bool(v.get("locked", False)), "MediaName": "",
                "MountPoint": v.get("mount_point", ""), "ParentWholeDisk": c["reference"],
                "Size": int(c.get("ceiling", 0)), "TotalSize": int(c.get("ceiling", 0)),
                "VolumeAllocationBlockSize": 4096, "VolumeName": v.get("name", ""), "VolumeUUID": v.get("uuid", ""),
                "WholeDisk": False, "Writable": not v.get("read_only", False), "Roles": v.get("roles", [])}
    for c in w.containers(world):
        if w.strip_dev(name) == c["reference"]:
            return {"APFSPhysicalStores": [{"APFSPhysicalStore": s} for s in c.get("stores", [])],
                    "BusProtocol": "PCI-Express", "Content": "EF57347C-0000-11AA-AA11-00306543ECAC",
                    "DeviceIdentifier": c["reference"], "DeviceNode": "/dev/" + c["reference"], "Internal": True,
                    "MediaName": "", "ParentWholeDisk": c["reference"], "Size": int(c.get("ceiling", 0)),
                    "TotalSize": int(c.get("ceiling", 0)), "WholeDisk": True, "Writable": True}
    found = w.find_disk(world, name)
    if found:
        d, p = found
        node = p or d
        return {"BusProtocol": d.get("bus", ""), "Content": node.get("content", d.get("scheme", "")),
                "DeviceIdentifier": node["identifier"], "DeviceNode": "/dev/" + node["identifier"],
                "DiskUUID": node.get("uuid", ""), "Internal": bool(d.get("internal", True)),
                "MediaName": d.get("media_name", ""), "MountPoint": node.get("mount_point", ""),
                "ParentWholeDisk": d["identifier"], "Size": int(node.get("size", 0)),
                "TotalSize": int(node.get("size", 0)), "VolumeName": node.get("name", ""),
                "WholeDisk": p is None, "Writable": True}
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
    with w.locked() as world:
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

def container_entry(c):
    return {"APFSContainerUUID": c.get("uuid", ""), "CapacityCeiling": int(c.get("ceiling", 0)),
            "CapacityFree": int(c.get("free", 0)), "ContainerReference": c["reference"],
            "DesignatedPhysicalStore": (c.get("stores") or [""])[0], "Fusion": False,
            "PhysicalStores": [{"DeviceIdentifier": s, "Size": int(c.get("ceiling", 0))} for s in c.get("stores", [])],
            "Volumes": [{"APFSVolumeUUID": v.get("uuid", ""), "CapacityInUse": int(v.get("consumed", 0)),
                         "CapacityQuota": int(v.get("quota", 0)), "CapacityReserve": int(v.get("reserve", 0)),
                         "CryptoMigrationOn": False, "DeviceIdentifier": v["identifier"],
                         "Encryption": bool(v.get("encrypted", False)), "FileVault": bool(v.get("filevault", False)),
                         "Locked": bool(v.get("locked", False)), "Name": v.get("name", ""),
                         "Roles": v.get("roles", [])} for v in c.get("volumes", [])]}


def cmd_apfs_list(args):
    plist, rest = take_plist(args)
    with w.locked() as world:
        if rest:
            c = w.find_container(world, rest[0])
            if c is None:
                raise not_found(rest[0])
            chosen = [c]
        else:
            chosen = w.containers(world)
        entries = [container_entry(c) for c in chosen]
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
    with w.locked() as world:
        chosen = w.containers(world)
        if rest:
            c = w.find_container(world, rest[0])
            if c is None:
                raise not_found(rest[0])
            chosen = [c]
        groups = []
        for g in world.get("volume_groups", []):
            members = [v for c in chosen for v in c.get("volumes", []) if v.get("identifier") in g.get("volumes", [])]
            if members:
                groups.append({"APFSVolumeGroupUUID": g["uuid"],
                               "Volumes": [{"APFSVolumeUUID": v.get("uuid", ""), "DeviceIdentifier": v["identifier"],
                                            "Name": v.get("name", ""), "Roles": v.get("roles", [])}
                                           for v in members]})
    if plist:
        emit_plist({"VolumeGroups": groups})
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
    with w.locked() as world:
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
    with w.locked() as world:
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
    w.run(sys.argv, handle)
