#include <tolvdedup-engine/upgrade/upgrade_version.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repo_file_header.h>
#include <tolvdedup-engine/repository/repo_progress.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/upgrade/upgrade_v02.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/progress.h>

#include <tolvdedup-engine/testing/index_update_fixture.h>

namespace DedupEngine {
namespace {

using testing::EndsWithText;
using testing::exists;
using testing::goldenBytes;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// What a run of step 1.1 logs.
const std::vector<std::string> kStep11Log = {
    "[Index Upgrade 1.1 Start] Add extent idx in sample index / hot index",
    "[Index Upgrade 1.1 Flush]",
    "[Index Upgrade 1.1 End] Current version 1.2",
};

// The repository of the index updater tests, made a ready repository whose state file
// records the format version under test.
class UpgradeVersionTest : public ::testing::Test, protected testing::OldFormatRepository {
 protected:
  UpgradeVersionTest() { createRepoState(root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted); }

  tolvkit::Path root() const { return pools_.root(); }
  tolvkit::Path data() const { return repo_.getRepoPath(); }
  tolvkit::Path hot() const { return repo_.getHotPath(); }

  // Rewrites the state file with the given state and format version; everything else stays.
  void setState(RepoState state, uint16_t major, uint16_t minor) {
    StateInfo info = load_repo_state(root(), OpenAction::Read);
    IndexHeader header(REPO_STATE_MAGIC, major, minor);
    header.set(IndexHeader::FIELDS_OFFSET, info.header->get(IndexHeader::FIELDS_OFFSET), 51);
    static_cast<IndexHeader&>(*info.header) = header;
    write_repo_state(root(), state, false, std::move(info.header));
  }

  // Every sample index and hot file of the repository, backups included, by name below @data.
  std::map<std::string, std::string> indexFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& [dir, prefix] : {std::pair{data(), ""}, std::pair{hot(), "Hot/"}}) {
      for (const auto& entry : fs::directory_iterator(dir.posix_str())) {
        const std::string name = entry.path().filename().string();
        if (*prefix != '\0' || name.starts_with(SAMPLE_INDEX_FILE_NAME)) {
          files[prefix + name] = tolvkit::testing::readFile(tolvkit::Path(entry.path().string()).posix_str());
        }
      }
    }
    return files;
  }

  // The upgrade's own log lines, without their "[INFO][file:line](pid,tid){trace} " prefix.
  std::vector<std::string> upgradeLog(const std::function<void()>& action) {
    const std::string log = testing::captureLog(pools_.file("upgrade.log"), [&] {
      Logger::SetCompLevel(Logger::DEFAULT_NAME, Logger::DEFAULT_COMPONENT, Logger::LEVEL_INFO);
      action();
    });
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto text = line.find("} ");
      if (text == std::string::npos) continue;
      const std::string message = line.substr(text + 2);
      if (message.starts_with("[Index Upgrade") || message.starts_with("File was moved")) lines.push_back(message);
    }
    return lines;
  }

  // The repository after the update: new files in place, the old ones named in
  // `backedUp` (all when empty) kept as ".bak".
  void expectUpgraded(const std::map<std::string, std::string>& old, std::set<std::string> backedUp = {}) const {
    if (backedUp.empty()) {
      for (const auto& entry : old) backedUp.insert(entry.first);
    }
    EXPECT_EQ(loadRepoState(root()), (std::pair<RepoState, int>{RepoState::READY, -1}));
    EXPECT_EQ(loadRepoConfig(root()).version, (std::pair<uint16_t, uint16_t>{1, 2}));
    EXPECT_EQ(tolvkit::testing::readFile(getSamplePath(data()).posix_str()), goldenBytes("updated_sample.index"));
    EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(hot(), 3).posix_str()), goldenBytes("updated_hot_3.idx"));
    EXPECT_EQ(tolvkit::testing::readFile(getHotCandPath(hot(), 3).posix_str()), goldenBytes("updated_hot_3.cand"));
    EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(hot(), 7).posix_str()), goldenBytes("updated_hot_7.idx"));
    EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(hot(), 9).posix_str()), goldenBytes("updated_hot_9.idx"));
    EXPECT_FALSE(exists(Repository::getRepoUpgradePath(root())));
    // The record is withdrawn before the state returns to ready.
    EXPECT_THROW(Progress(getRepoProgKey(root(), PROG_UPGRADE), ProgAct::Read), ex::FileNotExist);
    const auto now = indexFiles();
    for (const std::string& name : backedUp) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(now.contains(name + ".bak"));
      EXPECT_EQ(now.at(name + ".bak"), old.at(name));
    }
    EXPECT_EQ(now.size(), old.size() + backedUp.size());
  }
};

