#!/usr/bin/env python3
"""Checks that every picture the desktop programs ask for is rendered, in every state they ask for.

The names are read from the sources, so the check follows the code:
- C++ (.cpp outside tests): the picture argument of getGlobalImage (its state from the second argument),
  TolvIconButton and setAllIcon (all four states). An argument that is not a literal is followed: a parameter of the
  enclosing function makes that function a wrapper whose callers are read in turn, a call is read through its
  function's return statements, a variable through its assignments. A literal "<name>.png" is a file of the image
  folder ("…/Contents/Resources/<name>.png" one of a bundle's own, checked against --bundle-image).
- Style sheets (*.stylesheet, *.qss): url(IMG_LOC/<name>.png) and url(TMPIMG_LOC/tmp_<name>.png), the latter also
  listed under "tmp_images".
Each state file must be a PNG whose sides the image registry can quarter exactly (it shows a quarter of the drawn
size, times the screen's scale). Exit status 1 with one line per fault; an argument the script cannot follow is a
fault too, so that a new way of naming a picture is taught here rather than missed.

Usage: check-image-names.py --sources <repo> --images <resources folder> [--bundle-image <png> ...] [--list]
"""

import argparse
import json
import os
import re
import struct
import sys

STATES = {"Normal": "", "Hover": "_hover", "Click": "_click", "Disable": "_disable"}
ALL_STATES = frozenset(STATES)
# Where the programs' sources are; tests, benchmarks, test helpers and the widget gallery show test pictures.
CODE_DIRS = ("ui-agent/lib", "ui-agent/programs", "ui-common/lib", "widgets/lib", "alert-relay", "client/notifier")
SKIPPED_FILE = re.compile(r"(_test|_bench|_fuzz)\.cpp$")
ROOT_CALLS = {"getGlobalImage": None, "TolvIconButton": ALL_STATES, "setAllIcon": ALL_STATES}
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
WRAPPING_CALLS = ("QStringLiteral", "QLatin1String", "QString::fromLatin1", "QString::fromUtf8", "QString")
KEYWORDS = {"nullptr", "true", "false", "this", "const", "return"}


