"""fsck_apfs -ln /dev/diskN: checks container diskN; a container's "fsck_error" text is
reported as an error (exit 8), otherwise the check is clean."""
import sys

from standin import backing
from standin import world as w


def handle(args):
    if len(args) != 2 or args[0] != "-ln":
        raise w.Failure(64, stderr="fsck_apfs: only '-ln /dev/diskN' is stood in for\n")
    with backing.locked() as world:
        container = next((c for c in w.containers(world) if c.get("reference") == w.strip_dev(args[1])), None)
    if container is None:
        raise w.Failure(8, stderr=f"fsck_apfs: {args[1]}: No such file or directory\n")
    print(f"** Checking the container superblock in {args[1]}.")
    print("** Checking the object map.")
    if container.get("fsck_error"):
        print(f"error: {container['fsck_error']}")
        print(f"** The container {args[1]} could not be verified completely.")
        return 8
    print(f"** The container {args[1]} appears to be OK.")
    return 0


def main():
    backing.run(sys.argv, handle)
