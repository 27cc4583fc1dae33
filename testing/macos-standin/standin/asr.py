"""asr restore --source S --target T [--fromSnapshot F] [--toSnapshot N] --erase --noprompt
--puppetstring --no-personalization --no-bless.

Prints the machine-readable progress lines "XSTA", then per copied volume "PSTT", "PINF <n>"
for every percent and "PSTP". A full copy of a group member copies the whole group (System
first); an incremental copy (--fromSnapshot) only the source, and the target must hold the
from-snapshot. When the source (or its to-snapshot) and the target have real bytes, the
source's files replace the target's, copied in large blocks. The to-snapshot is then recorded
on the target. world["asr"]["pace"] seconds pass per percent (default 0); SIGTERM ends it."""
import os
import shutil
import sys
import time
import uuid

from standin import backing
from standin import world as w

BLOCK = 4 << 20
FLAGS = {"--erase", "--noprompt", "--puppetstring", "--no-personalization", "--no-bless"}
VALUED = {"--source", "--target", "--fromSnapshot", "--toSnapshot"}


def _options(args):
    if not args or args[0] != "restore":
        raise w.Failure(1, stderr="asr: only 'restore' is stood in for\n")
    opts, i = {}, 1
    while i < len(args):
        if args[i] in VALUED and i + 1 < len(args):
            opts[args[i]] = args[i + 1]
            i += 2
        elif args[i] in FLAGS:
            i += 1
        else:
            raise w.Failure(1, stderr=f"asr: unknown option {args[i]}\n")
    if "--source" not in opts or "--target" not in opts:
        raise w.Failure(1, stderr="asr: --source and --target are required\n")
    return opts


def _snapshot(volume, name):
    return next((s for s in volume.get("snapshots", []) if s.get("name") == name), None)


def _members(world, volume):
    group = next((g for g in world.get("volume_groups", []) if volume["identifier"] in g.get("volumes", [])), None)
    if group is None:
        return [volume]
    found = [w.find_volume(world, ident)[1] for ident in group["volumes"] if w.find_volume(world, ident)]
    return sorted(found, key=lambda v: 0 if "System" in v.get("roles", []) else 1)


def _plan(opts):
    """(member volumes, bytes source folder or None, bytes target folder or None, pace)."""
    with w.locked() as world:
        found_source = w.find_volume(world, opts["--source"])
        found_target = w.find_volume(world, opts["--target"])
        if found_source is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find source {opts['--source']}\n")
        if found_target is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find target {opts['--target']}\n")
        source, target = found_source[1], found_target[1]
        to = opts.get("--toSnapshot")
        snap = _snapshot(source, to) if to else None
        if to and snap is None:
            raise w.Failure(1, stderr=f"asr: Couldn't find snapshot {to} on {opts['--source']}\n")
        if "--fromSnapshot" in opts:
            if _snapshot(target, opts["--fromSnapshot"]) is None:
                raise w.Failure(1, stderr=f"asr: Couldn't find snapshot {opts['--fromSnapshot']} on the target\n")
            members = [source]
        else:
            members = _members(world, source)
        origin = (snap or {}).get("backing") if to else source.get("backing")
        pace = float(world.get("asr", {}).get("pace", 0))
        return members, origin, target.get("backing"), pace


def _files(folder):
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, folder)


def _erase(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


class _Percent:
    """Prints "PINF <n>" once for each whole percent reached."""

    def __init__(self, pace):
        self.shown = -1
        self.pace = pace

    def reach(self, percent):
        while self.shown < percent:
            self.shown += 1
            if self.pace:
                time.sleep(self.pace)
            print(f"PINF {self.shown}", flush=True)


def _copy(origin, destination, percent):
    _erase(destination)
    files = list(_files(origin))
    total = sum(os.path.getsize(p) for p, _ in files) or 1
    done = 0
    for path, rel in files:
        out_path = os.path.join(destination, rel)
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        with open(path, "rb") as src, open(out_path, "wb") as dst:
            while True:
                block = src.read(BLOCK)
                if not block:
                    break
                dst.write(block)
                done += len(block)
                percent.reach(done * 100 // total)


def handle(args):
    opts = _options(args)
    members, origin, destination, pace = _plan(opts)
    print("XSTA", flush=True)
    for index, _ in enumerate(members):
        print("PSTT", flush=True)
        percent = _Percent(pace)
        if index == 0 and origin and destination:
            _copy(origin, destination, percent)
        percent.reach(100)
        print("PSTP", flush=True)
    to = opts.get("--toSnapshot")
    if to:
        with w.locked() as world:
            target = w.find_volume(world, opts["--target"])[1]
            if _snapshot(target, to) is None:
                backing.snapshot(world, opts["--target"], to, str(uuid.uuid4()).upper())
    return 0


def main():
    w.run(sys.argv, handle)
