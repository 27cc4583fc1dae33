// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/extent_ref.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::writeBytes;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// The pool sits from bit 40 upward and the bucket below it, so pool 1, bucket 1024 becomes (1 <<
// 40) + 1024. A bucket of 2^40 or more would spill into the pool bits.
uint64_t bucketAddr(uint8_t pool, uint64_t bucket) { return uint64_t{pool} << 40 | bucket; }

// Builds a set of (pool, bucket, extent) members. Members are bits, so naming one twice in a
// single call still counts once; tests that want a count of 2 pass two sets.
std::unique_ptr<ExtentSet> setOf(std::initializer_list<std::tuple<uint8_t, uint64_t, uint16_t>> members) {
  auto set = std::make_unique<ExtentSet>();
  for (const auto& [pool, bucket, extent] : members) set->set(bucketAddr(pool, bucket), extent, true);
  return set;
}

// Gives a test two directories below one temporary directory: repo() for committed tables and
// work() for tables waiting to be moved. Both are created up front, since fs::is_empty throws on a
// missing path.
class ExtentRefTest : public ::testing::Test {
 protected:
  ExtentRefTest() {
    fs::create_directories(repo().posix_str());
    fs::create_directories(work().posix_str());
  }
  tolvkit::Path repo() const { return tolvkit::Path(dir_.path() + "/repo"); }
  tolvkit::Path work() const { return tolvkit::Path(dir_.path() + "/work"); }

  // Opens a new reader for the call, so the count comes from the table on disk and not from one
  // that an earlier reader has cached.
  uint32_t countIn(const tolvkit::Path& pool, uint8_t p, uint64_t bucket, uint16_t extent) {
    return ExtentRefRead(pool).getCount(makeExtentAddress(p, bucket, extent));
  }

  // Installs the work area's tables into the repository the way the commit does.
  void commit(const ExtentRefTempFile& tables) {
    // flush leaves its tables in the work area. The moves list pairs a table there with its place
    // in the repository, and the counts show up in repo() once the moves have run.
    std::list<FileMoved> moves;
    tables.getFileMoved(repo(), work(), moves);
    for (const FileMoved& move : moves) moveFile(move, false);
  }

