#include <tolvdedup-engine/worker/worker_lock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/holders_at_once.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/open_to_others.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>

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

// A repository as an older release left it: everything open to others, a read cache beside @data.
class LooseLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
    std::filesystem::create_directories(root_);
    createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    tolvkit::testing::writeFile(lockFile(), "");
    std::filesystem::create_directories(root_ + "/@read_cache");
    tolvkit::testing::writeFile(cacheFile(), "cached before");
    tolvkit::chmod_recursively(tolvkit::Path(dir_.path()), std::filesystem::perms(0755));
  }

  std::string lockFile() const { return WorkerLock::get_lock_path(tolvkit::Path(root_)).posix_str(); }
  std::string repoLock() const { return get_repo_lock_path(tolvkit::Path(root_)).posix_str(); }
  std::string fileMap() const { return getFileMapPath(Repository::getRepoPath(tolvkit::Path(root_))).posix_str(); }
  std::string cacheFile() const { return root_ + "/@read_cache/image.data"; }

  tolvkit::testing::TempDir dir_;
  const std::string root_ = dir_.file("repo");
};

// Locks and caches opened while the layout was loose get new files when it is tightened: the stranger's locks
// stop no one, and its cache descriptors read none of what is written after. Nothing waits.
TEST_F(LooseLayoutTest, DescriptorsOpenedBeforeTheTighteningHoldNothing) {
  const std::vector<std::string> files = {lockFile(), repoLock(), fileMap(), cacheFile()};
  tolvkit::testing::NobodyHolder holder(files, {lockFile(), repoLock()});
  const std::string mapBefore = holder.read(2);
  std::vector<ino_t> inodes;
  for (const std::string& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);

  auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
  EXPECT_EQ(-1, info.pid);
  checkRepoBusy(tolvkit::Path(root_));
  EXPECT_TRUE(clock.sleptMillis().empty());
  EXPECT_EQ(tolvkit::testing::openToOthers(root_), "");

  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inodes[i]) << files[i];
  }
  EXPECT_EQ(tolvkit::testing::readFile(cacheFile()), "cached before");
  EXPECT_EQ(tolvkit::testing::readFile(fileMap()).substr(0, mapBefore.size()), mapBefore);
  tolvkit::testing::writeFile(cacheFile(), "cached after");
  tolvkit::testing::writeFile(fileMap(), "map after");
  EXPECT_EQ(holder.read(3), "cached before");
  EXPECT_EQ(holder.read(2), mapBefore);
}

