"""The test side's changes to a world that no macOS tool makes:

  admin.py available                       prints "" or why real bytes cannot be made; exit 0/3
  admin.py back CONTAINER SIZE_MIB         real bytes behind a container (a kept image attached again)
  admin.py snapshot VOLUME NAME UUID       adds a snapshot (read-only btrfs snapshot when backed)
  admin.py console UID GID                 the user UID (group GID) logs in at the console; 0 0: nobody
  admin.py release [keep]                  unmounts and detaches every backing; "keep" leaves the containers'
                                           images and their records for a later "back"
  admin.py restart                         the world as a restart finds it after a run that was killed: no
                                           extension, published disk or attached image; backings as "release keep"
  admin.py leftovers                       prints "RULE SUBJECT" for each thing of the world's record that this
                                           machine still shows, by the rule that would end it; changes nothing

"back", "release" and "restart" end what the world's record holds and attach what the world says through one step
(reconcile.py); each rule it applies is printed as a line "reconcile RULE SUBJECT". Exit 75: stopped by a holder that
may let go (the kept state is sound: start again once it is gone), named on standard error; 1: refused.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
from standin import accounts  # noqa: E402
from standin import backing  # noqa: E402
from standin import reconcile  # noqa: E402
from standin import world as w  # noqa: E402


def main(argv):
    if argv[:1] == ["available"]:
        why = backing.available()
        print(why)
        return 3 if why else 0
    if argv == ["leftovers"]:
        # Read as it stands (each change replaces it whole): taking the hold would bring published disks up to date.
        for rule, subject in reconcile.left(w._read(w.world_dir())):
            print(rule, subject)
        return 0
    try:
        with backing.locked() as world:
            if argv[:1] == ["back"] and len(argv) == 3:
                backing.back(world, argv[1], int(argv[2]))
            elif argv[:1] == ["snapshot"] and len(argv) == 4:
                backing.snapshot(world, argv[1], argv[2], argv[3])
            elif argv[:1] == ["console"] and len(argv) == 3 and all(a.isdigit() for a in argv[1:]):
                accounts.take_console(world, int(argv[1]), int(argv[2]))
            elif argv in (["release"], ["release", "keep"]):
                backing.release(world, keep=argv[1:] == ["keep"])
            elif argv == ["restart"]:
                backing.restart(world)
            else:
                sys.stderr.write(__doc__)
                return 2
    except w.Failure as e:
        sys.stderr.write(e.stderr)
        return e.code
    finally:
        for rule, subject in reconcile.applied:
            print("reconcile", rule, subject)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
