#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/bucket_meta_path.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/workflow/rollback.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/time/time_source.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  }

  // A process that moved the repository to `state` (through `path`) and died.
  void crashIn(const std::vector<RepoState>& path) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        for (RepoState state : path) loadAndChangeState(root_, state);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the state path was refused";
    ASSERT_EQ(loadRepoState(root_).first, path.back());
  }

  std::string writeArea() const { return Repository::getRepoWritePath(root_).posix_str(); }
  bool exists(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
};

TEST_F(RollbackTest, InterruptedLocalStatesEndReadyAndARepeatOnlyLogs) {
  struct Case {
    const char* name;
    std::vector<RepoState> path;
  };
  const Case cases[] = {
      {"write", {RepoState::WRITE}},
      {"write-clear", {RepoState::WRITE, RepoState::WRITE_CLEAR}},
      {"check", {RepoState::CHECK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(writeArea().c_str(), 0755), 0);
    tolvkit::testing::writeFile(writeArea() + "/left", "half a commit");
    crashIn(c.path);
    checkAndRollback(root_);
    EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
    if (c.path.front() == RepoState::WRITE) {
      EXPECT_FALSE(exists(writeArea()));
    }
    checkAndRollback(root_);  // nothing left to do
    EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
    tolvkit::rmdir_recursively(Repository::getRepoWritePath(root_));
  }
}

TEST_F(RollbackTest, EmptyRootIsRefusedAndAWriteFlushWithoutAPlanIsUndone) {
  EXPECT_THROW(checkAndRollback(tolvkit::Path("")), tolvkit::exception::InvalidArgument);
  createWriteRepository(root_, true, false);
  crashIn({RepoState::WRITE, RepoState::WRITE_FLUSH});
  checkAndRollback(root_);
  EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
  EXPECT_FALSE(exists(writeArea()));
}

TEST_F(RollbackTest, AnUnfinishedWriteCutsBucketMetadataBackToTheCommittedIds) {
  constexpr uint8_t stream = 2;
  const tolvkit::Path pool = Repository::getPoolPath(root_);
  const GroupID group(stream, 3072);
  const auto appendBuckets = [&](uint64_t commit, uint64_t first, uint64_t count) {
    PoolControl::CommitIds ids{};
    ids[stream] = commit;
    const PoolControl control(root_, 77, ids);
    BucketMetaAppend appender(stream, nullptr);
    for (uint64_t bucket = first; bucket < first + count; ++bucket) {
      const std::string fps = testing::fingerprintsOf(bucket, 100);
      appender.append(control, bucket, 0, 77, bucket, 100, fps.data(), {1, 2});
    }
    appender.flush();
  };
  // Buckets 3072..3074 committed: their group is moved into the repository, repo_info says 3075.
  createWriteRepository(root_, true, false);
  appendBuckets(3072, 3072, 3);
  for (const auto& [from, to] :
       {std::pair{getBucketInfoPath(Repository::getPoolWritePath(root_), group), getBucketInfoPath(pool, group)},
        std::pair{getFingerPrintPath(Repository::getPoolWritePath(root_), {group, 0}),
                  getFingerPrintPath(pool, {group, 0})}}) {
    std::filesystem::create_directories(std::filesystem::path(to.posix_str()).parent_path());
    std::filesystem::rename(from.posix_str(), to.posix_str());
  }
  RepoCommitIds committed{};
  committed[stream] = 3075;
  std::filesystem::remove(getRepoInfoPath(Repository::getRepoPath(root_)).posix_str());
  saveRepoInfo(committed, std::nullopt, Repository::getRepoPath(root_));
  const tolvkit::Path inf = getBucketInfoPath(pool, group);
  const std::string committedHead = tolvkit::testing::readFile(inf.posix_str()).substr(0, 20480);

  appendBuckets(3075, 3075, 6);  // a write that never committed, updating the group in place
  ASSERT_NE(tolvkit::testing::readFile(inf.posix_str()).substr(0, 20480), committedHead);
  crashIn({RepoState::WRITE});
  checkAndRollback(root_);
  EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
  EXPECT_FALSE(exists(writeArea()));
  EXPECT_EQ(tolvkit::testing::readFile(inf.posix_str()).substr(64, 20480 - 64), committedHead.substr(64));
}

class UnlinkRollbackTest : public RollbackTest {
 protected:
  void SetUp() override {
    RollbackTest::SetUp();
    previous_ = tolvkit::setTimeSourceForTesting(&clock_);
    // The virtual sleep lets real time pass a little so the child can end.
    clock_.setSleepHook([](uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  }
  void TearDown() override { tolvkit::setTimeSourceForTesting(previous_); }

  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::TimeSource* previous_ = nullptr;
  tolvkit::testing::ScopedEnv dirEnv_{"KORVI_FAKE_WORKFLOW_DIR", dir_.path()};
  tolvkit::testing::ScopedEnv mode_{"KORVI_FAKE_WORKFLOW", "run"};
  tolvkit::testing::ScopedEnv frames_{"KORVI_FAKE_WORKFLOW_FRAMES", "0"};
};

TEST_F(UnlinkRollbackTest, RunsTheProgramAndRaisesItsFailure) {
  crashIn({RepoState::UNLINK});
  {
    tolvkit::testing::ScopedEnv exitWith("KORVI_FAKE_WORKFLOW_EXIT", "11");
    EXPECT_THROW(checkAndRollback(root_), dex::ServerBusyUnlink);
  }
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("args")), "-D\n-r\n" + root_.posix_str() + "\n-R\n");
  bool pollsOfThreeSeconds = false;
  for (uint64_t micros : clock_.sleptMicros()) pollsOfThreeSeconds |= micros == 3000000;
  EXPECT_TRUE(pollsOfThreeSeconds);

  tolvkit::testing::ScopedEnv exitWith("KORVI_FAKE_WORKFLOW_EXIT", "0");
  EXPECT_NO_THROW(checkAndRollback(root_));
  // The program owns the state; the stand-in leaves it as it was.
  EXPECT_EQ(loadRepoState(root_).first, RepoState::UNLINK);
}

}  // namespace
}  // namespace DedupEngine
