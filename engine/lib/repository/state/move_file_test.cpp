/*
 * Checks that a commit's list of file moves survives a trip through its record file, and that
 * carrying the moves out gives the same repository whether they run once or are redone after a
 * kill. The record tests write a plan, damage its header or body and expect listAll to refuse it.
 * The action tests call moveFile directly, with redo off and on, over small files in a temporary
 * directory. The commit tests join both halves: Tree builds a repository with a plan, the record
 * is written before the first move, and the redo replays what the record lists.
 */
#include <tolvdedup-engine/repository/move_file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::readFile;
using testing::Says;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Rewrites a record's header field bytes and refreshes the header CRC, apart from the
// code under test.
void patchHeader(const std::string& path, size_t offset, const std::string& bytes) {
  // The CRC covers bytes 0 to 59 and sits big-endian in bytes 60 to 63, so it has to be taken
  // after the new field bytes are in place.
  std::string file = readFile(path);
  file.replace(offset, bytes.size(), bytes);
  std::string crc(4, '\0');
  be::store32(crc.data(), crc32(0, file.data(), 60));
  file.replace(60, 4, crc);
  writeFile(path, file);
}

// Replaces the body behind the header of `record` with `body`, its CRC and length right.
void writeBody(const std::string& path, const std::string& record, const std::string& body) {
  // The new body must be in the file first, because patchHeader reads the file back. The 12 bytes
  // then patched at offset 8 are the body CRC (8 to 11) and the body length (12 to 19).
  writeFile(path, record.substr(0, 64) + body);
  std::string fields(12, '\0');
  be::store32(fields.data(), crc32(0, body.data(), body.size()));
  be::store64(fields.data() + 4, body.size());
  patchHeader(path, 8, fields);
}

TEST(MoveRecord, RoundTripKeepsOrderAndEveryField) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path area(dir.path());
  // The merge move goes in with countSize false and comes back true, so the list comparison below
  // passes only because equality leaves that field out.
  const std::list<FileMoved> moves = {
      {"/r/@data/@data_write/Pool/1/2.ref", "/r/@data/Pool/1/2.ref", MoveFile::FORCE_RENAME, true},
      {"", "/r/@data/Hot/3.cand", MoveFile::SAFE_UNLINK, true},
      {"/w/with space/and \"quotes\"", "/d/x", MoveFile::CLONE, true},
      {"", "", MoveFile::FORCE_UNLINK, true},
      {"/w/file_map.db", "/d/file_map.db", MoveFile::MERGE_FILE_MAP, false},
      {"/w/new", "/d/new", MoveFile::SAFE_RENAME, true},
  };
  EXPECT_FALSE(FileMoveRecordRead::exist(area));
  FileMoveRecordWrite::write(area, moves);
  EXPECT_TRUE(FileMoveRecordRead::exist(area));
  EXPECT_EQ(FileMoveRecordRead::path(area).posix_str(), dir.file("move_file"));
  EXPECT_EQ(FileMoveRecordWrite::getRecordFilePath(area).posix_str(), dir.file("move_file"));

  const std::list<FileMoved> back = FileMoveRecordRead::listAll(area);
  EXPECT_EQ(back, moves);
  for (const auto& m : back) EXPECT_TRUE(m.countSize);  // not kept in the file

  // Header: "mOve" 0.0, CRC and length of the text archive that follows.
  const std::string file = readFile(dir.file("move_file"));
  const std::string body = file.substr(64);
  EXPECT_EQ(file.substr(0, 8), std::string("mOve\0\0\0\0", 8));
  EXPECT_EQ(be::load32(file.data() + 8), crc32(0, body.data(), body.size()));
  EXPECT_EQ(be::load64(file.data() + 12), body.size());
  EXPECT_EQ(be::load32(file.data() + 60), crc32(0, file.data(), 60));
  EXPECT_THAT(body, ::testing::StartsWith("22 serialization::archive "));
  // Strings are stored behind their length, here 26 and 4, so spaces and quotes need no escaping.
  // The closing 0 is CLONE written as an int.
  EXPECT_THAT(body, ::testing::HasSubstr(" 26 /w/with space/and \"quotes\" 4 /d/x 0"));

  // A pending plan is never overwritten.
  EXPECT_THROW(FileMoveRecordWrite::write(area, {}), ex::FileExist);
  // The record is opened with O_EXCL, so the refused write fails before it can touch a byte of the
  // pending plan.
  EXPECT_EQ(readFile(dir.file("move_file")), file);
  FileMoveRecordWrite::removeRecordFile(area);
  EXPECT_FALSE(FileMoveRecordRead::exist(area));
  EXPECT_THROW(FileMoveRecordWrite::removeRecordFile(area), ex::FileNotExist);

  // An empty plan is still a valid record: exist would report it, and listAll gives back an empty
  // list.
  FileMoveRecordWrite::write(area, {});
  EXPECT_TRUE(FileMoveRecordRead::listAll(area).empty());
}

