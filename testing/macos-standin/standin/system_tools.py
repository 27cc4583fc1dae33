"""The small system tools: bless --getBoot, arch, bputil, mdutil, tmutil, open, hfs.util."""
import os
import sys

from standin import world as w


def _locked():
    """The world's hold with the containers on published disks up to date (backing.locked), for the verbs that read
    volumes or disks: arch and open need neither, nor pay for the import."""
    from standin import backing
    return backing.locked()


def bless(args):
    if args != ["--getBoot"]:
        raise w.Failure(1, stderr="bless: only --getBoot is stood in for\n")
    with _locked() as world:
        found = w.find_volume(world, world.get("boot", {}).get("volume", ""))
    if found is None:
        raise w.Failure(1, stderr="Can't get boot device\n")
    print("/dev/" + (found[1].get("mount_device") or found[1]["identifier"]))
    return 0


def arch(args):
    """arch -arm64 PROGRAM ARGS: runs PROGRAM (a path) with ARGS."""
    if len(args) < 2 or args[0] != "-arm64":
        raise w.Failure(1, stderr="arch: only -arm64 PROGRAM is stood in for\n")
    if not os.access(args[1], os.X_OK):
        raise w.Failure(1, stderr=f"arch: posix_spawnp: {args[1]}: No such file or directory\n")
    import subprocess  # the other tools run on every start-up and need no child
    return subprocess.run(args[1:]).returncode


def bputil(args):
    """bputil -d [-v GROUP]: the boot policy of the boot volume group, or of GROUP."""
    if not args or args[0] != "-d":
        raise w.Failure(1, stderr="bputil: only -d [-v group] is stood in for\n")
    with _locked() as world:
        boot = world.get("boot", {})
        if len(args) >= 3 and args[1] == "-v":
            if not any(g.get("uuid") == args[2] for g in world.get("volume_groups", [])):
                raise w.Failure(1, stderr=f"bputil: Unable to find volume group {args[2]}\n")
    print("Current local policy:")
    print("OS Type                                       : macOS")
    print("Local Policy Nonce Hash (lpnh)                : 9C1A2E")
    print(f"Security Mode: {boot.get('policy', 'Full Security')}")
    print(f"3rd Party Kexts Status: {boot.get('kexts', 'Disabled')} (smb2)")
    print("Kernel CTRR Status: Enabled (smb3)")
    return 0


def _volume_at(world, path):
    found = w.find_volume(world, path)
    if found is None or found[1].get("mount_point") != path:
        return None
    return found[1]


def mdutil(args):
    """mdutil -i off -d PATH: turns Spotlight indexing off for a mounted volume."""
    if len(args) != 4 or args[:3] != ["-i", "off", "-d"]:
        raise w.Failure(1, stderr="mdutil: only -i off -d PATH is stood in for\n")
    with _locked() as world:
        v = _volume_at(world, args[3])
        if v is None:
            raise w.Failure(1, stderr=f"{args[3]}: Error: unknown indexing state.\n")
        v["spotlight"] = False
    print(f"{args[3]}:\n\tIndexing disabled.")
    return 0


def tmutil(args):
    """tmutil addexclusion -v PATH: keeps a mounted volume out of Time Machine."""
    if len(args) != 3 or args[:2] != ["addexclusion", "-v"]:
        raise w.Failure(1, stderr="tmutil: only addexclusion -v PATH is stood in for\n")
    with _locked() as world:
        v = _volume_at(world, args[2])
        if v is None:
            raise w.Failure(213, stderr=f"{args[2]}: The operation couldn't be completed. Invalid argument\n")
        v["time_machine_excluded"] = True
    return 0


def open_(args):
    if len(args) != 1:
        raise w.Failure(1, stderr="Usage: open FILE\n")
    if not os.path.exists(args[0]):
        raise w.Failure(1, stderr=f"The file {args[0]} does not exist.\n")
    return 0


def hfs_util(args):
    """hfs.util -s DEVICE: gives an HFS partition a new UUID."""
    if len(args) != 2 or args[0] != "-s":
        raise w.Failure(1, stderr="usage: hfs.util -s device\n")
    import uuid
    with _locked() as world:
        found = w.find_disk(world, args[1])
        if found is None or found[1] is None or "HFS" not in found[1].get("content", ""):
            raise w.Failure(1, stderr=f"hfs.util: {args[1]}: not an HFS volume\n")
        found[1]["uuid"] = str(uuid.uuid4()).upper()
    return 0


PROGRAMS = {"bless": bless, "arch": arch, "bputil": bputil, "mdutil": mdutil, "tmutil": tmutil, "open": open_,
            "hfs.util": hfs_util}


def main():
    w.run(sys.argv, PROGRAMS[os.path.basename(sys.argv[0])])
