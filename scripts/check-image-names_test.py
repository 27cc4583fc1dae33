#!/usr/bin/env python3
"""check-image-names.py on small source trees: each way of naming a picture is found, and a missing picture, state,
listing or size fails the check."""

import json
import os
import struct
import sys
import tempfile
import types
import unittest
import zlib

# The checker's file name is no module name: its source runs in a module of its own.
CHECKER_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-image-names.py")
checker = types.ModuleType("check_image_names")
checker.__file__ = CHECKER_PATH
sys.modules["check_image_names"] = checker
with open(CHECKER_PATH, encoding="utf-8") as source:
    exec(compile(source.read(), CHECKER_PATH, "exec"), checker.__dict__)


def write_png(path, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\x80\x80\x80\xff" * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Tree:
    """A source tree with one program file and a rendered image folder."""

    def __init__(self, root):
        self.root = root
        self.images = os.path.join(root, "out")
        os.makedirs(os.path.join(self.images, "images"))
        os.makedirs(os.path.join(root, "ui-agent", "lib", "x"))
        self.listed, self.copies = [], []

    def source(self, text, name="ui-agent/lib/x/window.cpp"):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def picture(self, name, states=("",), size=64, listed=True, copy=False):
        for state in states:
            write_png(os.path.join(self.images, "images", name + state + ".png"), size, size)
        if listed:
            self.listed.append(name)
        if copy:
            self.copies.append(name)

    def check(self, bundle=()):
        with open(os.path.join(self.images, "images.json"), "w", encoding="utf-8") as f:
            json.dump({"images": self.listed, "tmp_images": self.copies}, f)
        return checker.check(self.root, self.images, list(bundle))


BUTTON_STATES = ("", "_hover", "_click", "_disable")

# (what, source text, pictures present as (name, states, size, listed, copy), expected fault or None)
CASES = [
    ("a literal name", 'void f() { getGlobalImage("logo", ImageManager::Normal); }',
     [("logo", ("",), 64, True, False)], None),
    ("a literal name without its picture", 'void f() { getGlobalImage("logo", ImageManager::Normal); }',
     [], "logo: not listed"),
    ("a requested state without its file", 'void f() { getGlobalImage("logo", ImageManager::Hover); }',
     [("logo", ("",), 64, True, False)], "logo: no hover picture"),
    ("an icon button needs all four states", 'void f() { new TolvIconButton(QStringLiteral("close")); }',
     [("close", ("", "_hover", "_click"), 64, True, False)], "close: no disable picture"),
    ("an icon button with all four states", 'void f() { b->setAllIcon(QStringLiteral("close")); }',
     [("close", BUTTON_STATES, 64, True, False)], None),
    ("a picture the registry cannot quarter", 'void f() { getGlobalImage("logo", ImageManager::Normal); }',
     [("logo", ("",), 66, True, False)], "is 66 x 66, not four times"),
    ("a listed name without its picture", "void f() {}", [("ghost", (), 64, True, False)],
     "ghost: listed in images.json without its picture"),
    ("a parameter names the picture at the callers",
     'void Pane::show(int id, char const* image) { getGlobalImage(image, ImageManager::Normal); }\n'
     'void Pane::update() { show(1, "status_ok"); show(2, "status_bad"); }',
     [("status_ok", ("",), 64, True, False)], "status_bad: not listed"),
    ("a variable's assignments",
     'void f(int t) { char const* icon = nullptr;\n switch (t) { case 1: icon = "info"; break; case 2: icon = "warn"; }\n'
     ' if (icon != nullptr) label->setPixmap(getGlobalImage(icon, ImageManager::Normal)); }',
     [("info", ("",), 64, True, False)], "warn: not listed"),
    ("a function's returns",
     'const char* iconName(int s, bool dark) { switch (s) { case 1: return dark ? "a" : "a_dark"; } return "b"; }\n'
     'void T::showIcon(int s) { name_ = QString::fromLatin1(iconName(s, isDark()));\n'
     '  item_->setIcon(QIcon(getGlobalImage(name_, ImageManager::Normal))); }',
     [("a", ("",), 64, True, False), ("b", ("",), 64, True, False)], "a_dark: not listed"),
    ("a file of the image folder named in code",
     'QString f() { return ImageManager::getInstance().getImageFolder() + QStringLiteral("/Lock.png"); }',
     [], "Lock: not listed"),
    ("a bundle's own picture", 'std::string f() { return path + "/Contents/Resources/app_img.png"; }', [],
     "app_img.png: a bundle's picture"),
    ("an argument the script cannot follow",
     'void f() { for (auto const& n : names) getGlobalImage(n.second, ImageManager::Normal); }', [],
     "cannot follow"),
    ("a test file is not read", 'void f() { getGlobalImage("only_in_tests", ImageManager::Normal); }', [], None),
]


class CheckImageNamesTest(unittest.TestCase):
    def test_cases(self):
        for what, text, pictures, fault in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree = Tree(root)
                name = "ui-agent/lib/x/window_test.cpp" if what.startswith("a test file") else "ui-agent/lib/x/window.cpp"
                tree.source(text, name)
                for picture, states, size, listed, copy in pictures:
                    tree.picture(picture, states, size, listed, copy)
                errors = tree.check()
                if fault is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(e.startswith(fault) or fault in e for e in errors), errors)

    def test_a_bundle_picture_that_is_rendered_passes(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.source('std::string f() { return path + "/Contents/Resources/app_img.png"; }')
            shipped = os.path.join(root, "app_img.png")
            write_png(shipped, 64, 64)
            self.assertEqual(tree.check([shipped]), [])

    def test_style_sheets(self):
        for what, sheet, pictures, fault in [
            ("a packaged picture", "QPushButton { image: url(IMG_LOC/bt_next.png); }", [("bt_next", False)], None),
            ("a missing packaged picture", "QPushButton { image: url(IMG_LOC/bt_gone.png); }", [],
             "bt_gone: not listed"),
            ("a style-sheet copy", "QComboBox::down-arrow { image: url(TMPIMG_LOC/tmp_arrow.png); }",
             [("arrow", True)], None),
            ("a style-sheet copy not listed for copying",
             "QComboBox::down-arrow { image: url(TMPIMG_LOC/tmp_arrow.png); }", [("arrow", False)],
             "arrow: used by a style sheet"),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree = Tree(root)
                tree.source("void f() {}")
                with open(os.path.join(root, "ui-agent", "app.stylesheet"), "w", encoding="utf-8") as f:
                    f.write("== some.section ==\n" + sheet + "\n")
                for picture, copy in pictures:
                    tree.picture(picture, copy=copy)
                errors = tree.check()
                if fault is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(e.startswith(fault) for e in errors), errors)


if __name__ == "__main__":
    sys.exit(unittest.main())
