#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/sanitizers.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::readFile;

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How often each line key (the two words that open a message) occurs across `log` and its
// rotated files.
std::map<std::string, int> keysAcrossRotations(const std::string& dir, const std::string& log, int* files) {
  std::map<std::string, int> seen;
  *files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(log, 0) != 0 || name == log + ".lock") continue;
    ++*files;
    for (const auto& l : lines(entry.path().string())) {
      const size_t at = l.find(' ', 20) + 1;
      ++seen[l.substr(at, l.find(' ', l.find(' ', at) + 1) - at)];
    }
  }
  return seen;
}

// Waits for `child` at most `limit`; a child still running then is killed and counts as hung.
bool exitedCleanly(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return false;
}

#if !TOLVKIT_TESTING_ASAN
// Forks `children` children one after another, each taking the default logger over, running
// `logInChild` with its number and exiting; the number of the first that did not exit cleanly, or -1.
int firstHungChild(int children, const std::function<void(int)>& logInChild) {
  for (int k = 0; k < children; ++k) {
    const pid_t child = ::fork();
    if (child == 0) {
      Logger::AfterFork(Logger::DEFAULT_NAME);
      logInChild(k);
      ::_exit(0);
    }
    if (child < 0 || !exitedCleanly(child, std::chrono::seconds(60))) return k;
  }
  return -1;
}
#endif  // !TOLVKIT_TESTING_ASAN (the fork tests below)

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::Destroy(); }

  std::string levelFile(const std::string& text) {
    const std::string path = dir_.file("levels.debug");
    std::ofstream(path) << text;
    return path;
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(LoggerTest, LineFormIsStampPrefixTagLocationAndMessage) {
  const std::string log = dir_.file("a.log");
  ASSERT_EQ(
      Logger::Initialize(Logger::TYPE_FILE, log, levelFile("default_component=6\n"), "PFX ", 10, Logger::THREAD_SAFE),
      0);
  tolvkit::setLogTrace("task", "7");
  const int line = __LINE__ + 1;
  TOLV_LOG_INFO("hello %s %d", "world", 5);
  TOLV_LOG_WARN("already ends in newline\n");
  const auto got = lines(log);
  ASSERT_EQ(got.size(), 2u) << readFile(log);
  const std::string location = "[logger_test.cpp:" + std::to_string(line) + "](" + std::to_string(::getpid()) + "," +
                               std::to_string(static_cast<unsigned long>(::pthread_self())) + "){task,7} ";
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} )");
  EXPECT_TRUE(std::regex_search(got[0], stamp)) << got[0];
  EXPECT_EQ(got[0].substr(26), "PFX [INFO]" + location + "hello world 5");
  EXPECT_NE(got[1].find("PFX [WARNIN]"), std::string::npos);
  EXPECT_EQ(readFile(log).find("\n\n"), std::string::npos);
}

TEST_F(LoggerTest, ThresholdsComeFromTheLevelFile) {
  const std::string log = dir_.file("b.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, levelFile("chatty=7\nquiet=3\nodd=abc\n"), "", 10,
                               Logger::THREAD_SAFE),
            0);
  struct Case {
    const char* component;
    int level;
    bool written;
  };
  const Case cases[] = {
      {"default_component", 3, true},
      {"default_component", 4, true},
      {"default_component", 6, false},
      {"default_component", 7, false},
      {"unknown", 4, true},
      {"unknown", 6, false},
      {"chatty", 7, true},
      {"quiet", 4, false},
      {"quiet", 3, true},
      {"odd", 3, false},  // a value that is no number reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::IsNeedToLog(c.level, c.component), c.written) << c.component << " " << c.level;
    Logger::LogMsg(c.level, c.component, "%s-%d", c.component, c.level);
  }
  std::string expected;
  for (const auto& c : cases) {
    if (c.written) expected += std::string(c.component) + "-" + std::to_string(c.level) + "|";
  }
  std::string got;
  for (const auto& l : lines(log)) got += std::regex_replace(l.substr(26), std::regex("^:[0-9]+ "), "") + "|";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Logger::GetCompLevel(Logger::DEFAULT_NAME, "chatty"), 7);
  EXPECT_EQ(Logger::GetCompLevel(Logger::DEFAULT_NAME, "nobody"), 4);
}

