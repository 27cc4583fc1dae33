/*
 * Checks the file copier on real files in a temporary folder: contents, modes, attributes, links
 * and trees, and the errno that each refusal leaves. Names passed to the fixture's copy() are
 * relative to that folder, which is fresh for each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include <korvi-daemon/platform/file_copier.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/file_mode.h>

namespace {

using korvi::testing::modeOf;
using tolvkit::testing::readFile;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;
namespace fs = std::filesystem;

std::string linkTarget(const std::string& path) {
  // The error code keeps a path that isn't a link from throwing; it gives an empty string, and the
  // comparison in the test fails instead.
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

class FileCopierTest : public ::testing::Test {
 protected:
  int copy(const std::string& from, const std::string& to) {
    // Cleared first, so the errno a test reads afterwards comes from this copy.
    errno = 0;
    return Platform::systemFileCopier().copy(dir_.file(from), dir_.file(to));
  }

  TempDir dir_;
};

TEST_F(FileCopierTest, RegularFileWithModeAndAttributes) {
  // Three full pieces of 1 MiB and a short one of 5 bytes, so the copy loops run more than once
  // and end on a partial piece. The fixed seed gives the same bytes on each run.
  std::string data(3 * 1024 * 1024 + 5, '\0');
  std::mt19937 gen(3);
  for (auto& c : data) c = static_cast<char>(gen());
  writeFile(dir_.file("src"), data);
  ASSERT_EQ(::chmod(dir_.file("src").c_str(), 0751), 0);
  // Not every file system takes user attributes; where this one doesn't, the copy must still
  // succeed and only the attribute check is left out.
  const bool xattrs = ::setxattr(dir_.file("src").c_str(), "user.korvi", "v1", 2, 0) == 0;

  ASSERT_EQ(copy("src", "dst"), 0);
  EXPECT_EQ(readFile(dir_.file("dst")), data);
  EXPECT_EQ(modeOf(dir_.file("dst")), 0751u);
  if (xattrs) {
    // getxattr() adds no NUL, so the zeroed buffer ends the two-byte value for the string
    // comparison.
    char value[8] = {};
    EXPECT_EQ(::getxattr(dir_.file("dst").c_str(), "user.korvi", value, sizeof(value)), 2);
    EXPECT_STREQ(value, "v1");
  }

  writeFile(dir_.file("empty"), "");
  ASSERT_EQ(copy("empty", "empty2"), 0);
  EXPECT_EQ(readFile(dir_.file("empty2")), "");
}

TEST_F(FileCopierTest, ExistingDestinationAndMissingSourceFail) {
  writeFile(dir_.file("src"), "new");
  writeFile(dir_.file("dst"), "old");
  EXPECT_EQ(copy("src", "dst"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(dir_.file("dst")), "old");

  EXPECT_EQ(copy("missing", "x"), -1);
  EXPECT_EQ(errno, ENOENT);
  // The failed lookup of the source comes before the destination is created, so nothing is left
  // behind.
  EXPECT_FALSE(fs::exists(dir_.file("x")));

  // Opening a pipe for reading would wait for a writer, so the copier has to refuse it by its
  // type.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy("fifo", "fifo2"), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(FileCopierTest, LinksAreCopiedAsLinks) {
  writeFile(dir_.file("target"), "t");
  fs::create_symlink("target", dir_.file("link"));
  // A link to nothing can be copied only if the copier never follows it.
  fs::create_symlink("nowhere", dir_.file("dangling"));
  ASSERT_EQ(copy("link", "link2"), 0);
  EXPECT_TRUE(fs::is_symlink(dir_.file("link2")));
  EXPECT_EQ(linkTarget(dir_.file("link2")), "target");
  ASSERT_EQ(copy("dangling", "dangling2"), 0);
  EXPECT_EQ(linkTarget(dir_.file("dangling2")), "nowhere");
}

TEST_F(FileCopierTest, FoldersRecursively) {
  fs::create_directories(dir_.file("tree/a/b"));
  writeFile(dir_.file("tree/top"), "1");
  writeFile(dir_.file("tree/a/b/deep"), "2");
  // The relative target must be kept as written; in the copy it then leads to the copy's own
  // "top".
  fs::create_symlink("../top", dir_.file("tree/a/up"));
  ASSERT_EQ(::chmod(dir_.file("tree/a").c_str(), 0750), 0);

  ASSERT_EQ(copy("tree", "copy"), 0);
  EXPECT_EQ(readFile(dir_.file("copy/top")), "1");
  EXPECT_EQ(readFile(dir_.file("copy/a/b/deep")), "2");
  EXPECT_EQ(linkTarget(dir_.file("copy/a/up")), "../top");
  EXPECT_EQ(modeOf(dir_.file("copy/a")), 0750u);
  // The top folder's mode depends on the umask of the run, so it is compared with the source and
  // not with a number.
  EXPECT_EQ(modeOf(dir_.file("copy")), modeOf(dir_.file("tree")));

  EXPECT_EQ(copy("tree", "copy"), -1) << "an existing destination folder fails";
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
