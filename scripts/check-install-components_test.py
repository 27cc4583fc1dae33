#!/usr/bin/env python3
"""check-install-components.py on a small project: each way a component's target can miss what the component installs
is found, and what it builds, the configuration wrote or the sources hold passes."""

import os
import subprocess
import sys
import tempfile
import types
import unittest

# The checker's file name is no module name: its source runs in a module of its own.
CHECKER_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-install-components.py")
checker = types.ModuleType("check_install_components")
checker.__file__ = CHECKER_PATH
sys.modules["check_install_components"] = checker
with open(CHECKER_PATH, encoding="utf-8") as source:
    exec(compile(source.read(), CHECKER_PATH, "exec"), checker.__dict__)

CMAKE = os.environ.get("KORVI_CMAKE", "cmake")
NINJA = os.environ.get("KORVI_NINJA", "ninja")

# One component per case; korvi-component-<name> builds what the case says.
PROJECT = r"""
cmake_minimum_required(VERSION 3.25)
project(small NONE)
set(b "${CMAKE_BINARY_DIR}")
add_custom_command(OUTPUT "${b}/made.txt" COMMAND "${CMAKE_COMMAND}" -E touch "${b}/made.txt")
add_custom_target(maker DEPENDS "${b}/made.txt")
# One rule, two outputs: building one builds the other.
add_custom_command(OUTPUT "${b}/first.txt" "${b}/second.txt" COMMAND "${CMAKE_COMMAND}" -E touch "${b}/first.txt"
                   "${b}/second.txt")
add_custom_target(pair DEPENDS "${b}/first.txt")
add_custom_target(filler COMMAND "${CMAKE_COMMAND}" -E touch "${b}/folder/a" BYPRODUCTS "${b}/folder/a")
file(WRITE "${b}/configured.txt" "")
file(MAKE_DIRECTORY "${b}/folder" "${b}/empty")

install(FILES "${b}/made.txt" DESTINATION d COMPONENT built)
add_custom_target(korvi-component-built)
add_dependencies(korvi-component-built maker)

install(FILES "${b}/made.txt" DESTINATION d COMPONENT unbuilt)
add_custom_target(korvi-component-unbuilt)

install(FILES "${b}/second.txt" DESTINATION d COMPONENT sibling)
add_custom_target(korvi-component-sibling)
add_dependencies(korvi-component-sibling pair)

install(FILES "${b}/configured.txt" "${CMAKE_SOURCE_DIR}/CMakeLists.txt" DESTINATION d COMPONENT present)
add_custom_target(korvi-component-present)

install(FILES "${CMAKE_SOURCE_DIR}/missing.txt" DESTINATION d COMPONENT missing)
add_custom_target(korvi-component-missing)

install(DIRECTORY "${b}/folder/" DESTINATION e COMPONENT folder)
add_custom_target(korvi-component-folder)
add_dependencies(korvi-component-folder filler)

install(DIRECTORY "${b}/folder/" DESTINATION e COMPONENT unfilled)
add_custom_target(korvi-component-unfilled)

install(DIRECTORY "${b}/empty/" DESTINATION e COMPONENT empty)
add_custom_target(korvi-component-empty)

install(FILES "${b}/made.txt" DESTINATION d COMPONENT targetless)
"""


class ComponentsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        source = os.path.join(cls.scratch.name, "src")
        cls.build = os.path.join(cls.scratch.name, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(PROJECT)
        subprocess.run([CMAKE, "-S", source, "-B", cls.build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + NINJA],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_each_component(self):
        b = os.path.realpath(self.build)
        cases = {
            "built": [],
            "unbuilt": [f"unbuilt: installs {b}/made.txt, which korvi-component-unbuilt does not build"],
            "sibling": [],
            "present": [],
            "missing": ["missing: installs " + os.path.join(os.path.realpath(self.scratch.name), "src", "missing.txt") +
                        ", which does not exist"],
            "folder": [],
            "unfilled": [f"unfilled: installs {b}/folder/a (in the folder {b}/folder), which korvi-component-unfilled "
                         "does not build"],
            "empty": [f"empty: installs the folder {b}/empty, which no rule of the build fills"],
            "targetless": ["targetless: the build has no target korvi-component-targetless"],
        }
        for component, expected in cases.items():
            with self.subTest(component=component):
                self.assertEqual(checker.faults(self.build, [component], CMAKE, NINJA), expected)

    def test_exit_status(self):
        for components, status, line in ((["built", "folder"], 0, "Every file of built, folder is built"),
                                         (["built", "unbuilt"], 1, "unbuilt: installs ")):
            with self.subTest(components=components):
                run = subprocess.run([sys.executable, CHECKER_PATH, "--build-dir", self.build, "--cmake", CMAKE,
                                      "--ninja", NINJA, *components], capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(line, run.stdout)


if __name__ == "__main__":
    unittest.main()
