/*
 * Builds the paths of a repository's on-disk layout and creates the directories that layout needs.
 * The path builders start from a root, go through private helpers for the data, write and unlink
 * areas, and only join names, so a returned path need not exist. The create functions and the
 * prepare methods do change the disk: they make a work area below the data directory, and the
 * write and unlink areas are then filled with the same four subdirectories. The write area can
 * also receive a key directory and a file map.
 */
#include <tolvdedup-engine/repository/repository.h>

#include <sys/stat.h>

#include <cerrno>

#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>

#include <tolvdedup-engine/repository/file_map.h>

#include "repo_log.h"
#include "repository/key_dir.h"

namespace DedupEngine {

namespace {

// Path::join changes the object it is called on, so the base is taken by value and the caller's
// path stays as it was.
tolvkit::Path joined(tolvkit::Path base, const std::string& a) { return base.join(a); }

tolvkit::Path joined(tolvkit::Path base, const std::string& a, const std::string& b) {
  base.join(a);
  return base.join(b);
}

// These three helpers fix where the areas lie. The write and unlink areas are inside the data
// directory, so for root /vol/repo the write area is /vol/repo/@data/@data_write.
tolvkit::Path data(const tolvkit::Path& root) { return joined(root, REPO_DIRNAME); }
tolvkit::Path writeArea(const tolvkit::Path& root) { return joined(root, REPO_DIRNAME, REPO_WRITE_DIRNAME); }
tolvkit::Path unlinkArea(const tolvkit::Path& root) { return joined(root, REPO_DIRNAME, REPO_UNLINK_DIRNAME); }

}  // namespace

tolvkit::Path makeKeyDir(const tolvkit::Path& base, const tolvkit::Path& rel) {
  const tolvkit::Path dir = tolvkit::mkdirRecursive(base, rel);
  // Runs on every call and not just after creation, so a directory that already existed with mode
  // 0755 also ends up as 0700, whatever the umask was.
  if (::chmod(dir.posix_str().c_str(), 0700) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to chmod[%s]", dir.posix_str().c_str());
  }
  return dir;
}

tolvkit::Path Repository::getRepoPath(const tolvkit::Path& root) { return data(root); }
tolvkit::Path Repository::getRepoWritePath(const tolvkit::Path& root) { return writeArea(root); }
tolvkit::Path Repository::getRepoUnlinkPath(const tolvkit::Path& root) { return unlinkArea(root); }
tolvkit::Path Repository::getRepoUpgradePath(const tolvkit::Path& root) {
  return joined(data(root), REPO_UPGRADE_DIRNAME);
}
tolvkit::Path Repository::getRepoIntegrityCheckPath(const tolvkit::Path& root) {
  return joined(data(root), REPO_INTEGRITY_CHECK_DIRNAME);
}
tolvkit::Path Repository::getRepoSizePath(const tolvkit::Path& root) { return joined(data(root), REPO_SIZE_FILENAME); }
tolvkit::Path Repository::getRepoStatePath(const tolvkit::Path& root) {
  return joined(data(root), REPO_STATE_FILENAME);
}
tolvkit::Path Repository::getRepoPublicKeyPath(const tolvkit::Path& root) {
  return joined(data(root), ENCKEY_DIRNAME, PUBLICKEY_FILENAME);
}
tolvkit::Path Repository::getRepoEncryptPath(const tolvkit::Path& root) { return joined(data(root), ENCKEY_DIRNAME); }
// The write area repeats the names used in the data directory: /vol/repo/@data/encrypt has its
// counterpart in /vol/repo/@data/@data_write/encrypt.
tolvkit::Path Repository::getRepoEncryptWritePath(const tolvkit::Path& root) {
  return joined(writeArea(root), ENCKEY_DIRNAME);
}
tolvkit::Path Repository::getPoolPath(const tolvkit::Path& root) { return joined(data(root), POOL_DIRNAME); }
tolvkit::Path Repository::getPoolWritePath(const tolvkit::Path& root) { return joined(writeArea(root), POOL_DIRNAME); }
tolvkit::Path Repository::getPoolUnlinkPath(const tolvkit::Path& root) {
  return joined(unlinkArea(root), POOL_DIRNAME);
}
tolvkit::Path Repository::getCompPath(const tolvkit::Path& root) { return joined(data(root), COMP_DIRNAME); }
tolvkit::Path Repository::getCompWritePath() const { return joined(writeArea(root_), COMP_DIRNAME); }
tolvkit::Path Repository::getCompUnlinkPath(const tolvkit::Path& root) {
  return joined(unlinkArea(root), COMP_DIRNAME);
}
tolvkit::Path Repository::getHotPath(const tolvkit::Path& root) { return joined(data(root), HOT_DIRNAME); }
tolvkit::Path Repository::getHotWritePath(const tolvkit::Path& root) { return joined(writeArea(root), HOT_DIRNAME); }
tolvkit::Path Repository::getHotUnlinkPath(const tolvkit::Path& root) { return joined(unlinkArea(root), HOT_DIRNAME); }
tolvkit::Path Repository::getTrashBinPath(const tolvkit::Path& root) { return joined(data(root), REPO_TRASH_BINNAME); }
tolvkit::Path Repository::getCollectionRootPath(const tolvkit::Path& root) {
  return joined(data(root), COLLECTION_DIRNAME);
}

// Only computes the path; prepareRepoTempPath() gives the same path and also creates the
// directory.
tolvkit::Path Repository::getRepoTempPath() const { return joined(data(root_), TEMP_DIRNAME); }

tolvkit::Path Repository::prepareRepoTempPath() const {
  return tolvkit::mkdirRecursive(root_, joined(tolvkit::Path(REPO_DIRNAME), TEMP_DIRNAME));
}

// An absolute argument replaces the root instead of being appended: with root /vol/repo, a/b gives
// /vol/repo/a/b, while /elsewhere/c is returned unchanged.
tolvkit::Path Repository::getAbsPath(const tolvkit::Path& rel) const {
  tolvkit::Path path = root_;
  return path.join(rel);
}

tolvkit::Path Repository::getMemoryUsagePath(const tolvkit::Path& dir) { return joined(dir, MEM_USAGE_FILENAME); }

// Hashing turns a name with any characters into one directory name of fixed length. An empty name
// is refused with InvalidArgument by the hash function, and this holds for each collection path
// built on top of this one.
tolvkit::Path Repository::getCollectionRelPath(const std::string& name, uint64_t id) {
  return joined(tolvkit::Path(tolvkit::getMD5Hex(name)), std::to_string(id));
}

// The number is written in decimal without padding, so name "abc", id 42 and n 7 end in /42/7.clc.
tolvkit::Path Repository::getCollectionFileRelPath(const std::string& name, uint64_t id, uint16_t n) {
  return joined(getCollectionRelPath(name, id), std::to_string(n) + ".clc");
}

tolvkit::Path Repository::getCollectionRedirectTableRelPath(const std::string& name, uint64_t id) {
  return joined(getCollectionRelPath(name, id), COLLECTION_REDIRECT_TABLE_FILENAME);
}

tolvkit::Path Repository::getCollectionRedirectTablePath(const tolvkit::Path& root, const std::string& name,
                                                         uint64_t id) {
  tolvkit::Path path = getCollectionRootPath(root);
  return path.join(getCollectionRedirectTableRelPath(name, id));
}

// Takes no repository root: the directory is made below /pv, so the name alone tells one delta
// directory from another.
tolvkit::Path Repository::prepareDeltaDir(const std::string& name) {
  return tolvkit::mkdirRecursive(tolvkit::Path("/"), joined(tolvkit::Path("pv"), DELTA_DIRNAME, name));
}

std::string getDeltaDirName() { return DELTA_DIRNAME; }
std::string getCompactDirName() { return COMPACT_DIRNAME; }
tolvkit::Path getRepositoryPath(const tolvkit::Path& root) { return Repository::getRepoPath(root); }

// Directories that already exist are accepted, so this can run again over an existing tree.
void create_repo_filedir_basic(const tolvkit::Path& dir) {
  for (const char* name : {POOL_DIRNAME, COMP_DIRNAME, COLLECTION_DIRNAME, HOT_DIRNAME}) {
    tolvkit::mkdirRecursive(dir, tolvkit::Path(name));
  }
}

// The flags have opposite senses: withEncrypt adds the key directory, withoutFileMap leaves the
// file map out. Creating the map throws if one is already there, so a repeated call on the same
// directory has to pass withoutFileMap as true.
void create_repo_filedir(const tolvkit::Path& dir, bool withEncrypt, bool withoutFileMap) {
  create_repo_filedir_basic(dir);
  if (withEncrypt) makeKeyDir(dir, tolvkit::Path(ENCKEY_DIRNAME));
  if (!withoutFileMap) FileMapWrite::createTable(getFileMapPath(dir));
}

void createWriteRepository(const tolvkit::Path& root, bool withEncrypt, bool withoutFileMap) {
  create_repo_filedir(tolvkit::mkdirRecursive(root, joined(tolvkit::Path(REPO_DIRNAME), REPO_WRITE_DIRNAME)),
                      withEncrypt, withoutFileMap);
}

// Has only the four subdirectories; neither a key directory nor a file map is made here.
void createUnlinkRepository(const tolvkit::Path& root) {
  create_repo_filedir_basic(tolvkit::mkdirRecursive(root, joined(tolvkit::Path(REPO_DIRNAME), REPO_UNLINK_DIRNAME)));
}

void createUpgradeRepository(const tolvkit::Path& root) {
  tolvkit::mkdirRecursive(root, joined(tolvkit::Path(REPO_DIRNAME), REPO_UPGRADE_DIRNAME));
}

void createIntegrityCheckRepository(const tolvkit::Path& root) {
  tolvkit::mkdirRecursive(root, joined(tolvkit::Path(REPO_DIRNAME), REPO_INTEGRITY_CHECK_DIRNAME));
}

tolvkit::Path getBackupTempDirPath(const tolvkit::Path& root) { return joined(root, REPO_DIR_BACKUP_TEMP_DATA); }

// A directory that is already gone is not an error, so this may be called without checking first.
void deleteBackupTempDir(const tolvkit::Path& root) {
  const tolvkit::Path dir = getBackupTempDirPath(root);
  REPO_LOG_ERROR("Clean [%s]", dir.posix_str().c_str());
  tolvkit::rmdir_recursively(dir);
}

// Deleting first is what guarantees an empty result, because creating over an existing directory
// would keep its contents. Between the two calls the directory does not exist.
void createEmptyBackupTempDir(const tolvkit::Path& root) {
  deleteBackupTempDir(root);
  tolvkit::mkdirRecursive(root, tolvkit::Path(REPO_DIR_BACKUP_TEMP_DATA));
}

// Returns seven paths in a fixed order without looking at the disk, so the caller has to cope with
// ones that do not exist. The first three lie below the data directory, the other four directly
// below the root.
std::list<tolvkit::Path> getRepoDiskUsageObservePaths(const tolvkit::Path& root) {
  return {Repository::getPoolPath(root),     Repository::getCompPath(root),        Repository::getPoolWritePath(root),
          joined(root, REPO_DIR_WRITE_BUFF), joined(root, REPO_DIR_BACKUP_BUFFER), joined(root, REPO_DIR_READ_CACHE),
          getBackupTempDirPath(root)};
}

}  // namespace DedupEngine
