#!/usr/bin/env python3
"""The stand-in's shared block maps and the kept state's page file: every version keeps its own blocks while
its copies change theirs, a kept state gives each version back, writes a frozen page once, survives a record cut
short, and takes the plain maps an earlier stand-in kept."""

import os
import pickle
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import block_map, kept  # noqa: E402
from standin.agents import dedup_backup  # noqa: E402
from standin.state import State  # noqa: E402

PAGE = block_map.PAGE


def versions(count, blocks=10 * PAGE):
    """Version maps as backups make them: each a copy of the one before with a block of its own changed."""
    first = block_map.BlockMap({n: ("data", n) for n in range(blocks)})
    maps = [first]
    for v in range(1, count):
        nxt = maps[-1].copy()
        nxt[v * PAGE + 1] = ("data", 1000 + v)
        nxt.pop(v * PAGE + 2)
        maps.append(nxt)
    return maps


def plain(m):
    return dict(m.items())


class BlockMapTest(unittest.TestCase):
    def test_a_copy_changes_only_itself_and_shares_the_pages_it_did_not_change(self):
        maps = versions(4)
        self.assertEqual(plain(maps[0]), {n: ("data", n) for n in range(10 * PAGE)})
        for v in range(1, 4):
            mine = plain(maps[v])
            self.assertEqual(mine[v * PAGE + 1], ("data", 1000 + v))
            self.assertNotIn(v * PAGE + 2, mine)
            self.assertEqual(len(maps[v]), len(mine))
            self.assertEqual(len(mine), 10 * PAGE - v)
            for later in range(v + 1, 4):
                self.assertEqual(maps[later][v * PAGE + 1], ("data", 1000 + v), "a later version keeps it")
            self.assertEqual(maps[v - 1][v * PAGE + 1], ("data", v * PAGE + 1), "the version before is its own")
        shared = sum(1 for n, page in maps[3].pages().items() if maps[0].pages().get(n) is page)
        self.assertEqual(shared, 10 - 3, "only the pages a version changed are its own")

    def test_the_original_changed_after_a_copy_leaves_the_copy_as_it_was(self):
        original = block_map.BlockMap({1: ("zero",), PAGE + 1: ("data", 7)})
        copy = original.copy()
        original[1] = ("data", 9)
        original.pop(PAGE + 1)
        self.assertEqual(plain(copy), {1: ("zero",), PAGE + 1: ("data", 7)})
        self.assertEqual(plain(original), {1: ("data", 9)})
        self.assertFalse(original.frozen)
        self.assertTrue(copy.pages()[0].frozen)


class KeptPagesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-kept-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def kept_state(self, maps, open_last=True):
        state = State(self.folder, None)
        mem = dedup_backup.memory(state)
        for v, m in enumerate(maps):
            closed = not (open_last and v == len(maps) - 1)
            if closed:
                m.freeze()
            mem.files[v + 1] = {"path": "disk.img", "eof_size": 4096 * 10 * PAGE if closed else None,
                                "commit_id": v, "transfer_size": 0, "dedup_bytes": 0, "blocks": m,
                                "written": block_map.WrittenSet({v}) if closed else {v}}
        return state

    def taken(self):
        state = State(self.folder, None)
        self.assertTrue(kept.load(state, self.folder))
        return state

    def test_each_version_comes_back_and_a_frozen_page_is_written_once(self):
        maps = versions(5)
        state = self.kept_state(maps)
        first = kept.save(state, self.folder)
        again = kept.save(state, self.folder)
        pages_file = os.path.join(self.folder, kept.PAGES)
        size = os.path.getsize(pages_file)
        self.assertLess(again, first / 5, "a second save writes only what is not frozen")
        kept.save(state, self.folder)
        self.assertEqual(os.path.getsize(pages_file), size, "nothing frozen is written twice")

        files = dedup_backup.memory(self.taken()).files
        for v, m in enumerate(maps):
            self.assertEqual(plain(files[v + 1]["blocks"]), plain(m), "version %d" % (v + 1))
            self.assertEqual(set(files[v + 1]["written"]), {v})
        newest = files[5]["blocks"]
        self.assertFalse(newest.frozen, "the open version still changes in place")
        newest[3] = ("zero",)
        self.assertEqual(files[4]["blocks"][3], ("data", 3), "a page taken over is shared, not changed")

    def test_a_record_cut_short_is_cut_off_and_the_next_saves_go_on_after_the_last_whole_one(self):
        state = self.kept_state(versions(3))
        kept.save(state, self.folder)
        pages_file = os.path.join(self.folder, kept.PAGES)
        whole = os.path.getsize(pages_file)
        with open(pages_file, "ab") as f:
            f.write(pickle.dumps((999, "page", pickle.dumps({1: ("zero",)})))[:-5])

        taken = self.taken()
        self.assertEqual(os.path.getsize(pages_file), whole)
        files = dedup_backup.memory(taken).files
        nxt = files[3]["blocks"].copy()
        nxt[2] = ("zero",)
        files[4] = dict(files[3], blocks=nxt, eof_size=None, written={2})
        kept.save(taken, self.folder)
        again = dedup_backup.memory(self.taken()).files
        self.assertEqual(again[4]["blocks"][2], ("zero",))
        self.assertEqual(again[3]["blocks"][2], ("data", 2))

    def test_an_earlier_stand_ins_plain_maps_are_taken_and_frozen_when_closed(self):
        state = State(self.folder, None)
        dedup_backup.memory(state).files = {
            1: {"path": "disk.img", "eof_size": 8192, "commit_id": 1, "transfer_size": 0, "dedup_bytes": 0,
                "blocks": {0: ("data", 5), 1: ("zero",)}, "written": {0, 1}},
            2: {"path": "disk.img", "eof_size": None, "commit_id": 2, "transfer_size": 0, "dedup_bytes": 0,
                "blocks": {0: ("data", 6)}, "written": {0}}}
        picture = {"layout": 1, "config": {}, "public_keys": [], "accounts": {}, "repos": {}, "sessions": set(),
                   "devices": {}, "services": {"dedup_backup": dedup_backup.memory(state)}}
        with open(kept.path(self.folder), "wb") as f:
            pickle.dump(picture, f)

        files = dedup_backup.memory(self.taken()).files
        self.assertEqual(plain(files[1]["blocks"]), {0: ("data", 5), 1: ("zero",)})
        self.assertTrue(files[1]["blocks"].frozen)
        self.assertIsInstance(files[1]["written"], block_map.WrittenSet)
        self.assertFalse(files[2]["blocks"].frozen)
        self.assertEqual(files[2]["written"], {0})


if __name__ == "__main__":
    unittest.main()
