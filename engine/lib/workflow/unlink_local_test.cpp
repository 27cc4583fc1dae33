#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/bucket_meta_path.h>
#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/trash_bin.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>
#include <tolvdedup-engine/workflow/unlink_local.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/raised_message.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/unlink_test_repo.h>

namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

using DedupEngine::CompAddress;
using DedupEngine::FileMapRead;
using DedupEngine::GroupID;
using DedupEngine::Repository;
using DedupEngine::RepoState;
using DedupEngine::state_to_str;
using DedupEngine::testing::KeyStandin;
using DedupEngine::testing::run;
using DedupEngine::testing::UnlinkTestRepo;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

const char kSyncPath[] = "/umbrixa/backup/v1/task/compact/sync";

// The reply to one sync batch.
Json::Value existsReply(const std::vector<bool>& exists) {
  Json::Value rule;
  rule["method"] = "POST";
  rule["path"] = kSyncPath;
  rule["status"] = 200;
  rule["json"]["file_exists"] = Json::Value(Json::arrayValue);
  for (bool e : exists) rule["json"]["file_exists"].append(e);
  rule["times"] = 1;
  return rule;
}

class LocalUnlinkTest : public ::testing::Test {
 protected:
  LocalUnlinkTest() { DedupEngine::beginWrite(repo_.root()); }

  RepoState state() const { return DedupEngine::load_repo_state(repo_.root(), DedupEngine::OpenAction::Read).state; }

  std::vector<std::string> rows() {
    FileMapRead map(DedupEngine::getFileMapPath(repo_.repo()), true);
    std::vector<std::string> paths;
    for (auto row = map.listAllBegin(); !row.isEnd(); ++row) paths.push_back(row->path.posix_str());
    return paths;
  }

  std::vector<std::vector<std::string>> syncBatches() {
    std::vector<std::vector<std::string>> batches;
    for (const Json::Value& request : cloud_.cloud().requests(kSyncPath)) {
      const Json::Value body = tolvkit::fmt::to_json(request["body"].asString());
      std::vector<std::string> paths;
      for (const Json::Value& path : body["file_paths"]) paths.push_back(path.asString());
      batches.push_back(paths);
    }
    return batches;
  }

  KeyStandin cloud_{"unlink"};
  UnlinkTestRepo repo_;
};

TEST_F(LocalUnlinkTest, PathsAreAskedInBatchesOf1024InFileMapOrder) {
  for (const size_t count : {size_t{0}, size_t{1024}, size_t{2500}}) {
    SCOPED_TRACE(count);
    UnlinkTestRepo repo;
    DedupEngine::beginWrite(repo.root());
    {
      DedupEngine::FileMapWrite map(DedupEngine::getFileMapPath(repo.repo()), false);
      for (size_t i = 0; i < count; ++i) {
        map.insert(tolvkit::Path("/img/" + std::to_string(i)), 0, timespec{}, 0, 1, 1, 64, {}, tolvkit::Path(""), 0);
      }
    }
    cloud_.cloud().clearLog();
    cloud_.cloud().clearScript();
    // The service still holds every file: nothing is unlinked.
    for (size_t sent = 0; sent < count; sent += 1024) {
      cloud_.cloud().script(existsReply(std::vector<bool>(std::min<size_t>(1024, count - sent), true)));
    }

    DedupEngine::doUnlinkFileIndexJobLocal(repo.root(), KeyStandin::account());

    const auto batches = syncBatches();
    std::vector<size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(batch.size());
    const std::vector<size_t> expected = count == 0      ? std::vector<size_t>{}
                                         : count == 1024 ? std::vector<size_t>{1024}
                                                         : std::vector<size_t>{1024, 1024, 452};
    EXPECT_EQ(sizes, expected);
    size_t next = 0;
    for (const auto& batch : batches) {
      for (const std::string& path : batch) EXPECT_EQ(path, "/img/" + std::to_string(next++));
    }
    EXPECT_EQ(DedupEngine::load_repo_state(repo.root(), DedupEngine::OpenAction::Read).state, RepoState::WRITE);
    EXPECT_EQ(FileMapRead(DedupEngine::getFileMapPath(repo.repo()), true).getCount(), static_cast<int64_t>(count));
    EXPECT_FALSE(fs::exists(repo.data("@data_unlink")));
  }
}

// A repository of three files: A and B share a composition, C has its own; B alone
// uses bucket 20 of stream 1, whose fingerprints fill sub-file 1 of group (1, 0).
class LocalUnlinkJobTest : public LocalUnlinkTest {
 protected:
  LocalUnlinkJobTest() {
    repo_.addFingerprints(1, 36);
    repo_.addFingerprints(2, 4);
    a_ = repo_.addFile("/img/a", 1, 100, {run(0, 1, 0, 0, 40)});
    b_ = repo_.addFile("/img/b", 1, 100, {run(0, 1, 20, 0, 40)});
    c_ = repo_.addFile("/img/c", 2, 200, {run(0, 2, 3, 0, 8)});
    repo_.commitReferences();
  }

  std::string subfile(uint16_t k) const {
    return DedupEngine::getFingerPrintPath(Repository::getPoolPath(repo_.root()), {GroupID(1, 0), k}).posix_str();
  }
  std::string compDir(uint8_t stream, uint64_t session) const {
    return DedupEngine::getCompositionDir(Repository::getCompPath(repo_.root()), stream, session).posix_str();
  }

