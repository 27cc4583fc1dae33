/*
 * Checks the repository layout against literal paths and against real temporary directories. The
 * path tests compare strings only, so their roots, such as /vol/repo, need not exist. The creation
 * tests each make their own TempDir, run the create functions in it and inspect the tree through
 * std::filesystem and modeOf. Nothing is shared between tests, but within a creation test the
 * order of calls matters, because later steps act on what earlier ones left on disk.
 */
#include <tolvdedup-engine/repository/repository.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/file_map.h>

namespace DedupEngine {
namespace {

using ::testing::EndsWith;
using tolvkit::Path;
using tolvkit::testing::modeOf;

// Comparing strings instead of Path objects makes a failure print both paths in readable form.
std::string str(const Path& p) { return p.posix_str(); }

TEST(RepositoryLayout, PathBuildersGiveEveryNameBelowTheRoot) {
  const Path root("/vol/repo");
  const Repository repo(root);
  // The expected side is spelled out in full and not built from the directory-name constants, so
  // changing a constant fails here even though the builders would still agree with each other.
  const struct {
    Path got;
    const char* want;
  } rows[] = {
      {Repository::getRepoPath(root), "/vol/repo/@data"},
      {Repository::getRepoWritePath(root), "/vol/repo/@data/@data_write"},
      {Repository::getRepoUnlinkPath(root), "/vol/repo/@data/@data_unlink"},
      {Repository::getRepoUpgradePath(root), "/vol/repo/@data/@data_upgrade"},
      {Repository::getRepoIntegrityCheckPath(root), "/vol/repo/@data/@data_check"},
      {Repository::getRepoSizePath(root), "/vol/repo/@data/repo_size"},
      {Repository::getRepoStatePath(root), "/vol/repo/@data/repo_state"},
      {Repository::getRepoPublicKeyPath(root), "/vol/repo/@data/encrypt/public.key"},
      {Repository::getRepoEncryptPath(root), "/vol/repo/@data/encrypt"},
      {Repository::getRepoEncryptWritePath(root), "/vol/repo/@data/@data_write/encrypt"},
      {Repository::getPoolPath(root), "/vol/repo/@data/Pool"},
      {Repository::getPoolWritePath(root), "/vol/repo/@data/@data_write/Pool"},
      {Repository::getPoolUnlinkPath(root), "/vol/repo/@data/@data_unlink/Pool"},
      {Repository::getCompPath(root), "/vol/repo/@data/Composition"},
      {repo.getCompWritePath(), "/vol/repo/@data/@data_write/Composition"},
      {Repository::getCompUnlinkPath(root), "/vol/repo/@data/@data_unlink/Composition"},
      {Repository::getHotPath(root), "/vol/repo/@data/Hot"},
      {Repository::getHotWritePath(root), "/vol/repo/@data/@data_write/Hot"},
      {Repository::getHotUnlinkPath(root), "/vol/repo/@data/@data_unlink/Hot"},
      {Repository::getTrashBinPath(root), "/vol/repo/@data/unlink.bin"},
      {Repository::getCollectionRootPath(root), "/vol/repo/@data/Collection"},
      {repo.getRepoTempPath(), "/vol/repo/@data/temp"},
      {Repository::getMemoryUsagePath(Path("/x/y")), "/x/y/mem_usage"},
      {getRepositoryPath(root), "/vol/repo/@data"},
      {getBackupTempDirPath(root), "/vol/repo/@backuping_temp_data"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each wrong row.
  for (const auto& row : rows) EXPECT_EQ(str(row.got), row.want);

  // Member forms agree with the static ones.
  EXPECT_EQ(str(repo.getRepoPath()), str(Repository::getRepoPath(root)));
  EXPECT_EQ(str(repo.getRepoWritePath()), str(Repository::getRepoWritePath(root)));
  EXPECT_EQ(str(repo.getRepoUnlinkPath()), str(Repository::getRepoUnlinkPath(root)));
  EXPECT_EQ(str(repo.getEncryptPath()), str(Repository::getRepoEncryptPath(root)));
  EXPECT_EQ(str(repo.getEncryptWritePath()), str(Repository::getRepoEncryptWritePath(root)));
  EXPECT_EQ(str(repo.getPoolPath()), str(Repository::getPoolPath(root)));
  EXPECT_EQ(str(repo.getPoolWritePath()), str(Repository::getPoolWritePath(root)));
  EXPECT_EQ(str(repo.getPoolUnlinkPath()), str(Repository::getPoolUnlinkPath(root)));
  EXPECT_EQ(str(repo.getCompPath()), str(Repository::getCompPath(root)));
  EXPECT_EQ(str(repo.getCompUnlinkPath()), str(Repository::getCompUnlinkPath(root)));
  EXPECT_EQ(str(repo.getHotPath()), str(Repository::getHotPath(root)));
  EXPECT_EQ(str(repo.getHotWritePath()), str(Repository::getHotWritePath(root)));
  EXPECT_EQ(str(repo.getHotUnlinkPath()), str(Repository::getHotUnlinkPath(root)));

  // These two return bare directory names, not paths, and therefore take no root.
  EXPECT_EQ(getDeltaDirName(), "delta");
  EXPECT_EQ(getCompactDirName(), "compact");
}

// Covers both branches of joining onto the root: a relative path is placed below it, an absolute
// one leaves the root out altogether.
TEST(RepositoryLayout, AbsolutePathsPassThroughGetAbsPath) {
  const Repository repo(Path("/vol/repo"));
  EXPECT_EQ(str(repo.getAbsPath(Path("a/b"))), "/vol/repo/a/b");
  EXPECT_EQ(str(repo.getAbsPath(Path("/elsewhere/c"))), "/elsewhere/c");
}

TEST(RepositoryLayout, CollectionPathsUseTheMd5OfTheName) {
  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(str(Repository::getCollectionRelPath("abc", 42)), "900150983cd24fb0d6963f7d28e17f72/42");
  // The middle part is the id and the last is the file number, both in plain decimal.
  EXPECT_EQ(str(Repository::getCollectionFileRelPath("abc", 42, 7)), "900150983cd24fb0d6963f7d28e17f72/42/7.clc");
  EXPECT_EQ(str(Repository::getCollectionRedirectTableRelPath("abc", 42)),
            "900150983cd24fb0d6963f7d28e17f72/42/redirect_table.sql");
  // The same relative path as above, now placed below the collection directory of root /r.
  EXPECT_EQ(str(Repository::getCollectionRedirectTablePath(Path("/r"), "abc", 42)),
            "/r/@data/Collection/900150983cd24fb0d6963f7d28e17f72/42/redirect_table.sql");
  // An empty name must raise instead of mapping to some digest, otherwise unnamed collections
  // would share a directory. Only the end of the message is compared, so text placed before it
  // does not matter.
  EXPECT_THAT(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                  [] { Repository::getCollectionRelPath("", 1); }),
              EndsWith("empty input []"));
}

// The root does not exist, which shows that the list is built without asking the file system.
TEST(RepositoryLayout, ObservePathsAreSevenInOrderWhetherOrNotTheyExist) {
  const auto paths = getRepoDiskUsageObservePaths(Path("/nowhere/repo"));
  std::vector<std::string> got;
  for (const auto& p : paths) got.push_back(str(p));
  // Comparing whole vectors checks the number of paths and their order in one step.
  EXPECT_EQ(got, (std::vector<std::string>{"/nowhere/repo/@data/Pool", "/nowhere/repo/@data/Composition",
                                           "/nowhere/repo/@data/@data_write/Pool", "/nowhere/repo/@write_buff",
                                           "/nowhere/repo/@backup_file_buffer", "/nowhere/repo/@read_cache",
                                           "/nowhere/repo/@backuping_temp_data"}));
}

TEST(RepositoryLayout, WriteAreaGetsTreeOwnerOnlyKeyFolderAndEmptyFileMap) {
  tolvkit::testing::TempDir dir;
  const Path root(dir.path());
  // The arguments ask for the key directory and for the file map, so everything the write area can
  // hold is created at once.
  createWriteRepository(root, true, false);
  const std::string area = dir.path() + "/@data/@data_write";
  for (const char* sub : {"Pool", "Composition", "Collection", "Hot", "encrypt"}) {
    EXPECT_TRUE(std::filesystem::is_directory(area + "/" + sub)) << sub;
  }
  // Checks the mode that makeKeyDir() sets explicitly; a plain mkdir would depend on the umask of
  // the process running the test.
  EXPECT_EQ(modeOf(area + "/encrypt"), 0700u);
  // Opening the map for reading shows that a real table was created and not just an empty file.
  FileMapRead map(getFileMapPath(Path(area)), true);
  EXPECT_TRUE(map.getColumn().hasBlock);
  // The first position is already the end, so a new map holds no entries.
  EXPECT_TRUE(map.listAllBegin().isEnd());

  // Again over the existing tree: directories are accepted, a second file map is refused.
  EXPECT_NO_THROW(createWriteRepository(root, true, true));
  // Encryption is off and the directories were accepted just before, so the file map left by the
  // first call is the only thing that can raise here.
  EXPECT_THROW(createWriteRepository(root, false, false), tolvkit::exception::Exception);
}

// The directory is created in advance with mode 0755, the case where creation alone would leave it
// readable by others.
TEST(RepositoryLayout, KeyFolderIsTightenedWhenItAlreadyExisted) {
  tolvkit::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/encrypt");
  ::chmod((dir.path() + "/encrypt").c_str(), 0755);
  // The directory is passed in directly, with no data or write area in between, so the key
  // directory lands immediately below the TempDir.
  create_repo_filedir(Path(dir.path()), true, true);
  EXPECT_EQ(modeOf(dir.path() + "/encrypt"), 0700u);
  // Passing withoutFileMap as true must leave no map behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/file_map.db"));
}

TEST(RepositoryLayout, OtherWorkAreasGetOnlyWhatTheyNeed) {
  tolvkit::testing::TempDir dir;
  const Path root(dir.path());
  // The three calls work on separate areas below the same data directory, and each makes the
  // parents it needs, so none depends on another having run first.
  createUnlinkRepository(root);
  createUpgradeRepository(root);
  createIntegrityCheckRepository(root);
  for (const char* sub : {"Pool", "Composition", "Collection", "Hot"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/@data/@data_unlink/" + sub)) << sub;
  }
  // The key directory and the file map belong to the write area only.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/@data/@data_unlink/encrypt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/@data/@data_unlink/file_map.db"));
  // Emptiness is tested and not mere existence, because these two areas must not receive the four
  // subdirectories.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/@data/@data_upgrade"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/@data/@data_check"));

  const Repository repo(root);
  // The returned path has to be the absolute one, although the directory name is passed on
  // relative to the root.
  EXPECT_EQ(str(repo.prepareRepoTempPath()), dir.path() + "/@data/temp");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/@data/temp"));
}

TEST(RepositoryLayout, EmptyBackupTempDirIsMadeAnew) {
  tolvkit::testing::TempDir dir;
  const std::string temp = dir.path() + "/@backuping_temp_data";
  // One file lies in a subdirectory and one at the top level, so removal has to be recursive to
  // succeed.
  std::filesystem::create_directories(temp + "/sub");
  // The temporary stream is destroyed at the end of the statement, which closes the file and puts
  // its content in place before the deletion below.
  std::ofstream(temp + "/sub/file") << "x";
  std::ofstream(temp + "/korvi_commands_for_resume.buffer") << "y";
  createEmptyBackupTempDir(Path(dir.path()));
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  // Together with the check above, this tells a recreated directory from one that was left alone
  // or just removed.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  deleteBackupTempDir(Path(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_NO_THROW(deleteBackupTempDir(Path(dir.path())));  // already gone
}

}  // namespace
}  // namespace DedupEngine