TEST(MoveRecord, DamagedRecordsAreRefused) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path area(dir.path());
  const std::string path = dir.file("move_file");
  FileMoveRecordWrite::write(area, {{"/a", "/b", MoveFile::FORCE_RENAME, true}});
  const std::string good = readFile(path);

  patchHeader(path, 6, std::string("\0\1", 2));  // version 0.1
  EXPECT_THROW(FileMoveRecordRead::listAll(area), dex::NotSupportNewerVersion);

  // Three bytes are cut off while the header keeps the full length. The body should have size - 64
  // bytes but the file yields size - 67, and both numbers appear in the message.
  writeFile(path, good.substr(0, good.size() - 3));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { FileMoveRecordRead::listAll(area); }),
              Says("failed to read from [" + path + "], ret[" + std::to_string(good.size() - 67) + "], dataSize[" +
                   std::to_string(good.size() - 64) + "]"));

  std::string flipped = good;
  // This byte is the action digit before the final newline. Flipping its lowest bit turns '1' into
  // '0', FORCE_RENAME into CLONE, which is still a well-formed archive, so only the body CRC can
  // tell.
  flipped[good.size() - 2] ^= 0x01;
  writeFile(path, flipped);
  EXPECT_THROW(FileMoveRecordRead::listAll(area), ex::DataCorrupt);

  // A body whose CRC is right but which is no archive.
  writeBody(path, good, "not an archive");
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { FileMoveRecordRead::listAll(area); }),
              ::testing::HasSubstr("[" + path + "] exception from archive: ["));

  // A length far beyond the file is reported, never allocated.
  writeFile(path, good);
  std::string huge(8, '\0');
  // The buffer is sized by the smaller of the claimed length and the bytes behind the header, so a
  // claim of 2^62 ends as a short read.
  be::store64(huge.data(), 1ULL << 62);
  patchHeader(path, 12, huge);
  EXPECT_THROW(FileMoveRecordRead::listAll(area), dex::DedupException);

  // Archives whose CRC is right but whose string length or list count reaches past the
  // record's bytes are corrupt before anything is sized by them.
  const std::string body = good.substr(64);
  // In this tail the first 1 is the list count, each 2 is a string length and the last 1 is the
  // action. The assertion pins that layout, since the damaged tails below replace those numbers by
  // position.
  ASSERT_THAT(body, ::testing::EndsWith(" 1 0 0 0 2 /a 2 /b 1\n"));
  const std::string prefix = body.substr(0, body.size() - std::string(" 1 0 0 0 2 /a 2 /b 1\n").size());
  // In turn these enlarge the length of src, the length of dst (to 2^64 - 1) and the list count.
  for (const std::string& tail :
       {std::string(" 1 0 0 0 4000000000 /a 2 /b 1\n"), std::string(" 1 0 0 0 2 /a 18446744073709551615 /b 1\n"),
        std::string(" 1000000000000 0 0 0 2 /a 2 /b 1\n")}) {
    SCOPED_TRACE(tail);
    const std::string damaged = prefix + tail;
    writeBody(path, good, damaged);
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { FileMoveRecordRead::listAll(area); }),
                ::testing::HasSubstr("beyond its [" + std::to_string(damaged.size()) + "] bytes"));
  }
}

class MoveActions : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir.file(name); }
  // An empty source stays empty instead of becoming a path in the directory: a redo skips its
  // check for a missing source only when src is empty, as it is for the unlinks.
  FileMoved move(const std::string& src, const std::string& dst, MoveFile::ACTION action) const {
    return {src.empty() ? "" : at(src), at(dst), action, true};
  }
  tolvkit::testing::TempDir dir;
};

