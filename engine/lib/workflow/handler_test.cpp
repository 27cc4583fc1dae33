#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/workflow/handler.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::ScopedEnv;

// The environment guards are declared after dir_, so they are undone before the directory object
// is destroyed.
class WorkflowHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.file("repo"); }

  // Scripts the stand-in program for the runs this test starts.
  void script(const std::string& mode, const std::string& exitWith, bool frames = false) {
    // emplace destroys the previous guard before it builds the new one, so a test can script
    // several runs in a row.
    mode_.emplace("KORVI_FAKE_WORKFLOW", mode);
    exit_.emplace("KORVI_FAKE_WORKFLOW_EXIT", exitWith);
    frames_.emplace("KORVI_FAKE_WORKFLOW_FRAMES", frames ? "1" : "0");
  }

  pid_t childPid() const { return std::stoi(tolvkit::testing::readFile(dir_.file("pid"))); }

  // A child killed by a signal leaves its progress record behind.
  void removeRecords(pid_t pid) const {
    // The dash closes the pid, so removing the records of pid 12 leaves those of pid 123 alone.
    const std::string prefix = std::to_string(pid) + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tolvkit::SHMDIRPATH.posix_str(), ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }
  }

  // The polls in getProgress reap the child and store its status; without them getExitStatus would
  // stay at 1. On a timeout ASSERT_LT leaves this helper, not the calling test.
  static void waitForEnd(DedupEngine::Handler& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run.getProgress().running) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  tolvkit::testing::TempDir dir_;
  ScopedEnv dirEnv_{"KORVI_FAKE_WORKFLOW_DIR", dir_.path()};
  std::optional<ScopedEnv> mode_;
  std::optional<ScopedEnv> exit_;
  std::optional<ScopedEnv> frames_;
  std::string root_;
};

TEST_F(WorkflowHandlerTest, ActionKeys) {
  EXPECT_EQ(DedupEngine::getActionKey(DedupEngine::Action::Unlink), "Unlink");
  EXPECT_EQ(DedupEngine::getActionKey(DedupEngine::Action::IntegrityCheck), "IntegrityCheck");
  // Values outside the enum, reachable through a cast, must give the empty key.
  EXPECT_EQ(DedupEngine::getActionKey(static_cast<DedupEngine::Action>(0)), "");
  EXPECT_EQ(DedupEngine::getActionKey(static_cast<DedupEngine::Action>(3)), "");
}

TEST_F(WorkflowHandlerTest, HandshakeMustNameTheWholeKeyAndAnExistingRecord) {
  script("bad-handshake", "0");
  EXPECT_EQ(messageTail(raisedMessage<dex::FailedConnect>([&] { DedupEngine::UnlinkRollbackHandler run(root_); })),
            "Invalid connection string[Unlinx]");

  // A key that only starts the same is not the key.
  EXPECT_EQ(messageTail(raisedMessage<dex::FailedConnect>(
                [&] { DedupEngine::Handler run(DedupEngine::Handler::getActionExePath(), {}, "UnlinkMore"); })),
            std::string("Invalid connection string[Unlinx") + std::string(8, '\0').c_str() + "]");

  // Here the key is right but the record named by progress key 1 does not exist, which the
  // constructor reports as Disconnect.
  script("no-record", "0");
  const std::string message = messageTail(
      raisedMessage<tolvkit::exception::Disconnect>([&] { DedupEngine::UnlinkRollbackHandler run(root_); }));
  EXPECT_EQ(message.rfind("child process not found. prog_key [", 0), 0u) << message;
  // The pid inside the name varies, so just the start of the message and its last eight characters
  // are compared.
  EXPECT_EQ(message.substr(message.size() - 8), "-1.prog]") << message;

  EXPECT_THROW(DedupEngine::Handler(tolvkit::Path(dir_.file("missing/workflow")), {}, "Unlink"),
               tolvkit::exception::FileNotExist);
}

