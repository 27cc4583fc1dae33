"""dseditgroup -q -o checkmember -m USER GROUP and fdesetup list over the world's users[]:
{"name", "uuid", "admin", "filevault"}."""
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


def main_dseditgroup():
    w.run(sys.argv, handle_dseditgroup)


def main_fdesetup():
    w.run(sys.argv, handle_fdesetup)
