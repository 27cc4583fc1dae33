#include <tolvkit/testing/killed_at_step.h>

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