// A lock a stranger took while the layout was loose and still holds after a tightening that gave it no new file
// (an earlier release's) fails the run after the bound, naming the holder.
TEST_F(LooseLayoutTest, ALockHeldPastTheBoundFailsNamingItsHolder) {
  const struct {
    const char* lock;
    std::function<void(const tolvkit::Path&)> take;
  } rows[] = {{"stream_worker.lock", [](const tolvkit::Path& root) { WorkerLock::lockAndGet(root); }},
              {"repo_lock", [](const tolvkit::Path& root) { checkRepoBusy(root); }}};
  tolvkit::testing::NobodyHolder holder({lockFile(), repoLock()}, {lockFile(), repoLock()});
  tolvkit::restrictToOwner(tolvkit::Path(dir_.path()));
  const std::string command = tolvkit::testing::readFile("/proc/" + std::to_string(holder.pid()) + "/comm");
  for (const auto& row : rows) {
    tolvkit::testing::RecordingTimeSource clock;
    tolvkit::testing::ScopedTimeSource installed(clock);
    try {
      row.take(tolvkit::Path(root_));
      ADD_FAILURE() << row.lock << " taken while held";
    } catch (const ex::Locked& e) {
      EXPECT_NE(std::string(e.what()).find(row.lock + std::string("] stays locked by process [") +
                                           std::to_string(holder.pid()) + "] (" +
                                           command.substr(0, command.size() - 1) + ") for more than [60000] ms"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(clock.totalSleptMicros(), 60000000u) << row.lock;
  }
}

// Launchers that open a loose layout at once hold the lock one at a time, whether a stranger holds the lock file it had
// then or not, and none waits for the stranger: whichever gives the lock file its new file holds that one from before
// it has the name, and a launcher that lost the race waits for the winner's. (The old lock file is large, as a copy
// that takes a moment lets the others come in between.)
TEST_F(LooseLayoutTest, LaunchersAtOnceHoldTheLockOneAtATime) {
  for (const bool strangerHolds : {false, true}) {
    SCOPED_TRACE(strangerHolds ? "a stranger holds the old lock file" : "no one holds the old lock file");
    tolvkit::chmod_recursively(tolvkit::Path(dir_.path()), std::filesystem::perms(0755));
    std::filesystem::remove(lockFile());
    tolvkit::testing::writeFile(lockFile(), std::string(16 << 20, 'l'));
    ASSERT_EQ(::chmod(lockFile().c_str(), 0644), 0);
    std::unique_ptr<tolvkit::testing::NobodyHolder> holder;
    if (strangerHolds) {
      holder = std::make_unique<tolvkit::testing::NobodyHolder>(std::vector<std::string>{lockFile()},
                                                                std::vector<std::string>{lockFile()});
    }
    const std::string journal = dir_.file("journal");
    std::filesystem::remove(journal);
    constexpr int kLaunchers = 6;
    const std::vector<int> statuses =
        tolvkit::testing::holdAtOnce(kLaunchers, journal, [&](const std::function<bool()>& hold) {
          auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
          return hold() ? 0 : 3;
        });
    for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Each holder left before the next came in.
    int held = 0;
    EXPECT_EQ(tolvkit::testing::heldOneAtATime(journal, held), "");
    EXPECT_EQ(held, kLaunchers);
    EXPECT_EQ(tolvkit::testing::openToOthers(root_), "");
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind("stream_worker.lock.", 0) == 0) leftovers.push_back(entry.path());
    }
    EXPECT_EQ(leftovers, std::vector<std::string>{});
  }
}

// The lock a launcher took on a loose layout is the one a later launcher waits for, whatever a stranger holds: no two
// launchers hold the lock, one on the lock file as it was and one on its new file.
TEST_F(LooseLayoutTest, ALockTakenOnALooseLayoutIsTheOneOthersWaitFor) {
  for (const bool strangerHolds : {false, true}) {
    SCOPED_TRACE(strangerHolds ? "a stranger holds the old lock file" : "no one holds the old lock file");
    tolvkit::chmod_recursively(tolvkit::Path(dir_.path()), std::filesystem::perms(0755));
    std::unique_ptr<tolvkit::testing::NobodyHolder> stranger;
    if (strangerHolds) {
      stranger = std::make_unique<tolvkit::testing::NobodyHolder>(std::vector<std::string>{lockFile()},
                                                                  std::vector<std::string>{lockFile()});
    }
    tolvkit::testing::RecordingTimeSource clock;
    tolvkit::testing::ScopedTimeSource installed(clock);
    int ready[2];
    int done[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      try {
        auto held = WorkerLock::lock(tolvkit::Path(root_));
        if (::write(ready[1], "r", 1) != 1) ::_exit(2);
        char byte;
        while (::read(done[0], &byte, 1) > 0) {}
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the first launcher did not get the lock";
    ::close(ready[0]);
    try {
      auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
      ADD_FAILURE() << "a second launcher took the lock while the first held it";
    } catch (const ex::Locked& e) {
      EXPECT_NE(std::string(e.what()).find("stays locked by process [" + std::to_string(first) + "]"),
                std::string::npos)
          << e.what();
    }
    ::close(done[1]);
    int status = -1;
    ASSERT_EQ(first, ::waitpid(first, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NO_THROW(WorkerLock::lockAndGet(tolvkit::Path(root_)));
  }
}

// A tightening cut short (killed while it copied) left the lock file and a cache private by their bits but still
// the files the stranger opened, each with a half-written copy beside it: the next start finishes the renewal,
// losing nothing of their content, and the stranger's lock on the old lock file stops it no more.
TEST_F(LooseLayoutTest, ARenewalCutShortIsFinishedByTheNextStart) {
  tolvkit::testing::writeFile(cacheFile(), std::string(1 << 20, 'c') + "cached before");
  const std::vector<std::string> files = {lockFile(), fileMap(), cacheFile()};
  tolvkit::testing::NobodyHolder holder(files, {lockFile()});
  std::vector<ino_t> inodes;
  std::vector<std::string> contents;
  for (const std::string& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
    contents.push_back(tolvkit::testing::readFile(file));
    tolvkit::testing::writeFile(file + ".renew", "half");
    ASSERT_EQ(::chmod((file + ".renew").c_str(), 0600), 0);
  }
  tolvkit::restrictToOwner(tolvkit::Path(root_));  // every bit taken, no file renewed yet
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);

  auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
  EXPECT_TRUE(clock.sleptMillis().empty()) << "waited for the stranger's lock";
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inodes[i]) << files[i];
    EXPECT_EQ(st.st_mode & 077, 0u) << files[i];
    EXPECT_FALSE(std::filesystem::exists(files[i] + ".renew")) << files[i];
    if (i > 0) {
      EXPECT_EQ(tolvkit::testing::readFile(files[i]), contents[i]) << files[i];
    }
  }
  tolvkit::testing::writeFile(cacheFile(), "cached after");
  EXPECT_EQ(holder.read(2), contents[2].substr(0, 4096));
}

// While the repository's worker runs, it writes the caches: they keep their files (and bits) until a start that
// finds none running, so that nothing it writes is lost; that start renews them with all it wrote.
TEST_F(LooseLayoutTest, CachesOfARunningWorkerKeepTheirFilesUntilItEnds) {
  tolvkit::ScopedFd worker(tolvkit::Path(cacheFile()), O_WRONLY | O_APPEND);
  struct stat before {};
  ASSERT_EQ(::fstat(worker.getFd(), &before), 0);
  WorkerLock::setStatus(tolvkit::Path(root_), WorkerLock::Info(::getpid(), tolvkit::process::getProcCmd(::getpid()),
                                                               tolvkit::Path("/d"), tolvkit::Path("/c")));
  {
    auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
    EXPECT_EQ(::getpid(), info.pid);
  }
  worker.write(" and after", 10);
  EXPECT_EQ(tolvkit::testing::readFile(cacheFile()), "cached before and after");
  struct stat st {};
  ASSERT_EQ(::stat(cacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before.st_ino);

  WorkerLock::clearStatus(tolvkit::Path(root_));
  auto [handle, info, error] = WorkerLock::lockAndGet(tolvkit::Path(root_));
  EXPECT_EQ(-1, info.pid);
  ASSERT_EQ(::stat(cacheFile().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(tolvkit::testing::readFile(cacheFile()), "cached before and after");
  EXPECT_EQ(tolvkit::testing::openToOthers(root_), "");
}

}  // namespace
}  // namespace DedupEngine::Worker
