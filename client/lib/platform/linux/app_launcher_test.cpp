/*
 * Runs the launcher against a shell script that stands where the notifier's program would be,
 * below a temporary platform root. The script records what it was given in a file named by an
 * environment variable, and the tests read that file back. A launch returns before the script has
 * finished, so a test has to wait for the record before reading it.
 */
#include <korvi-daemon/platform/app_launcher.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/utility/notifier_bundle.h>

namespace {

using korvi::kNotifierBundle;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

// A platform root with a recording program at the notifier's place: it writes its argument count and
// each argument NUL-terminated, then renames the record into place so a reader never sees half of it.
class AppLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = Platform::applicationProgram(kNotifierBundle);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::ofstream(program)
        << "#!/bin/sh\n"
           "out=\"$KORVI_TEST_RECORD\"\n"
           "{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
    ::chmod(program.c_str(), 0755);
  }

  // Splits the record at its NULs, so empty arguments and those with line breaks survive as
  // fields.
  std::vector<std::string> recorded() const {
    std::vector<std::string> fields;
    const std::string text = tolvkit::testing::readFile(record_);
    std::string::size_type start = 0;
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return fields;
  }

  // The order of these members matters: the root variable needs the folder's path, and the
  // record's variable needs record_. All are set before SetUp() asks for the program's path.
  TempDir dir_;
  ScopedEnv root_{"KORVI_PLATFORM_ROOT", dir_.path()};
  std::string record_ = dir_.file("record");
  // The environment reaches the application: the record's place travels in it.
  ScopedEnv recordEnv_{"KORVI_TEST_RECORD", record_};
};

TEST_F(AppLauncherTest, TheBundlesProgramIsBelowThePlatformRootByTheBundlesName) {
  EXPECT_EQ(Platform::applicationProgram(kNotifierBundle),
            dir_.path() + kNotifierBundle + "/Contents/MacOS/korvi-backup-notifier");
  EXPECT_EQ(Platform::applicationProgram("/Applications/Korvi Backup.app/"),
            dir_.path() + "/Applications/Korvi Backup.app/Contents/MacOS/korvi-backup");
}

TEST_F(AppLauncherTest, EveryArgumentArrivesWholeAndInOrder) {
  // Quotes, a backslash, a variable, backticks, a line break, an empty string and a wildcard: a
  // shell in between would change or drop some of them.
  const std::vector<std::string> args{"1", "https://c.test/", "a \"b\" \\c $HOME `id` 'd'\nline two", "", "-x", "*"};
  ASSERT_EQ(Platform::launchApplication(kNotifierBundle, args), 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_); }));
  // The script writes its argument count first, here "6".
  std::vector<std::string> expected{std::to_string(args.size())};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(recorded(), expected);
}

TEST_F(AppLauncherTest, NoProgramAtTheBundlesPlaceIsAFailure) {
  EXPECT_EQ(Platform::launchApplication("/Applications/Missing.app", {"1"}), -1);
  // The bundle's folders stay and only the program goes, so this failure comes from the start
  // itself.
  std::filesystem::remove(Platform::applicationProgram(kNotifierBundle));
  EXPECT_EQ(Platform::launchApplication(kNotifierBundle, {}), -1);
}

}  // namespace
