/*
 * Checks that one GrowingFile, asked for text() after each change on disk, returns the file's
 * whole present content. One test only adds bytes; the other replaces, truncates and removes the
 * file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::GrowingFile;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

void append(const std::string& path, const std::string& bytes) {
  // Opening with app keeps the existing bytes, and the stream closes on return, so the next text()
  // can see the addition.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(GrowingFileTest, FollowsAppendsFromAMissingFileOn) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("log.txt");
  GrowingFile log(path);
  EXPECT_EQ(log.text(), "");
  writeFile(path, "first\n");
  EXPECT_EQ(log.text(), "first\n");
  append(path, "second\n");
  append(path, std::string(200000, 'x'));  // more than one read's buffer
  EXPECT_EQ(log.text(), "first\nsecond\n" + std::string(200000, 'x'));
  EXPECT_EQ(log.text(), readFile(path));
}

// A rotated or rewritten log is a new text, whatever its length, never the old one's continuation.
TEST(GrowingFileTest, AReplacedOrShortenedFileIsReadAfresh) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("log.txt");
  GrowingFile log(path);
  writeFile(path, "old text\n");
  EXPECT_EQ(log.text(), "old text\n");

  writeFile(dir.file("next"), "rotated, and longer than before\n");
  // The new file has 32 bytes against the old 9, so going by size alone would take it for an
  // append.
  ASSERT_EQ(std::rename(dir.file("next").c_str(), path.c_str()), 0);
  EXPECT_EQ(log.text(), "rotated, and longer than before\n");

  writeFile(path, "short\n");  // truncated in place
  EXPECT_EQ(log.text(), "short\n");

  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(log.text(), "");
  // As long as "short\n", 6 bytes, so length alone could not tell the two apart.
  writeFile(path, "again\n");
  EXPECT_EQ(log.text(), "again\n");
}

}  // namespace
