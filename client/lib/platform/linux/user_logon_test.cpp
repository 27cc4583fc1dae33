/*
 * Checks password log-on against account files written into a temporary platform root, so the
 * machine's own accounts play no part. Each case replaces both files and then makes one log-on
 * attempt, which reads them afresh.
 */
#include <korvi-daemon/platform/user_logon.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

// "right pass" under SHA-512 crypt.
constexpr const char* kHash =
    "$6$saltsalt$PPj0Tus1HWymm7WX9KQCdr1BwuAq29Uh5VYzSid8sJpL5Lwj6v5RM.lW3Zyyuz6ydQXUuiKToSL3mzEmmeoim1";

// Local account files of a system of the test's own.
class LinuxUserLogonTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path() + "/etc"); }
  void accounts(const std::string& passwd, const std::string& shadow) {
    tolvkit::testing::writeFile(root_.path() + "/etc/passwd", passwd);
    tolvkit::testing::writeFile(root_.path() + "/etc/shadow", shadow);
  }

  tolvkit::testing::TempDir root_;
  // Declared after root_, whose path it needs, and so destroyed before the folder is.
  tolvkit::testing::ScopedEnv platformRoot_{"KORVI_PLATFORM_ROOT", root_.path()};
};

TEST_F(LinuxUserLogonTest, OnlyTheOneAccountOfThatNameWithItsPasswordLogsOn) {
  const std::string user = "_tolvernkorvibackup:x:499:499::/var/empty:/usr/sbin/nologin\n";
  const std::string shadowed = std::string("_tolvernkorvibackup:") + kHash + ":19000:0:99999:7:::\n";
  struct Case {
    const char* name;
    std::string passwd;
    std::string shadow;
    std::string user;
    std::string password;
    bool loggedOn;
  };
  // The prefix "_tolvern" fails because the name is compared together with its colon; the locked
  // entry holds the right hash behind "!"; the password-less account is tried with an empty
  // password, which must not pass as a match. The hash in the account file works with an empty
  // shadow file, since only "x" sends the lookup there.
  const Case cases[] = {
      {"right password", "root:x:0:0::/root:/bin/sh\n" + user, "root:*:19000::::::\n" + shadowed, "_tolvernkorvibackup",
       "right pass", true},
      {"hash in the account file", std::string("_tolvernkorvibackup:") + kHash + ":499:499::/:/bin/false\n", "",
       "_tolvernkorvibackup", "right pass", true},
      {"wrong password", user, shadowed, "_tolvernkorvibackup", "wrong pass", false},
      {"empty password", user, shadowed, "_tolvernkorvibackup", "", false},
      {"unknown user", user, shadowed, "nobody", "right pass", false},
      {"a name that is a prefix", user, shadowed, "_tolvern", "right pass", false},
      {"two accounts of the name", user + user, shadowed, "_tolvernkorvibackup", "right pass", false},
      {"locked", user, std::string("_tolvernkorvibackup:!") + kHash + ":19000::::::\n", "_tolvernkorvibackup",
       "right pass", false},
      {"no shadow entry", user, "", "_tolvernkorvibackup", "right pass", false},
      {"no password", user, "_tolvernkorvibackup::19000::::::\n", "_tolvernkorvibackup", "", false},
      {"empty name", user, shadowed, "", "right pass", false},
  };
  for (const Case& c : cases) {
    accounts(c.passwd, c.shadow);
    EXPECT_EQ(Platform::systemUserLogon().logOn(c.user, c.password), c.loggedOn) << c.name;
  }
  // Without an account file the log-on must fail, although the shadow file still holds the
  // matching hash from the last case.
  std::filesystem::remove(root_.path() + "/etc/passwd");
  EXPECT_FALSE(Platform::systemUserLogon().logOn("_tolvernkorvibackup", "right pass"));
}

}  // namespace
