"""dseditgroup -q -o checkmember -m USER GROUP and fdesetup list over the world's users[]:
{"name", "uuid", "admin", "filevault"}; the user at the console (admin.py console)."""
import os
import sys

from standin import world as w

NO_SUCH_USER = 64
NOT_A_MEMBER = 67


def _user(world, name):
    return next((u for u in world.get("users", []) if u.get("name") == name), None)


def handle_dseditgroup(args):
    if len(args) != 6 or args[:4] != ["-q", "-o", "checkmember", "-m"] or args[5] != "admin":
        raise w.Failure(2, stderr="dseditgroup: only '-q -o checkmember -m USER admin' is stood in for\n")
    with w.locked() as world:
        user = _user(world, args[4])
    if user is None:
        return NO_SUCH_USER
    return 0 if user.get("admin") else NOT_A_MEMBER


def handle_fdesetup(args):
    if args != ["list"]:
        raise w.Failure(2, stderr="fdesetup: only 'list' is stood in for\n")
    with w.locked() as world:
        users = [u for u in world.get("users", []) if u.get("filevault")]
    for u in users:
        print(f"{u['name']},{u.get('uuid', '')}")
    return 0


def _hand_over(path, uid, gid, mode, folder=False, handed=()):
    """Makes `path` (a regular file, or with `folder` a directory, made when missing) belong to uid:gid with `mode`,
    judged by its descriptor: a link or anything else planted at the name is refused, and so is a file with a second
    name (whatever that name leads to would change hands with it) or one of another owner than root, the user it goes
    to and those of `handed` (who had it from an earlier hand-over). An existing one is reached without being opened
    (O_PATH), so that a lease its owner holds on it neither stalls nor refuses the hand-over."""
    import stat
    try:
        if folder:
            try:
                os.mkdir(path, 0o700)
            except FileExistsError:
                pass
        try:
            fd = os.open(path, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            if folder:
                raise
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as e:
        raise w.Failure(1, stderr=f"{path}: {e.strerror}\n")
    try:
        st = os.fstat(fd)
        if not (stat.S_ISDIR if folder else stat.S_ISREG)(st.st_mode):
            raise w.Failure(1, stderr=f"{path}: not a {'folder' if folder else 'regular file'}\n")
        if not folder and st.st_nlink != 1:
            raise w.Failure(1, stderr=f"{path}: has {st.st_nlink} names, not one\n")
        if not folder and st.st_uid not in {0, uid, *handed}:
            raise w.Failure(1, stderr=f"{path}: is uid {st.st_uid}'s, neither root's nor handed on by the console\n")
        # The descriptor's own file, as /proc names it: an O_PATH descriptor takes no fchown.
        at = f"/proc/self/fd/{fd}"
        os.chown(at, uid, gid)
        os.chmod(at, mode)
    finally:
        os.close(fd)


def take_console(world, uid, gid):
    """The user uid:gid sits at the Mac: /dev/console below the platform root becomes theirs, as the login window
    hands it to whoever logs in (uid 0: nobody is logged in), and so do their account's home below the platform root
    (where their session keeps its files, the notification center's among them) and their call log in the world
    folder (calls.UID.jsonl, made when missing), which the tools of their session (xdg-open, defaults, open) write;
    the world's lock and root's call log stay root's alone. Recorded in the world's `console`."""
    root = os.environ.get("KORVI_PLATFORM_ROOT")
    if not root:
        raise w.Failure(2, stderr="KORVI_PLATFORM_ROOT is not set\n")
    dev = os.path.join(root, "dev")
    os.makedirs(dev, mode=0o755, exist_ok=True)
    # The console passes on from whoever sits there now.
    handed = {int((world.get("console") or {}).get("uid", 0))}
    _hand_over(os.path.join(dev, "console"), uid, gid, 0o620, handed=handed)
    if uid != 0:
        import pwd
        try:
            home = pwd.getpwuid(uid).pw_dir
        except KeyError:
            home = ""
        if home.startswith("/") and home != "/":
            at = root + os.path.normpath(home)
            os.makedirs(os.path.dirname(at), mode=0o755, exist_ok=True)
            _hand_over(at, uid, gid, 0o700, folder=True)
        _hand_over(os.path.join(w.world_dir(), f"calls.{uid}.jsonl"), uid, gid, 0o644)
    world["console"] = {"uid": uid, "gid": gid}


def main_dseditgroup():
    w.run(sys.argv, handle_dseditgroup)


def main_fdesetup():
    w.run(sys.argv, handle_fdesetup)
