"""The machine's own programs that the stand-in runs (losetup, mkfs.btrfs, btrfs, mount, umount): found apart from the
stand-in programs of the same names on PATH, and run with their failure as the tool's."""
import os

from standin import world as w

STANDIN_BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "bin")


def _standin_bin(folder):
    """Whether `folder` holds stand-in programs: this copy's, or another copy's (a staged one) on PATH."""
    real = os.path.realpath(folder)
    return (real == os.path.realpath(STANDIN_BIN)
            or os.path.isfile(os.path.join(os.path.dirname(real), "standin", "backing.py")))


def tool(name):
    """The system's own tool, never a stand-in program of the same name."""
    dirs = [d for d in os.environ.get("PATH", "").split(os.pathsep) if d and not _standin_bin(d)]
    import shutil
    return shutil.which(name, path=os.pathsep.join(dirs + ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]))


def run(*argv):
    argv = (tool(argv[0]) or argv[0],) + argv[1:]
    import subprocess
    # A tool that ends with its caller (world.end_with_caller) takes what it runs along.
    done = subprocess.run(argv, capture_output=True, text=True,
                          preexec_fn=w.end_with_caller if w.ends_with_caller() else None)
    if done.returncode != 0:
        raise w.Failure(1, stderr=f"{' '.join(argv)}: {done.stderr.strip() or done.stdout.strip()}\n")
    return done.stdout.strip()
