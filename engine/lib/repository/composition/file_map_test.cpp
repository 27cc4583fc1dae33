// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <tolvdedup-engine/repository/file_map.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/sqlite_test_util.h>

namespace {

using DedupEngine::FileInfo;
using DedupEngine::FileMapCompatibleWrite;
using DedupEngine::FileMapRead;
using DedupEngine::FileMapWrite;
using DedupEngine::testing::RawDb;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using tolvkit::TransferInfo;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

// The table without the block column, otherwise with the same columns; src comes last here.
const char* const kOldSchema =
    "CREATE TABLE file_map (path TEXT PRIMARY KEY, crtime INTEGER, size INTEGER, stream_id INTEGER, "
    "session_id INTEGER, offset INTEGER, statistics TEXT, mtime INTEGER, mtime_nsec INTEGER, src TEXT);"
    "CREATE TABLE file_map_delete_list (path TEXT PRIMARY KEY, stream_id INTEGER, session_id INTEGER, "
    "offset INTEGER);";

// Gives each test its own temporary directory, so that database names can repeat between tests.
class FileMapTest : public testing::Test {
 protected:
  std::string newMap(const std::string& name) {
    const std::string path = dir_.file(name);
    FileMapWrite::createTable(path);
    return path;
  }

  std::string newOldMap(const std::string& name) {
    const std::string path = dir_.file(name);
    // Goes through raw SQL because createTable makes just the current variant.
    RawDb(path, true).exec(kOldSchema);
    return path;
  }

  // The fixed address is stream 4, session 5, offset 64; a test that marks or removes such a row
  // by address has to use these numbers.
  static void insert(FileMapWrite& map, const std::string& path, uint64_t size = 10, uint64_t block = 1,
                     const std::string& src = "") {
    map.insert(path, 100, timespec{200, 300}, size, 4, 5, 64, TransferInfo{1, 2, 3, 4}, src, block);
  }

  // Keeps the order of the rows, so that the expectations check the listing order too.
  static std::vector<std::string> paths(const std::vector<FileInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.path.posix_str());
    return out;
  }

  tolvkit::testing::TempDir dir_;
};

// Compares the stored SQL as text, so a changed space or column order in the CREATE statements
// fails here.
TEST_F(FileMapTest, CreateTableWritesTheExactSchema) {
  const std::string path = newMap("file_map.db");
  EXPECT_EQ(DedupEngine::getFileMapPath(dir_.path()).posix_str(), path);
  RawDb db(path);
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'file_map';"),
            DedupEngine::testing::kFileMapTableSql);
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'file_map_delete_list';"),
            DedupEngine::testing::kFileMapDeleteListSql);
  // Only the primary keys' own indexes.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;"), "0");
}

TEST_F(FileMapTest, CreateTableRefusesEmptyPathAndExistingTables) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { FileMapWrite::createTable(""); }),
              EndsWith("Error: empty db path"));
  const std::string path = newMap("file_map.db");
  // The second call stops at the first CREATE, and SQLite's own reason becomes part of the
  // message.
  EXPECT_THAT(raisedMessage<ex::DbError>([&] { FileMapWrite::createTable(path); }),
              HasSubstr("failed to exec[" + path + "][table file_map already exists]"));
}

