#include <tolvdedup-engine/worker/worker_lock.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;

class WorkerLockTest : public ::testing::Test {
 protected:
  std::string statusText() { return tolvkit::testing::readFile(dir_.file("stream_worker.status")); }
  void writeStatus(const std::string& text) { tolvkit::testing::writeFile(dir_.file("stream_worker.status"), text); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(WorkerLockTest, StatusFormsAreExactJson) {
  WorkerLock::setStatus(dir_.path(), WorkerLock::Info(42, "KorviBackupEngine", "/r/data.sock", "/r/ctrl.sock"));
  EXPECT_EQ(R"({"cmd":"KorviBackupEngine","ctrl_socket":"/r/ctrl.sock","data_socket":"/r/data.sock","pid":42})",
            statusText());
  auto [info, error] = WorkerLock::getStatus(dir_.path());
  EXPECT_EQ(42, info.pid);
  EXPECT_EQ("KorviBackupEngine", info.cmd);
  EXPECT_EQ("/r/data.sock", info.dataSocket.posix_str());
  EXPECT_EQ("/r/ctrl.sock", info.ctrlSocket.posix_str());
  EXPECT_TRUE(error.isNull());

  WorkerLock::clearStatus(dir_.path());
  EXPECT_EQ(R"({"cmd":"","ctrl_socket":"","data_socket":"","pid":-1})", statusText());

  WorkerLock::setStatusError(dir_.path(), std::make_exception_ptr(ex::NotFound(3, "no such repo")));
  const Json::Value doc = tolvkit::fmt::to_json(statusText());
  ASSERT_EQ(std::vector<std::string>{"error"}, doc.getMemberNames());
  EXPECT_EQ("tolvkit::exception::NotFound", doc["error"]["name"].asString());
  EXPECT_EQ(3, doc["error"]["error_code"].asInt());
  auto [failedInfo, failedError] = WorkerLock::getStatus(dir_.path());
  EXPECT_EQ(-1, failedInfo.pid);
  EXPECT_EQ(doc["error"], failedError);
  auto [handle, lockedInfo, lockedError] = WorkerLock::lockAndGet(dir_.path());
  EXPECT_EQ(-1, lockedInfo.pid);
  EXPECT_EQ(doc["error"], lockedError);

  // Anything outside the exception family is recorded as a base exception with no message.
  WorkerLock::setStatusError(dir_.path(), std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ("tolvkit::exception::Exception", tolvkit::fmt::to_json(statusText())["error"]["name"].asString());
}

TEST_F(WorkerLockTest, MissingEmptyOrStaleStatusGivesNoWorker) {
  EXPECT_THROW(WorkerLock::getStatus(dir_.path()), ex::FileNotExist);
  WorkerLock::removeStatus(dir_.path());  // nothing to remove is fine

  writeStatus("");
  EXPECT_THROW(WorkerLock::getStatus(dir_.path()), ex::FileNotExist);
  {
    auto [handle, info, error] = WorkerLock::lockAndGet(dir_.path());
    EXPECT_NE(nullptr, handle);
    EXPECT_EQ(-1, info.pid);
    EXPECT_TRUE(error.isNull());
  }
  // A live pid running another program is a recycled pid, not our worker.
  WorkerLock::setStatus(dir_.path(), WorkerLock::Info(::getpid(), "KorviBackupEngine", "/d", "/c"));
  EXPECT_FALSE(WorkerLock::getStatus(dir_.path()).first.isAlive());
  {
    auto [handle, info, error] = WorkerLock::lockAndGet(dir_.path());
    EXPECT_EQ(-1, info.pid);
    EXPECT_EQ("", info.cmd);
    EXPECT_TRUE(error.isNull());
  }
  // The same pid under its real program name is alive.
  const std::string self = tolvkit::process::getProcCmd(::getpid());
  WorkerLock::setStatus(dir_.path(), WorkerLock::Info(::getpid(), self, "/d", "/c"));
  auto [handle, info, error] = WorkerLock::lockAndGet(dir_.path());
  EXPECT_EQ(::getpid(), info.pid);
  EXPECT_EQ("/d", info.dataSocket.posix_str());

  WorkerLock::removeStatus(dir_.path());
  EXPECT_THROW(WorkerLock::getStatus(dir_.path()), ex::FileNotExist);
}

// The worker replaces its status file while others read it: a file that does not load is loaded again after 500 ms,
// thirty loads at most; a file that loads in time is read.
TEST_F(WorkerLockTest, AStatusThatDoesNotLoadIsTriedThirtyTimes) {
  for (const size_t failedLoads : {0, 1, 29, 30}) {
    tolvkit::testing::RecordingTimeSource clock;
    tolvkit::testing::ScopedTimeSource installed(clock);
    writeStatus("{\"pid\": 7,");  // cut short mid-write
    size_t pauses = 0;
    const auto repair = [&] { WorkerLock::setStatus(dir_.path(), WorkerLock::Info(7, "cmd", "/d", "/c")); };
    clock.setSleepHook([&](uint64_t) {
      if (++pauses == failedLoads) repair();
    });
    if (failedLoads == 0) repair();
    if (failedLoads < 30) {
      EXPECT_EQ(7, WorkerLock::getStatus(dir_.path()).first.pid) << failedLoads;
    } else {
      EXPECT_THROW(WorkerLock::getStatus(dir_.path()), ex::Exception);
    }
    EXPECT_EQ(std::vector<uint64_t>(failedLoads, 500), clock.sleptMillis()) << failedLoads;
  }
}

TEST_F(WorkerLockTest, WrongMemberTypeIsInvalidArgument) {
  writeStatus(R"({"pid":"seven","cmd":"","data_socket":"","ctrl_socket":""})");
  EXPECT_THROW(WorkerLock::getStatus(dir_.path()), ex::InvalidArgument);
}

TEST_F(WorkerLockTest, LockWithoutLockFileIsFileNotExist) {
  EXPECT_THROW(WorkerLock::lock(dir_.path()), ex::FileNotExist);
}

TEST_F(WorkerLockTest, TwoProcessesNeverHoldTheLockTogether) {
  const std::string marker = dir_.file("child-locked");
  // The child starts before the lock is taken so that it inherits no descriptor of it.
  int go[2];
  ASSERT_EQ(0, ::pipe(go));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto held = WorkerLock::lockAndGet(dir_.path());
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  ::close(go[0]);
  auto [handle, info, error] = WorkerLock::lockAndGet(dir_.path());
  ASSERT_EQ(1, ::write(go[1], "g", 1));
  ::close(go[1]);
  // The child is blocked while we hold the lock; give it time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(0, ::access(marker.c_str(), F_OK));
  handle.reset();
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, ::access(marker.c_str(), F_OK));
}

}  // namespace
}  // namespace DedupEngine::Worker
