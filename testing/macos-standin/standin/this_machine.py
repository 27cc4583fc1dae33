"""Seeds a world for running the daemon by hand on this machine (scripts/run.sh daemon):

  this_machine.py WORLD_DIR ROOT_DIR

WORLD_DIR/world.json, when absent, becomes the basic world with this machine's own facts in
`system` (the DMI serial or else the machine id, the processor family of uname, the host name);
its macOS version stays the basic world's, one the system supports fully (the Linux release's
version is no macOS version, and would leave the permission pages without a way forward).
ROOT_DIR gets the stand-in programs at their macOS paths."""
import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PROGRAMS_AT = {"diskutil": "/usr/sbin/diskutil", "mount": "/sbin/mount",
               "hfs.util": "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util",
               "bputil": "/usr/bin/bputil", "dseditgroup": "/usr/sbin/dseditgroup", "fdesetup": "/usr/bin/fdesetup",
               "log": "/usr/bin/log", "fsck_apfs": "/sbin/fsck_apfs", "asr": "/usr/sbin/asr"}


def _first_line(path):
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return ""


def facts():
    machine = platform.machine()
    return {"serial": _first_line("/sys/class/dmi/id/product_serial") or _first_line("/etc/machine-id"),
            "architecture": "ARM64" if machine.startswith(("aarch64", "arm")) else "X86_64",
            "hostname": platform.node()}


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    world_dir, root = argv
    os.makedirs(world_dir, exist_ok=True)
    path = os.path.join(world_dir, "world.json")
    if not os.path.exists(path):
        with open(os.path.join(HERE, "worlds", "basic.json")) as f:
            world = json.load(f)
        world["system"].update(facts())
        with open(path, "w") as f:
            json.dump(world, f, indent=1, sort_keys=True)
    if os.geteuid() == 0:
        sys.path.insert(0, HERE)
        from standin import world as w
        os.close(w.lock_world(world_dir))  # made root's alone
    for program, at in PROGRAMS_AT.items():
        target = os.path.join(root, at.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            os.symlink(os.path.join(HERE, "bin", program), target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
