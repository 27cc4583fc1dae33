"""Loop devices: the stand-in's one home for attaching a file, finding the devices on a file, and detaching one within
a bound that, run out, fails naming what holds it.

A file is known by its identity (device and inode, [st_dev, st_ino]), which survives a rename and the kernel's
rewriting of the name it shows once a mount the file lies in is gone. An attachment is known as the run record knows
one (tolvkit/platform/loop_device.h): its device, bound to that file, and its sequence number, which the kernel hands
out once a boot (attachments)."""
import errno
import os
import struct
import time

from standin import host_tools
from standin import mount_table
from standin import world as w

LOOP_GET_STATUS64 = 0x4C05
# The exit of a step stopped by a holder that may let go (EX_TEMPFAIL): the kept state is sound, start again later.
HELD = 75
_LOOP_INFO64 = struct.Struct("=QQQQQIIII64s64s32s2Q")


def identity(path):
    """[st_dev, st_ino] of the file at `path`."""
    st = os.stat(path)
    return [st.st_dev, st.st_ino]


def _file_of(device):
    """[st_dev, st_ino] of the file loop device `device` is bound to, None when it is bound to none."""
    import fcntl
    try:
        fd = os.open(device, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        info = fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(_LOOP_INFO64.size))
    except OSError:
        return None
    finally:
        os.close(fd)
    fields = _LOOP_INFO64.unpack(info)
    return [fields[0], fields[1]]


def _same_file(a, b):
    return (os.major(a[0]), os.minor(a[0]), a[1]) == (os.major(b[0]), os.minor(b[0]), b[1])


def on_file(file):
    """The loop devices ("/dev/loopN") bound to the file of identity `file` now."""
    found = []
    for name in sorted(os.listdir("/sys/block")):
        if name.startswith("loop") and os.path.exists(f"/sys/block/{name}/loop/backing_file"):
            bound = _file_of("/dev/" + name)
            if bound is not None and _same_file(bound, file):
                found.append("/dev/" + name)
    return found


def disk_seq(device):
    """The kernel's sequence number of the attachment at `device`; None where it tells none."""
    try:
        with open(f"/sys/block/{os.path.basename(device)}/diskseq") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def _is_attachment(device, file, seq):
    return device in on_file(file) and (seq is None or disk_seq(device) in (None, seq))


def attachments(file, device=None, seq=None):
    """The loop devices that are the attachment recorded by its file's identity `file`, its `device` where the record
    names it and its sequence number `seq` where the record and the kernel both tell one."""
    return [d for d in on_file(file) if (device is None or d == device) and _is_attachment(d, file, seq)]


def claimed(device):
    """Whether something holds `device` exclusively: a file system on it lives in some mount namespace."""
    try:
        fd = os.open(device, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC)
    except OSError as e:
        return e.errno == errno.EBUSY
    os.close(fd)
    return False


def openers(device):
    """[(pid, command)] of the processes that have `device` open."""
    try:
        st = os.stat(device)
    except OSError:
        return []
    return [(int(pid), w.command_of(pid)) for pid in w.opening(st)]


def holder_text(device):
    """Who keeps `device`: "the mount namespace of pid N (command), mounted at P there" (each namespace, up to three),
    "a mount at P here" or "pid N (command), which has it open"; "" when nothing shows."""
    number = mount_table.device_number(device)
    held = [(pid, w.command_of(pid), target) for pid, target in mount_table.holders(number)] if number else []
    if held:
        named = ", ".join(f"pid {pid} ({command})" for pid, command, _ in held[:3])
        more = f" and {len(held) - 3} more" if len(held) > 3 else ""
        return (f"the mount namespace{'s' if len(held) > 1 else ''} of {named}{more}, mounted at {held[0][2]} "
                f"there")
    here = next((m.target for m in mount_table.read() if mount_table.on_device(m, number, {})), None) if number else None
    if here:
        return f"a mount at {here} here"
    opened = [(pid, command) for pid, command in openers(device) if pid != os.getpid()]
    if opened:
        return f"pid {opened[0][0]} ({opened[0][1]}), which has it open"
    return ""


def held_message(device, path, seconds):
    holder = holder_text(device)
    what_to_do = ("end those processes" if "namespaces of" in holder else "end that process") + ", then start again"
    return (f"{device} still holds {path} after {seconds:g} s: "
            f"{'kept by ' + holder if holder else 'something keeps it'}; {what_to_do}\n")


def attach(path):
    """A new loop device over `path`; Failure when none can be had."""
    return host_tools.run("losetup", "--find", "--show", path)


def detach(device, file, path, seconds, seq=None):
    """Detaches `device` while it is the attachment of the file of identity `file` (`path` its name, for the report;
    `seq` its sequence number where known), within
    `seconds`: a file system on it that lives on elsewhere (another mount namespace's copy of the table) is waited
    for, and so is the kernel's deferred detach while anything has the device open. The detach is asked for first,
    so that the kernel ends the device once its holder lets go. Failure (exit HELD) naming the holder when the bound
    runs out."""
    import subprocess
    if not _is_attachment(device, file, seq):
        return
    subprocess.run([host_tools.tool("losetup"), "-d", device], capture_output=True)
    deadline = time.monotonic() + seconds
    while _is_attachment(device, file, seq):
        if time.monotonic() >= deadline:
            raise w.Failure(HELD, stderr=held_message(device, path, seconds))
        time.sleep(0.05)
