/*
 * Checks, for several platform roots, that macOS paths are put below the root while disk nodes
 * under /dev keep their real place.
 */
#include <korvi-daemon/platform/system_paths.h>

#include <gtest/gtest.h>

#include <tolvkit/testing/scoped_env.h>

namespace {

TEST(SystemPathsTest, MacosPathsSitBelowThePlatformRootButDiskNodesDoNot) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* macPath;
    const char* expected;
  } cases[] = {
      {nullptr, "/usr/sbin/dseditgroup", "/usr/sbin/dseditgroup"},
      {"", "/dev/console", "/dev/console"},
      {"/tmp/mac", "/Library/Application Support/com.apple.TCC/TCC.db",
       "/tmp/mac/Library/Application Support/com.apple.TCC/TCC.db"},
      {"/tmp/mac//", "/dev/console", "/tmp/mac/dev/console"},
      {"/tmp/mac", "/dev/disk3s5", "/dev/disk3s5"},
      {"/tmp/mac", "/dev/rdisk4", "/dev/rdisk4"},
  };
  for (const Case& c : cases) {
    // The variable is set afresh for each case and undone at the end of the pass; nullopt leaves
    // it unset, which must act like the empty root.
    tolvkit::testing::ScopedEnv root("KORVI_PLATFORM_ROOT", c.root ? std::optional<std::string>(c.root) : std::nullopt);
    EXPECT_EQ(Platform::systemPath(c.macPath), c.expected) << c.macPath;
  }
}

}  // namespace