TEST_F(WorkflowHandlerTest, ExitStatusBecomesTheExceptionOfItsMeaning) {
  struct Case {
    const char* exitWith;
    std::string (*raise)(DedupEngine::Handler&);
  };
  // One code that raises nothing, one with an exception of its own, and one without a case that
  // takes the default.
  const Case cases[] = {
      {"0",
       [](DedupEngine::Handler& r) {
         r.checkExitStatus();
         return std::string("<nothing raised>");
       }},
      {"11",
       [](DedupEngine::Handler& r) { return raisedMessage<dex::ServerBusyUnlink>([&] { r.checkExitStatus(); }); }},
      {"200", [](DedupEngine::Handler& r) { return raisedMessage<dex::DedupException>([&] { r.checkExitStatus(); }); }},
  };
  // The handler puts a space after every word of the command, so the expected text ends in one.
  const std::string command = DedupEngine::Handler::getActionExePath().posix_str() + " -D -r " + root_ + " -R ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitWith);
    script("run", c.exitWith);
    DedupEngine::UnlinkRollbackHandler run{tolvkit::Path(root_)};
    // Before its end is seen the run counts as failed.
    EXPECT_EQ(run.getExitStatus(), 1);
    run.launch();
    waitForEnd(run);
    EXPECT_EQ(run.getExitStatus(), std::stoi(c.exitWith));
    const std::string message = c.raise(run);
    if (std::string(c.exitWith) != "0") {
      EXPECT_EQ(messageTail(message), command);
    }
    EXPECT_EQ(tolvkit::testing::readFile(dir_.file("args")), "-D\n-r\n" + root_ + "\n-R\n");
    // The end has already been seen, so pipeWrite refuses before it touches the pipe.
    EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::Disconnect>([&] { run.launch(); })),
              "child process not found");
  }
}

TEST_F(WorkflowHandlerTest, SignalsEndTheRunAndOtherChildrenAreLeftAlone) {
  script("run", "wait");
  {
    DedupEngine::UnlinkRollbackHandler run{tolvkit::Path(root_)};
    run.launch();
    const pid_t pid = childPid();
    EXPECT_THROW(run.checkExitStatus(), dex::DedupException);  // not ended yet

    // Another child of the process ends meanwhile: its owner still reaps it, the run goes on.
    tolvkit::process::SubProcess other({"/bin/sh", "-c", "exit 7"});
    other.forkBackground();
    const int status = other.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    // The other child's status 7 must not be taken for this run's: it still runs and its status is
    // still unseen.
    EXPECT_TRUE(run.getProgress().running);
    EXPECT_EQ(run.getExitStatus(), 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stage 3 must have been read before the signal is sent, or there would be no last position to
    // compare afterwards.
    while (run.getUnlinkProgress().stage != 3) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress published";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    waitForEnd(run);
    EXPECT_THROW(run.checkExitStatus(), dex::Canceled);
    // The last position read survives the child's end.
    const DedupEngine::HandlerProgress last = run.getUnlinkProgress();
    EXPECT_FALSE(last.running);
    EXPECT_EQ(last.stage, 3u);
    EXPECT_FLOAT_EQ(last.percent, 50.0f);
    removeRecords(pid);
  }
  {
    DedupEngine::UnlinkRollbackHandler run{tolvkit::Path(root_)};
    run.launch();
    const pid_t pid = childPid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    waitForEnd(run);
    // SIGKILL does not count as a cancel: the status keeps its initial 1, which raises the general
    // exception.
    EXPECT_EQ(run.getExitStatus(), 1);
    EXPECT_EQ(raisedMessage<dex::DedupException>([&] { run.checkExitStatus(); }).rfind("<", 0), std::string::npos);
    removeRecords(pid);
  }
}

TEST_F(WorkflowHandlerTest, DeletionCommandsAreFramedAndOutsidePathsRefused) {
  script("run", "0", true);
  DedupEngine::UnlinkHandler run(tolvkit::Path(root_), true);
  run.launch();
  run.deleteBegin();
  // The explicit length keeps the NUL inside the last string, which would otherwise end after "x".
  const std::string outside[] = {"/abs/file", "", "a/../../etc", std::string("x\0y", 3)};
  for (const std::string& text : outside) {
    SCOPED_TRACE(text);
    EXPECT_THROW(run.deleteFile(tolvkit::Path(text)), tolvkit::exception::InvalidArgument);
    EXPECT_THROW(run.deleteFolder(tolvkit::Path(text)), tolvkit::exception::InvalidArgument);
  }
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { run.deleteFile(tolvkit::Path("/abs/file")); })),
            "Invalid absolute path to delete[/abs/file]");
  run.deleteFile(tolvkit::Path("abc"));
  run.deleteFolder(tolvkit::Path("d/ef"));
  run.deleteEnd();
  // The frames and args files are read after the child has ended, so its writes to them are
  // complete.
  waitForEnd(run);
  EXPECT_NO_THROW(run.checkExitStatus());

  const uint32_t three = 3;
  const uint32_t four = 4;
  // Holds the accepted commands alone, so the comparison also shows that the refused paths put
  // nothing on the pipe. The lengths are copied from a uint32_t, as the handler does, so the test
  // does not depend on byte order.
  std::string expected = "DBegDFil";
  expected.append(reinterpret_cast<const char*>(&three), 4);
  expected += "abcDFol";
  expected.append(reinterpret_cast<const char*>(&four), 4);
  expected += "d/efDEnd";
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("frames")), expected);
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("args")), "-d\n-r\n" + root_ + "\n");
}

}  // namespace
