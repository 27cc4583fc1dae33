/*
 * Checks startWriteBack against real files in a temporary folder: a written file is accepted with
 * its content intact, a missing one yields false.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/write_back.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

TEST(WriteBackTest, StartsOnAWrittenFileAndLeavesItsBytes) {
  tolvkit::testing::TempDir folder;
  const std::string path = folder.file("bucket");
  const std::string bytes(size_t{3} << 20, 'k');
  // The temporary stream closes at the end of this statement, so all 3145728 bytes have left its
  // buffer before write-back starts.
  std::ofstream(path, std::ios::binary) << bytes;

  EXPECT_TRUE(tolvkit::platform::startWriteBack(tolvkit::Path(path)));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST(WriteBackTest, AMissingFileIsRefused) {
  tolvkit::testing::TempDir folder;
  EXPECT_FALSE(tolvkit::platform::startWriteBack(tolvkit::Path(folder.file("missing"))));
}

}  // namespace
