"""kextload, kextunload, kextstat: the kernel extension is the device host program (korvi-kexthost), started from
the bundle below the platform root and recorded in the world as "kext"."""
import os
import sys
import time

from standin import backing
from standin import world as w

IDENTIFIER = "com.tolvern.korvibackupkext-v2"
VERSION = "1.7"
HOST_IN_BUNDLE = "Contents/MacOS/korvi-kexthost"
# How long a start or a stop may take before the tool gives up; the host's own start takes well under a second.
PATIENCE_SECONDS = 60


def platform_root():
    return os.environ.get("KORVI_PLATFORM_ROOT", "")


def socket_path():
    return os.environ.get("KORVI_KEXT_SOCKET") or platform_root() + "/var/run/korvibackupkext.sock"


def alive(pid):
    """Whether the process runs (an ended one its parent has not reaped yet does not)."""
    try:
        with open(f"/proc/{int(pid)}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError, ValueError):
        return False


def loaded(world):
    kext = world.get("kext")
    return kext if kext and alive(kext.get("pid", 0)) else None


def answers(path):
    """Whether the host's socket answers a version call (frame: u32 length, u8 kind 1, u64 call id, u32 selector 9,
    no scalars, no structure, 96 bytes of output, no scalar output)."""
    import socket
    import struct
    body = struct.pack("<QIIIII", 1, 9, 0, 0, 96, 0)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(struct.pack("<IB", len(body), 1) + body)
            reply = s.recv(5)
            return len(reply) == 5 and reply[4] == 2
    except OSError:
        return False


def cmd_load(args):
    if len(args) != 1:
        raise w.Failure(64, stderr="usage: kextload <bundle path>\n")
    bundle = args[0]
    with backing.locked() as world:
        if loaded(world):
            return 0
    host = next((p for p in (platform_root() + bundle + "/" + HOST_IN_BUNDLE, bundle + "/" + HOST_IN_BUNDLE)
                 if os.access(p, os.X_OK)), None)
    if host is None:
        raise w.Failure(71, stderr=f"Can't load {bundle}: no such kext.\n")
    folder = w.world_dir()
    sock = socket_path()
    os.makedirs(os.path.dirname(sock), exist_ok=True)
    device_list = os.path.join(folder, "kext-devices.json")
    mount_folder = os.path.join(folder, "kext-disks")
    import subprocess
    argv = [host, "--socket", sock, "--mount-folder", mount_folder, "--device-list", device_list]
    mirror_folder = os.environ.get("KORVI_KEXT_MIRROR_FOLDER")
    if mirror_folder:
        # A test's witness: every write a disk takes also lands in a sparse file of this folder.
        os.makedirs(mirror_folder, mode=0o700, exist_ok=True)
        argv += ["--mirror-folder", mirror_folder]
    with open(os.path.join(folder, "kexthost.log"), "a") as log:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + PATIENCE_SECONDS
    while not answers(sock):
        if child.poll() is not None or time.monotonic() > deadline:
            if child.poll() is None:
                child.kill()
            raise w.Failure(71, stderr=f"Can't load {bundle}: the extension did not start.\n")
        time.sleep(0.02)
    with backing.locked() as world:
        world["kext"] = {"identifier": IDENTIFIER, "version": VERSION, "bundle": bundle, "pid": child.pid,
                         "socket": sock, "device_list": device_list, "mount_folder": mount_folder,
                         "mirror_folder": mirror_folder or ""}
    return 0


def cmd_unload(args):
    with backing.locked() as world:
        kext = loaded(world)
    if kext is None or (args and args[-1] not in (IDENTIFIER, kext.get("bundle"))):
        raise w.Failure(1, stderr=f"(kernel) Kext {args[-1] if args else IDENTIFIER} not found for unload request.\n")
    pid = int(kext["pid"])
    # The host removes every disk (its loop device detached) and releases the I/O that waits, then ends.
    import signal  # only unloading signals: every kextstat call would pay for enum
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + PATIENCE_SECONDS
    while alive(pid):
        if time.monotonic() > deadline:
            raise w.Failure(1, stderr=f"(kernel) Kext {IDENTIFIER} did not stop.\n")
        time.sleep(0.02)
    with backing.locked() as world:
        world.pop("kext", None)
    return 0


def cmd_stat(args):
    with backing.locked() as world:
        kext = loaded(world)
    print("Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>")
    if kext:
        print(f"  180    0 0xffffff7f83c5d000 0x7000     0x7000     {kext['identifier']} ({kext['version']}) "
              f"5B3F2C9E-7D1A-3E8B-9F4C-2A6D8E1B0C7F <8 6 5 3 1>")
    return 0


def main():
    program = os.path.basename(sys.argv[0])
    handler = {"kextload": cmd_load, "kextunload": cmd_unload, "kextstat": cmd_stat}[program]
    backing.run(sys.argv, handler)