def strip_comments(text):
    """Comments blanked out (line breaks kept), string literals untouched."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        elif c == "'" and i + 2 < n:
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, start, open_char="(", close_char=")"):
    """Index of the bracket closing the one at `start`, skipping literals."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == open_char:
            depth += 1
        elif c == close_char:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def split_arguments(text):
    """Top-level comma-separated parts of an argument list."""
    parts, depth, current, i = [], 0, [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            current.append(text[i : j + 1])
            i = j + 1
            continue
        if c in "([{<" and not (c == "<" and depth == 0 and i > 0 and text[i - 1] == " "):
            depth += 1
        elif c in ")]}>" and depth > 0:
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    if current or parts:
        parts.append("".join(current).strip())
    return parts


def unwrap(expression):
    """`expression` without the string-making calls around it."""
    expression = expression.strip()
    changed = True
    while changed:
        changed = False
        for wrapper in WRAPPING_CALLS:
            if expression.startswith(wrapper + "(") and closing(expression, len(wrapper)) == len(expression) - 1:
                expression = expression[len(wrapper) + 1 : -1].strip()
                changed = True
    return expression


def is_declaration(argument):
    """A parameter declaration ("QString const& name"), seen where a definition matched the call pattern."""
    return re.fullmatch(r"(const\s+)?[\w:<>]+(\s+const)?\s*[&*]*\s+[&*]*\s*\w+", argument.strip()) is not None


class Source:
    def __init__(self, path, text):
        self.path = path
        self.text = strip_comments(text)
        self.functions = []  # (name, parameters, header start, body start, body end)
        header = re.compile(r"(?:\b[\w~]+::)*\b(\w+)\s*\(")
        for match in header.finditer(self.text):
            open_paren = match.end() - 1
            close_paren = closing(self.text, open_paren)
            if close_paren < 0:
                continue
            after = re.match(r"\s*(?:const\s*)?(?:override\s*)?(?:noexcept\s*)?(?::(?:[^{;]|\{[^{}]*\})*?)?\{",
                             self.text[close_paren + 1 :])
            if after is None or match.group(1) in ("if", "for", "while", "switch", "catch", "return"):
                continue
            parameters = split_arguments(self.text[open_paren + 1 : close_paren])
            if not all(not p or is_declaration(re.sub(r"\s*=.*$", "", p)) for p in parameters):
                continue
            names = [IDENTIFIER.findall(re.sub(r"\s*=.*$", "", p))[-1] if p else "" for p in parameters]
            body_start = close_paren + 1 + after.end() - 1
            body_end = closing(self.text, body_start, "{", "}")
            self.functions.append((match.group(1), names, match.start(), body_start, body_end))

    def line(self, position):
        return self.text.count("\n", 0, position) + 1

    def enclosing(self, position):
        best = None
        for function in self.functions:
            if function[2] <= position <= function[4] and (best is None or function[2] > best[2]):
                best = function
        return best


class Scanner:
    def __init__(self, sources):
        self.sources = sources
        self.wanted = {}  # name -> set of states
        self.where = {}  # name -> first "file:line"
        self.bundle_files = set()
        self.errors = []
        self.wrappers = {}  # function name -> {parameter index: states}
        self.followed = set()

    def want(self, name, states, where):
        if not NAME.match(name):
            self.errors.append(f"{where}: {name!r} is not a picture name")
            return
        self.wanted.setdefault(name, set()).update(states)
        self.where.setdefault(name, where)

    def scan(self):
        for source in self.sources:
            for match in re.finditer(r"(?<![\w:])(?<!::)\b(" + "|".join(ROOT_CALLS) + r")\s*\(", source.text):
                if source.text[max(0, match.start() - 2) : match.start()] == "::":
                    continue
                self.call(source, match, ROOT_CALLS[match.group(1)])
            for match in LITERAL.finditer(source.text):
                value = match.group(1)
                file_name = re.search(r"(?:^|/)([A-Za-z][A-Za-z0-9_]*)\.png$", value)
                if file_name is None:
                    continue
                where = f"{source.path}:{source.line(match.start())}"
                if "Contents/Resources/" in value:
                    self.bundle_files.add(file_name.group(1) + ".png")
                else:
                    self.want(file_name.group(1), {"Normal"}, where)
        # Wrappers found on the way: their callers name the pictures.
        done = set()
        while True:
            pending = [(f, i) for f, indexes in self.wrappers.items() for i in indexes if (f, i) not in done]
            if not pending:
                break
            for function, index in pending:
                done.add((function, index))
                states = self.wrappers[function][index]
                for source in self.sources:
                    for match in re.finditer(r"\b" + re.escape(function) + r"\s*\(", source.text):
                        self.call(source, match, states, index)

    def call(self, source, match, states, index=0):
        open_paren = match.end() - 1
        close_paren = closing(source.text, open_paren)
        arguments = split_arguments(source.text[open_paren + 1 : close_paren])
        where = f"{source.path}:{source.line(match.start())}"
        if len(arguments) <= index or is_declaration(arguments[index]) or arguments[index] == "":
            return
        if states is None:
            state = re.search(r"ImageManager::(\w+)", arguments[1]) if len(arguments) > 1 else None
            if state is None or state.group(1) not in STATES:
                self.errors.append(f"{where}: cannot tell which state {arguments[1:2]} asks for")
                return
            states = {state.group(1)}
        for name in self.resolve(source, arguments[index], match.start(), states, where, 0):
            self.want(name, states, where)

    def resolve(self, source, expression, position, states, where, depth):
        """The picture names `expression` can take, or [] after recording a wrapper or an error."""
        if depth > 6:
            self.errors.append(f"{where}: cannot follow {expression!r}")
            return []
        literals = [m.group(1) for m in LITERAL.finditer(expression)]
        if literals:
            return literals
        expression = unwrap(expression)
        if expression.startswith("getGlobalImage(") or re.fullmatch(r"\w*[Pp]ixmap\w*\(\s*\)|QPixmap\(\)", expression):
            return []  # a picture, not a name: the inner call is read where it stands
        call = re.fullmatch(r"(?:[\w]+::)*(\w+)\s*\((.*)\)", expression, re.S)
        if call is not None:
            names = []
            for function in (f for s in [source] for f in s.functions if f[0] == call.group(1)):
                body = source.text[function[3] : function[4]]
                for returned in re.finditer(r"\breturn\b([^;]*);", body):
                    names += self.resolve(source, returned.group(1), function[3], states, where, depth + 1)
            if not names:
                self.errors.append(f"{where}: cannot follow {expression!r}")
            return names
        identifier = re.fullmatch(r"(?:this->)?(\w+)", expression)
        if identifier is None or identifier.group(1) in KEYWORDS:
            self.errors.append(f"{where}: cannot follow {expression!r}")
            return []
        name = identifier.group(1)
        function = source.enclosing(position)
        if function is not None and name in function[1]:
            index = function[1].index(name)
            self.wrappers.setdefault(function[0], {}).setdefault(index, set()).update(states)
            return []
        names = []
        for assigned in re.finditer(r"\b" + re.escape(name) + r"\s*(?:=(?!=)|\{)\s*([^;]*);", source.text):
            value = assigned.group(1).strip().rstrip("}").strip()
            if value in KEYWORDS or value == "":
                continue
            names += self.resolve(source, value, assigned.start(), states, where, depth + 1)
        if not names:
            self.errors.append(f"{where}: cannot follow {expression!r}")
        return names


def style_sheet_names(path, text):
    """(name, is a style-sheet copy, "file:line") for every picture a style sheet refers to."""
    found = []
    for match in re.finditer(r"url\(\s*[\"']?(TMPIMG_LOC|IMG_LOC)/([^)\"']+?)[\"']?\s*\)", text):
        where = f"{path}:{text.count(chr(10), 0, match.start()) + 1}"
        folder, file_name = match.groups()
        stem = re.fullmatch(r"([A-Za-z0-9_]+)\.png", file_name)
        if stem is None:
            found.append((file_name, False, where))
            continue
        name = stem.group(1)
        if folder == "TMPIMG_LOC":
            found.append((name[4:] if name.startswith("tmp_") else "tmp_?" + name, True, where))
        else:
            found.append((name, False, where))
    return found


def png_size(path):
    """(width, height) of a PNG file, or None when it is not one."""
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def read_sources(root):
    sources, sheets = [], []
    for folder in CODE_DIRS:
        for directory, _, files in os.walk(os.path.join(root, folder)):
            if "/testing" in directory or "/build" in directory:
                continue
            for file_name in sorted(files):
                path = os.path.join(directory, file_name)
                relative = os.path.relpath(path, root)
                if file_name.endswith(".cpp") and not SKIPPED_FILE.search(file_name):
                    with open(path, encoding="utf-8") as f:
                        sources.append(Source(relative, f.read()))
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for file_name in sorted(files):
            if file_name.endswith((".stylesheet", ".qss")):
                path = os.path.join(directory, file_name)
                with open(path, encoding="utf-8") as f:
                    sheets.append((os.path.relpath(path, root), f.read()))
    return sources, sheets


def check(root, images, bundle_images, show_list=False):
    """The faults found, one line each."""
    sources, sheets = read_sources(root)
    scanner = Scanner(sources)
    scanner.scan()
    errors = list(scanner.errors)
    wanted = {name: set(states) for name, states in scanner.wanted.items()}
    style_sheet_copies = {}
    for path, text in sheets:
        for name, copy, where in style_sheet_names(path, text):
            wanted.setdefault(name, set()).add("Normal")
            scanner.where.setdefault(name, where)
            if copy:
                style_sheet_copies.setdefault(name, where)
    try:
        with open(os.path.join(images, "images.json"), encoding="utf-8") as f:
            listing = json.load(f)
    except (OSError, ValueError) as error:
        return errors + [f"{images}/images.json: {error}"]
    listed = set(listing.get("images", []))
    copies = set(listing.get("tmp_images", []))
    for name in sorted(wanted):
        where = scanner.where.get(name, "?")
        if name not in listed:
            errors.append(f"{name}: not listed in images.json (asked for at {where})")
        for state in sorted(wanted[name] | {"Normal"}):
            path = os.path.join(images, "images", name + STATES[state] + ".png")
            size = png_size(path)
            if size is None:
                errors.append(f"{name}: no {state.lower()} picture {path} (asked for at {where})")
            elif size[0] == 0 or size[1] == 0 or size[0] % 4 or size[1] % 4:
                errors.append(f"{name}: {path} is {size[0]} x {size[1]}, not four times a size in whole pixels")
        if show_list:
            print(f"{name}: {', '.join(sorted(wanted[name]))} ({where})")
    for name, where in sorted(style_sheet_copies.items()):
        if name not in copies:
            errors.append(f"{name}: used by a style sheet at {where} but not listed under tmp_images")
    for name in sorted(listed):
        if png_size(os.path.join(images, "images", name + ".png")) is None:
            errors.append(f"{name}: listed in images.json without its picture")
    shipped = {os.path.basename(p): p for p in bundle_images}
    for file_name in sorted(scanner.bundle_files):
        if file_name not in shipped or png_size(shipped[file_name]) is None:
            errors.append(f"{file_name}: a bundle's picture the code opens, not rendered")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--bundle-image", action="append", default=[])
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    errors = check(args.sources, args.images, args.bundle_image, args.list)
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
