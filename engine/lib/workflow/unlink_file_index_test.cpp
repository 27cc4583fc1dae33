#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/temp_dir.h>

#include <filesystem>
#include <string>

#include "../repository/index_test_util.h"

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;

using DedupEngine::testing::readFile;
using DedupEngine::testing::writeFile;

namespace {

TEST(UnlinkPathsTest, WorkAreaAndDataDirectoryNames) {
  const tolvkit::Path root("/repo");
  EXPECT_EQ(DedupEngine::getExtentGroupIdListUnlinkPath(root).posix_str(), "/repo/@data/@data_unlink/ext_ref_group.list");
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

}  // namespace