TEST_F(UpgradeVersionTest, A10RepositoryRunsBothStepsAndEndsAt12) {
  setState(RepoState::READY, 1, 0);
  const auto old = indexFiles();
  ASSERT_EQ(old.size(), 5u);
  const auto lines = upgradeLog([&] { upgradeVersion(root(), false); });
  std::vector<std::string> want = {
      "[Index Upgrade 1.0 Start] Hello Dedup Engine",
      "[Index Upgrade 1.0 Flush]",
      "[Index Upgrade 1.0 End] Current version 1.1",
  };
  want.insert(want.end(), kStep11Log.begin(), kStep11Log.end());
  EXPECT_EQ(lines, want);
  expectUpgraded(old);

  // At the current version a second run changes nothing.
  const auto upgraded = indexFiles();
  EXPECT_TRUE(upgradeLog([&] { upgradeVersion(root(), false); }).empty());
  EXPECT_EQ(indexFiles(), upgraded);
}

TEST_F(UpgradeVersionTest, A11RepositoryRunsOnlyTheLastStep) {
  setState(RepoState::READY, 1, 1);
  const auto old = indexFiles();
  EXPECT_EQ(upgradeLog([&] { upgradeVersion(root(), false); }), kStep11Log);
  expectUpgraded(old);
}

// A step that fails in its upgrade phase leaves the repository in state upgrade with its
// files untouched, for the rollback at the next worker start.
TEST_F(UpgradeVersionTest, AFailingUpgradePhaseLeavesStateUpgrade) {
  fs::remove(getSamplePath(data()).posix_str());
  {
    SampleDataWrite sample(getSamplePath(data()));
    sample.write(reinterpret_cast<const char*>(oldSample(1, 9, 3).data()), SampleRecord::SIZE);
    sample.flush(64, 5, kHotInfos, false);
  }
  setState(RepoState::READY, 1, 1);
  const auto files = indexFiles();
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { upgradeVersion(root(), false); }),
              EndsWithText("Hash not found for record in streamID:[1], bucketID:[1]"));
  EXPECT_EQ(loadRepoState(root()).first, RepoState::UPGRADE);
  EXPECT_EQ(loadRepoConfig(root()).version, (std::pair<uint16_t, uint16_t>{1, 1}));
  EXPECT_EQ(indexFiles(), files);
  EXPECT_THROW(Progress(getRepoProgKey(root(), PROG_UPGRADE), ProgAct::Read), ex::FileNotExist);
}

// At the current minor of its major nothing is touched: no record (a record of that
// name held here survives), no state change, no work area, no trash bin.
TEST_F(UpgradeVersionTest, CurrentVersionsAreLeftAlone) {
  for (const auto& [major, minor] : {std::pair<uint16_t, uint16_t>{1, 2}, {0, 0}}) {
    SCOPED_TRACE(::testing::Message() << major << "." << minor);
    setState(RepoState::READY, major, minor);
    const std::string state = tolvkit::testing::readFile(Repository::getRepoStatePath(root()).posix_str());
    const auto files = indexFiles();
    Progress held(getRepoProgKey(root(), PROG_UPGRADE), ProgAct::CreateNew);
    held.update(7, 42.0f);

    upgradeVersion(root(), false);
    const ProgressSnapshot seen = Progress(held.name(), ProgAct::Read).get();
    EXPECT_TRUE(seen.valid);
    EXPECT_EQ(seen.stage, 7u);
    EXPECT_EQ(tolvkit::testing::readFile(Repository::getRepoStatePath(root()).posix_str()), state);
    EXPECT_EQ(indexFiles(), files);
    EXPECT_FALSE(exists(Repository::getRepoUpgradePath(root())));
    EXPECT_FALSE(exists(Repository::getTrashBinPath(root())));
  }
}