TEST_F(MoveActions, NormalAndRedoRuns) {
  // CLONE: a copy through a staged file in a normal run, a rename in redo.
  writeFile(at("src"), "new");
  writeFile(at("dst"), "old");
  moveFile(move("src", "dst", MoveFile::CLONE), false);
  EXPECT_EQ(readFile(at("dst")), "new");
  EXPECT_TRUE(exists(at("src")));
  EXPECT_FALSE(exists(at("dst.rename_temp")));
  // Sets up a redo that finds both the source and a half-written staged copy. The source is
  // renamed straight to the target and the staged file is dropped unused.
  writeFile(at("src"), "newer");
  writeFile(at("dst.rename_temp"), "half a copy");
  moveFile(move("src", "dst", MoveFile::CLONE), true);
  EXPECT_EQ(readFile(at("dst")), "newer");
  EXPECT_FALSE(exists(at("src")));
  EXPECT_FALSE(exists(at("dst.rename_temp")));
  writeFile(at("dst.rename_temp"), "half a copy");
  moveFile(move("src", "dst", MoveFile::CLONE), true);  // source gone: done, staged copy cleared
  EXPECT_FALSE(exists(at("dst.rename_temp")));
  EXPECT_EQ(readFile(at("dst")), "newer");

  // FORCE_RENAME: redo skips a move whose source is gone; a normal run fails.
  writeFile(at("f"), "F");
  moveFile(move("f", "dst", MoveFile::FORCE_RENAME), false);
  EXPECT_EQ(readFile(at("dst")), "F");
  EXPECT_NO_THROW(moveFile(move("f", "dst", MoveFile::FORCE_RENAME), true));
  // Without redo there is no early check of the source, so the missing file reaches the rename and
  // raises the error.
  EXPECT_THROW(moveFile(move("f", "dst", MoveFile::FORCE_RENAME), false), ex::FileNotExist);

  // SAFE_RENAME onto an existing destination fails in both runs while its source exists.
  writeFile(at("s"), "S");
  EXPECT_THROW(moveFile(move("s", "dst", MoveFile::SAFE_RENAME), false), ex::FileExist);
  // The redo compares contents first. "S" and "F" differ, so it falls through to the same safe
  // rename as a normal run and leaves the target alone.
  EXPECT_THROW(moveFile(move("s", "dst", MoveFile::SAFE_RENAME), true), ex::FileExist);
  EXPECT_EQ(readFile(at("dst")), "F");
  moveFile(move("s", "fresh", MoveFile::SAFE_RENAME), false);
  EXPECT_EQ(readFile(at("fresh")), "S");

  // SAFE_UNLINK needs the file in a normal run only; FORCE_UNLINK never.
  EXPECT_THROW(moveFile(move("", "missing", MoveFile::SAFE_UNLINK), false), ex::FileNotExist);
  EXPECT_NO_THROW(moveFile(move("", "missing", MoveFile::SAFE_UNLINK), true));
  moveFile(move("", "fresh", MoveFile::SAFE_UNLINK), false);
  EXPECT_FALSE(exists(at("fresh")));
  EXPECT_NO_THROW(moveFile(move("", "fresh", MoveFile::FORCE_UNLINK), false));
  moveFile(move("", "dst", MoveFile::FORCE_UNLINK), true);
  EXPECT_FALSE(exists(at("dst")));

  // The value 6 matches no case, so control falls out of the switch to the throw. A record stores
  // the action as a plain int, which is how a number without a case could get here.
  EXPECT_THAT(
      raisedMessage<dex::DedupException>([&] { moveFile(move("", "dst", static_cast<MoveFile::ACTION>(6)), false); }),
      Says("impossible case [6]"));
}