TEST_F(FileMapTest, InsertedRowReadsBackFromWriterAndReader) {
  const std::string path = newMap("file_map.db");
  {
    FileMapWrite map(path, false);
    // The values sit at the edges of their types: 255 is the largest stream id that fits, the
    // session id and offset need more than 32 bits, and 999999999 is the largest valid nanosecond
    // part.
    map.insert("/home/u/f.txt", 1700000000, timespec{1700000001, 999999999}, 8193, 255, 0xFFFFFFFF01ull, 1ull << 40,
               TransferInfo{12, 3, 0, 0}, "/src/f.txt", 3);
    insert(map, "/home/u/g");
    // Runs the same checks twice. The first record comes from the writer; the second starts empty,
    // and its empty path is the signal to fetch it through a reader, opened while the writer is
    // still open.
    for (FileInfo info : {map.get("/home/u/f.txt"), FileInfo{}}) {
      if (info.path.posix_str().empty()) {
        FileMapRead reader(path, true);
        EXPECT_TRUE(reader.getColumn().hasBlock);
        info = reader.get("/home/u/f.txt");
      }
      // The first row inserted gets rowid 1.
      EXPECT_EQ(info.id, 1u);
      EXPECT_EQ(info.path.posix_str(), "/home/u/f.txt");
      EXPECT_EQ(info.crtime, 1700000000);
      EXPECT_EQ(info.size, 8193u);
      EXPECT_EQ(info.streamId, 255);
      EXPECT_EQ(info.sessionId, 0xFFFFFFFF01ll);
      EXPECT_EQ(info.offset, 1ll << 40);
      EXPECT_EQ(info.statistics, (TransferInfo{12, 3, 0, 0}));
      EXPECT_EQ(info.mtime.tv_sec, 1700000001);
      EXPECT_EQ(info.mtime.tv_nsec, 999999999);
      EXPECT_EQ(info.block, 3u);  // as given, not computed from the size
    }
  }
  RawDb db(path);
  EXPECT_EQ(db.scalar("SELECT statistics FROM file_map WHERE path = '/home/u/f.txt';"), "[12,3,0,0]");
  EXPECT_EQ(db.scalar("SELECT src FROM file_map WHERE path = '/home/u/f.txt';"), "/src/f.txt");
  // Tells empty text from NULL: with a NULL src the whole concatenation would be NULL instead of
  // "text:".
  EXPECT_EQ(db.scalar("SELECT typeof(src) || ':' || src FROM file_map WHERE path = '/home/u/g';"), "text:");
}

TEST_F(FileMapTest, RefusalsOfInsertAndLookup) {
  const std::string path = newMap("file_map.db");
  FileMapWrite map(path, false);
  insert(map, "/a");
  // The primary key on path refuses the second row, and this surfaces as its own exception type.
  EXPECT_THAT(raisedMessage<ex::SqlDuplicate>([&] { insert(map, "/a"); }),
              HasSubstr("failed to insert path[/a], db[" + path + "]"));
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { map.insert("", 1, timespec{}, 0, 0, 0, 64, TransferInfo{}, "", 0); }),
      EndsWith("Invalid arguments[][1]"));
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { map.insert("/b", -1, timespec{}, 0, 0, 0, 64, TransferInfo{}, "", 0); }),
      EndsWith("Invalid arguments[/b][-1]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { map.get(""); }), EndsWith("Error: empty path"));
  EXPECT_THAT(raisedMessage<ex::SqlNoRec>([&] { map.get("/missing"); }),
              EndsWith("Error: path[/missing] not exists, db[" + path + "]"));
  // The object stays usable after every failure.
  insert(map, "/b");
  // The refused inserts used up no rowid: SQLite takes the highest one plus one, so the second
  // stored row has id 2.
  EXPECT_EQ(map.get("/b").id, 2u);

  FileMapRead reader(path, true);
  EXPECT_THAT(raisedMessage<ex::SqlNoRec>([&] { reader.get("/missing"); }), HasSubstr("Error: path[/missing]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { reader.get(""); }), EndsWith("Error: empty path"));
}

TEST_F(FileMapTest, StatisticsColumnMustBeAnArrayOfFour) {
  const std::string path = newMap("file_map.db");
  struct Case {
    const char* stored;
    const char* message;
  };
  // The object with four members shows that counting elements is not enough, and the last case
  // that each element is checked for its type.
  const Case cases[] = {
      {"", "empty statistics"},
      {"not json", "failed to parse statistics[not json]"},
      {"[]", "invalid statistics[[]]"},
      {"[1,2,3]", "invalid statistics[[1,2,3]]"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", "invalid statistics[{\"a\":1,\"b\":2,\"c\":3,\"d\":4}]"},
      {"[1,2,3,\"x\"]", "invalid statistics[[1,2,3,\"x\"]]"},
  };
  {
    FileMapWrite map(path, false);
    insert(map, "/f");
  }
  for (const auto& c : cases) {
    RawDb(path).exec(std::string("UPDATE file_map SET statistics = '") + c.stored + "';");
    FileMapRead reader(path, true);
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.get("/f"); }), EndsWith(c.message)) << c.stored;
    uint64_t cursor = 0;
    // A listing meets the same parser as a lookup, so one bad row makes the whole page throw.
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.listAll(10, cursor); }), EndsWith(c.message));
  }
}

