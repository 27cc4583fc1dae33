#include <tolvdedup-engine/worker/worker_options.h>

#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/worker/worker.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;

WorkerOptions parsed(std::vector<const char*> args) {
  args.insert(args.begin(), "KorviBackupEngine");
  return parseWorkerOptions(static_cast<int>(args.size()), args.data());
}

TEST(WorkerOptions, ReadsEachOptionInShortAndLongForm) {
  const WorkerOptions shortForm = parsed({"-o", "/s/d", "-c", "/s/c", "-r", "/repo", "-m", "1", "-s", "7"});
  EXPECT_EQ("/s/d", shortForm.dataSocket);
  EXPECT_EQ("/s/c", shortForm.controlSocket);
  EXPECT_EQ("/repo", shortForm.root.posix_str());
  EXPECT_EQ(BackupFileMode::ChunkRecords, shortForm.mode);
  EXPECT_EQ(7, shortForm.startReport);
  EXPECT_TRUE(shortForm.complete());

  const WorkerOptions longForm = parsed({"--sockfile=/s/d", "--control-sockfile", "/s/c", "--rootpath", "/repo"});
  EXPECT_EQ("/s/d", longForm.dataSocket);
  EXPECT_EQ(BackupFileMode::Normal, longForm.mode);
  EXPECT_EQ(-1, longForm.startReport);
  EXPECT_EQ(0, parsed({"--start-report", "0"}).startReport);
  EXPECT_TRUE(longForm.complete());

  EXPECT_FALSE(parsed({}).complete());
  EXPECT_FALSE(parsed({"-h"}).complete());
  EXPECT_FALSE(parsed({"-o", "/s/d", "-c", "/s/c"}).complete());
}

TEST(WorkerOptions, RefusesBadModesAndCommandLines) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-m", "2"}, "failed to turn int to backup file mode [2]"},
      {{"-m", "-1"}, "failed to parse argument["},
      {{"-m", "x"}, ""},
      {{"-m", "1x"}, ""},
      {{"-x", "1"}, "failed to parse argument["},
      {{"-o", "/a", "-o", "/b"}, "failed to parse argument["},
      {{"-o"}, "failed to parse argument["},
      {{"--start-report=-1"}, "bad start report [-1]"},
      {{"-s", "x"}, ""},
  };
  for (const Case& c : cases) {
    const std::string message = tolvkit::testing::raisedMessage<ex::InvalidArgument>([&] { parsed(c.args); });
    EXPECT_NE('<', message.front()) << c.args.front() << " " << message;
    EXPECT_NE(std::string::npos, message.find(c.error)) << message;
  }
}

// The program itself: a bad command line ends it with 255 before it creates either socket.
TEST(WorkerProgram, BadCommandLinesEndWith255BeforeAnySocketExists) {
  tolvkit::testing::TempDir dir;
  const std::string data = dir.file("data.sock");
  const std::string control = dir.file("control.sock");
  const std::vector<std::string> sockets = {"-o", data, "-c", control, "-r", dir.path()};
  const std::vector<std::vector<std::string>> cases = {{}, {"-o", data}, {"-m", "2"}, {"-m", "x"}, {"-m", "1x"}};
  for (const auto& extra : cases) {
    std::vector<std::string> args = extra.empty() || extra.front() != "-m" ? extra : sockets;
    if (!extra.empty() && extra.front() == "-m") args.insert(args.end(), extra.begin(), extra.end());
    tolvkit::process::SubProcess program(tolvkit::Path::exePath().dirname().join(Worker::kProgramName), args);
    program.keepEnv(true);
    program.forkBackground();
    const int status = program.wait();
    const std::string shown = extra.empty() ? "(none)" : extra.back();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << shown << " " << status;
    EXPECT_FALSE(std::filesystem::exists(data)) << shown;
    EXPECT_FALSE(std::filesystem::exists(control)) << shown;
  }
}

}  // namespace
}  // namespace DedupEngine::Worker