  std::string captureLog(const std::function<void()>& action) {
    return DedupEngine::testing::captureLog(dir_.file("test.log"), action);
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(ExtentRefTest, AnEmptyFlushWritesNothing) {
  ExtentRefWriteBase base(repo(), work());
  // An added set without members must not create a table: no group is reported and the work
  // directory stays empty.
  base.addRefCount(std::make_unique<ExtentSet>());
  const auto [zero, groups] = base.flushBase(true);
  EXPECT_TRUE(groups.empty());
  EXPECT_FALSE(zero[0].any());
  EXPECT_TRUE(fs::is_empty(work().posix_str()));
}

TEST_F(ExtentRefTest, AdditionsAndSubtractionsMergeTableByTable) {
  ExtentRefWriteBase base(repo(), work());
  base.addRefCount(setOf({{2, 7, 0}}));
  // A table covers 1024 buckets, so buckets 0 and 5 share the table of group 0 while bucket 1024
  // starts the next one. Together with pool 2 this gives three groups.
  base.addRefCount(setOf({{1, 0, 3}, {1, 1024, 0}, {1, 5, 9}}));
  base.addRefCount(setOf({{1, 0, 3}}));
  base.subtractRefCount(setOf({{1, 5, 9}}));
  const auto [zero, groups] = base.flushBase(true);
  EXPECT_EQ(groups, (std::set<GroupID>{GroupID(1, 0), GroupID(1, 1024), GroupID(2, 0)}));
  EXPECT_TRUE(fs::exists(work().posix_str() + "/1/0.ref"));
  // The table of bucket 1024 lies one directory deeper than that of bucket 0, in a directory named
  // 1 (1024 / 1024).
  EXPECT_TRUE(fs::exists(work().posix_str() + "/1/1/1024.ref"));
  EXPECT_TRUE(fs::exists(work().posix_str() + "/2/0.ref"));
  EXPECT_EQ(countIn(work(), 1, 0, 3), 2u);
  EXPECT_EQ(countIn(work(), 1, 1024, 0), 1u);
  EXPECT_EQ(countIn(work(), 2, 7, 0), 1u);
  // +1 and -1 on extent (1, 5, 9): delta 0 on a zero counter, still written and reported.
  EXPECT_EQ(countIn(work(), 1, 5, 9), 0u);
  // Extents whose counter is 0 after the merge come back in the first half of the result, indexed
  // by pool. Here it is the one extent that was added and subtracted.
  EXPECT_TRUE(zero.test(bucketAddr(1, 5), 9));
  EXPECT_EQ(zero[1].count(), 1u);

  // The lists were consumed: a second flush has nothing to do.
  EXPECT_TRUE(base.flushBase(true).second.empty());
}

TEST_F(ExtentRefTest, AFailedFlushKeepsItsSetsForTheNext) {
  ExtentRefWriteBase first(repo(), work());
  first.addRefCount(setOf({{1, 0, 3}}));
  first.flushBase(true);
  ExtentRefWriteBase second(repo(), work());
  second.addRefCount(setOf({{1, 0, 3}}));
  // The table 1/0.ref left in the work area by the first writer blocks the second one. Once the
  // directory is gone, the same writer flushes the set it still holds.
  EXPECT_THROW(second.flushBase(true), ex::FileExist);
  fs::remove_all(work().posix_str() + "/1");
  EXPECT_EQ(second.flushBase(true).second, std::set<GroupID>{GroupID(1, 0)});
  // The count is 1 and not 2 because the base counts come from the repository, which has no table
  // yet; the first writer's table was never committed.
  EXPECT_EQ(countIn(work(), 1, 0, 3), 1u);
}

TEST_F(ExtentRefTest, SubtractionsMayComeFromManyThreads) {
  {
    // With the repository given as both roots, the flushed table lands there directly and needs no
    // commit.
    ExtentRefWriteBase seed(repo(), repo());
    auto all = std::make_unique<ExtentSet>();
    // Without an extent argument, set() marks all 256 extents of the bucket.
    for (uint64_t b = 0; b < 64; ++b) all->set(bucketAddr(3, b), true);
    seed.addRefCount(std::move(all));
    // Raises extent (3, 9, 9) to 2, so it is the one counter that a single subtraction does not
    // bring down to 0.
    seed.addRefCount(setOf({{3, 9, 9}}));
    seed.flushBase(false);
  }
  ExtentRefWriteBase unlink(repo(), work());
  std::vector<std::thread> threads;
  // Thread t takes buckets t * 8 to t * 8 + 7, so thread 3 handles 24 to 31. Together the eight
  // threads subtract one reference from every extent of the 64 buckets.
  for (uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&unlink, t] {
      for (uint64_t b = t * 8; b < t * 8 + 8; ++b) {
        auto set = std::make_unique<ExtentSet>();
        set->set(bucketAddr(3, b), true);
        unlink.subtractRefCount(std::move(set));
      }
    });
  }
  // All threads must be done before the flush, or subtractions still under way would be missing
  // from its result.
  for (auto& thread : threads) thread.join();
  const auto [zero, groups] = unlink.flushBase(true);
  // 64 buckets of 256 extents make 16384 counters; all but (3, 9, 9) reach 0, which leaves 16383.
  EXPECT_EQ(zero[3].count(), 64u * 256 - 1);
  EXPECT_FALSE(zero.test(bucketAddr(3, 9), 9));
  EXPECT_EQ(countIn(work(), 3, 9, 9), 1u);
}

TEST_F(ExtentRefTest, AStreamCountsEachExtentOncePerRecord) {
  ExtentRefWrite refs(repo(), work());
  const ChunkMapRead map(0, ChunkAddress(1, 40, 33), 4, 0, false);  // extent 1 of bucket 40
  refs.begin(4);
  // Both maps point into the same extent, so the second adds nothing to the record's count.
  refs.setChunkMap(4, map);
  refs.setChunkMap(4, map);
  // Flushes while stream 4 is still begun. The stream's memory of counted extents outlives the
  // flush, which the repeated map further down relies on.
  ExtentRefTempFile tables = refs.flush(true);
  EXPECT_EQ(tables.groups(), std::vector<GroupID>{GroupID(1, 0)});
  commit(tables);
  EXPECT_EQ(countIn(repo(), 1, 40, 1), 1u);

  fs::remove_all(work().posix_str() + "/1");
  refs.setChunkMap(4, map);                         // already counted for this record
  refs.setExtent(4, makeExtentAddress(1, 40, 2));   // new
  refs.setChunkMap(4, ChunkMapRead(0, 10, false));  // a zero map references nothing
  refs.end(4);
  commit(refs.flush(true));
  EXPECT_EQ(countIn(repo(), 1, 40, 1), 1u);
  EXPECT_EQ(countIn(repo(), 1, 40, 2), 1u);
}

