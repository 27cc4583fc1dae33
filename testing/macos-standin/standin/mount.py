"""mount without arguments: the mounted volumes, one line each."""
import sys

from standin import backing
from standin import world as w


def handle(args):
    if args:
        raise w.Failure(1, stderr="mount: only the listing is stood in for\n")
    with backing.locked() as world:
        mounted = [(c, v) for c, v in w.volumes(world) if v.get("mount_point")]
    for _, v in mounted:
        options = v.get("mount_options") or (["apfs", "local", "read-only", "journaled"] if v.get("read_only")
                                             else ["apfs", "local", "journaled"])
        print(f"/dev/{v.get('mount_device') or v['identifier']} on {v['mount_point']} ({', '.join(options)})")
    return 0


def main():
    backing.run(sys.argv, handle)
