/*
 * Runs repository creation in a temporary directory and inspects the resulting @data tree, by
 * listing it and by reading it back through the engine's own loaders. Two entry points are
 * exercised: createRepository, which replaces an existing @data and ends in the READY state, and
 * KorviServerCreateRepository, which leaves out the state files and refuses an existing @data. A
 * creation that fails part-way is provoked in a forked child, after which the parent checks what
 * is left on disk. The last test fixes which files isRepository looks for.
 */
#include <tolvdedup-engine/repository/repo_create.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>

#include <tolvdedup-engine/testing/repo_test_util.h>
#include <tolvdedup-engine/testing/sqlite_test_util.h>

namespace DedupEngine {
namespace {

using testing::RawDb;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace fs = std::filesystem;

class RepoCreateTest : public ::testing::Test {
 protected:
  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  // An empty name gives @data itself without a trailing slash, so the result also matches the path
  // quoted in error messages.
  std::string data(const std::string& name = "") const {
    return name.empty() ? dir_.path() + "/@data" : dir_.path() + "/@data/" + name;
  }
  // The names directly in @data.
  std::set<std::string> entries() const {
    // A set, because directory_iterator returns entries in no fixed order.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data())) names.insert(entry.path().filename().string());
    return names;
  }

  tolvkit::testing::TempDir dir_;
};

// What both entry points create. Tests add the state files or the key directory to it and compare
// whole sets, so an unexpected extra entry fails as well as a missing one.
const std::set<std::string> kBasicTree = {"Pool", "Composition", "Collection", "Hot", "sample.index", "unlink.bin"};

// Takes the set by value, so the shared constant stays unchanged.
std::set<std::string> with(std::set<std::string> names, std::initializer_list<const char*> more) {
  names.insert(more.begin(), more.end());
  return names;
}

TEST_F(RepoCreateTest, CreateRepositoryBuildsAnEmptyReadyRepository) {
  // Of these three settings only Encrypted brings a key directory; Unset behaves like None here.
  const struct {
    EncryptAlgorithm encrypt;
    bool keyDir;
  } rows[] = {{EncryptAlgorithm::None, false}, {EncryptAlgorithm::Encrypted, true}, {EncryptAlgorithm::Unset, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.encrypt));
    // The rows share one directory. Removing @data first makes each row a first creation; on the
    // first row there is nothing to remove, which remove_all accepts.
    fs::remove_all(data());
    createRepository(root(), CompressAlgorithm::V2, row.encrypt);

    auto want = with(kBasicTree, {"repo_state", "repo_lock", "file_map.db", "repo_info", "repo_size"});
    if (row.keyDir) want.insert("encrypt");
    EXPECT_EQ(entries(), want);
    for (const char* dir : {"Pool", "Composition", "Collection", "Hot", "unlink.bin"}) {
      EXPECT_TRUE(fs::is_directory(data(dir))) << dir;
      EXPECT_TRUE(fs::is_empty(data(dir))) << dir;
    }
    EXPECT_EQ(fs::file_size(data("repo_lock")), 0u);

    // -1 in the owner's place: no process holds a READY repository.
    EXPECT_EQ(loadRepoState(root()), (std::pair<RepoState, int>{RepoState::READY, -1}));
    const RepoConfig config = loadRepoConfig(root());
    EXPECT_EQ(config.version, (std::pair<uint16_t, uint16_t>{1, 2}));
    EXPECT_EQ(config.compress, CompressAlgorithm::V2);
    EXPECT_EQ(config.encrypt, row.encrypt);

    RawDb db(data("file_map.db"));
    // sqlite_master keeps the text of the CREATE statement, so a changed wording is caught even if
    // the columns stay the same.
    EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'file_map';"), testing::kFileMapTableSql);
    EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'file_map_delete_list';"),
              testing::kFileMapDeleteListSql);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master;"), "4");  // two tables, their key indexes
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM file_map;"), "0");

    // Being at the end straight after opening shows that the sample index is readable but holds no
    // entries.
    EXPECT_TRUE(SampleIndexIterator(tolvkit::Path(data()), OpenAction::Read, false).isEnd());
    EXPECT_TRUE(getHotInfo(tolvkit::Path(data()), false).empty());

    // There is no key record even in the Encrypted row: creation makes the key directory, not a
    // key.
    const auto [ids, key] = loadRepoInfo(tolvkit::Path(data()));
    EXPECT_EQ(ids, RepoCommitIds{});
    EXPECT_FALSE(key.has_value());
    EXPECT_EQ(loadRepoSize(root()).second, 0u);
    EXPECT_TRUE(isRepository(root()));
  }
}

