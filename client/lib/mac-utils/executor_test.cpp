#include <korvi-daemon/mac-utils/executor.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/mac-utils/command.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

Command sh(const std::string& script, std::vector<std::string> args = {}) {
  return Command::shell(script, std::move(args), script);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once no process of group `pgid` is left alive (zombies reaped by their new parent, which a
// loaded machine may take seconds to run); false after a minute.
bool groupGone(int pgid) {
  return tolvkit::testing::eventually([pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; });
}

bool childReaped(int pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ExecutorTest, OutputAndErrorOutputComeApartAndComplete) {
  Executor executor;
  // Two MiB on each stream at once: neither pipe may wait for the other to be drained.
  const CmdResult big = executor.executeCmd(
      sh("head -c 2097152 /dev/zero | tr '\\0' o & head -c 2097152 /dev/zero | tr '\\0' e >&2; wait"), 1, 0, true,
      true);
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.output, std::string(2097152, 'o'));
  EXPECT_EQ(big.errorOutput, std::string(2097152, 'e'));

  // Output ends long before error output does; the ended stream stops being waited on.
  const CmdResult early = executor.executeCmd(sh("echo out; exec 1>&-; sleep 1; echo late >&2"), 1, 0, false, true);
  EXPECT_EQ(early.exitCode, 0);
  EXPECT_EQ(early.output, "out\n");
  EXPECT_EQ(early.errorOutput, "late\n");

  korvi::testing::LogCapture log;
  const CmdResult lines = executor.executeCmd(sh("printf 'a\\tb\\nc\\n'; echo problem >&2"), 1, 0, true, true);
  EXPECT_EQ(lines.exitCode, 0);
  EXPECT_EQ(lines.output, "a\tb\nc\n");  // the one-line flag shapes the log line only
  EXPECT_EQ(lines.errorOutput, "problem\n");
  EXPECT_TRUE(log.contains(".-command output 'abc', error_output 'problem\n'")) << log.text();
}

TEST(ExecutorTest, FailedTriesRepeatAfterHalfASecondOnTheTimeSeam) {
  tolvkit::testing::TempDir dir;
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  korvi::testing::LogCapture log;
  Executor executor;
  const CmdResult r = executor.executeCmd(sh("echo run >> \"$1\"; echo out; echo err >&2; exit 3", {dir.file("runs")}),
                                          3, 0, true, true);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errorOutput, "err\n");
  EXPECT_EQ(tolvkit::testing::readFile(dir.file("runs")), "run\nrun\nrun\n");
  EXPECT_EQ(clock.sleptMillis(), (std::vector<uint64_t>{500, 500, 500}));
  for (const char* attempt :
       {"failed return 3 in '0' try", "failed return 3 in '1' try", "failed return 3 in '2' try"}) {
    EXPECT_TRUE(log.contains(attempt)) << attempt;
  }
  EXPECT_FALSE(log.contains("in '3' try"));
}

TEST(ExecutorTest, TimeOutEndsTheWholeGroupAndReapsIt) {
  tolvkit::testing::TempDir dir;
  korvi::testing::LogCapture log;
  Executor executor;
  const auto start = std::chrono::steady_clock::now();
  const CmdResult r = executor.executeCmd(
      sh("echo $$ > \"$1\"; echo started; sleep 60 & sleep 60 & wait", {dir.file("pid")}), 3, 2, true, true);
  const double took = secondsSince(start);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\n");  // what was read before the end
  // Ended at the time-out, not with its children: a loaded machine adds seconds to the first.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 30);
  const int pid = std::stoi(tolvkit::testing::readFile(dir.file("pid")));
  EXPECT_TRUE(childReaped(pid));
  EXPECT_TRUE(groupGone(pid));
  EXPECT_TRUE(log.contains("timeout 1")) << log.text();
  EXPECT_FALSE(log.contains("failed return"));  // a time-out is not tried again
}

