#!/usr/bin/env python3
"""Local stand-in of the cloud for tests: the backup service's calls, an OpenStack
Swift object store, scripted faults and a request log, over HTTPS on loopback.

Prints "PORT <n>" on standard output once it listens (port 0: the system picks one)."""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import kept, server, tls  # noqa: E402
from standin.state import State  # noqa: E402


def watch_stdin(leave):
    # The test keeps our standard input open; when it dies the pipe closes and we go too.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        leave()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tls-dir", help="folder with ca.pem, server-cert.pem and server-key.pem; "
                        "created there (new CA and server certificate) when missing")
    parser.add_argument("--cert-host", action="append", default=None,
                        help="DNS name or IP address the server certificate is issued for "
                             "(repeatable; default 127.0.0.1 and localhost)")
    parser.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    parser.add_argument("--public-key", action="append", default=[],
                        help="PEM file of a public key whose request signatures are accepted")
    parser.add_argument("--port-file", help="also write the port into this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="exit when standard input reaches end of file")
    parser.add_argument("--data-dir", help="folder that keeps the stored objects' bodies (created when missing, "
                        "left in place); default a temporary folder removed at exit")
    parser.add_argument("--key-cache", help="folder where the real keys' RSA keys are kept and taken from by "
                        "later instances (created when missing); default: made afresh per instance")
    parser.add_argument("--keep-state", action="store_true",
                        help="keep what the instance knows in --data-dir (standin-state.pickle) and take it over "
                        "from an earlier instance there: stored objects, the services' memory, settings")
    args = parser.parse_args()
    if args.keep_state and not args.data_dir:
        parser.error("--keep-state needs --data-dir")

    own_folder = None if args.data_dir else tempfile.mkdtemp(prefix="cloud-standin-")

    state = State(args.data_dir or own_folder, args.key_cache)
    if args.keep_state:
        kept.load(state, args.data_dir)
        state.keeper = kept.Keeper(state, args.data_dir)
    leaving = threading.Lock()

    def leave():
        # Standard input's end and SIGTERM may both ask: the first one saves and exits.
        if not leaving.acquire(blocking=False):
            return
        if state.keeper is not None:
            state.keeper.save_now()
        if own_folder:
            shutil.rmtree(own_folder, ignore_errors=True)
        os._exit(0)

    for path in args.public_key:
        with open(path, "rb") as f:
            state.add_public_key(f.read())

    context = None
    untrusted = None
    if not args.plain:
        if not args.tls_dir:
            parser.error("--tls-dir is required unless --plain is given")
        hosts = args.cert_host or ["127.0.0.1", "localhost"]
        context = tls.server_context(tls.ensure_certificates(args.tls_dir, hosts))
        # Same names, another CA that no client is given: for the certificate-failure cases.
        untrusted = tls.server_context(tls.ensure_certificates(os.path.join(args.tls_dir, "untrusted"), hosts))

    httpd = server.StandinServer(state, context, untrusted)
    port = httpd.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("PORT %d" % port, flush=True)

    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, args=(leave,), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: leave())
    try:
        httpd.serve_forever(poll_interval=0.2)
    finally:
        leave()


if __name__ == "__main__":
    main()