TEST_F(RepoCreateTest, CreatingAgainWipesTheRepositoryThatWasThere) {
  createRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  const std::string oldUuid = loadRepoConfig(root()).uuid;
  // Leaves traces in the pool, the key directory and the commit ids, so that a wipe that skips one
  // of them shows up below.
  testing::writeFile(data("Pool/1.buk"), "bucket");
  testing::writeFile(data("encrypt/public.key"), "key");
  // saveRepoInfo refuses to overwrite, so the file from the creation has to go first.
  fs::remove(data("repo_info"));
  RepoCommitIds ids{};
  ids[4] = 99;
  saveRepoInfo(ids, std::nullopt, tolvkit::Path(data()));

  // Other algorithms than before, so the configuration read below cannot be the old one.
  createRepository(root(), CompressAlgorithm::None, EncryptAlgorithm::None);
  // The expected set has no "encrypt": the old key directory must be gone together with its key.
  EXPECT_EQ(entries(), with(kBasicTree, {"repo_state", "repo_lock", "file_map.db", "repo_info", "repo_size"}));
  EXPECT_TRUE(fs::is_empty(data("Pool")));
  EXPECT_NE(loadRepoConfig(root()).uuid, oldUuid);
  EXPECT_EQ(loadRepoConfig(root()).encrypt, EncryptAlgorithm::None);
  EXPECT_EQ(loadRepoInfo(tolvkit::Path(data())).first, RepoCommitIds{});
  EXPECT_EQ(loadRepoState(root()).first, RepoState::READY);
}

// A real write failure part-way: a child process whose file-size limit lets the state
// file through but not the file map database. Running as root, permissions cannot
// stop the creation, a size limit can.
TEST_F(RepoCreateTest, AFailurePartWayLeavesNoDataDirectory) {
  // This creation serves to measure the file sizes, and it leaves a repository in place that the
  // child's creation has to replace.
  createRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  const auto stateSize = fs::file_size(data("repo_state"));
  // The limit of 2048 bytes must lie between the two sizes. If the state file outgrew it, or the
  // database shrank below it, the failure would strike elsewhere or not at all.
  ASSERT_LT(stateSize, 2048u);
  ASSERT_GT(fs::file_size(data("file_map.db")), 2048u);

  // Carries the text of the child's exception back to the parent, where the expectations run.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
    // child, so creation can report it. Set in the child, the limit does not touch the test
    // process.
    const rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Sent if creation unexpectedly succeeds; the parent's check for the file name then fails and
    // shows this text.
    std::string what = "<nothing raised>";
    try {
      createRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    } catch (const std::exception& e) {
      what = e.what();
    }
    // The child ends in _exit, so it neither returns into the test runner nor runs exit handlers
    // copied from the parent.
    const ssize_t written = ::write(pipeFds[1], what.data(), what.size());
    ::_exit(written == static_cast<ssize_t>(what.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string what;
  char buffer[512];
  // Reads until end of file, which comes only once each write end is closed. That is why the
  // parent closes its own copy before this loop.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) what.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED tells a normal end from death by a signal, such as an unignored SIGXFSZ.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_THAT(what, ::testing::HasSubstr("file_map.db"));
  // Neither the partial new tree nor the earlier repository remains.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(isRepository(root()));
}

TEST_F(RepoCreateTest, ServiceSideCreationMakesNoStateFilesAndNeverWipes) {
  KorviServerCreateRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  // Just the basic tree and the key directory: no state, lock, file map, info or size file.
  EXPECT_EQ(entries(), with(kBasicTree, {"encrypt"}));
  EXPECT_TRUE(SampleIndexIterator(tolvkit::Path(data()), OpenAction::Read, false).isEnd());
  EXPECT_FALSE(isRepository(root()));

  // An existing @data is refused before anything is touched.
  testing::writeFile(data("Pool/1.buk"), "bucket");
  // errno 17 is EEXIST: the refusal comes from creating the directory itself.
  EXPECT_THAT(raisedMessage<ex::FileExist>(
                  [&] { KorviServerCreateRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::None); }),
              ::testing::HasSubstr(") failed to create directory[" + data() + "], errno=[17/"));
  EXPECT_TRUE(fs::exists(data("Pool/1.buk")));

  fs::remove_all(data());
  // Unset makes no key directory on this path either.
  KorviServerCreateRepository(root(), CompressAlgorithm::V2, EncryptAlgorithm::Unset);
  EXPECT_EQ(entries(), kBasicTree);
}

TEST_F(RepoCreateTest, ARepositoryNeedsBothTheStateFileAndTheFileMap) {
  // Covers each combination of the two files; one alone is not enough.
  const struct {
    bool state;
    bool fileMap;
    bool want;
  } rows[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.state << row.fileMap);
    fs::remove_all(data());
    EXPECT_FALSE(isRepository(root()));
    fs::create_directory(data());
    // Empty files will do, since isRepository goes by presence and not by content.
    if (row.state) testing::writeFile(data("repo_state"), "");
    if (row.fileMap) testing::writeFile(data("file_map.db"), "");
    EXPECT_EQ(isRepository(root()), row.want);
  }
}

}  // namespace
}  // namespace DedupEngine
