/*
 * Checks how record keys are formed, which status each state maps to, and how loadRepoProgress
 * combines the two. The loading tests use a temporary repository and a temporary directory for the
 * records, and the test process plays both the owner that publishes and the observer that reads.
 * This works because the state changes are made here, so the owner's pid equals getpid().
 */
#include <tolvdedup-engine/repository/repo_progress.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/util/city_hash.h>
#include <tolvdedup-engine/util/progress.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using testing::Says;
using testing::TempRepo;
using tolvkit::testing::raisedMessage;

TEST(RepoProgress, KeyNamesTheUpgradeOfOneRepositoryByOneProcess) {
  const tolvkit::Path target("/volume/dedup repo");
  // Spelled out by hand, to fix the format: prefix, hash of the path text, pid.
  EXPECT_EQ(get_prog_key(target, PROG_UPGRADE, 4321),
            "tolvkit_upgrade_" + std::to_string(cityHash64(std::string("/volume/dedup repo"))) + "_4321");
  EXPECT_EQ(get_prog_key(target, PROG_NONE, 4321), "");
  EXPECT_EQ(get_prog_key(target, PROG_BUSY, 4321), "");
  // Same pid, other path: two repositories upgraded by one process do not share a record.
  EXPECT_NE(get_prog_key(tolvkit::Path("/volume/other"), PROG_UPGRADE, 4321), get_prog_key(target, PROG_UPGRADE, 4321));
  EXPECT_EQ(getRepoProgKey(target, PROG_UPGRADE), get_prog_key(target, PROG_UPGRADE, ::getpid()));
  // The key that get_prog_key leaves empty is an error here, since the caller is about to publish
  // under it.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { getRepoProgKey(target, PROG_BUSY); }),
              Says("Invalid progress status[1][/volume/dedup repo]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { getRepoProgKey(target, PROG_NONE); }),
              Says("Invalid progress status[0][/volume/dedup repo]"));
}

TEST(RepoProgress, EveryStateReportsItsStatus) {
  const std::pair<RepoState, ProgStatus> rows[] = {
      {RepoState::READY, PROG_NONE},
      {RepoState::UNLINK_PAUSE, PROG_NONE},
      {RepoState::READ_ONLY, PROG_NONE},
      {RepoState::WRITE, PROG_BUSY},
      {RepoState::WRITE_FLUSH, PROG_BUSY},
      {RepoState::WRITE_CLEAR, PROG_BUSY},
      {RepoState::UNLINK, PROG_BUSY},
      {RepoState::UNLINK_FLUSH, PROG_BUSY},
      {RepoState::CHECK, PROG_BUSY},
      {RepoState::UNLINK_FILE_INDEX, PROG_BUSY},
      {RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, PROG_BUSY},
      {RepoState::UPGRADE, PROG_UPGRADE},
      {RepoState::UPGRADE_FLUSH, PROG_UPGRADE},
  };
  for (const auto& [state, status] : rows) EXPECT_EQ(repo_prog_status(state), status) << state_to_str(state);
  // The value 3 belongs to no state, so it must be refused and not reported as idle or busy.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { repo_prog_status(static_cast<RepoState>(3)); }),
              Says("Invalid state[3]"));
}

TEST(RepoProgress, ReadsTheUpgradeRecordOfTheStatesOwner) {
  TempRepo repo;
  tolvkit::testing::TempDir shm;
  const tolvkit::Path dir(shm.path());
  createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  RepoProgress p = loadRepoProgress(repo.root(), dir);
  EXPECT_EQ(p.status, PROG_NONE);

  // A writer reports busy, even with an upgrade record of the same process around.
  beginWrite(repo.root());
  // The key carries the state owner's pid, so the record would be found if it were looked for.
  // Only the busy status keeps its 3 and 50 out of the result.
  Progress stray(get_prog_key(repo.root(), PROG_UPGRADE, ::getpid()), ProgAct::CreateNew, dir);
  stray.update(3, 50.0f);
  p = loadRepoProgress(repo.root(), dir);
  EXPECT_EQ(p.status, PROG_BUSY);
  EXPECT_EQ(p.stage, 0u);
  EXPECT_EQ(p.percent, 0.0f);
  // Back to READY by way of WRITE_CLEAR, so that the upgrade starts from an idle repository.
  loadAndChangeState(repo.root(), RepoState::WRITE_CLEAR);
  loadAndChangeState(repo.root(), RepoState::READY);

  loadAndChangeState(repo.root(), RepoState::UPGRADE);
  // The record is unchanged and still alive; only the state differs, and now its values are
  // reported.
  p = loadRepoProgress(repo.root(), dir);
  EXPECT_EQ(p.status, PROG_UPGRADE);
  EXPECT_EQ(p.stage, 3u);
  EXPECT_EQ(p.percent, 50.0f);
}

TEST(RepoProgress, UpgradeWithoutItsRecordYetReportsZero) {
  TempRepo repo;
  tolvkit::testing::TempDir shm;
  createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  loadAndChangeState(repo.root(), RepoState::UPGRADE);
  // A missing record is no error: the status still says upgrade, with stage and percent at zero.
  const RepoProgress p = loadRepoProgress(repo.root(), tolvkit::Path(shm.path()));
  EXPECT_EQ(p.status, PROG_UPGRADE);
  EXPECT_EQ(p.stage, 0u);
  EXPECT_EQ(p.percent, 0.0f);
  {
    // Lives only in this block, because its destructor withdraws the record. 12.5 has an exact
    // float value, so it can be compared with EXPECT_EQ.
    Progress record(getRepoProgKey(repo.root(), PROG_UPGRADE), ProgAct::CreateNew, tolvkit::Path(shm.path()));
    record.update(1, 12.5f);
    EXPECT_EQ(loadRepoProgress(repo.root(), tolvkit::Path(shm.path())).percent, 12.5f);
  }
  // The state is still UPGRADE, so this again takes the path without a record.
  EXPECT_EQ(loadRepoProgress(repo.root(), tolvkit::Path(shm.path())).percent, 0.0f);  // withdrawn
}

}  // namespace
}  // namespace DedupEngine