TEST_F(ExtentRefTest, ExtentsMarkedFlushedAreNotCountedAgain) {
  ExtentRefWrite refs(repo(), work());
  refs.begin(4);
  refs.setExtent(4, makeExtentAddress(1, 40, 1));
  // Drops what the record has gathered so far from the next flush and also blocks it from being
  // added again. Extent 1 therefore ends at 0, although it was set before and after this call, and
  // extent 2 counts as usual.
  refs.markFlushed(4);
  refs.setExtent(4, makeExtentAddress(1, 40, 1));
  refs.setExtent(4, makeExtentAddress(1, 40, 2));
  refs.end(4);
  commit(refs.flush(true));
  EXPECT_EQ(countIn(repo(), 1, 40, 1), 0u);
  EXPECT_EQ(countIn(repo(), 1, 40, 2), 1u);
}

TEST_F(ExtentRefTest, BeginningABegunStreamEndsItFirst) {
  ExtentRefWrite refs(repo(), work());
  refs.begin(4);
  refs.setExtent(4, makeExtentAddress(1, 40, 1));
  // The second begin closes the first record and starts with an empty memory, so the same extent
  // counts once for both records and reaches 2.
  refs.begin(4);
  refs.setExtent(4, makeExtentAddress(1, 40, 1));
  refs.end(4);
  commit(refs.flush(true));
  EXPECT_EQ(countIn(repo(), 1, 40, 1), 2u);

  // After end, the stream must be begun again before use. The check comes before the map is looked
  // at: even a zero map, which would reference nothing, is refused.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { refs.setChunkMap(4, ChunkMapRead(0, 1, false)); }),
              EndsWithText("streamID[4] not begin"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { refs.setExtent(4, 0); }), EndsWithText("streamID[4] not begin"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { refs.markFlushed(4); }), EndsWithText("streamID[4] not begin"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { refs.end(4); }), EndsWithText("end before begin streamID[4]"));
}

TEST_F(ExtentRefTest, TempFileNamesItsTablesAndTheirMoves) {
  // The groups are passed in descending order, yet the moves, the commit files and the exported
  // list come out sorted by pool and bucket.
  ExtentRefTempFile tables({GroupID(1, 1024), GroupID(0, 0)});
  std::list<FileMoved> moves;
  tables.getFileMoved(repo(), work(), moves);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves.front().src, work().posix_str() + "/0/0.ref");
  EXPECT_EQ(moves.front().dst, repo().posix_str() + "/0/0.ref");
  EXPECT_EQ(moves.back().dst, repo().posix_str() + "/1/1/1024.ref");
  EXPECT_EQ(moves.back().action, MoveFile::FORCE_RENAME);
  EXPECT_TRUE(moves.back().countSize);
  // getFileMoved also creates the destination directories, so the renames can run without further
  // preparation.
  EXPECT_TRUE(fs::is_directory(repo().posix_str() + "/1/1"));
  const std::vector<tolvkit::Path> files = tables.getCommitFile(work());
  EXPECT_EQ(files.back().posix_str(), work().posix_str() + "/1/1/1024.ref");
  // exportRef hands the groups over and leaves the object empty.
  EXPECT_EQ(tables.exportRef(), (std::vector<GroupID>{GroupID(0, 0), GroupID(1, 1024)}));
  EXPECT_TRUE(tables.groups().empty());
}

