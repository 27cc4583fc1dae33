/*
 * Checks ScopedDir against real temporary directories: the names it yields, its result at the end
 * and after a move, and the exception types a failed open raises.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_dir.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::ScopedDir;

namespace {

TEST(ScopedDirTest, ListsEntriesWithoutDotAndDotDot) {
  tolvkit::testing::TempDir dir;
  {
    // A new directory still holds the two dot entries, so null here shows that both are skipped.
    ScopedDir empty(dir.path());
    EXPECT_EQ(empty.read(), nullptr);
  }
  std::ofstream(dir.file("a")) << "x";
  std::filesystem::create_directory(dir.file("sub"));
  std::ofstream(dir.file(".hidden")) << "x";
  ScopedDir d(dir.path());
  // A set keeps the comparison independent of the order in which the file system returns entries.
  std::set<std::string> names;
  while (const char* name = d.read()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "sub", ".hidden"}));
  EXPECT_EQ(d.read(), nullptr);

  ScopedDir moved(std::move(d));
  EXPECT_EQ(d.read(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(ScopedDirTest, OpenFailuresRaiseByErrno) {
  tolvkit::testing::TempDir dir;
  try {
    ScopedDir d(dir.file("missing"));
    ADD_FAILURE() << "opened";
  } catch (const ex::FileNotExist& e) {
    EXPECT_NE(std::string(e.what()).find("failed to opendir[" + dir.file("missing") + "]"), std::string::npos);
  }
  std::ofstream(dir.file("file")) << "x";
  // opendir on a regular file fails with ENOTDIR, which surfaces as NotDir.
  EXPECT_THROW(ScopedDir(dir.file("file")), ex::NotDir);
}

}  // namespace
