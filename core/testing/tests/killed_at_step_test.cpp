#include <tolvkit/testing/killed_at_step.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/testing/temp_dir.h>

namespace {

// Killed after each number of changes in turn, a child that makes three files one after the other leaves a prefix of
// them that grows with the point; the first point past its last change lets it finish, with every file whole.
TEST(KilledAfterChangesTest, EachPointKillsTheWorkAfterThatManyChanges) {
  const std::vector<std::string> names = {"first", "second", "third"};
  size_t madeBefore = 0;
  size_t point = 0;
  for (bool killed = true; killed; ++point) {
    SCOPED_TRACE("point " + std::to_string(point));
    tolvkit::testing::TempDir dir;
    killed = tolvkit::testing::killedAfterChanges(point, [&] {
      for (const std::string& name : names) std::ofstream(dir.file(name)) << name;
    });
    size_t made = 0;
    while (made < names.size() && std::filesystem::exists(dir.file(names[made]))) ++made;
    for (size_t later = made; later < names.size(); ++later)
      EXPECT_FALSE(std::filesystem::exists(dir.file(names[later])));
    EXPECT_GE(made, madeBefore);
    if (point == 0) {
      EXPECT_EQ(made, 0u);
    }
    if (!killed) {
      EXPECT_EQ(made, names.size());
      for (const std::string& name : names) {
        std::ifstream in(dir.file(name));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
      }
    }
    madeBefore = made;
  }
  // Each file is one creation and one write at least.
  EXPECT_GE(point, 2 * names.size());
}

// The changes of a traced child come in their order, each with the names it touched: a descriptor as its file's
// path, a name relative to a folder's descriptor or to the working folder joined to that folder.
TEST(FileChangesOfTest, EachChangeComesInOrderWithTheNamesItTouched) {
  tolvkit::testing::TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::vector<tolvkit::testing::FileChange> changes = tolvkit::testing::fileChangesOf([&] {
    const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::openat(at, "made", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (::write(fd, "x", 1) != 1) ::_exit(3);
    ::close(fd);
    ::fsync(at);
    ::renameat(at, "made", AT_FDCWD, (folder + "/moved").c_str());
    ::unlinkat(at, "missing", 0);
    ::close(at);
  });
  struct Expected {
    const char* call;
    std::vector<std::string> paths;
    bool failed;
  };
  const std::vector<Expected> expected = {
      {"openat", {folder}, false},
      {"openat", {folder + "/made"}, false},
      {"write", {folder + "/made"}, false},
      {"fsync", {folder}, false},
      {"renameat", {folder + "/made", folder + "/moved"}, false},
      {"unlinkat", {folder + "/missing"}, true},
  };
  // What the sanitizers' and the C library's own start-up writes: only the work's calls, from its first on.
  size_t first = 0;
  while (first < changes.size() && changes[first].paths != expected[0].paths) ++first;
  ASSERT_GE(changes.size(), first + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].call);
    const tolvkit::testing::FileChange& change = changes[first + i];
    EXPECT_EQ(change.call, expected[i].call);
    EXPECT_EQ(change.paths, expected[i].paths);
    EXPECT_EQ(change.result < 0, expected[i].failed) << change.result;
  }
  EXPECT_EQ(changes[first + 5].result, -ENOENT);
}

}  // namespace
