#include "notifier_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <korvi-daemon/utility/notify_log.h>
#include <korvi-daemon/utility/user_log_folder.h>

#include <tolvkit/log/log.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using korvi::notifier::NotifierLogger;
using tolvkit::testing::readFile;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

class NotifierLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(log_);
    ASSERT_TRUE(korvi::user_log::prepare(log_, ::geteuid()));  // as the daemon makes it
  }
  void TearDown() override { Logger::Destroy(); }

  std::string file() const { return korvi::notify_log::path(log_); }

  TempDir ws_;
  ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", ws_.path()};
  std::string log_ = ws_.path() + "/log";
};

TEST_F(NotifierLoggerTest, EachEntryIsOneWholeLineWithTimeTagAndPlace) {
  NotifierLogger::info("/src/agent/main.cpp", 62, "Fehler: Zugriff verweigert, ファイル", 42);
  NotifierLogger::error("app_delegate.cpp", 7, "user not authorized");
  NotifierLogger::objcWarn("x/y/view.mm", 3, "two  blanks kept");
  NotifierLogger::objcDebug("debug", 4, "d");
  NotifierLogger::objcInfo("i.swift", 5, "i");
  NotifierLogger::objcError("e.m", 6, "e");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  const std::regex expected(stamp + R"(\[INFO\] \[main:62\] Fehler: Zugriff verweigert, ファイル 42\n)" +  //
                            stamp + R"(\[ERRO\] \[app_delegate:7\] user not authorized\n)" +               //
                            stamp + R"(\[WARN\] \[view:3\] two  blanks kept\n)" +                          //
                            stamp + R"(\[DEBU\] \[debug:4\] d\n)" +                                        //
                            stamp + R"(\[INFO\] \[i:5\] i\n)" +                                            //
                            stamp + R"(\[ERRO\] \[e:6\] e\n)");
  EXPECT_TRUE(std::regex_match(readFile(file()), expected)) << readFile(file());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The relay's logger holds the same lock file and follows the notifier's rotation: its next line goes
// to the new file, and the entry that crossed the limit is in the newest old file.
TEST_F(NotifierLoggerTest, AnEntryCrossingOneMebibyteRotatesTheSharedLog) {
  ASSERT_EQ(
      Logger::Initialize(Logger::TYPE_FILE, file(), "", "", korvi::notify_log::kRotateCount, Logger::PROCESS_SAFE), 0);
  Logger::LogMsg(3, "default_component", "relay before");
  // "<stamp> [INFO] [m:1] ab\n" is 40 bytes: a file of exactly 1 MiB stays.
  std::filesystem::resize_file(file(), 1048576 - 40);
  NotifierLogger::info("m", 1, "ab");
  EXPECT_EQ(std::filesystem::file_size(file()), 1048576u);
  EXPECT_FALSE(std::filesystem::exists(file() + "_0"));
  std::filesystem::resize_file(file(), 1048570);
  NotifierLogger::info("m", 1, "ab");
  ASSERT_TRUE(std::filesystem::exists(file() + "_0"));
  EXPECT_FALSE(std::filesystem::exists(file() + "_1"));
  const std::string old = readFile(file() + "_0");
  EXPECT_EQ(old.size(), 1048570u + 40u);
  EXPECT_TRUE(old.ends_with(" [INFO] [m:1] ab\n")) << old.substr(old.size() - 60);
  EXPECT_EQ(std::filesystem::file_size(file()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Logger::LogMsg(3, "default_component", "relay after");
  EXPECT_NE(readFile(file()).find("relay after"), std::string::npos) << readFile(file());
  EXPECT_EQ(readFile(file() + "_0").find("relay after"), std::string::npos);
}

TEST_F(NotifierLoggerTest, ALinkAtTheLogsNameIsNotFollowed) {
  const std::string target = ws_.file("elsewhere");
  std::ofstream(target) << "kept\n";
  std::filesystem::create_symlink(target, file());
  NotifierLogger::info("main.cpp", 1, "entry");
  EXPECT_EQ(readFile(target), "kept\n");
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_NE(readFile(file()).find("entry"), std::string::npos);
}

TEST_F(NotifierLoggerTest, InitLoggerCreatesAMissingFileOnlyAndNeverTheFolder) {
  NotifierLogger::initLogger();
  EXPECT_EQ(readFile(file()), "");
  std::ofstream(file()) << "old\n";
  NotifierLogger::initLogger();
  EXPECT_EQ(readFile(file()), "old\n");
  std::filesystem::remove_all(log_);
  NotifierLogger::initLogger();
  EXPECT_FALSE(std::filesystem::exists(log_));
}

// Without the log folder each entry is one report to the system log (also on standard error), nothing
// reaches the disk and the caller goes on.
TEST_F(NotifierLoggerTest, WithoutTheFolderEachEntryIsOneSystemLogReport) {
  std::filesystem::remove_all(log_);
  const std::string errors = ws_.file("stderr");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    NotifierLogger::info("main.cpp", 1, "first");
    NotifierLogger::error("main.cpp", 2, "second");
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string text = readFile(errors);
  const std::string report = "Failed to create output stream of log file '" + file() + "'";
  const auto first = text.find(report);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(report, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(report, text.find(report, first + 1) + 1), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