TEST_F(FileMapTest, OldVariantRowsGetBlocksFromTheirSize) {
  const std::string path = newOldMap("old.db");
  {
    RawDb db(path);
    // SQLite names the columns of a bare VALUES list column1 and column2, which the INSERT uses to
    // add constants for the other fields.
    for (const char* row : {"('/s0', 0)", "('/s1', 1)", "('/s4096', 4096)", "('/s4097', 4097)"}) {
      db.exec(std::string("INSERT INTO file_map (path, size, crtime, stream_id, session_id, offset, statistics, "
                          "mtime, mtime_nsec, src) SELECT column1, column2, 1, 2, 3, 64, '[0,0,0,0]', 5, 6, '' "
                          "FROM (VALUES ") +
              row + ");");
    }
  }
  FileMapRead reader(path, true);
  EXPECT_FALSE(reader.getColumn().hasBlock);
  // The four sizes sit on both sides of the rounding steps: (4096 + 4095) >> 12 is still 1, while
  // (4097 + 4095) >> 12 is 2.
  EXPECT_EQ(reader.get("/s0").block, 0u);
  EXPECT_EQ(reader.get("/s1").block, 1u);
  EXPECT_EQ(reader.get("/s4096").block, 1u);
  EXPECT_EQ(reader.get("/s4097").block, 2u);
  uint64_t cursor = 0;
  std::vector<uint64_t> blocks;
  // Listing reads the rows by other column positions than a lookup, so the computed count is
  // checked on this way as well.
  for (const auto& row : reader.listAll(10, cursor)) blocks.push_back(row.block);
  EXPECT_THAT(blocks, ElementsAre(0u, 1u, 1u, 2u));

  // The compatible writer works on the old variant too.
  FileMapCompatibleWrite writer(path, false);
  writer.remove("/s0");
  writer.markDeleted("/s1", 2, 3, 64);
  EXPECT_EQ(writer.getCompPunchHoleList().size(), 1u);
}

TEST_F(FileMapTest, PagesWalkByRowidInPagesOf1024) {
  const std::string path = newMap("file_map.db");
  {
    FileMapRead reader(path, true);
    uint64_t cursor = 0;
    EXPECT_TRUE(reader.listAll(1024, cursor).empty());
    // An empty page still moves the cursor on by one.
    EXPECT_EQ(cursor, 1u);
    EXPECT_TRUE(reader.listAllBegin().isEnd());
  }
  {
    RawDb db(path);
    // One transaction around all the inserts; otherwise each would be committed on its own, which
    // is slow.
    db.exec("BEGIN;");
    // 2049 is two full pages of 1024 and one row more, so the walk covers full pages, a partial
    // one and the empty one that ends it.
    for (int i = 1; i <= 2049; ++i) {
      db.exec("INSERT INTO file_map VALUES ('/f" + std::to_string(i) +
              "', 1, 10, 0, 0, 64, '[0,0,0,0]', 0, 0, '', 1);");
    }
    db.exec("COMMIT;");
  }
  FileMapRead reader(path, true);
  EXPECT_EQ(reader.getCount(), 2049);
  std::vector<size_t> pages;
  uint64_t cursor = 0;
  for (;;) {
    const auto page = reader.listAll(FileMapRead::PAGE_SIZE, cursor);
    pages.push_back(page.size());
    if (page.empty()) break;
    // The cursor must point just past the last row, or the inclusive query would return that row
    // again.
    EXPECT_EQ(cursor, page.back().id + 1);
  }
  EXPECT_THAT(pages, ElementsAre(1024u, 1024u, 1u, 0u));

  uint64_t expected = 1;
  for (auto it = reader.listAllBegin(); !it.isEnd(); ++it) {
    // ids and names rise together from 1, so a row skipped or repeated where two pages meet fails
    // at once.
    ASSERT_EQ(it->id, expected);
    ASSERT_EQ(it->path.posix_str(), "/f" + std::to_string(expected));
    ++expected;
  }
  // One more than the last id, which shows that the loop ran through all 2049 rows.
  EXPECT_EQ(expected, 2050u);
}

