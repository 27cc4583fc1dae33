#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/stream_set.h>
#include <tolvdedup-engine/workflow/compact_list_sets.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <filesystem>
#include <map>
#include <string>

#include <tolvdedup-engine/testing/index_test_util.h>
#include <tolvdedup-engine/testing/unlink_test_repo.h>

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;

using DedupEngine::BucketSet;
using DedupEngine::CompactListRead;
using DedupEngine::CompactListWrite;
using DedupEngine::ExtentSet;
using DedupEngine::GroupID;
using DedupEngine::HotInfo;
using DedupEngine::Repository;
using DedupEngine::testing::fileTree;
using DedupEngine::testing::readFile;
using DedupEngine::testing::run;
using DedupEngine::testing::UnlinkTestRepo;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

TEST(UnlinkPathsTest, WorkAreaAndDataDirectoryNames) {
  const tolvkit::Path root("/repo");
  EXPECT_EQ(DedupEngine::getExtentGroupIdListUnlinkPath(root).posix_str(),
            "/repo/@data/@data_unlink/ext_ref_group.list");
  EXPECT_EQ(DedupEngine::getCompactListUnlinkPath(root).posix_str(), "/repo/@data/@data_unlink/compact_list");
  EXPECT_EQ(DedupEngine::getSampleIndexPath(root).posix_str(), "/repo/@data/sample.index");
  EXPECT_EQ(DedupEngine::getSampleIndexUnlinkPath(root).posix_str(), "/repo/@data/@data_unlink/sample.index");
  EXPECT_STREQ(DedupEngine::TEMP_UNSUED_BUCKET_FNAME, "unused_bucket.tmp");
  EXPECT_STREQ(DedupEngine::TEMP_UNSUED_EXTENT_FNAME, "unused_extent.tmp");
  EXPECT_STREQ(DedupEngine::TEMP_UNSUED_COMPOSITION_FNAME, "unused_composition.tmp");
}

TEST(RenameBackDataTest, ReplacesTheDestinationAndToleratesOnlyAMovedSource) {
  tolvkit::testing::TempDir dir;
  writeFile(dir.file("src"), "new");
  writeFile(dir.file("dst"), "old");
  DedupEngine::renameBackData(dir.file("src"), dir.file("dst"), false);
  EXPECT_EQ(readFile(dir.file("dst")), "new");
  EXPECT_FALSE(fs::exists(dir.file("src")));

  // The source is gone: done before with the flag, a failure without it.
  DedupEngine::renameBackData(dir.file("src"), dir.file("dst"), true);
  EXPECT_EQ(readFile(dir.file("dst")), "new");
  EXPECT_THROW(DedupEngine::renameBackData(dir.file("src"), dir.file("dst"), false), ex::FileNotExist);

  // A missing destination folder is never taken for a finished move.
  writeFile(dir.file("again"), "x");
  EXPECT_THROW(DedupEngine::renameBackData(dir.file("again"), dir.file("none/dst"), true), ex::FileNotExist);
  EXPECT_EQ(readFile(dir.file("again")), "x");
}

// ---- flush preparation ----

class FlushPreparationTest : public ::testing::Test {
 protected:
  FlushPreparationTest() {
    DedupEngine::createUnlinkRepository(repo_.root());
    // The data directory's index names no hot files; the prepared one names 1 (both) and 2 (index).
    const tolvkit::Path area = Repository::getRepoUnlinkPath(repo_.root());
    DedupEngine::SampleDataWrite(DedupEngine::getSamplePath(area)).flush(32, 0, infos_, true);
    const tolvkit::Path hot = Repository::getHotUnlinkPath(repo_.root());
    writeFile(DedupEngine::getHotIndexPath(hot, 1).posix_str(), "idx 1");
    writeFile(DedupEngine::getHotCandPath(hot, 1).posix_str(), "cand 1");
    writeFile(DedupEngine::getHotIndexPath(hot, 2).posix_str(), "idx 2");
    writeFile(DedupEngine::getHotIndexPath(Repository::getHotPath(repo_.root()), 2).posix_str(), "old idx 2");
    // Group (2, 0) and group (5, 2048), the latter listed with its low bits set.
    const tolvkit::Path pool = Repository::getPoolUnlinkPath(repo_.root());
    writeFile(DedupEngine::prepareRefTablePath(pool, GroupID(2, 0)).posix_str(), "table 2/0");
    writeFile(DedupEngine::prepareRefTablePath(pool, GroupID(5, 2048)).posix_str(), "table 5/2048");
    DedupEngine::GroupListWrite list(DedupEngine::getExtentGroupIdListUnlinkPath(repo_.root()));
    list.append(GroupID(2, 0).value());
    list.append(GroupID(5, 2048).value() | 0x3FF);
    list.flush(true);
    writeFile(DedupEngine::getCompactListUnlinkPath(repo_.root()).posix_str(), "lists");
  }