TEST_F(LoggerTest, DebugLinesCarryMilliseconds) {
  const std::string log = dir_.file("c.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, levelFile("default_component=7\n"), "", 10, Logger::THREAD_SAFE),
            0);
  TOLV_LOG_DEBUG("dbg");
  TOLV_LOG_INFO("inf");
  const auto got = lines(log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::regex_search(got[0], std::regex(R"(^\S+ \S+ [+-]\d{4} :\d{1,3} \[DEBUG\])"))) << got[0];
  EXPECT_TRUE(std::regex_search(got[1], std::regex(R"(^\S+ \S+ [+-]\d{4} \[INFO\])"))) << got[1];
}

TEST_F(LoggerTest, PrefixIsWrittenAsDataNotAsFormat) {
  const std::string log = dir_.file("d.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "%s%n%d ", 10, Logger::THREAD_SAFE), 0);
  Logger::LogMsg(3, "default_component", "msg %d", 1);
  EXPECT_NE(readFile(log).find("%s%n%d msg 1"), std::string::npos) << readFile(log);
}

TEST_F(LoggerTest, RotationKeepsCountMinusOneOldFiles) {
  const std::string log = dir_.file("r.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 3, Logger::THREAD_SAFE), 0);
  const std::string chunk(1000, 'x');
  // About 4.5 MiB: four rotations.
  for (int i = 0; i < 4700; ++i) Logger::LogMsg(3, "default_component", "%d %s", i, chunk.c_str());
  EXPECT_TRUE(std::filesystem::exists(log + "_0"));
  EXPECT_TRUE(std::filesystem::exists(log + "_1"));
  EXPECT_FALSE(std::filesystem::exists(log + "_2"));
  // name_0 is the newest old file: it ends with the line that crossed the limit.
  const auto newest = lines(log + "_0");
  const auto older = lines(log + "_1");
  ASSERT_FALSE(newest.empty());
  ASSERT_FALSE(older.empty());
  const auto number = [](const std::string& l) { return std::stoi(l.substr(l.find(' ', 20) + 1)); };
  EXPECT_EQ(number(older.back()) + 1, number(newest.front()));
  EXPECT_GT(std::filesystem::file_size(log + "_0"), 1024u * 1024u);
  const auto current = lines(log);
  if (!current.empty()) {
    EXPECT_EQ(number(newest.back()) + 1, number(current.front()));
  }
}

TEST_F(LoggerTest, ReopenedFullFileRotatesAtTheFirstLine) {
  const std::string log = dir_.file("full.log");
  std::ofstream(log) << std::string(1024 * 1024, 'o');
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 5, Logger::THREAD_SAFE), 0);
  Logger::LogMsg(3, "default_component", "first");
  ASSERT_TRUE(std::filesystem::exists(log + "_0"));
  EXPECT_NE(readFile(log + "_0").find("first"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  Logger::LogMsg(3, "default_component", "second");
  EXPECT_NE(readFile(log).find("second"), std::string::npos);
}

// The second output carries the file's lines byte for byte (stamp, prefix, tag, location), the
// ones written before a rotation too, and nothing the threshold keeps out of the file.
TEST_F(LoggerTest, SecondOutputCarriesEveryLineOfTheFileAsWritten) {
  struct Case {
    Logger::Type type;
    void (*capture)();
    std::string (*captured)();
  };
  const Case cases[] = {
      {Logger::TYPE_STDERR, ::testing::internal::CaptureStderr, ::testing::internal::GetCapturedStderr},
      {Logger::TYPE_STDOUT, ::testing::internal::CaptureStdout, ::testing::internal::GetCapturedStdout},
  };
  for (const Case& c : cases) {
    const std::string log = dir_.file("second" + std::to_string(c.type) + ".log");
    ASSERT_EQ(
        Logger::Initialize(Logger::TYPE_FILE, log, levelFile("default_component=6\n"), "P ", 5, Logger::THREAD_SAFE),
        0);
    ASSERT_EQ(Logger::SetSecondOutput(Logger::DEFAULT_NAME, c.type), 0);
    c.capture();
    TOLV_LOG_INFO("one %d", 1);
    TOLV_LOG_DEBUG("kept out");
    TOLV_LOG_ERROR("two");
    ASSERT_EQ(Logger::Rotate(Logger::DEFAULT_NAME), 0);
    TOLV_LOG_WARN("three");
    Logger::PrintToFilePointer(std::string(Logger::DEFAULT_NAME), "raw %s\n", "four");
    const std::string copy = c.captured();
    EXPECT_EQ(copy, readFile(log + "_0") + readFile(log)) << c.type;
    EXPECT_EQ(lines(log + "_0").size() + lines(log).size(), 4u) << c.type;

    // Initialising the logger again ends the copy.
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 5, Logger::THREAD_SAFE), 0);
    c.capture();
    TOLV_LOG_ERROR("file only");
    EXPECT_EQ(c.captured(), "") << c.type;
    EXPECT_NE(readFile(log).find("file only"), std::string::npos);
  }
}