TEST_F(MoveActions, RedoneSafeRenameCompletesOnlyOverTheSameContent) {
  // The redo is the crash path: a target holding exactly the source is the move done, anything else a conflict.
  struct Case {
    const char* name;
    std::string source;
    std::string target;
    bool completes;
  };
  // This is 24593 bytes, three blocks of 8192 and 17 more. A comparison that stopped at the last
  // whole block would miss the case that differs in its last byte.
  const std::string bucket(3 * 8192 + 17, 'b');
  std::string lastByte = bucket;
  lastByte.back() = 'c';
  // In the longer and shorter cases one file is a prefix of the other, so only the difference in
  // length sets them apart.
  const Case cases[] = {
      {"same bytes", bucket, bucket, true},
      {"both empty", "", "", true},
      {"longer target", bucket, bucket + "x", false},
      {"shorter target", bucket, bucket.substr(1), false},
      {"differs in its last byte", bucket, lastByte, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(at("src"), c.source);
    writeFile(at("dst"), c.target);
    if (c.completes) {
      moveFile(move("src", "dst", MoveFile::SAFE_RENAME), true);
      EXPECT_FALSE(exists(at("src")));
      EXPECT_EQ(readFile(at("dst")), c.source);
    } else {
      EXPECT_THROW(moveFile(move("src", "dst", MoveFile::SAFE_RENAME), true), ex::FileExist);
      EXPECT_EQ(readFile(at("src")), c.source);
      EXPECT_EQ(readFile(at("dst")), c.target);
    }
    // A normal run never takes an existing target, whatever it holds.
    writeFile(at("src"), c.source);
    // Both files are written afresh because a completed redo has renamed the source away. They get
    // equal contents, the very state a redo accepts, to show that a normal run still refuses it.
    writeFile(at("dst"), c.source);
    EXPECT_THROW(moveFile(move("src", "dst", MoveFile::SAFE_RENAME), false), ex::FileExist);
  }
}

// ---- a commit killed between any two of its moves, then carried out again ----

struct Tree {
  // Lays out old files in the data directory, new ones in the write area inside it, and a plan
  // that uses each of the six actions once. The file c exists only in the area because its safe
  // rename needs a free target; d and e exist only in the data directory because they are to be
  // deleted.
  explicit Tree(const std::string& root) : data(root + "/@data"), area(root + "/@data/@data_write") {
    std::filesystem::create_directories(area);
    writeFile(area + "/a", "A-new");
    writeFile(data + "/a", "A-old");
    writeFile(area + "/b", "B-new");
    writeFile(data + "/b", "B-old");
    writeFile(area + "/c", "C-new");
    writeFile(data + "/d", "D-old");
    writeFile(data + "/e", "E-old");
    FileMapWrite::createTable(getFileMapPath(tolvkit::Path(data)));
    FileMapWrite::createTable(getFileMapPath(tolvkit::Path(area)));
    const timespec t{1700000000, 5};
    {
      // The inner scopes destroy each map writer before the plan runs or the test forks.
      FileMapWrite repo(getFileMapPath(tolvkit::Path(data)), false);
      repo.insert(tolvkit::Path("task/kept"), 1, t, 10, 1, 1, 0, {1, 0, 0, 0}, tolvkit::Path(""), 1);
      repo.insert(tolvkit::Path("task/gone"), 1, t, 10, 1, 1, 64, {1, 0, 0, 0}, tolvkit::Path(""), 1);
      repo.insert(tolvkit::Path("task/changed"), 1, t, 10, 1, 1, 128, {1, 0, 0, 0}, tolvkit::Path(""), 1);
    }
    {
      FileMapWrite write(getFileMapPath(tolvkit::Path(area)), false);
      // The merge has to replace the changed row (10/1 becomes 20/5), add the new one, drop the
      // one marked deleted and leave task/kept as it was.
      write.insert(tolvkit::Path("task/changed"), 2, t, 20, 2, 2, 0, {2, 0, 0, 0}, tolvkit::Path("task/x"), 5);
      write.insert(tolvkit::Path("task/new"), 3, t, 30, 2, 2, 512, {3, 0, 0, 0}, tolvkit::Path(""), 8);
      write.markDeleted(tolvkit::Path("task/gone"));
    }
    plan = {
        {area + "/a", data + "/a", MoveFile::CLONE, true},
        {area + "/b", data + "/b", MoveFile::FORCE_RENAME, true},
        {area + "/c", data + "/c", MoveFile::SAFE_RENAME, true},
        {"", data + "/d", MoveFile::SAFE_UNLINK, true},
        {"", data + "/e", MoveFile::FORCE_UNLINK, true},
        {area + "/file_map.db", data + "/file_map.db", MoveFile::MERGE_FILE_MAP, false},
    };
  }

  // The repository side as a map of file -> content, file-map rows included.
  std::map<std::string, std::string> repositorySide() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const std::string name = entry.path().filename();
      // The write area is a directory and is passed over. The map database is left out as a file
      // because its rows are compared instead; a forgotten .rename_temp file would show up here
      // and break the comparison.
      if (entry.is_regular_file() && name != "file_map.db") out[name] = readFile(entry.path());
    }
    FileMapRead map(getFileMapPath(tolvkit::Path(data)), true);
    for (auto it = map.listAllBegin(); !it.isEnd(); ++it) {
      out["row:" + it->path.posix_str()] = std::to_string(it->size) + "/" + std::to_string(it->block);
    }
    return out;
  }

  std::string data;
  std::string area;
  std::list<FileMoved> plan;
};

