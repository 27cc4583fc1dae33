#include <korvi-daemon/service/daemon_socket.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::ScopedEnv;

TEST(DaemonSocketTest, TheEnvironmentMovesTheSocketAndAnEmptyValueKeepsThePathTables) {
  const struct {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/tolvern-backupd/backupd.sock"},
      {"", "/tmp/tolvern-backupd/backupd.sock"},
      {"/run/korvi-backupd.sock", "/run/korvi-backupd.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv socket(Korvi::kDaemonSocketEnv, c.env);
    EXPECT_EQ(Korvi::daemonSocketPath(), c.expected) << c.env.value_or("(unset)");
  }
}

// Only a folder in a sticky folder every user may write is claimed; the caller's other folders stay as they are.
TEST(DaemonSocketTest, OnlyAFolderInTheSharedFolderIsMadeRootsOwn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string plain = dir.file("plain");
  ASSERT_EQ(::mkdir(plain.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(plain.c_str(), 0777), 0);
  const std::string theirs = shared + "/theirs";
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] { return ::mkdir(theirs.c_str(), 0777); }), 0);
  const struct {
    const char* what;
    std::string socket;
    std::string folder;
    unsigned owner;
    mode_t mode;
  } cases[] = {
      {"missing, in the shared folder", shared + "/made/d.sock", shared + "/made", 0, 0755},
      {"another user's, in the shared folder", theirs + "/d.sock", theirs, 0, 0755},
      {"the shared folder itself", shared + "/d.sock", shared, 0, 01777},
      {"a folder outside it", plain + "/d.sock", plain, 0, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Korvi::prepareDaemonSocketFolder(c.socket);
    struct stat st {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

}  // namespace