TEST_F(UpgradeVersionTest, ANewerMinorIsRefusedBeforeAnythingChanges) {
  setState(RepoState::READY, 1, 3);
  const std::string state = tolvkit::testing::readFile(Repository::getRepoStatePath(root()).posix_str());
  const auto files = indexFiles();
  EXPECT_THAT(raisedMessage<dex::NotSupportNewerVersion>([&] { upgradeVersion(root(), false); }),
              EndsWithText(" Invalid version[3]"));
  EXPECT_EQ(tolvkit::testing::readFile(Repository::getRepoStatePath(root()).posix_str()), state);
  EXPECT_EQ(indexFiles(), files);
  EXPECT_FALSE(exists(Repository::getRepoUpgradePath(root())));
}

// A worker died during the flush of step 1.1, after the new sample index was moved in
// and before the first hot file was: the next start finishes the moves and the upgrade.
// The hot files it moves in resume replace their old copies without a ".bak".
TEST_F(UpgradeVersionTest, AResumedFlushSkipsWhatWasMovedAndFinishes) {
  setState(RepoState::READY, 1, 1);
  const auto old = indexFiles();
  loadAndChangeState(root(), RepoState::UPGRADE);
  createUpgradeRepository(root());
  tolvkit::testing::TempDir shm;
  upgradeToV02(root(),
               ProgStack(std::make_shared<Progress>("crash.prog", ProgAct::CreateNew, tolvkit::Path(shm.path()))));
  changeToUpgradeFlush(root(), 2);
  forceRename(getSamplePath(data()), tolvkit::Path(getSamplePath(data())).concat(".bak"));
  forceRename(getSamplePath(getUpgradeRoot(root(), UPGRADE_V02_DIR)), getSamplePath(data()));

  const std::string moved = getSamplePath(getUpgradeRoot(root(), UPGRADE_V02_DIR)).posix_str();
  EXPECT_EQ(upgradeLog([&] { upgradeVersion(root(), true); }), (std::vector<std::string>{
                                                                   "[Index Upgrade 1.1 Resume Flush]",
                                                                   "File was moved in previous upgrade[" + moved + "]",
                                                                   "[Index Upgrade 1.1 End] Current version 1.2",
                                                               }));
  expectUpgraded(old, {"sample.index"});
}

// A worker died while step 1.1 built its files: the next start throws the work area
// away and runs the step again from the recorded minor.
TEST_F(UpgradeVersionTest, AResumedUpgradePhaseStartsTheStepsAgain) {
  setState(RepoState::READY, 1, 1);
  const auto old = indexFiles();
  loadAndChangeState(root(), RepoState::UPGRADE);
  const tolvkit::Path stale = prepareUpgradeRoot(root(), UPGRADE_V02_DIR);
  testing::writeBytes(getSamplePath(stale), "half written");

  EXPECT_EQ(upgradeLog([&] { upgradeVersion(root(), true); }), kStep11Log);
  expectUpgraded(old);
}

TEST_F(UpgradeVersionTest, AResumeOutsideTheUpgradeStates) {
  // Nothing to roll back: a quiet return that changes nothing.
  setState(RepoState::READY, 1, 1);
  const auto files = indexFiles();
  upgradeVersion(root(), true);
  EXPECT_EQ(loadRepoState(root()), (std::pair<RepoState, int>{RepoState::READY, -1}));
  EXPECT_EQ(loadRepoConfig(root()).version, (std::pair<uint16_t, uint16_t>{1, 1}));
  EXPECT_FALSE(exists(Repository::getRepoUpgradePath(root())));

  // Another kind of work was cut short: not the upgrade's to finish.
  setState(RepoState::WRITE, 1, 1);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { upgradeVersion(root(), true); }),
              EndsWithText(" Invalid state[2]"));
  EXPECT_EQ(loadRepoState(root()).first, RepoState::WRITE);
  EXPECT_EQ(indexFiles(), files);
  EXPECT_FALSE(exists(Repository::getRepoUpgradePath(root())));
}

}  // namespace
}  // namespace DedupEngine
