#include <korvi-daemon/mac-utils/command_template.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/mac-utils/executor.h>

namespace {

const CommandTemplate& table() { return CommandTemplate::getInstance(); }

CmdResult run(const Command& command) {
  Executor executor;
  return executor.executeCmd(command, 1, 10, true, true);
}

TEST(CommandTemplateTest, TableHoldsTheGoldenRowsInOrder) {
  const auto golden = std::filesystem::path(__FILE__).parent_path() / "testdata" / "command_templates.golden";
  std::istringstream lines(tolvkit::testing::readFile(golden.string()));
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    expected.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  ASSERT_EQ(expected.size(), 67U);
  EXPECT_EQ(table().rows(), expected);
  for (const auto& [key, text] : expected) EXPECT_EQ(table().getTemplate(key), text) << key;
}

TEST(CommandTemplateTest, UnknownKeyAndWrongArgumentsAreRefused) {
  EXPECT_THROW(table().getFilledCommand("list-snapshot-detail"), std::out_of_range);
  EXPECT_THROW(table().getTemplate(""), std::out_of_range);
  EXPECT_THROW(table().getFilledCommand("rename-volume", {"disk3s5"}), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(table().getFilledCommand("mount", {"extra"}), tolvkit::exception::InvalidArgument);
  for (const char* notDigits : {"", "-1", "10; rm -rf x", "1 2", "0x10"}) {
    EXPECT_THROW(table().getFilledCommand("create-file", {"f", notDigits, "1"}), tolvkit::exception::InvalidArgument)
        << notDigits;
    EXPECT_THROW(table().getFilledCommand("set-time-machine-flag", {"bob", notDigits}),
                 tolvkit::exception::InvalidArgument)
        << notDigits;
  }
}

TEST(CommandTemplateTest, PlaceholdersBecomePositionalParameters) {
  struct Case {
    const char* key;
    std::vector<std::string> args;
    const char* text;    // what logs show
    const char* script;  // what the shell reads
  } cases[] = {
      {"mount", {}, "mount", "mount"},
      {"list-disk", {}, "diskutil list -plist", "diskutil list -plist"},
      {"list-one-apfs-disk", {"disk3"}, "diskutil apfs list -plist 'disk3'", "diskutil apfs list -plist \"$1\""},
      {"attach-img", {"a b"}, "hdiutil attach -plist a b -nobrowse", "hdiutil attach -plist \"$1\" -nobrowse"},
      {"asr-from-to",
       {"/dev/disk4s1", "/dev/disk5s1", "s1", "s2"},
       "asr restore --source '/dev/disk4s1' --target '/dev/disk5s1' --fromSnapshot 's1' --toSnapshot 's2' --erase "
       "--noprompt --puppetstring --no-personalization --no-bless",
       "asr restore --source \"$1\" --target \"$2\" --fromSnapshot \"$3\" --toSnapshot \"$4\" --erase --noprompt "
       "--puppetstring --no-personalization --no-bless"},
      {"lsof-volume", {"disk3s1"}, "lsof +f -- '/dev/disk3s1'", "lsof +f -- '/dev/'\"$1\""},
      {"rsync-folder", {"a", "b"}, "rsync -a 'a/' 'b'", "rsync -a \"$1\"'/' \"$2\""},
      {"log-show-with-filter",
       {"1700000000", "1700000600"},
       "log show --start '@1700000000' --end '@1700000600' | grep -v 'diskarbitrationd.*private'| grep "
       "'disk\\|ekwk\\|Error'",
       "log show --start '@'\"$1\" --end '@'\"$2\" | grep -v 'diskarbitrationd.*private'| grep 'disk\\|ekwk\\|Error'"},
      {"create-file",
       {"f", "4096", "10"},
       "dd if=/dev/zero of='f' bs=4096 count=10",
       "dd if=/dev/zero of=\"$1\" bs=\"$2\" count=\"$3\""},
      {"set-time-machine-flag",
       {"bob", "1"},
       "sudo -H -u 'bob' bash -c 'defaults write com.apple.TimeMachine DoNotOfferNewDisksForBackup -int 1'",
       "sudo -H -u \"$1\" bash -c 'defaults write com.apple.TimeMachine DoNotOfferNewDisksForBackup -int '\"$2\""},
      {"get-console-user", {}, "ls -l /dev/console | awk '{print $3}'", "ls -l /dev/console | awk '{print $3}'"},
  };
  for (const Case& c : cases) {
    const Command command = table().getFilledCommand(c.key, c.args);
    EXPECT_TRUE(command.usesShell()) << c.key;
    EXPECT_EQ(command.text(), c.text) << c.key;
    EXPECT_EQ(command.script(), c.script) << c.key;
    EXPECT_EQ(command.args(), c.args) << c.key;
  }
}

TEST(CommandTemplateTest, ArgumentsReachTheToolAsOneWordEach) {
  tolvkit::testing::MacosStandin mac;
  tolvkit::testing::TempDir dir;
  const std::string planted = dir.file("p");
  for (const std::string& name :
       {std::string("Bob's HD"), "x'; touch " + planted + "; '", std::string("$(id) `id` *")}) {
    mac.clearCalls();
    const CmdResult r = run(table().getFilledCommand("rename-volume", {"disk3s5", name}));
    EXPECT_EQ(r.exitCode, 0) << name << r.errorOutput;
    const auto calls = mac.calls();
    ASSERT_EQ(calls.size(), 1U) << name;
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"diskutil", "renameVolume", "disk3s5", name}));
    EXPECT_EQ(mac.world()["containers"][0]["volumes"][1]["name"].asString(), name);
  }
  EXPECT_FALSE(std::filesystem::exists(planted));

  // Quotes inside a quoted segment, a glob and a pipe of the template's own still work.
  const std::string odd = dir.file("Bob's dir; touch " + planted);
  std::filesystem::create_directories(odd + "/inner");
  const CmdResult du = run(table().getFilledCommand("get-folder-use-size", {odd}));
  EXPECT_EQ(du.exitCode, 0) << du.errorOutput;
  EXPECT_NE(du.output.find(odd + "/inner\n"), std::string::npos) << du.output;
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST(CommandTemplateTest, MacosPathsInTheTextMoveUnderThePlatformRoot) {
  tolvkit::testing::MacosStandin mac;
  const std::string reports = mac.root() + "/Library/Logs/DiagnosticReports";
  std::filesystem::create_directories(reports);
  tolvkit::testing::writeFile(reports + "/korvibackupdaemon_2026-12-14.crash", "");
  tolvkit::testing::writeFile(reports + "/other.panic", "");
  std::filesystem::create_directories(mac.root() + "/dev");
  tolvkit::testing::writeFile(mac.root() + "/dev/console", "");

  const Command daemonReports = table().getFilledCommand("list-daemon-diag-files");
  EXPECT_EQ(daemonReports.text(), "ls /Library/Logs/DiagnosticReports/korvibackupdaemon*");
  EXPECT_EQ(run(daemonReports).output, reports + "/korvibackupdaemon_2026-12-14.crash\n");
  EXPECT_EQ(run(table().getFilledCommand("list-panic-diag-files")).output, reports + "/other.panic\n");
  const CmdResult console = run(table().getFilledCommand("get-console-user"));
  EXPECT_EQ(console.exitCode, 0);
  EXPECT_EQ(console.output, std::string(::getenv("USER") ? ::getenv("USER") : "root") + "\n");
  EXPECT_NE(table().getFilledCommand("update-hfs-uuid", {"disk4s2"}).script().find(mac.root()), std::string::npos);
}