TEST_F(LoggerTest, SecondOutputIsOnlyAStandardStreamOfAFileLogger) {
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("f.log"), "", "", 5, Logger::THREAD_SAFE, "file"), 0);
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_STDERR, "", "", "", 5, Logger::THREAD_SAFE, "console"), 0);
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, "", "", "", 5, Logger::THREAD_SAFE, "broken"), -1);
  struct Case {
    const char* name;
    Logger::Type type;
    int result;
  };
  const Case cases[] = {
      {"file", Logger::TYPE_STDERR, 0},
      {"file", Logger::TYPE_STDOUT, 0},
      {"file", Logger::TYPE_FILE, -1},
      {"file", Logger::TYPE_SYSLOG, -1},
      {"console", Logger::TYPE_STDERR, -1},
      {"broken", Logger::TYPE_STDERR, -1},
      {"never-initialised", Logger::TYPE_STDERR, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Logger::SetSecondOutput(c.name, c.type), c.result) << c.name << " " << c.type;
}

// Parent and forked child share one file through the lock file and shared counters,
// across several rotations: every line lands exactly once.
TEST_F(LoggerTest, ForkedChildSharesTheFileAndEveryLineLandsOnce) {
  const std::string log = dir_.file("shared.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 50, Logger::PROCESS_SAFE), 0);
  const std::string pad(700, 'p');
  const int kLines = 3000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  if (child == 0) Logger::AfterFork(Logger::DEFAULT_NAME);
  for (int i = 0; i < kLines; ++i) Logger::LogMsg(3, "default_component", "%s %d %s", who, i, pad.c_str());
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));

  int files = 0;
  const auto seen = keysAcrossRotations(dir_.path(), "shared.log", &files);
  EXPECT_GE(files, 4);  // about 4 MiB were written: several rotations happened
  ASSERT_EQ(seen.size(), 2u * kLines);
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key;
}

