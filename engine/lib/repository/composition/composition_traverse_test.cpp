#include <tolvdedup-engine/repository/composition_traverse.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_write.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace DedupEngine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(CompositionTraverseTest, OnlyStreamDirectoriesAndSessionNamesCount) {
  const tolvkit::testing::TempDir dir;
  const std::string root = dir.file("comp");
  fs::create_directories(root);
  // Compositions as the writer lays them out: 3/5.com and, layered, 3/4/5000.com.
  CompositionWrite(tolvkit::Path(root), 3, 5);
  CompositionWrite(tolvkit::Path(root), 3, 5000);
  for (const char* name : {"300/1.com", "tmp/1.com", "3.com", "2/0/17.com", "2/0/x.com", "2/0/17x.com",
                           "2/99999999999999999999.com", "3/4/tmp/8.com"}) {
    fs::create_directories(root + "/" + name);
  }
  std::ofstream(root + "/2/7") << "not a directory";
  std::ofstream(root + "/9") << "not a directory";

  std::set<CompAddrID> found;
  const std::string log =
      testing::captureLog(dir.file("traverse.log"), [&] { found = traverseComposition(tolvkit::Path(root)); });
  EXPECT_EQ(found, (std::set<CompAddrID>{{2, 17}, {3, 5}, {3, 5000}}));
  EXPECT_THAT(log, HasSubstr("[WARNIN]"));
  EXPECT_THAT(log, HasSubstr("Invalid file[" + root + "/2/7] in Pool"));
  EXPECT_THAT(log, HasSubstr("Invalid file[" + root + "/9] in Pool"));
}

}  // namespace
}  // namespace DedupEngine
