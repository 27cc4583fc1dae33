"""The desktop session's tools: xdg-open, the address opener; defaults, the user's global defaults; osascript."""
import os
import sys

from standin import world as w


def xdg_open(args):
    """xdg-open ADDRESS: hands ADDRESS to the program the world registers for its scheme, started
    detached with ADDRESS as its last argument, as a desktop does; any other address is taken as
    shown (a browser) and only recorded."""
    if len(args) != 1 or not args[0] or args[0].startswith("-"):
        raise w.Failure(1, stderr="xdg-open: unexpected argument\nTry 'xdg-open --help' for more information.\n")
    address = args[0]
    scheme = address.split(":", 1)[0].lower() if ":" in address else ""
    with w.locked() as world:
        handler = world.get("url_handlers", {}).get(scheme)
    if handler:
        import subprocess
        try:
            subprocess.Popen(list(handler) + [address], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as e:
            raise w.Failure(4, stderr=f"xdg-open: no method available for opening '{address}' ({e.strerror})\n")
    return 0


def global_defaults_file():
    """The user's global defaults domain, a property list, below the platform root."""
    home = os.path.expanduser("~")
    return os.environ.get("KORVI_PLATFORM_ROOT", "") + home + "/Library/Preferences/.GlobalPreferences.plist"


def _read_defaults(path):
    if not os.path.exists(path):
        return {}
    import plistlib  # only defaults reads property lists
    with open(path, "rb") as f:
        return plistlib.load(f)


def defaults(args):
    """defaults read|write|delete -g KEY [VALUE]: the global domain's string keys."""
    usage = "defaults: only read|write|delete -g KEY [VALUE] is stood in for\n"
    if len(args) < 3 or args[1] not in ("-g", "NSGlobalDomain"):
        raise w.Failure(1, stderr=usage)
    verb, key = args[0], args[2]
    path = global_defaults_file()
    domain = _read_defaults(path)
    if verb == "read" and len(args) == 3:
        if key not in domain:
            raise w.Failure(1, stderr=f"The domain/default pair of (kCFPreferencesAnyApplication, {key}) does not exist\n")
        print(domain[key])
        return 0
    if verb == "write" and len(args) == 4:
        domain[key] = args[3]
    elif verb == "delete" and len(args) == 3:
        if key not in domain:
            raise w.Failure(1, stderr=f"Domain (kCFPreferencesAnyApplication) not found.\nDefaults have not been changed.\n")
        del domain[key]
    else:
        raise w.Failure(1, stderr=usage)
    from standin import plist
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Replaced whole, as the system does, so that a reader never sees half a file.
    with open(path + ".tmp", "w") as f:
        f.write(plist.dumps(domain))
    os.replace(path + ".tmp", path)
    return 0


def osascript(args):
    """osascript -e SCRIPT: runs nothing; the call log is the record of what was asked (the login window's
    shut-down dialog). Other forms fail as the tool does without a script."""
    if len(args) != 2 or args[0] != "-e" or not args[1]:
        raise w.Failure(1, stderr="osascript: only -e SCRIPT is stood in for\n")
    return 0


PROGRAMS = {"xdg-open": xdg_open, "defaults": defaults, "osascript": osascript}


def main():
    w.run(sys.argv, PROGRAMS[os.path.basename(sys.argv[0])])