// Files d and e and the row task/gone are missing on purpose. Whole maps are compared, so anything
// left over fails as surely as anything lost.
const std::map<std::string, std::string> kCommitted = {
    {"a", "A-new"},           {"b", "B-new"}, {"c", "C-new"}, {"row:task/kept", "10/1"}, {"row:task/changed", "20/5"},
    {"row:task/new", "30/8"},
};

void redoFromRecord(const Tree& tree) {
  const tolvkit::Path area(tree.area);
  if (!FileMoveRecordRead::exist(area)) return;
  // The record holds no mark of progress, so the redo starts at the first move each time and
  // relies on moveFile to recognise those already done. The record stays in place, which lets a
  // caller redo again.
  for (const auto& m : FileMoveRecordRead::listAll(area)) moveFile(m, true);
}

TEST(MoveCommit, CleanRunCommitsThePlan) {
  tolvkit::testing::TempDir dir;
  Tree tree(dir.path());
  FileMoveRecordWrite::write(tolvkit::Path(tree.area), tree.plan);
  for (const auto& m : tree.plan) moveFile(m, false);
  // The record goes last. Had the run stopped before this line, the plan would still be there to
  // redo.
  FileMoveRecordWrite::removeRecordFile(tolvkit::Path(tree.area));
  EXPECT_EQ(tree.repositorySide(), kCommitted);
}

TEST(MoveCommit, RedoAfterAKillBetweenAnyTwoMovesGivesTheSameResult) {
  tolvkit::testing::TempDir probe;
  // This tree is built only to learn the number of moves; each round below gets a directory of its
  // own.
  const size_t moves = Tree(probe.path()).plan.size();
  // Round 0 kills the child after the record is written but before any move, and the last round
  // after all moves with the record still present: seven rounds for six moves.
  for (size_t done = 0; done <= moves; ++done) {
    SCOPED_TRACE("killed after " + std::to_string(done) + " moves");
    tolvkit::testing::TempDir dir;
    Tree tree(dir.path());
    // The child reports over progress and waits on proceed, so the parent decides exactly how many
    // moves happen.
    int progress[2], proceed[2];
    ASSERT_EQ(::pipe(progress), 0);
    ASSERT_EQ(::pipe(proceed), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      char c = 'r';
      FileMoveRecordWrite::write(tolvkit::Path(tree.area), tree.plan);
      (void)!::write(progress[1], &c, 1);
      // Each move waits for a byte from the parent, and one more read follows the last move. The
      // child is therefore blocked between moves, not inside one, when the kill arrives.
      for (const auto& m : tree.plan) {
        (void)!::read(proceed[0], &c, 1);
        moveFile(m, false);
        (void)!::write(progress[1], "m", 1);
      }
      (void)!::read(proceed[0], &c, 1);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(progress[0], &c, 1), 1);  // the plan is recorded
    for (size_t i = 0; i < done; ++i) {
      ASSERT_EQ(::write(proceed[1], "g", 1), 1);
      ASSERT_EQ(::read(progress[0], &c, 1), 1);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {progress[0], progress[1], proceed[0], proceed[1]}) ::close(fd);
    // Kills land only between moves, so a clone cut off in mid-copy is imitated by hand with a
    // partial staged file.
    if (done == 0) writeFile(tree.data + "/a.rename_temp", "an interrupted copy");

    redoFromRecord(tree);
    EXPECT_EQ(tree.repositorySide(), kCommitted);
    redoFromRecord(tree);  // a second redo (crash during the first) changes nothing
    EXPECT_EQ(tree.repositorySide(), kCommitted);
    FileMoveRecordWrite::removeRecordFile(tolvkit::Path(tree.area));
  }
}

}  // namespace
}  // namespace DedupEngine