  std::string table(const GroupID& group) const {
    return readFile(DedupEngine::getRefTablePath(Repository::getPoolPath(repo_.root()), group).posix_str());
  }

  UnlinkTestRepo repo_;
  const std::list<HotInfo> infos_{{1, 4, 3}, {2, 4, HotInfo::FLAG_INDEX}};
};

TEST_F(FlushPreparationTest, MovesTheIndexHotFilesAndTablesAndCanBeRepeated) {
  const std::string newIndex = readFile(DedupEngine::getSampleIndexUnlinkPath(repo_.root()).posix_str());
  EXPECT_EQ(DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), false), infos_);

  EXPECT_EQ(readFile(DedupEngine::getSampleIndexPath(repo_.root()).posix_str()), newIndex);
  const std::map<std::string, std::string> hot{{"1.idx", "idx 1"}, {"1.cand", "cand 1"}, {"2.idx", "idx 2"}};
  EXPECT_EQ(fileTree(repo_.data("Hot")), hot);
  EXPECT_EQ(table(GroupID(2, 0)), "table 2/0");
  EXPECT_EQ(table(GroupID(5, 2048)), "table 5/2048");
  // What the clean-up still reads stays; everything moved is gone from the work area.
  const auto left = fileTree(repo_.data("@data_unlink"));
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("ext_ref_group.list"), 1u);
  EXPECT_EQ(left.at("compact_list"), "lists");

  // A redo after a complete run changes nothing; without the flag the first move fails.
  const auto once = fileTree(repo_.data(""));
  EXPECT_EQ(DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), true), infos_);
  EXPECT_EQ(fileTree(repo_.data("")), once);
  EXPECT_THAT(
      raisedMessage<ex::FileNotExist>([&] { DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), false); }),
      HasSubstr("sample.index"));
}

TEST_F(FlushPreparationTest, RedoCompletesAnInterruptedRun) {
  // The index and one hot file were moved before the interruption.
  DedupEngine::renameBackData(DedupEngine::getSampleIndexUnlinkPath(repo_.root()),
                              DedupEngine::getSampleIndexPath(repo_.root()), false);
  fs::rename(repo_.data("@data_unlink/Hot/1.idx"), repo_.data("Hot/1.idx"));
  EXPECT_THROW(DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), false), ex::FileNotExist);
  EXPECT_EQ(DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), true), infos_);
  EXPECT_EQ(readFile(repo_.data("Hot/2.idx")), "idx 2");
  EXPECT_EQ(table(GroupID(5, 2048)), "table 5/2048");
}

// ---- compaction-list sets and the work-area disposal ----

TEST(CompactListSetsTest, BucketsExtentsAndTheirGroups) {
  tolvkit::testing::TempDir dir;
  BucketSet buckets;
  buckets[1].set(5, true);
  buckets[1].set(2000, true);
  buckets[9].set(0xFFFFFFFFFFULL, true);
  ExtentSet extents;
  extents.set(uint64_t{3} << 40 | 7, 4, true);
  extents.set(uint64_t{3} << 40 | 1030, 255, true);
  {
    CompactListWrite list(dir.file("b"), dir.file("e"), dir.file("c"), dir.file("compact_list"), 0);
    list.addUnusedBucket(buckets);
    list.addUnusedExtent(extents);
    list.addUnusedCompositionRecord({});
    list.flush();
  }
  auto content = CompactListRead::getCompactListContent(dir.file("compact_list"));
  content.bucketList->advance();  // the extraction rewinds first
  const DedupEngine::CompactListSets sets = DedupEngine::getBucketExtentGroupSetFromCompactListContent(content);

  EXPECT_TRUE(sets.buckets.compare(buckets));
  EXPECT_TRUE(sets.extents.compare(extents));
  DedupEngine::GroupSet groups;
  groups[1].set(0, true);
  groups[1].set(1, true);
  groups[9].set(0x3FFFFFFF, true);
  groups[3].set(0, true);
  groups[3].set(1, true);
  EXPECT_TRUE(sets.groups.compare(groups));
}

TEST(CleanUnlinkAreaTest, MovesTheWorkAreaAwayAndToleratesItsAbsence) {
  UnlinkTestRepo repo;
  DedupEngine::createUnlinkRepository(repo.root());
  writeFile(repo.data("@data_unlink/compact_list"), "old");
  DedupEngine::cleanUnlinkIntermediateFileByRepo(repo.root());
  EXPECT_FALSE(fs::exists(repo.data("@data_unlink")));
  EXPECT_NO_THROW(DedupEngine::cleanUnlinkIntermediateFileByRepo(repo.root()));
}

}  // namespace