// Two programs that share a log only through its lock file, with no counters in common (the
// notification relay and the notifier): each sees the other's lines in its size and the other's
// rotation in the file it writes to.
TEST_F(LoggerTest, AProgramSharingOnlyTheLockFileSeesAnothersLinesAndRotation) {
  const std::string log = dir_.file("notify.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 50, Logger::PROCESS_SAFE), 0);
  const std::string pad(1000, 'p');
  // The other program: a child that drops the logger it inherited and makes its own.
  const auto other = [&](const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
      Logger::Destroy();
      if (Logger::Initialize(Logger::TYPE_FILE, log, "", "", 50, Logger::PROCESS_SAFE) != 0) ::_exit(1);
      work();
      ::_exit(0);
    }
    return child > 0 && exitedCleanly(child, std::chrono::seconds(60));
  };
  constexpr int kLines = 600;  // of each program: about 1.2 MiB together, one rotation
  Logger::LogMsg(3, "default_component", "parent first");
  ASSERT_TRUE(other([&] {
    for (int i = 0; i < kLines; ++i) Logger::LogMsg(3, "default_component", "child %d %s", i, pad.c_str());
  }));
  for (int i = 0; i < kLines; ++i) Logger::LogMsg(3, "default_component", "parent %d %s", i, pad.c_str());
  ASSERT_TRUE(std::filesystem::exists(log + "_0"));
  EXPECT_FALSE(std::filesystem::exists(log + "_1"));
  EXPECT_LE(std::filesystem::file_size(log + "_0"), 1024u * 1024u + 1100u);
  EXPECT_NE(readFile(log + "_0").find("parent first"), std::string::npos);

  ASSERT_TRUE(other([] { ASSERT_EQ(Logger::Rotate(Logger::DEFAULT_NAME), 0); }));
  Logger::LogMsg(3, "default_component", "parent after");
  EXPECT_NE(readFile(log).find("parent after"), std::string::npos) << "written into the moved file";

  int files = 0;
  const auto seen = keysAcrossRotations(dir_.path(), "notify.log", &files);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(seen.size(), 2u * kLines + 2);
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

// Rotations by hand and by size while several threads of two processes write: a line
// written while another thread has the file closed for rotation must still land.
TEST_F(LoggerTest, ThreadsOfTwoProcessesWritingThroughRotationsLandEveryLineOnce) {
  const std::string log = dir_.file("busy.log");
  // 255 old files are kept, more than the rotations below, so none is rotated away.
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 256, Logger::PROCESS_SAFE), 0);
  constexpr int kThreads = 4, kLines = 600, kRotations = 60;
  // Long lines: about 40 rotations by size on top of those by hand.
  const std::string pad(8000, 'p');
  // Forked before any thread starts, so that the child may start threads of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Logger::AfterFork(Logger::DEFAULT_NAME);
  const char* who = child == 0 ? "child" : "parent";
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Logger::LogMsg(3, "default_component", "%s %d-%d %s", who, t, i, pad.c_str());
        ++written;
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 1; r <= kRotations; ++r) {
      while (written.load() < r * kThreads * kLines / (kRotations + 1)) std::this_thread::yield();
      Logger::Rotate(Logger::DEFAULT_NAME);
    }
  });
  for (auto& t : threads) t.join();
  if (child == 0) ::_exit(0);
  ASSERT_TRUE(exitedCleanly(child, std::chrono::seconds(120)));

  int files = 0;
  const auto seen = keysAcrossRotations(dir_.path(), "busy.log", &files);
  EXPECT_GT(files, kRotations);
  EXPECT_EQ(seen.size(), 2u * kThreads * kLines);
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key;
}

// This AddressSanitizer does not intercept fork, so its allocator's locks are not taken around it: a child
// forked while another thread allocates can hang in its own first allocation, whatever the logger does. The
// two fork tests below exist in every other tree; the ThreadSanitizer run, whose runtime does, covers them.
#if !TOLVKIT_TESTING_ASAN
// A child forked while other threads hold the registry or a logger's mutex must not
// inherit those locks held: each child logs one line and exits, or the test calls it hung.
TEST_F(LoggerTest, ChildrenForkedWhileOtherThreadsLogCanLog) {
  const std::string log = dir_.file("forks.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 50, Logger::PROCESS_SAFE), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        Logger::LogMsg(3, "default_component", "writer %d-%d", t, i);
        Logger::IsNeedToLog(6, "default_component", "unknown-name");
      }
    });
  }
  constexpr int kChildren = 25;
  const int hung = firstHungChild(kChildren, [](int k) { Logger::LogMsg(3, "default_component", "forked %d", k); });
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_EQ(hung, -1) << "child " << hung << " did not finish";

  int files = 0;
  const auto seen = keysAcrossRotations(dir_.path(), "forks.log", &files);
  for (int k = 0; k < kChildren; ++k) {
    const auto it = seen.find("forked " + std::to_string(k));
    EXPECT_TRUE(it != seen.end() && it->second == 1) << "child " << k;
  }
}