TEST_F(FileMapTest, DirectoryListingMatchesAnExactBytePrefix) {
  const std::string path = newMap("file_map.db");
  {
    FileMapWrite map(path, false);
    // Each neighbour of "/a" is there for one mistake: "/A/x" for case folding, "/ab/x" for a
    // prefix that ends within a name, "/a_/y" and "/a%/z" for wildcards, and "/a" for the
    // directory matching itself.
    for (const char* p : {"/a/x", "/A/x", "/ab/x", "/a_/y", "/a%/z", "/a/sub/deep", "/a", "/a\xC3\xA9/u"}) {
      insert(map, p);
    }
  }
  FileMapRead reader(path, true);
  // Starts from a new cursor on each call, so that one listing does not affect the next.
  const auto list = [&](const std::string& dir) {
    uint64_t cursor = 0;
    return paths(reader.listDirAll(dir, 100, cursor));
  };
  EXPECT_THAT(list("/a"), ElementsAre("/a/x", "/a/sub/deep"));
  // A trailing slash is not doubled, so both spellings give the same rows.
  EXPECT_THAT(list("/a/"), ElementsAre("/a/x", "/a/sub/deep"));
  EXPECT_THAT(list("/A"), ElementsAre("/A/x"));
  EXPECT_THAT(list("/a_"), ElementsAre("/a_/y"));
  EXPECT_THAT(list("/a%"), ElementsAre("/a%/z"));
  // The accented letter takes two bytes. The prefix length is counted in bytes on both sides of
  // the comparison, so such a name matches whole.
  EXPECT_THAT(list("/a\xC3\xA9"), ElementsAre("/a\xC3\xA9/u"));
  EXPECT_THAT(list("/nothing"), ElementsAre());

  // The iterator applies the same filter, page by page.
  std::vector<std::string> walked;
  for (FileMapRead::const_iterator it(reader, "/a"); !it.isEnd(); ++it) walked.push_back(it->path.posix_str());
  EXPECT_THAT(walked, ElementsAre("/a/x", "/a/sub/deep"));

  // A page limit cuts the listing; the cursor continues it.
  uint64_t cursor = 0;
  // The match has rowid 1, which leaves the cursor at 2. The next call skips rowids 2 to 5 and
  // returns rowid 6, and the third starts at 7 and finds nothing.
  EXPECT_THAT(paths(reader.listDirAll("/a", 1, cursor)), ElementsAre("/a/x"));
  EXPECT_THAT(paths(reader.listDirAll("/a", 1, cursor)), ElementsAre("/a/sub/deep"));
  EXPECT_THAT(paths(reader.listDirAll("/a", 1, cursor)), ElementsAre());
}