TEST(CommandTemplateTest, TheConsoleUserIsWhoeverTheWorldLoggedIn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  struct Case {
    unsigned uid;
    unsigned gid;
    const char* printed;
  };
  for (const Case& c : {Case{65534, 65534, "nobody\n"}, Case{0, 0, "root\n"}, Case{65534, 65534, "nobody\n"}}) {
    tolvkit::testing::MacosStandin mac;
    mac.setConsoleUser(c.uid, c.gid);
    const CmdResult console = run(table().getFilledCommand("get-console-user"));
    EXPECT_EQ(console.exitCode, 0) << c.printed;
    EXPECT_EQ(console.output, c.printed);
    EXPECT_EQ(mac.world()["console"]["uid"].asUInt(), c.uid);
    // The logged-in user's home on the Mac (nobody's is /nonexistent) is theirs.
    struct stat home {};
    EXPECT_EQ(::lstat((mac.root() + "/nonexistent").c_str(), &home) == 0 && home.st_uid == 65534, c.uid != 0);
  }
}

TEST(CommandTemplateTest, ALinkPlantedAtTheConsoleIsRefusedNotFollowed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  tolvkit::testing::MacosStandin mac;
  tolvkit::testing::TempDir elsewhere;
  const std::string target = elsewhere.file("target");
  tolvkit::testing::writeFile(target, "");
  std::filesystem::create_directories(mac.root() + "/dev");
  std::filesystem::create_symlink(target, mac.root() + "/dev/console");
  EXPECT_THROW(mac.setConsoleUser(65534, 65534), std::runtime_error);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_FALSE(mac.world().isMember("console"));
}

}  // namespace