// Another thread's line, with nothing ordering it before the fork (a relaxed flag, a detached thread):
// the child must not write over the registry that thread used. Under ThreadSanitizer a child that
// re-made the lock without that order was stopped as a race and never logged.
TEST_F(LoggerTest, AChildForkedRightAfterAnotherThreadsLineCanLog) {
  const std::string log = dir_.file("after.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 50, Logger::PROCESS_SAFE), 0);
  for (int round = 0; round < 5; ++round) {
    const auto logged = std::make_shared<std::atomic<bool>>(false);
    std::thread([logged, round] {
      Logger::LogMsg(3, "default_component", "writer %d", round);
      logged->store(true, std::memory_order_relaxed);
    }).detach();
    while (!logged->load(std::memory_order_relaxed)) std::this_thread::yield();
    const int hung = firstHungChild(1, [round](int) { Logger::LogMsg(3, "default_component", "forked %d", round); });
    ASSERT_EQ(hung, -1) << "the child of round " << round << " did not finish";
  }
  int files = 0;
  const auto seen = keysAcrossRotations(dir_.path(), "after.log", &files);
  for (int round = 0; round < 5; ++round) {
    for (const std::string key : {"writer ", "forked "}) {
      const auto it = seen.find(key + std::to_string(round));
      EXPECT_TRUE(it != seen.end() && it->second == 1) << key << round;
    }
  }
}

// The trace is read for every line on whatever thread logs, while another thread may set it: each
// line carries one whole trace, and a child forked meanwhile reads and logs it too.
TEST_F(LoggerTest, LinesAndForkedChildrenCarryWholeTracesWhileAnotherThreadSetsIt) {
  const std::string log = dir_.file("traces.log");
  ASSERT_EQ(
      Logger::Initialize(Logger::TYPE_FILE, log, levelFile("default_component=6\n"), "", 50, Logger::PROCESS_SAFE), 0);
  const tolvkit::testing::ScopedEnv trace(tolvkit::logTraceEnv, std::nullopt);
  tolvkit::setLogTrace("run", "0");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; !stop; ++i) tolvkit::setLogTrace("run", std::to_string(i));
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop && i < 20000; ++i) TOLV_LOG_INFO("writer %d-%d", t, i);
    });
  }
  constexpr int kChildren = 25;
  const int hung = firstHungChild(kChildren, [](int k) { TOLV_LOG_INFO("forked %d", k); });
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(hung, -1) << "child " << hung << " did not finish";

  const std::regex whole(R"(\)\{run,\d+\} (writer \d+-\d+|forked \d+)$)");
  int forked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("traces.log", 0) != 0 || name == "traces.log.lock") continue;
    for (const auto& l : lines(entry.path().string())) {
      ASSERT_TRUE(std::regex_search(l, whole)) << l;
      if (l.find(" forked ") != std::string::npos) ++forked;
    }
  }
  EXPECT_EQ(forked, kChildren);
}
#endif  // !TOLVKIT_TESTING_ASAN

TEST_F(LoggerTest, UnknownNamesWriteToStderrAndFailedInitIgnoresMessages) {
  EXPECT_TRUE(Logger::IsNeedToLog(4, "default_component", "never-initialised"));
  EXPECT_FALSE(Logger::IsNeedToLog(6, "default_component", "never-initialised"));
  ::testing::internal::CaptureStderr();
  Logger::LogMsg("never-initialised", 3, "default_component", "to stderr %d", 9);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("to stderr 9"), std::string::npos);

  EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, "", "", "", 10, Logger::THREAD_SAFE, "broken"), -1);
  Logger::SetCompLevel("broken", "default_component", 7);
  EXPECT_EQ(Logger::GetCompLevel("broken", "default_component"), 4);
  EXPECT_FALSE(Logger::IsNeedToLog(3, "default_component", "broken"));
  EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("no/dir/x.log"), "", "", 10, Logger::THREAD_SAFE, "broken"),
            -1);
}

// A link planted at the log's name (in a folder others may write) is refused, not followed.
TEST_F(LoggerTest, LinkAtTheLogPathIsNotFollowed) {
  const std::string target = dir_.file("elsewhere");
  std::ofstream(target) << "kept\n";
  std::filesystem::create_symlink(target, dir_.file("x.log"));
  EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("x.log"), "", "", 10, Logger::PROCESS_SAFE, "linked"), 0);
  Logger::LogMsg("linked", 3, "default_component", "must not land");
  EXPECT_EQ(lines(target), (std::vector<std::string>{"kept"}));
}