TEST(ExecutorTest, AbortFromAnotherThreadStopsTheRunAndLaterRunsUntilInit) {
  tolvkit::testing::TempDir dir;
  korvi::testing::LogCapture log;
  Executor executor;
  tolvkit::testing::writeFile(dir.file("pid"), "");
  std::thread stopper([&] {
    while (tolvkit::testing::readFile(dir.file("pid")).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    executor.setAbort(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const CmdResult r = executor.executeCmd(sh("echo $$ > \"$1\"; sleep 30", {dir.file("pid")}), 1, 0, true, true);
  stopper.join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(secondsSince(start), 15);  // not the child's 30 s; its one-second polls run late on a loaded machine
  EXPECT_TRUE(log.contains("terminate command 'echo $$ > \"$1\"; sleep 30 1>&1', timeout 0")) << log.text();
  EXPECT_TRUE(groupGone(std::stoi(tolvkit::testing::readFile(dir.file("pid")))));

  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(executor.executeCmd(sh("true"), 3, 0, true, true).exitCode, -1);
  EXPECT_LT(secondsSince(again), 0.5);
  EXPECT_TRUE(log.contains("is abort, stop it"));
  executor.init();
  EXPECT_EQ(executor.executeCmd(sh("true"), 1, 0, true, true).exitCode, 0);
}

TEST(ExecutorTest, ExitStatusOfEveryKindOfEnd) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  Executor executor;
  struct Case {
    const char* script;
    int exitCode;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},  // a signal is not success
      {"kill -KILL $$", 128 + SIGKILL},
      {"/nonexistent/tool", 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(executor.executeCmd(sh(c.script), 1, 0, false, true).exitCode, c.exitCode) << c.script;
  }
  // No try at all leaves the record as built.
  EXPECT_EQ(executor.executeCmd(sh("exit 0"), 0, 0, false, true).exitCode, -1);
}

TEST(ExecutorTest, PlainArgumentVectorRunsWithoutAShell) {
  tolvkit::testing::TempDir dir;
  Executor executor;
  const std::string odd = "x'; touch " + dir.file("p") + "; '$(id)`id`";
  const CmdResult r = executor.executeCmd(Command::program({"printf", "%s|", odd, "two words"}), 1, 0, true, true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, odd + "|two words|");
  EXPECT_FALSE(std::ifstream(dir.file("p")).good());
  // A program that cannot be found never starts: no completed try.
  EXPECT_EQ(executor.executeCmd(Command::program({"no-such-tool-here"}), 2, 0, false, true).exitCode, -1);
}

// A program found in PATH that the caller may not run is passed over for a later one, and when none runs, the
// start fails naming the refused program, as a shell does, instead of taking it for a missing one.
TEST(ExecutorTest, AProgramInPathThatMayNotRunIsNamedAsRefused) {
  tolvkit::testing::TempDir dir;
  const std::string refused = dir.file("refused");
  const std::string runnable = dir.file("runnable");
  for (const std::string& folder : {refused, runnable}) std::filesystem::create_directory(folder);
  tolvkit::testing::writeFile(refused + "/tool", "#!/bin/sh\necho refused\n");
  tolvkit::testing::writeFile(runnable + "/tool", "#!/bin/sh\necho runnable\n");
  ASSERT_EQ(::chmod((refused + "/tool").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((runnable + "/tool").c_str(), 0755), 0);
  Executor executor;
  {
    const tolvkit::testing::ScopedEnv path("PATH", refused + ":" + runnable);
    const CmdResult r = executor.executeCmd(Command::program({"tool"}), 1, 0, true, true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "runnable\n");
  }
  korvi::testing::LogCapture log;
  const tolvkit::testing::ScopedEnv path("PATH", refused + ":" + dir.file("absent"));
  EXPECT_NE(executor.executeCmd(Command::program({"tool"}), 1, 0, true, true).exitCode, 0);
  EXPECT_TRUE(log.contains("Permission denied, " + refused + "/tool")) << log.text();
  EXPECT_FALSE(log.contains("binary not exist")) << log.text();
}

TEST(ExecutorTest, PropertyListAndKernelExtensionOutputGoToTheCommandLogger) {
  korvi::testing::LogCapture main;
  korvi::testing::LogCapture commands("cmd_runner");
  Executor executor;
  struct Case {
    std::string text;
    bool onCommandLogger;
  } cases[] = {
      {"diskutil list -plist", true},
      {"kextstat -l", true},
      {"hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount 'x' -plist", false},
      {"diskutil list", false},
  };
  for (const Case& c : cases) {
    const std::string marker = "marker-" + std::to_string(&c - cases);
    const CmdResult r = executor.executeCmd(Command::shell("echo " + marker, {}, c.text), 1, 0, true, true);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(commands.contains(marker), c.onCommandLogger) << c.text;
    EXPECT_EQ(main.contains(".-command output '" + marker), !c.onCommandLogger) << c.text;
    EXPECT_TRUE(main.contains(".-run command '" + c.text + " 1>&1'")) << c.text;
  }
}

TEST(ExecutorTest, Popen2WritesToTheChildsInputAndReadsItsOutputs) {
  tolvkit::testing::TempDir dir;
  Executor executor;
  int pid = -1;
  auto [in, none] = executor.popen2(sh("cat > \"$1\"", {dir.file("got")}), "w", pid);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(::getpgid(pid), pid);
  std::fputs("hello\n", in);
  std::fclose(in);
  EXPECT_EQ(executor.getProcessResult(pid), 0);
  EXPECT_EQ(tolvkit::testing::readFile(dir.file("got")), "hello\n");

  auto [out, err] = executor.popen2(sh("echo line; sleep 30"), "r", pid);
  ASSERT_NE(out, nullptr);
  char buffer[16] = {};
  ASSERT_NE(std::fgets(buffer, sizeof(buffer), out), nullptr);
  EXPECT_STREQ(buffer, "line\n");
  executor.terminateProccess(pid);
  EXPECT_EQ(executor.getProcessResult(pid), 128 + SIGTERM);
  std::fclose(out);
  std::fclose(err);
  EXPECT_TRUE(groupGone(pid));
}

}  // namespace