TEST_F(FileMapTest, SessionQueriesRemovalsAndTheDeleteList) {
  const std::string path = newMap("file_map.db");
  FileMapWrite map(path, false);
  // "/x" and "/y" differ in offset alone, and "/z" differs from "/x" in stream alone, so a removal
  // or query that ignored one of these fields would hit the wrong row.
  map.insert("/x", 1, timespec{}, 1, 7, 900, 64, TransferInfo{}, "", 1);
  map.insert("/y", 1, timespec{}, 1, 7, 900, 500, TransferInfo{}, "", 1);
  map.insert("/z", 1, timespec{}, 1, 8, 900, 64, TransferInfo{}, "", 1);
  {
    FileMapRead reader(path, true);
    EXPECT_TRUE(reader.hasRecordMatchStreamSession(7, 900));
    // Stream and session have to match in the same row; one of the two is not enough.
    EXPECT_FALSE(reader.hasRecordMatchStreamSession(7, 901));
    EXPECT_FALSE(reader.hasRecordMatchStreamSession(9, 900));
  }

  map.removeByCompositionAddress({7, 900, 12345});  // no such row: nothing changes
  map.remove("/nothing");
  map.remove("/x");
  // Takes "/y" by its address, since "/x" has already gone by path.
  map.removeByCompositionAddress({7, 900, 500});
  EXPECT_THROW(map.get("/x"), ex::SqlNoRec);
  EXPECT_THROW(map.get("/y"), ex::SqlNoRec);
  EXPECT_EQ(map.get("/z").streamId, 8);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { map.remove(""); }), EndsWith("Invalid arguments[]"));

  map.markDeleted("/gone");
  map.markDeleted("/old-version", 3, 77, 4096);
  EXPECT_THAT(raisedMessage<ex::SqlDuplicate>([&] { map.markDeleted("/gone"); }),
              HasSubstr("failed to insert path[/gone]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { map.markDeleted(""); }), EndsWith("Invalid arguments[]"));
  // "/gone" was marked without an address and is therefore left out.
  const auto holes = map.getCompPunchHoleList();
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].path.posix_str(), "/old-version");
  EXPECT_EQ(holes[0].streamId, 3);
  EXPECT_EQ(holes[0].sessionId, 77);
  EXPECT_EQ(holes[0].offset, 4096);
}

TEST_F(FileMapTest, MergeDeletesFirstThenReplacesRows) {
  const std::string repo = newMap("repo.db");
  const std::string area = newMap("area.db");
  {
    FileMapWrite dst(repo, false);
    // One row for each outcome: untouched, deleted, replaced, and deleted but written again in the
    // area.
    insert(dst, "/kept", 1, 1, "/kept-src");
    insert(dst, "/deleted", 2, 1);
    insert(dst, "/replaced", 3, 1, "/old-src");
    insert(dst, "/deleted-and-rewritten", 4, 1);
    FileMapWrite src(area, false);
    src.markDeleted("/deleted");
    // The address given here has no effect on the merge, which deletes by path.
    src.markDeleted("/deleted-and-rewritten", 4, 5, 64);
    insert(src, "/replaced", 30, 8);  // empty src text
    insert(src, "/deleted-and-rewritten", 40, 9, "/new-src");
    insert(src, "/new", 50, 10);
  }
  DedupEngine::mergeFileMap(area, repo);

  RawDb db(repo);
  // ifnull makes a NULL src visible in the joined text. "/new" and "/replaced" were written with
  // an empty src, which the merge stores as NULL.
  EXPECT_THAT(db.column("SELECT path || ':' || size || ':' || block || ':' || ifnull(src, 'NULL') FROM file_map "
                        "ORDER BY path;"),
              ElementsAre("/deleted-and-rewritten:40:9:/new-src", "/kept:1:1:/kept-src", "/new:50:10:NULL",
                          "/replaced:30:8:NULL"));
  // The delete list itself is not carried over.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM file_map_delete_list;"), "0");
  // The merge leaves the area's list in place, so both marks are still there.
  EXPECT_EQ(RawDb(area).scalar("SELECT COUNT(*) FROM file_map_delete_list;"), "2");
}

