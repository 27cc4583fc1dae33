#!/usr/bin/env python3
"""A one-node OpenStack Swift on loopback for tests: memcached and Debian's account,
container, object and proxy servers with tempauth, the rings and configuration in a given
folder, every port chosen free at start. Once the proxy hands out a token and the test
container exists, it writes ready.json (storage_url, token, container) into the folder and
runs until SIGTERM or until its parent is gone, then stops every server it started.

Run as root, the servers drop to the "swift" user, which owns the storage folder."""

import argparse
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

SERVERS = ("account", "container", "object")
USER, KEY = "test:tester", "testing"

# Debian's servers read the hash settings from /etc/swift before their own configuration
# names another folder; this one starts them with the folder's swift.conf from the first.
SERVER_MAIN = """
import sys
import swift.common.utils as utils
utils.SWIFT_CONF_FILE = sys.argv[1]
from swift.common.wsgi import run_wsgi
kind = sys.argv[3]
options = {}
if kind == "object-server":
    from swift.obj import server
    options["global_conf_callback"] = server.global_conf_callback
sys.exit(run_wsgi(sys.argv[2], kind, **options))
"""


STARTED = time.monotonic()


def progress(step):
    print("%.1f s: %s" % (time.monotonic() - STARTED, step), flush=True)


def free_ports(count):
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


def build_rings(folder, ports):
    from swift.common.ring import RingBuilder
    for name in SERVERS:
        builder = RingBuilder(2, 1, 1)
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": ports[name],
                         "device": "d1", "weight": 100})
        builder.rebalance()
        builder.get_ring().save(os.path.join(folder, name + ".ring.gz"))


def configure(folder, ports, user):
    storage = os.path.join(folder, "srv")
    os.makedirs(os.path.join(storage, "d1"), exist_ok=True)
    write(os.path.join(folder, "swift.conf"),
          "[swift-hash]\nswift_hash_path_suffix = korvi-test\n\n"
          "[storage-policy:0]\nname = local\ndefault = yes\n")
    common = ("[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = %d\nworkers = 1\nuser = %s\nswift_dir = %s\n"
              "devices = %s\nmount_check = false\nlog_name = %s\nlog_level = WARNING\n"
              "log_udp_host = 127.0.0.1\nlog_udp_port = 9\n\n")
    for name in SERVERS:
        write(os.path.join(folder, name + "-server.conf"),
              common % (ports[name], user, folder, storage, name) +
              "[pipeline:main]\npipeline = %s-server\n\n[app:%s-server]\nuse = egg:swift#%s\n"
              % (name, name, name))
    write(os.path.join(folder, "proxy-server.conf"),
          common % (ports["proxy"], user, folder, storage, "proxy") +
          "[pipeline:main]\npipeline = catch_errors cache tempauth proxy-server\n\n"
          "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n\n"
          "[filter:catch_errors]\nuse = egg:swift#catch_errors\n\n"
          "[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = 127.0.0.1:%d\n\n"
          "[filter:tempauth]\nuse = egg:swift#tempauth\nuser_test_tester = %s .admin\n"
          % (ports["memcached"], KEY))
    return storage


def request(method, url, headers):
    req = urllib.request.Request(url, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=5) as reply:
        return reply.status, reply.headers


def wait_ready(base, container, children, deadline):
    """The token once tempauth answers, then the container once the servers behind take it."""
    token = url = None
    while time.monotonic() < deadline:
        for child in children:
            if child.poll() is not None:
                raise RuntimeError("%s ended at start with %s" % (child.args[-1], child.returncode))
        try:
            if token is None:
                _, headers = request("GET", base + "/auth/v1.0", {"X-Auth-User": USER, "X-Auth-Key": KEY})
                token, url = headers["X-Auth-Token"], headers["X-Storage-Url"]
                progress("token taken")
            status, _ = request("PUT", url + "/" + container, {"X-Auth-Token": token})
            if status in (201, 202):
                return url, token
        except (urllib.error.URLError, ConnectionError, OSError):
            pass
        time.sleep(0.05)
    raise RuntimeError("not ready in time")


class Stopped(Exception):
    pass


def stop(*_):
    raise Stopped()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--container", default="korvi-test")
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    parent = os.getppid()
    signal.signal(signal.SIGTERM, stop)

    os.umask(0o022)  # the servers read what this writes
    root = os.geteuid() == 0
    user = "swift" if root else pwd.getpwuid(os.geteuid()).pw_name
    names = ("proxy", "memcached") + SERVERS
    ports = dict(zip(names, free_ports(len(names))))
    storage = configure(folder, ports, user)
    os.chmod(folder, 0o755)  # the servers' user reaches its configuration and storage
    if root:
        account = pwd.getpwnam("swift")
        for where, _, files in os.walk(storage):
            for entry in [where] + [os.path.join(where, f) for f in files]:
                os.chown(entry, account.pw_uid, account.pw_gid)

    log = open(os.path.join(folder, "servers.log"), "w")
    children = []

    # A closed standard input would let a server's own pipes take descriptor 0, which its
    # workers then replace with /dev/null. Each server gets a session of its own: on SIGTERM it
    # signals its whole process group, which would otherwise be the test run's.
    def start(name):
        children.append(subprocess.Popen(
            [sys.executable, "-c", SERVER_MAIN, os.path.join(folder, "swift.conf"),
             os.path.join(folder, name + "-server.conf"), name + "-server"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))

    try:
        memcached = ["memcached", "-l", "127.0.0.1", "-p", str(ports["memcached"]), "-U", "0", "-m", "16"]
        if root:
            memcached += ["-u", "swift"]
        children.append(subprocess.Popen(memcached, stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        # The storage servers read no ring at start: the rings are built while they start.
        for name in SERVERS:
            start(name)
        build_rings(folder, ports)
        progress("rings built")
        start("proxy")
        url, token = wait_ready("http://127.0.0.1:%d" % ports["proxy"], args.container, children,
                                time.monotonic() + 110)
        progress("ready")
        ready = os.path.join(folder, "ready.json")
        write(ready + ".tmp", json.dumps({"storage_url": url, "token": token, "container": args.container}))
        os.rename(ready + ".tmp", ready)
        while os.getppid() == parent:
            time.sleep(0.2)
    except Stopped:
        pass
    finally:
        for child in children:
            child.terminate()
        for child in children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("swift node: %s" % e, file=sys.stderr)
        sys.exit(1)
