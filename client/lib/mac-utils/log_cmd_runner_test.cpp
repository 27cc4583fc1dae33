// The system-log collector over the stand-in world's log lines, through the real grep filter.
#include <korvi-daemon/mac-utils/log_cmd_runner.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr const char* kInodePattern = R"(.*ek\D*(\d+)\D*paddr.*)";

void addLogLine(Json::Value& world, double time, const std::string& text) {
  Json::Value line;
  line["time"] = time;
  line["text"] = text;
  world["log"].append(line);
}

TEST(LogCmdRunnerTest, LinesAreMatchedWholeAndOnceWhateverTheChunks) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> chunks;
    std::vector<std::string> found;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"split line",
       kInodePattern,
       {"apfs ekwk inode 12", "3 paddr 0x1\nnext"},
       {"123"},
       {"apfs ekwk inode 123 paddr 0x1"}},
      {"several lines in one chunk",
       kInodePattern,
       {"ek 7 paddr\nnothing here\nek 8 paddr\n"},
       {"7", "8"},
       {"ek 7 paddr", "nothing here", "ek 8 paddr"}},
      {"match inside a line is not a whole-line match", R"(ek (\d+))", {"apfs ek 5 paddr\n"}, {}, {"apfs ek 5 paddr"}},
      {"no capture group", "disk.*", {"disk3 busy\n"}, {""}, {"disk3 busy"}},
      {"empty pattern only logs", "", {"ek 9 paddr\n"}, {}, {"ek 9 paddr"}},
      {"unfinished line waits", kInodePattern, {"ek 4 paddr"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvi::testing::LogCapture shown("log_show", {"asr_cmd_debug"});
    LogCmdRunner runner;
    runner.setPatternCheck(c.pattern);
    for (const std::string& chunk : c.chunks) EXPECT_EQ(runner.addLogStr(chunk), 0);
    EXPECT_EQ(runner.getFoundResults(), c.found);
    const std::string text = shown.text();
    size_t at = 0;
    for (const std::string& line : c.logged) {
      at = text.find("} " + line + "\n", at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << text;
    }
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, c.logged.size()) << text;
  }
}

TEST(LogCmdRunnerTest, CollectsTheWindowThroughTheFilter) {
  tolvkit::testing::MacosStandin mac;
  Json::Value world = mac.world();
  addLogLine(world, 1000, "kernel: (apfs) ekwk: inode 123 paddr 0x1f00 Error");
  addLogLine(world, 1001, "diskarbitrationd: private mount of disk3s5");
  addLogLine(world, 1002, "kernel: disk3s5 ekwk node 456 paddr 0x2f00");
  addLogLine(world, 1003, "launchd: nothing of interest");
  addLogLine(world, 2000, "kernel: ekwk inode 789 paddr outside the window");
  mac.setWorld(world);

  korvi::testing::LogCapture shown("log_show", {"asr_cmd_debug"});
  LogCmdRunner runner;
  runner.setPatternCheck(kInodePattern);
  EXPECT_EQ(runner.executeLogCmd(990, 1005), 0);
  EXPECT_EQ(runner.getFoundResults(), (std::vector<std::string>{"123", "456"}));
  EXPECT_EQ(mac.calls().at(0).argv, (std::vector<std::string>{"log", "show", "--start", "@990", "--end", "@1005"}));
  const std::string text = shown.text();
  EXPECT_NE(text.find("start run collect log with command 'log show --start '@990' --end '@1005' | grep"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ekwk: inode 123 paddr 0x1f00 Error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("diskarbitrationd: private"), std::string::npos) << text;
  EXPECT_EQ(text.find("launchd"), std::string::npos) << text;

  // Nothing passes the filter: the last grep's status, and no results.
  EXPECT_EQ(runner.executeLogCmd(1003, 1003), 1);
  EXPECT_TRUE(runner.getFoundResults().empty());

  // The tool's complaint reaches the log as an error.
  mac.addFault("log", {"show"}, 64, "", "log: Could not open the archive\n", 0, 1);
  runner.executeLogCmd(990, 1005);
  EXPECT_NE(shown.text().find("[ERROR]"), std::string::npos);
  EXPECT_NE(shown.text().find("log: Could not open the archive"), std::string::npos);
}

TEST(LogCmdRunnerTest, AbortBeforeStartsNothingAndAbortDuringEndsTheCollection) {
  tolvkit::testing::MacosStandin mac;
  Json::Value world = mac.world();
  addLogLine(world, 1000, "kernel: ekwk inode 42 paddr 0x1");
  mac.setWorld(world);
  LogCmdRunner runner;
  runner.setPatternCheck(kInodePattern);
  ASSERT_EQ(runner.executeLogCmd(990, 1010), 0);
  ASSERT_EQ(runner.getFoundResults(), (std::vector<std::string>{"42"}));

  runner.executor.setAbort(true);
  mac.clearCalls();
  korvi::testing::LogCapture log(::Logger::DEFAULT_NAME, {"asr_cmd_debug"});
  EXPECT_EQ(runner.executeLogCmd(990, 1010), -1);
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_EQ(runner.getFoundResults(), (std::vector<std::string>{"42"}));
  EXPECT_TRUE(log.contains("log cmd abort, stop it")) << log.text();

  runner.executor.setAbort(false);
  mac.addFault("log", {"show"}, 0, "", "", 60);
  std::thread stopper([&runner, &mac] {
    while (mac.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runner.executor.setAbort(true);
  });
  EXPECT_EQ(runner.executeLogCmd(990, 1010), -1);
  stopper.join();
  EXPECT_TRUE(log.contains("terminate log show process")) << log.text();
  EXPECT_TRUE(runner.getFoundResults().empty());
}

}  // namespace