TEST_F(FileMapTest, MergeIntoOldVariantDropsBlockCounts) {
  const std::string repo = newOldMap("repo.db");
  const std::string area = newMap("area.db");
  {
    FileMapWrite src(area, false);
    // 99 is far from what the size gives, so the reader's answer shows which of the two was used.
    insert(src, "/n", 5000, 99);
  }
  DedupEngine::mergeFileMap(area, repo);
  {
    RawDb db(repo);
    // The merge must adapt to the destination's columns and not add one to it.
    EXPECT_THAT(db.column("SELECT name FROM pragma_table_info('file_map');"),
                ElementsAre("path", "crtime", "size", "stream_id", "session_id", "offset", "statistics", "mtime",
                            "mtime_nsec", "src"));
  }
  FileMapRead reader(repo, true);
  // (5000 + 4095) >> 12 is 2.
  EXPECT_EQ(reader.get("/n").block, 2u);  // from the size, the 99 is gone
}

TEST_F(FileMapTest, FailedMergeRollsBackWhole) {
  const std::string repo = newMap("repo.db");
  const std::string area = newMap("area.db");
  {
    FileMapWrite dst(repo, false);
    insert(dst, "/victim", 1, 1);
    insert(dst, "/replaced", 2, 1);
    FileMapWrite src(area, false);
    // The deletion runs before any row is copied, so "/victim" is already gone inside the
    // transaction when the copy fails.
    src.markDeleted("/victim");
    insert(src, "/replaced", 20, 2);
  }
  // A row the typed readers refuse, after one that was already copied.
  RawDb(area).exec("INSERT INTO file_map VALUES ('/broken', NULL, 1, 0, 0, 64, '[0,0,0,0]', 0, 0, '', 1);");

  // The NULL crtime makes the integer getter throw in the middle of the copy loop.
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { DedupEngine::mergeFileMap(area, repo); }),
              HasSubstr("Column type mismatch"));
  RawDb db(repo);
  // The old size of "/replaced" and the presence of "/victim" show that both the copy and the
  // deletion were undone.
  EXPECT_THAT(db.column("SELECT path || ':' || size FROM file_map ORDER BY path;"),
              ElementsAre("/replaced:2", "/victim:1"));

  // An old-variant write area cannot feed a current repository; nothing changes either.
  const std::string oldArea = newOldMap("old-area.db");
  // Gives the merge a deletion to carry out before it fails, so that the last check proves a
  // rollback and not merely that nothing was started.
  RawDb(oldArea).exec("INSERT INTO file_map_delete_list (path) VALUES ('/victim');");
  // The destination has a block column, so the select asks the area for one too and cannot be
  // prepared.
  EXPECT_THAT(raisedMessage<ex::DbError>([&] { DedupEngine::mergeFileMap(oldArea, repo); }),
              HasSubstr("failed to prepare"));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM file_map WHERE path = '/victim';"), "1");
}

TEST_F(FileMapTest, IntegrityChecksPassSoundFilesAndNameTheMalformedOne) {
  const std::string path = newMap("file_map.db");
  {
    FileMapWrite map(path, false);
    for (const char* p : {"/check/aaaa", "/check/bbbb", "/check/cccc"}) insert(map, p);
    map.fullCheck();
    map.quickCheck();
    FileMapRead reader(path, true);
    reader.fullCheck();
  }
  // The altered key has the same length and still sorts between its neighbours, so the index
  // disagrees with the table row without being out of order.
  DedupEngine::testing::corruptIndexEntry(path, "sqlite_autoindex_file_map_1", "/check/bbbb", "/check/bbbz");
  // Opened read-only, which is enough for the check.
  FileMapWrite map(path, true);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { map.fullCheck(); }),
              EndsWith("database is malformed[" + path + "]"));
  FileMapRead reader(path, true);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.fullCheck(); }),
              EndsWith("database is malformed[" + path + "]"));
}

TEST_F(FileMapTest, ReadOnlyObjectsRefuseWritesAndMissingFilesAreNotCreated) {
  const std::string path = newMap("file_map.db");
  FileMapWrite map(path, true);
  // Opening and constructing succeed on a read-only file; the refusal comes with the write itself.
  EXPECT_THROW(insert(map, "/x"), ex::NoPerm);
  EXPECT_THROW(FileMapRead(dir_.file("absent.db"), true), ex::FileNotExist);
  // A failed open must not leave an empty database behind that a later open would accept.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.db")));
}

}  // namespace
