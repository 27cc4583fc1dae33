/*
 * Sets the environment variables that steer the paths and compares the results with literal
 * strings, so a changed folder name or prefix fails here.
 */
#include <korvi-ui/platform/app_paths.h>

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <tolvkit/testing/scoped_env.h>

namespace {

using tolvkit::testing::ScopedEnv;

// The two variables work apart: the root goes in front of the bundle paths, while the data and log
// paths follow the working space without it.
TEST(AppPaths, BundlePathsSitBelowThePlatformRootAndDataFollowsTheWorkingSpace) {
  ScopedEnv root("KORVI_PLATFORM_ROOT", "/tmp/world-root");
  ScopedEnv space("KORVI_WORKING_SPACE", "/tmp/space");
  EXPECT_EQ(korvi::ui::resourcePath(), "/tmp/world-root/Applications/Korvi Backup.app/Contents/Resources");
  EXPECT_EQ(korvi::ui::notifierBundlePath(),
            "/tmp/world-root/Applications/Korvi Backup.app/Contents/Korvi Backup Notifier.app");
  EXPECT_EQ(
      korvi::ui::alertRelayPath(),
      "/tmp/world-root/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/MacOS/alert-relay");
  EXPECT_EQ(korvi::ui::userDataPath(), "/tmp/space");
  EXPECT_EQ(korvi::ui::logPath(), "/tmp/space/log");
  // One log per user, in that user's own folder.
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(korvi::ui::logFilePath(), "/tmp/space/log/users/" + uid + "/ui-" + uid + ".txt");
}

// An empty setting gives the same default path as none at all.
TEST(AppPaths, TheNotificationSocketMovesOnlyWithANonEmptySetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* path;
  };
  const Case cases[] = {
      {nullptr, "/tmp/tolvern-backup-ui.sock"},
      {"", "/tmp/tolvern-backup-ui.sock"},
      {"/tmp/t/ui.sock", "/tmp/t/ui.sock"},
  };
  for (const Case& c : cases) {
    // std::nullopt removes the variable, which an empty string would not do.
    ScopedEnv setting(korvi::ui::kNotificationSocketEnv,
                      c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
    // With a root set, the expected paths still lack it: the socket is not placed below the
    // platform root.
    ScopedEnv root("KORVI_PLATFORM_ROOT", "/tmp/world-root");
    EXPECT_EQ(korvi::ui::notificationSocketPath(), c.path) << (c.setting ? c.setting : "(unset)");
  }
}

}  // namespace
