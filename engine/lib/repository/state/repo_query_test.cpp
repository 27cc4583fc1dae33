/*
 * Checks the repository queries against scratch repositories built on disk. The file map tests
 * share a fixture that creates the table, fills it through one writer and destroys that writer
 * before the query opens the same repository by its root path. Refusals are checked together with
 * what they leave behind, such as flags already set or a directory not created.
 */
#include <tolvdedup-engine/repository/repo_query.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::Says;
using testing::TempRepo;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

// None and Unset answer alike here, so these predicates cannot tell an undecided repository from
// one set to no algorithm.
TEST(RepoQuery, SelectorsAreSetUnlessZeroOr255) {
  EXPECT_FALSE(isEncrypted(EncryptAlgorithm::None));
  EXPECT_FALSE(isEncrypted(EncryptAlgorithm::Unset));
  EXPECT_TRUE(isEncrypted(EncryptAlgorithm::Encrypted));
  EXPECT_FALSE(isCompressed(CompressAlgorithm::None));
  EXPECT_FALSE(isCompressed(CompressAlgorithm::Unset));
  EXPECT_TRUE(isCompressed(CompressAlgorithm::V1));
  EXPECT_TRUE(isCompressed(CompressAlgorithm::V2));
}

TEST(RepoQuery, RepositoryAlgorithmsAndUuid) {
  TempRepo repo;
  const std::string uuid = createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::None);
  EXPECT_TRUE(isCompressed(repo.root()));
  EXPECT_FALSE(isEncrypted(repo.root()));
  EXPECT_EQ(getRepositoryAlgorithm(repo.root()),
            (std::pair<CompressAlgorithm, EncryptAlgorithm>{CompressAlgorithm::V2, EncryptAlgorithm::None}));
  EXPECT_EQ(getRepositoryUuid(repo.root()), uuid);
  EXPECT_FALSE(isBtrfsComprRepo(repo.root()));

  // Choosing encryption for an undecided repository also creates the encrypt directory, open to
  // its owner alone.
  TempRepo unset;
  createRepoState(unset.root(), CompressAlgorithm::Unset, EncryptAlgorithm::Unset);
  updateRepositoryAlgorithm(unset.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_TRUE(isEncrypted(unset.root()));
  struct stat st {};
  ASSERT_EQ(::stat(unset.data("encrypt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  TempRepo plain;
  createRepoState(plain.root(), CompressAlgorithm::Unset, EncryptAlgorithm::Unset);
  updateRepositoryAlgorithm(plain.root(), CompressAlgorithm::None, EncryptAlgorithm::None);
  EXPECT_FALSE(std::filesystem::exists(plain.data("encrypt")));
  // None counts as a choice already made: moving on from it is refused, and the refused call must
  // leave no encrypt directory.
  EXPECT_THROW(updateRepositoryAlgorithm(plain.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted),
               dex::DedupException);
  EXPECT_FALSE(std::filesystem::exists(plain.data("encrypt")));
}

class RepoFileMapQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    FileMapWrite::createTable(getFileMapPath(tolvkit::Path(repo.data(""))));
    map = std::make_unique<FileMapWrite>(getFileMapPath(tolvkit::Path(repo.data(""))), false);
  }
  void add(const std::string& path, tolvkit::TransferInfo statistics = {}) {
    map->insert(tolvkit::Path(path), 1, timespec{0, 0}, 0, 1, 1, 0, statistics, tolvkit::Path(""), 0);
  }
  TempRepo repo;
  std::unique_ptr<FileMapWrite> map;
};

TEST_F(RepoFileMapQuery, TransferSizeCountsTheNonHoleChunks) {
  // The expected 24576 is 6 * 4096: the counts 3, 2 and 1 contribute, and the 4 is left out as
  // holes.
  add("task/it's a file", {3, 2, 1, 4});
  add("task/empty");
  map.reset();
  // Answers come in request order, with 0 for an unknown path. The quote must not break the
  // lookup, and % must match as a plain character, not as a wildcard.
  EXPECT_EQ(getTransferSize(repo.root(), {tolvkit::Path("task/it's a file"), tolvkit::Path("task/missing"),
                                          tolvkit::Path("task/empty"), tolvkit::Path("task/%")}),
            (std::list<uint64_t>{24576, 0, 0, 0}));
}

TEST_F(RepoFileMapQuery, TargetsMustNameEveryTaskFolder) {
  add("a/x");
  add("a/y/z");
  add("b/y");
  map.reset();
  // The row b/y belongs to a task folder that this list does not name, so the call throws.
  std::list<std::pair<const std::string, bool>> one = {{"a", false}};
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { prepareTargets(repo.root(), one); }),
              Says("Some tasks were not found in the given task list[1]"));
  // The flag for a is set although the call throws, so the list is changed even on failure.
  EXPECT_TRUE(one.front().second);

  // c starts true and ends false, so old flags are overwritten. Of the two b entries only the
  // first is marked.
  std::list<std::pair<const std::string, bool>> all = {{"b", false}, {"c", true}, {"a", false}, {"b", false}};
  EXPECT_NO_THROW(prepareTargets(repo.root(), all));
  std::vector<bool> flags;
  for (const auto& target : all) flags.push_back(target.second);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false}));
}

// The target abs matches the folder name, yet the leading slash makes the row itself invalid.
TEST_F(RepoFileMapQuery, AbsoluteRowPathIsRefused) {
  add("/abs/x");
  map.reset();
  std::list<std::pair<const std::string, bool>> targets = {{"abs", false}};
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { prepareTargets(repo.root(), targets); }),
              Says("Invalid file map path[/abs/x]"));
}

TEST(RepoQuery, SupportConfigIsOptional) {
  tolvkit::testing::TempDir dir;
  EXPECT_TRUE(getSupportConfig(tolvkit::Path(dir.path())).isNull());
  writeFile(dir.file("support.config"), "{\"trace\":true}");
  const Json::Value config = getSupportConfig(tolvkit::Path(dir.path()));
  EXPECT_TRUE(config["trace"].asBool());
  // Broken JSON gives the same null value as a missing file, not an exception.
  writeFile(dir.file("support.config"), "{broken");
  EXPECT_TRUE(getSupportConfig(tolvkit::Path(dir.path())).isNull());
}

}  // namespace
}  // namespace DedupEngine
