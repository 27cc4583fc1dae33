#!/usr/bin/env python3
"""Keeps each library's folders on the floors scripts/floors.txt gives them.

A library's code may include a header of its own floor or below. An include from a lower
floor to a higher one fails the check, with the file, the line and both folders, unless the
table lists that step with its reason; so does a circle of folders (on one floor). Tests, benchmarks and fuzz targets sit on top of their
library and are not checked. `--circles` prints, per library, the groups of folders that
include each other in a circle (whatever the table says), and `--graph` every folder step.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE = os.path.join(ROOT, "scripts", "floors.txt")

# library: (source root, public include prefix, the prefix's folder below include/)
LIBRARIES = {
    "core": ("core/lib", "tolvkit"),
    "engine": ("engine/lib", "tolvdedup-engine"),
    "client": ("client/lib", "korvi-daemon"),
    "kext": ("kext/lib", "korvi-kext"),
    "widgets": ("widgets/lib", "tolvmira-qt"),
    "ui-agent": ("ui-agent/lib", "korvi-ui"),
    "ui-common": ("ui-common/lib", "korvi-ui-common"),
}
# Headers published under another prefix, by the folder that builds them.
EXTRA_PREFIXES = {"korvi-crypto-utils": ("core", "platform")}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Test programs and the headers only they include (fixtures and test support beside the tests).
NOT_LIBRARY_CODE = re.compile(r"_(test|bench|fuzz)\.cpp$|_(fixture|test_support|test_util)\.h$|_test_[a-z_]*\.h$")


def read_table(path):
    """Returns {library: [[folders of floor 0], [floor 1], ...]} and {(library, from, to): reason}."""
    floors, allowed = defaultdict(list), {}
    library = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                library = line[1:-1].strip()
                continue
            if library is None:
                sys.exit(f"{path}:{number}: a floor before any [library] heading")
            if line.startswith("allow "):
                m = re.match(r"allow\s+(\S+)\s*->\s*(\S+)\s*:\s*(.+)$", line)
                if not m:
                    sys.exit(f"{path}:{number}: expected 'allow FROM -> TO: reason'")
                allowed[(library, m.group(1), m.group(2))] = m.group(3)
                continue
            floors[library].append(line.split())
    return floors, allowed


def source_files(library):
    """Yields (path relative to ROOT, folder) of every C++ file of the library's code."""
    src, prefix = LIBRARIES[library]
    roots = [(src, 0), (os.path.join(os.path.dirname(src), "include", prefix), 0)]
    for base, _ in roots:
        top = os.path.join(ROOT, base)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, top)
                folder = rel.split(os.sep, 1)[0] if os.sep in rel else ""
                yield os.path.relpath(full, ROOT), folder


def folder_of_include(library, including_file, kind, target):
    """The (library, folder) an include names, or None for a system or outside header."""
    parts = target.split("/")
    for lib, (_, prefix) in LIBRARIES.items():
        if parts[0] == prefix and len(parts) > 2:
            return lib, parts[1]
    if parts[0] in EXTRA_PREFIXES:
        return EXTRA_PREFIXES[parts[0]]
    if kind != '"':
        return None
    # A quoted include: beside the file, else below the library's source root (its private include folder).
    src = LIBRARIES[library][0]
    beside = os.path.normpath(os.path.join(os.path.dirname(including_file), target))
    for base, prefix_root in ((src, src), (os.path.join(os.path.dirname(src), "include", LIBRARIES[library][1]), None)):
        if beside.startswith(base + os.sep) and os.path.exists(os.path.join(ROOT, beside)):
            rel = os.path.relpath(beside, base)
            return library, rel.split(os.sep, 1)[0] if os.sep in rel else ""
    if len(parts) > 1 and os.path.exists(os.path.join(ROOT, src, target)):
        return library, parts[0]
    return None


def includes(library):
    """Yields (file, line number, folder of the file, folder included) for the library's own code."""
    for path, folder in source_files(library):
        if NOT_LIBRARY_CODE.search(os.path.basename(path)) or folder in ("testing", "test_support"):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                to = folder_of_include(library, path, m.group(1), m.group(2))
                if to is None or to[0] != library or to[1] == folder or not to[1]:
                    continue
                yield path, number, folder, to[1]


def circles(edges):
    """Strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on, groups = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {b for a in edges for b in edges[a]})

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in nodes:
        if v not in index:
            visit(v)
    return groups


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--circles", action="store_true", help="print each library's folder circles and exit")
    parser.add_argument("--graph", action="store_true", help="print each library's folder steps and exit")
    parser.add_argument("libraries", nargs="*", default=list(LIBRARIES))
    args = parser.parse_args()

    if args.circles or args.graph:
        for library in args.libraries:
            edges = defaultdict(set)
            sites = defaultdict(list)
            for path, number, a, b in includes(library):
                edges[a].add(b)
                sites[(a, b)].append(f"{path}:{number}")
            if args.graph:
                for a in sorted(edges):
                    for b in sorted(edges[a]):
                        print(f"{library}: {a} -> {b}  ({len(sites[(a, b)])}: {sites[(a, b)][0]})")
                continue
            groups = circles(edges)
            pairs = sorted((a, b) for a in edges for b in edges[a] if a < b and a in edges.get(b, ()))
            print(f"{library}: {len(groups)} circle(s), {len(pairs)} pair(s) of folders including each other")
            for g in groups:
                print(f"  {len(g)} folders: {' '.join(g)}")
        return 0

    floors, allowed = read_table(TABLE)
    failures = 0
    for library in args.libraries:
        floor_of = {}
        for level, names in enumerate(floors.get(library, [])):
            for name in names:
                floor_of[name] = level
        src = LIBRARIES[library][0]
        for _, folder in source_files(library):
            if folder and folder not in floor_of and folder not in ("testing", "test_support"):
                print(f"{src}/{folder}: a folder with no floor in scripts/floors.txt [{library}]")
                floor_of[folder] = None
                failures += 1
        edges = defaultdict(set)
        for path, number, a, b in includes(library):
            edges[a].add(b)
            fa, fb = floor_of.get(a), floor_of.get(b)
            if fa is None or fb is None or fb <= fa:
                continue
            if (library, a, b) in allowed:
                continue
            print(f"{path}:{number}: {a} (floor {fa}) includes {b} (floor {fb}), a floor above it")
            failures += 1
        # Folders sharing a floor may include each other, but not in a circle.
        for group in circles(edges):
            print(f"{src}: folders {' '.join(group)} include each other in a circle [{library}]")
            failures += 1
    if failures:
        print(f"floor check: {failures} problem(s); move the code down, or list the step in scripts/floors.txt "
              "with its reason", file=sys.stderr)
        return 1
    print("floor check: every include keeps its floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