  // What a finished job leaves: A's row, its composition and sub-file 0; B's sub-file
  // and C's composition gone; the reference of bucket 20 in @data/Pool dropped.
  void expectUnlinkedBAndC() {
    EXPECT_EQ(rows(), std::vector<std::string>{"/img/a"});
    EXPECT_TRUE(fs::exists(compDir(1, 100)));
    EXPECT_FALSE(fs::exists(compDir(2, 200)));
    EXPECT_TRUE(fs::exists(subfile(0)));
    EXPECT_FALSE(fs::exists(subfile(1)));
    DedupEngine::ExtentRefRead refs(Repository::getPoolPath(repo_.root()));
    EXPECT_EQ(refs.getCount(DedupEngine::makeExtentAddress(1, 0, 0)), 1u);
    EXPECT_EQ(refs.getCount(DedupEngine::makeExtentAddress(1, 20, 0)), 0u);
  }

  CompAddress a_, b_, c_;
};

TEST_F(LocalUnlinkJobTest, FilesGoneFromTheServiceAreUnlinked) {
  ASSERT_TRUE(fs::exists(subfile(1)));
  cloud_.cloud().script(existsReply({true, false, false}));
  tolvkit::testing::CapturedLog log;
  Logger::SetCompLevel(Logger::DEFAULT_NAME, "engine_repo", Logger::LEVEL_DEBUG);

  DedupEngine::doUnlinkFileIndexJobLocal(repo_.root(), KeyStandin::account());

  EXPECT_EQ(syncBatches(), (std::vector<std::vector<std::string>>{{"/img/a", "/img/b", "/img/c"}}));
  std::vector<std::string> states;
  for (const std::string& line : log.grep("write repo state [")) states.push_back(line.substr(line.rfind('[')));
  EXPECT_EQ(states, (std::vector<std::string>{
                        "[" + std::string(state_to_str(RepoState::UNLINK_FILE_INDEX)) + "]",
                        "[" + std::string(state_to_str(RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL)) + "]",
                        "[" + std::string(state_to_str(RepoState::WRITE)) + "]"}));
  EXPECT_EQ(state(), RepoState::WRITE);
  expectUnlinkedBAndC();
}

TEST_F(LocalUnlinkJobTest, ARemainingRecordIntoTheDeletingSetsStopsPhaseOne) {
  // D points into bucket 20 without holding a reference: the check must refuse.
  repo_.addFile("/img/d", 3, 300, {run(0, 1, 0, 30, 4), run(4, 1, 20, 10, 2)}, false);
  cloud_.cloud().script(existsReply({true, false, false, true}));
  const auto before = rows();

  EXPECT_THAT(raisedMessage<dex::DedupException>(
                  [&] { DedupEngine::doUnlinkFileIndexJobLocal(repo_.root(), KeyStandin::account()); }),
              HasSubstr("Pointing to dangling extent/bucket[addr[1][20][10]]"));
  EXPECT_EQ(state(), RepoState::UNLINK_FILE_INDEX);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(fs::exists(subfile(1)));
  EXPECT_FALSE(fs::exists(DedupEngine::getCompactListUnlinkPath(repo_.root()).posix_str()));
}

TEST_F(LocalUnlinkJobTest, ACleanUpInterruptedInItsStateIsRedoneAtRestart) {
  // The job reached its clean-up state; the process died after moving the prepared files
  // in, removing the rows and trashing C's composition folder.
  DedupEngine::loadAndChangeState(repo_.root(), RepoState::UNLINK_FILE_INDEX);
  {
    FileMapRead map(DedupEngine::getFileMapPath(repo_.repo()), false);
    DedupEngine::unlinkFileIndexLocal(repo_.root(), {{b_, ~uint64_t{0}}, {c_, ~uint64_t{0}}}, map);
  }
  DedupEngine::loadAndChangeState(repo_.root(), RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL);
  DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), false);
  {
    DedupEngine::FileMapCompatibleWrite map(DedupEngine::getFileMapPath(repo_.repo()), false);
    map.removeByCompositionAddress(b_);
    map.removeByCompositionAddress(c_);
  }
  DedupEngine::moveToTrashBin(compDir(2, 200), false, 1024, Repository::getTrashBinPath(repo_.root()), "");

  // A plain run cannot finish it; the restart's redo does.
  EXPECT_THROW(DedupEngine::unlinkFileIndexFlushCleanLocal(repo_.root(), false), tolvkit::exception::FileNotExist);
  DedupEngine::unlinkFileIndexFlushCleanLocal(repo_.root(), true);
  DedupEngine::loadAndChangeState(repo_.root(), RepoState::WRITE);
  expectUnlinkedBAndC();
}

TEST_F(LocalUnlinkJobTest, CompositionFoldersStayWhileASessionKeepsARow) {
  {
    FileMapRead map(DedupEngine::getFileMapPath(repo_.repo()), false);
    DedupEngine::unlinkFileIndexLocal(repo_.root(), {{b_, ~uint64_t{0}}, {c_, ~uint64_t{0}}}, map);
  }
  DedupEngine::unlinkFileIndexFlushPreparation(repo_.root(), false);
  {
    DedupEngine::FileMapCompatibleWrite map(DedupEngine::getFileMapPath(repo_.repo()), false);
    map.removeByCompositionAddress(b_);
    map.removeByCompositionAddress(c_);
  }
  auto content =
      DedupEngine::CompactListRead::getCompactListContent(DedupEngine::getCompactListUnlinkPath(repo_.root()));
  const DedupEngine::PathSet folders =
      DedupEngine::collectUnusedCompositionDirectoriesLocalCache(repo_.root(), *content.compositionList);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.begin()->posix_str(), compDir(2, 200));
}

}  // namespace
