#!/usr/bin/env python3
"""Checks, without building anything, that building korvi-component-<name> builds every file that installing the
component copies from the build tree (cmake/KorviInstall.cmake).

What a component installs comes from the build tree's own install scripts, run by cmake as `cmake --install
--component` runs them but with file(INSTALL) recorded instead of carried out; what its target builds comes from
ninja's graph of that target. A file that the build makes must be in that graph; a folder from the build tree must
hold something the build makes, all of it in the graph; a file the build does not make (a source, a file the
configuration wrote, the system's) must exist.

usage: check-install-components.py --build-dir DIR [--cmake CMAKE] [--ninja NINJA] COMPONENT...
Prints each fault and exits 1 when there is one."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Defines file() before the install scripts run, so that each file(INSTALL) prints its type and sources and every
# other file() call (RPATH changes, links, the manifest) does nothing.
RECORDER = r"""
function(file subcommand)
  if(subcommand STREQUAL "INSTALL")
    cmake_parse_arguments(PARSE_ARGV 1 arg
      "OPTIONAL;MESSAGE_NEVER;USE_SOURCE_PERMISSIONS;FOLLOW_SYMLINK_CHAIN;FILES_MATCHING;EXCLUDE"
      "DESTINATION;TYPE;RENAME"
      "FILES;PERMISSIONS;FILE_PERMISSIONS;DIR_PERMISSIONS;PATTERN;REGEX;CONFIGURATIONS;COMPONENTS")
    foreach(path IN LISTS arg_FILES)
      message(NOTICE "korvi-installs:${arg_TYPE}:${path}")
    endforeach()
  endif()
endfunction()
set(CMAKE_INSTALL_COMPONENT "${COMPONENT}")
include("${BUILD_DIR}/cmake_install.cmake")
"""

ARROW = re.compile(r'^"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"(.*)$')
NODE = re.compile(r'^"(0x[0-9a-f]+)" \[label="(.*?)"(, shape=ellipse)?\]$')


def installed(cmake, build_dir, component):
    """[(type, absolute path)] of what installing `component` copies."""
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, "record.cmake")
        with open(script, "w", encoding="utf-8") as f:
            f.write(RECORDER)
        # A prefix in the scratch folder: the install scripts' own code (install(CODE)) may write below it.
        run = subprocess.run([cmake, "-D", "BUILD_DIR=" + build_dir, "-D", "COMPONENT=" + component, "-D",
                              "CMAKE_INSTALL_PREFIX=" + os.path.join(scratch, "prefix"), "-P", script],
                             capture_output=True, text=True, check=False)
    if run.returncode != 0:
        raise RuntimeError(f"running the install scripts for {component} failed:\n{run.stdout}{run.stderr}")
    files = []
    for line in run.stderr.splitlines():
        if line.startswith("korvi-installs:"):
            _, kind, path = line.split(":", 2)
            files.append((kind, os.path.normpath(os.path.join(build_dir, path))))
    return files


def built_by(ninja, build_dir, target, paths):
    """Those of `paths` (build outputs, absolute) that building `target` makes."""
    names = {os.path.relpath(path, build_dir): path for path in paths}
    # One graph of the target and the paths: a rule's outputs are labelled only where they were asked for.
    run = subprocess.run([ninja, "-C", build_dir, "-t", "graph", target, *names], capture_output=True, text=True,
                         check=True)
    labels, rules, inputs, outputs = {}, set(), {}, {}
    for line in run.stdout.splitlines():
        node = NODE.match(line)
        if node:
            if node.group(3):
                rules.add(node.group(1))
            else:
                labels[node.group(1)] = node.group(2)
            continue
        arrow = ARROW.match(line)
        if arrow:
            source, dest = arrow.group(1), arrow.group(2)
            inputs.setdefault(dest, set()).add(source)
            # An input is drawn to its rule without an arrow head; a rule, or a one-input rule's input, to an output.
            if "arrowhead=none" not in arrow.group(3):
                outputs.setdefault(source, set()).add(dest)
    start = next(n for n, label in labels.items() if label == target)
    reached, todo = {start}, [start]
    while todo:
        for source in inputs.get(todo.pop(), ()):
            if source not in reached:
                reached.add(source)
                todo.append(source)
    made = set(reached)
    for rule in reached & rules:
        made |= outputs.get(rule, set())
    return {names[label] for n, label in labels.items() if n in made and label in names}


def build_nodes(ninja, build_dir):
    """(every target name, the absolute paths of the files the build makes): a phony rule makes no file, and CMake
    names its own input files by phony rules."""
    run = subprocess.run([ninja, "-C", build_dir, "-t", "targets", "all"], capture_output=True, text=True,
                         check=True)
    names, files = set(), set()
    for line in run.stdout.splitlines():
        name, rule = line.rsplit(": ", 1)
        names.add(name)
        if rule != "phony":
            files.add(os.path.normpath(os.path.join(build_dir, name)))
    return names, files


def below(folder, path):
    return path.startswith(folder.rstrip("/") + "/")


def faults(build_dir, components, cmake="cmake", ninja="ninja"):
    """Each fault as one line; none when every component's target builds what it installs."""
    build_dir = os.path.realpath(build_dir)
    targets, outputs = build_nodes(ninja, build_dir)
    found = []
    for component in components:
        target = "korvi-component-" + component
        if target not in targets:
            found.append(f"{component}: the build has no target {target}")
            continue
        files = installed(cmake, build_dir, component)
        # What the build makes below each folder installed from the build tree.
        filled = {path: {output for output in outputs if below(path, output)}
                  for kind, path in files if kind == "DIRECTORY" and below(build_dir, path)}
        made = built_by(ninja, build_dir, target,
                        {path for kind, path in files if path in outputs}.union(*filled.values()))
        for kind, path in files:
            if not below(build_dir, path):
                if not os.path.lexists(path):
                    found.append(f"{component}: installs {path}, which does not exist")
            elif path in filled:
                if not filled[path]:
                    found.append(f"{component}: installs the folder {path}, which no rule of the build fills")
                for output in sorted(filled[path] - made):
                    found.append(f"{component}: installs {output} (in the folder {path}), which {target} "
                                 "does not build")
            elif path in outputs:
                if path not in made:
                    found.append(f"{component}: installs {path}, which {target} does not build")
            elif not os.path.lexists(path):
                found.append(f"{component}: installs {path}, which neither the build makes nor exists")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--ninja", default="ninja")
    parser.add_argument("components", nargs="+")
    args = parser.parse_args()
    found = faults(args.build_dir, args.components, args.cmake, args.ninja)
    for fault in found:
        print(fault)
    if found:
        return 1
    print(f"Every file of {', '.join(args.components)} is built by its component's target.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