TEST_F(ExtentRefTest, ReaderCachesTablesAndReloadsAfterEviction) {
  ExtentRefRead refs(repo());
  // By default a missing table reads as zero counts. The reader logs it and caches the empty table
  // like a real one.
  std::string log = captureLog([&] { EXPECT_EQ(refs.getCount(makeExtentAddress(1, 0, 3)), 0u); });
  EXPECT_THAT(
      log, HasSubstr("ExtentRefTableRead ctor catch FileNotExist exception for poolPath [" + repo().posix_str() + "]"));
  ExtentRefWriteBase later(repo(), repo());
  later.addRefCount(setOf({{1, 0, 3}}));
  later.flushBase(false);
  EXPECT_EQ(refs.getCount(makeExtentAddress(1, 0, 3)), 0u);  // the cached table
  EXPECT_TRUE(refs.empty(GroupID(1, 0)));
  // Loads CACHE_SIZE other tables, one for each step of 1024 buckets, which pushes the cached
  // empty table of group 0 out. The next lookup then finds the table written in the meantime.
  for (uint64_t g = 1; g <= ExtentRefRead::CACHE_SIZE; ++g) refs.hasBucket(bucketAddr(1, g * 1024));
  EXPECT_EQ(refs.getCount(makeExtentAddress(1, 0, 3)), 1u);
  EXPECT_TRUE(refs.hasBucket(bucketAddr(1, 0)));
  std::bitset<256> extents;
  extents.set(3);
  EXPECT_EQ(refs.getBucketExtentSet(bucketAddr(1, 0)), extents);
  EXPECT_FALSE(refs.empty(GroupID(1, 0)));
  refs.clearCache();
  EXPECT_EQ(refs.getCount(makeExtentAddress(1, 0, 3)), 1u);
}

TEST_F(ExtentRefTest, TheRefusingReaderNeverTakesAMissingTableForNoReferences) {
  ExtentRefWriteBase seed(repo(), repo());
  seed.addRefCount(setOf({{1, 0, 3}}));
  seed.flushBase(false);
  ExtentRefRead refs(repo(), ExtentRefRead::MissingTable::Refuse);
  EXPECT_TRUE(refs.hasBucket(bucketAddr(1, 0)));
  // Bucket 1 has no references, but its table exists, so the answer is a plain false. The
  // exception is kept for buckets whose table is absent.
  EXPECT_FALSE(refs.hasBucket(bucketAddr(1, 1)));
  const std::string missing = repo().posix_str() + "/1/1/1024.ref";
  EXPECT_THAT(raisedMessage<dex::DataNotExist>([&] { refs.hasBucket(bucketAddr(1, 1024)); }),
              EndsWithText("Missing extent ref table[" + missing + "][" + std::to_string(bucketAddr(1, 1024)) + "]"));
  // Bucket 1030 belongs to the same missing table as bucket 1024, so the count and extent set
  // lookups refuse it as well.
  EXPECT_THROW(refs.getCount(makeExtentAddress(1, 1030, 0)), dex::DataNotExist);
  EXPECT_THROW(refs.getBucketExtentSet(bucketAddr(1, 1030)), dex::DataNotExist);
}

TEST_F(ExtentRefTest, TraversalFindsTablesAndReferencedBuckets) {
  ExtentRefWriteBase seed(repo(), repo());
  seed.addRefCount(setOf({{0, 5, 3}, {0, 1024, 0}, {0, 1030, 255}}));
  seed.flushBase(false);
  // A plain file where a pool directory is expected causes a warning and is passed over, and a
  // file without the .ref ending inside a pool does not disturb the result.
  writeBytes(tolvkit::Path(repo().posix_str() + "/7"), "not a directory");
  writeBytes(tolvkit::Path(repo().posix_str() + "/0/notes.txt"), "ignored");
  GroupSet groups;
  const std::string log = captureLog([&] { groups = traverseGroup(repo()); });
  EXPECT_EQ(groups[0].count(), 2u);
  EXPECT_TRUE(groups[0].test(0));
  // Groups are numbered by bucket / 1024, so the table 1024.ref sets bit 1. Buckets 1024 and 1030
  // share it, which gives two groups for three references.
  EXPECT_TRUE(groups[0].test(1));
  EXPECT_THAT(log, HasSubstr("[WARNIN]"));
  EXPECT_THAT(log, HasSubstr("Invalid file[" + repo().posix_str() + "/7] in Pool"));

  // Here a group is named by its first bucket, not by its bit number. The three referenced buckets
  // are 5, 1024 and 1030.
  const BucketSet buckets = traverseBucket(repo(), {GroupID(0, 0), GroupID(0, 1024)});
  EXPECT_EQ(buckets[0].count(), 3u);
  EXPECT_TRUE(buckets[0].test(1030));

  // A .ref file whose name is not a number is an error and stops the traversal, unlike the stray
  // files above.
  writeBytes(tolvkit::Path(repo().posix_str() + "/0/1/x.ref"), "");
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { traverseGroup(repo()); }),
              HasSubstr("Invalid ref count file[stoll][x.ref]"));
}

}  // namespace
