#!/usr/bin/env python3
"""Sends one request to the daemon's local socket and prints its reply.

    python3 scripts/ask-daemon.py SOCKET ACTION [JSON-MEMBERS]
    python3 scripts/ask-daemon.py /tmp/tolvern-backupd/backupd.sock get_status
    python3 scripts/ask-daemon.py /tmp/tolvern-backupd/backupd.sock get_status '{"log_id": 0}'

The framing is the daemon's: the JSON text followed by the 13-byte terminator, one request and one
reply per connection (client/include/korvi-daemon/ipc/message_terminator.h).
"""
import json
import socket
import sys

TERMINATOR = b"^^4713*8209^^"


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    request = json.loads(sys.argv[3]) if len(sys.argv) == 4 else {}
    request["action"] = sys.argv[2]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(60)
        try:
            conn.connect(sys.argv[1])
        except PermissionError:
            sys.exit(f"cannot reach the daemon's socket {sys.argv[1]}: permission denied "
                     "(the socket or a folder above it does not let this user in; ask as root, or as a user it admits)")
        except FileNotFoundError:
            sys.exit(f"no daemon socket at {sys.argv[1]}: is the daemon running, and on this socket?")
        except ConnectionRefusedError:
            sys.exit(f"nothing listens on {sys.argv[1]}: the daemon that made it has ended")
        conn.sendall(json.dumps(request, indent=3).encode() + b"\n" + TERMINATOR)
        received = b""
        while TERMINATOR not in received:
            chunk = conn.recv(65536)
            if not chunk:
                sys.exit("the daemon closed the connection without a reply")
            received += chunk
    print(received.split(TERMINATOR, 1)[0].decode(), end="")


if __name__ == "__main__":
    main()