// A user who may write in the log folder (sticky, world-writable) plants names at the log's, its
// lock's and its rotations' names: none of what they point at is ever written, and the logger keeps
// writing a file of its own that only it can read.
TEST_F(LoggerTest, NamesPlantedInASharedLogFolderAreNeverWritten) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to plant names as a second user (nobody)
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_.file("log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string log = folder + "/log.txt";
  const std::string rootFile = dir_.file("root-owned");  // as a system file on a system without link protection
  std::ofstream(rootFile) << "root\n";
  struct Case {
    const char* name;
    const char* plant;  // "hard", "symbolic", "own file" (by the other user); "root hard" (a second root link)
  };
  const Case cases[] = {{"hard", "hard"}, {"symbolic", "symbolic"}, {"own", "own file"}, {"roothard", "root hard"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    const std::string mine = folder + "/" + c.name + ".mine";
    const std::vector<std::string> names = {log, log + ".lock", log + "_0", log + "_1"};
    for (const auto& name : names) {
      std::filesystem::remove(name);
      if (std::string(c.plant) == "root hard") {
        ASSERT_EQ(::link(rootFile.c_str(), name.c_str()), 0);
        continue;
      }
      const int planted = tolvkit::testing::runAsNobody([&] {
        if (std::string(c.plant) == "own file") {
          std::ofstream(name) << "user\n";
          return 0;
        }
        if (!std::filesystem::exists(mine)) std::ofstream(mine) << "user\n";
        const int rc =
            std::string(c.plant) == "hard" ? ::link(mine.c_str(), name.c_str()) : ::symlink(mine.c_str(), name.c_str());
        return rc == 0 ? 0 : 1;
      });
      ASSERT_EQ(planted, 0) << name;
    }
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 3, Logger::PROCESS_SAFE, "shared"), 0);
    Logger::LogMsg("shared", 3, "default_component", "first");
    ASSERT_EQ(Logger::Rotate("shared"), 0);
    ASSERT_EQ(Logger::Rotate("shared"), 0);
    Logger::LogMsg("shared", 3, "default_component", "after rotations");
    Logger::Destroy("shared");

    if (std::filesystem::exists(mine)) {
      EXPECT_EQ(readFile(mine), "user\n");
    }
    EXPECT_EQ(readFile(rootFile), "root\n");
    const auto own = lines(log);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find("after rotations"), std::string::npos);
    EXPECT_NE(readFile(log + "_1").find("first"), std::string::npos);
    for (const auto& name : {log, log + ".lock", log + "_0", log + "_1"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  }
}

TEST_F(LoggerTest, ExceptionReportHasClassLineAndBacktrace) {
  const std::string log = dir_.file("e.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 10, Logger::THREAD_SAFE), 0);
  try {
    TOLV_THROW_CODE(tolvkit::exception::IOError, 5, "disk %s", "gone");
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_EXCEPTION(3, "[ERROR]", e);
    const auto got = lines(log);
    ASSERT_EQ(got.size(), 2 + e.getBacktrace().size());
    EXPECT_NE(got[0].find("========== Exception Class [tolvkit::exception::IOError] =========="), std::string::npos);
    EXPECT_NE(got[1].find("[ERROR] logger_test.cpp:"), std::string::npos);
    EXPECT_NE(got[1].find("Code: [5] What: ["), std::string::npos);
    EXPECT_NE(got[1].find("disk gone]"), std::string::npos);
    EXPECT_NE(got[2].find("#0 ("), std::string::npos);
  }
}

// Lookups of unknown names on the logging path must not race with Initialize/Destroy.
TEST_F(LoggerTest, LoggingWhileLoggersComeAndGo) {
  const std::string log = dir_.file("race.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 10, Logger::THREAD_SAFE), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        Logger::LogMsg(3, "default_component", "w%d %d", t, i);
        Logger::IsNeedToLog(6, "default_component", "other-" + std::to_string(i % 7));
        Logger::LogMsg("other-" + std::to_string(i % 3), 7, "default_component", "dropped");
        ++rounds;
      }
    });
  }
  // The loggers keep coming and going until the writers have had their turns, however slowly they start.
  for (int i = 0; i < 200 || rounds < 400; ++i) {
    Logger::Initialize(Logger::TYPE_FILE, dir_.file("other.log"), "", "", 10, Logger::THREAD_SAFE,
                       "other-" + std::to_string(i % 3));
    Logger::Destroy("other-" + std::to_string(i % 3));
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_FALSE(lines(log).empty());
}

}  // namespace
