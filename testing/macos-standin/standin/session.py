"""Session and power events: notifyutil -p NAME and powermessage VALUE.

The daemon's event monitor listens on two root-only datagram sockets below the platform root (or
where KORVI_NOTIFY_SOCKET and KORVI_POWER_SOCKET put them). notifyutil posts a notification name;
powermessage posts one system power message, "<value as 8 hex digits> <notification id>", and for
the two messages the kernel waits on (can sleep, will sleep) waits up to 30 s for the answer
"allow <id>", recorded in the world's power.allowed list. Nobody listening is no error, as on a Mac.
"""
import os
import socket
import sys

from standin import world as w

CAN_SLEEP = 0xE0000270
WILL_SLEEP = 0xE0000280
ANSWER_WAIT = 30.0


def _socket_path(variable, default):
    configured = os.environ.get(variable)
    if configured:
        return configured
    return os.environ.get("KORVI_PLATFORM_ROOT", "") + default


def _post(path, payload, sock):
    try:
        sock.sendto(payload, path)
    except (FileNotFoundError, ConnectionRefusedError):
        return False
    return True


def notifyutil(args):
    if len(args) != 2 or args[0] != "-p":
        raise w.Failure(1, stderr="notifyutil: only -p NAME is stood in for\n")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        _post(_socket_path("KORVI_NOTIFY_SOCKET", "/var/run/korvi-notify.sock"), args[1].encode(), sock)
    return 0


def powermessage(args):
    if len(args) != 1:
        raise w.Failure(1, stderr="usage: powermessage VALUE (e.g. 0xE0000280)\n")
    try:
        value = int(args[0], 0)
    except ValueError:
        raise w.Failure(1, stderr=f"powermessage: not a number: {args[0]}\n")
    ident = os.getpid()
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(f"\0korvi-powermessage-{ident}")  # where the answer comes back
        path = _socket_path("KORVI_POWER_SOCKET", "/var/run/korvi-power.sock")
        if not _post(path, f"{value:08X} {ident}".encode(), sock) or value not in (CAN_SLEEP, WILL_SLEEP):
            return 0
        sock.settimeout(ANSWER_WAIT)
        try:
            answer = sock.recv(64).decode()
        except socket.timeout:
            print("no answer")
            return 3
    if answer != f"allow {ident}":
        print(f"unexpected answer: {answer}")
        return 4
    with w.locked() as world:
        world.setdefault("power", {}).setdefault("allowed", []).append({"message": f"{value:08X}", "id": ident})
    print("allowed")
    return 0


PROGRAMS = {"notifyutil": notifyutil, "powermessage": powermessage}


def main():
    w.run(sys.argv, PROGRAMS[os.path.basename(sys.argv[0])])
