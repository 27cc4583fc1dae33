"""Property-list XML as plistlib writes it (sorted keys, tab indents), for the values the stand-in
prints: plistlib pulls in datetime, expat and more on every tool run. Any other value is left to
plistlib, so the text is always what plistlib would write."""
import sys

HEADER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
          '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
          '<plist version="1.0">\n')


class _Unwritten(Exception):
    pass


def _escape(text):
    for c in text:
        if c < " " and c not in "\t\n\r":
            raise _Unwritten  # plistlib refuses control characters; its own error is the one to see
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _write(out, value, depth):
    pad = "\t" * depth
    if isinstance(value, str):
        out.append(f"{pad}<string>{_escape(value)}</string>\n")
    elif value is True:
        out.append(f"{pad}<true/>\n")
    elif value is False:
        out.append(f"{pad}<false/>\n")
    elif isinstance(value, int) and -(1 << 63) <= value < (1 << 64):
        out.append(f"{pad}<integer>{value}</integer>\n")
    elif isinstance(value, dict):
        if not value:
            out.append(f"{pad}<dict/>\n")
            return
        if not all(isinstance(k, str) for k in value):
            raise _Unwritten
        out.append(f"{pad}<dict>\n")
        for key in sorted(value):
            out.append(f"{pad}\t<key>{_escape(key)}</key>\n")
            _write(out, value[key], depth + 1)
        out.append(f"{pad}</dict>\n")
    elif isinstance(value, (list, tuple)):
        if not value:
            out.append(f"{pad}<array/>\n")
            return
        out.append(f"{pad}<array>\n")
        for item in value:
            _write(out, item, depth + 1)
        out.append(f"{pad}</array>\n")
    else:
        raise _Unwritten


def dumps(value):
    """The XML property list of `value`, keys sorted, as text."""
    out = [HEADER]
    try:
        _write(out, value, 0)
    except _Unwritten:
        import plistlib
        return plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=True).decode()
    out.append("</plist>\n")
    return "".join(out)


def emit(value):
    sys.stdout.write(dumps(value))
