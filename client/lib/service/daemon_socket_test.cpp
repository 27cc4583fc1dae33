#include <korvi-daemon/service/daemon_socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <tolvkit/testing/scoped_env.h>

namespace {

using tolvkit::testing::ScopedEnv;

TEST(DaemonSocketTest, TheEnvironmentMovesTheSocketAndAnEmptyValueKeepsThePathTables) {
  const struct {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/tolvern-backupd.sock"},
      {"", "/tmp/tolvern-backupd.sock"},
      {"/run/korvi-backupd.sock", "/run/korvi-backupd.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv socket(Korvi::kDaemonSocketEnv, c.env);
    EXPECT_EQ(Korvi::daemonSocketPath(), c.expected) << c.env.value_or("(unset)");
  }
}

}  // namespace
