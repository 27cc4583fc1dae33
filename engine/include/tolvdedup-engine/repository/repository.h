// The directory tree of one dedup repository and every name in it.
//
// {root}/@data holds what the engine owns; the work areas of writes, unlinks,
// upgrades and checks lie inside it; the client's buffers lie beside it. Path
// builders are pure (they never touch the disk and never fail, except that the
// collection paths refuse an empty name); the create functions make directories
// with mode 0755 and accept existing ones, except that a key directory is
// always left at mode 0700.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

namespace DedupEngine {

inline constexpr char REPO_DIRNAME[] = "@data";
inline constexpr char REPO_WRITE_DIRNAME[] = "@data_write";
inline constexpr char REPO_UNLINK_DIRNAME[] = "@data_unlink";
inline constexpr char REPO_UPGRADE_DIRNAME[] = "@data_upgrade";
inline constexpr char REPO_INTEGRITY_CHECK_DIRNAME[] = "@data_check";
inline constexpr char POOL_DIRNAME[] = "Pool";
inline constexpr char COMP_DIRNAME[] = "Composition";
inline constexpr char HOT_DIRNAME[] = "Hot";
inline constexpr char COLLECTION_DIRNAME[] = "Collection";
inline constexpr char ENCKEY_DIRNAME[] = "encrypt";
inline constexpr char PUBLICKEY_FILENAME[] = "public.key";
inline constexpr char DATAKEY_DIRNAME[] = "data_key";
inline constexpr char REPO_TRASH_BINNAME[] = "unlink.bin";
inline constexpr char REPO_STATE_FILENAME[] = "repo_state";
inline constexpr char REPO_LOCK_FILENAME[] = "repo_lock";
inline constexpr char REPO_INFO_FILENAME[] = "repo_info";
inline constexpr char REPO_SIZE_FILENAME[] = "repo_size";
inline constexpr char MOVE_FILENAME[] = "move_file";
inline constexpr char SAMPLE_INDEX_FILE_NAME[] = "sample.index";
inline constexpr char TEMP_DIRNAME[] = "temp";
inline constexpr char MEM_USAGE_FILENAME[] = "mem_usage";
inline constexpr char COLLECTION_REDIRECT_TABLE_FILENAME[] = "redirect_table.sql";
inline constexpr char DELTA_DIRNAME[] = "delta";
inline constexpr char COMPACT_DIRNAME[] = "compact";
inline constexpr char REPO_DIR_WRITE_BUFF[] = "@write_buff";
inline constexpr char REPO_DIR_BACKUP_BUFFER[] = "@backup_file_buffer";
inline constexpr char REPO_DIR_READ_CACHE[] = "@read_cache";
inline constexpr char REPO_DIR_BACKUP_TEMP_DATA[] = "@backuping_temp_data";

// How long a process waits for a lock of the repository (its state lock, its worker lock) before it
// gives up and names the holder: far beyond any hold of the engine's own, so that a stranger who
// holds one fails the run instead of stalling it.
inline constexpr std::chrono::seconds LOCK_WAIT_BOUND{60};

// Holds a repository root; every path is computed on each call. Static forms take
// the root, member forms use the held one.
class Repository {
 public:
  explicit Repository(tolvkit::Path root) : root_(std::move(root)) {}

  const tolvkit::Path& getRoot() const { return root_; }

  static tolvkit::Path getRepoPath(const tolvkit::Path& root);  // {root}/@data
  tolvkit::Path getRepoPath() const { return getRepoPath(root_); }
  static tolvkit::Path getRepoWritePath(const tolvkit::Path& root);  // @data/@data_write
  tolvkit::Path getRepoWritePath() const { return getRepoWritePath(root_); }
  static tolvkit::Path getRepoUnlinkPath(const tolvkit::Path& root);  // @data/@data_unlink
  tolvkit::Path getRepoUnlinkPath() const { return getRepoUnlinkPath(root_); }
  static tolvkit::Path getRepoUpgradePath(const tolvkit::Path& root);         // @data/@data_upgrade
  static tolvkit::Path getRepoIntegrityCheckPath(const tolvkit::Path& root);  // @data/@data_check
  static tolvkit::Path getRepoSizePath(const tolvkit::Path& root);            // @data/repo_size
  static tolvkit::Path getRepoStatePath(const tolvkit::Path& root);           // @data/repo_state
  static tolvkit::Path getRepoPublicKeyPath(const tolvkit::Path& root);       // @data/encrypt/public.key

  static tolvkit::Path getRepoEncryptPath(const tolvkit::Path& root);  // @data/encrypt
  tolvkit::Path getEncryptPath() const { return getRepoEncryptPath(root_); }
  static tolvkit::Path getRepoEncryptWritePath(const tolvkit::Path& root);  // @data/@data_write/encrypt
  tolvkit::Path getEncryptWritePath() const { return getRepoEncryptWritePath(root_); }

  static tolvkit::Path getPoolPath(const tolvkit::Path& root);
  tolvkit::Path getPoolPath() const { return getPoolPath(root_); }
  static tolvkit::Path getPoolWritePath(const tolvkit::Path& root);
  tolvkit::Path getPoolWritePath() const { return getPoolWritePath(root_); }
  static tolvkit::Path getPoolUnlinkPath(const tolvkit::Path& root);
  tolvkit::Path getPoolUnlinkPath() const { return getPoolUnlinkPath(root_); }

  static tolvkit::Path getCompPath(const tolvkit::Path& root);
  tolvkit::Path getCompPath() const { return getCompPath(root_); }
  tolvkit::Path getCompWritePath() const;
  static tolvkit::Path getCompUnlinkPath(const tolvkit::Path& root);
  tolvkit::Path getCompUnlinkPath() const { return getCompUnlinkPath(root_); }

  static tolvkit::Path getHotPath(const tolvkit::Path& root);
  tolvkit::Path getHotPath() const { return getHotPath(root_); }
  static tolvkit::Path getHotWritePath(const tolvkit::Path& root);
  tolvkit::Path getHotWritePath() const { return getHotWritePath(root_); }
  static tolvkit::Path getHotUnlinkPath(const tolvkit::Path& root);
  tolvkit::Path getHotUnlinkPath() const { return getHotUnlinkPath(root_); }

  static tolvkit::Path getTrashBinPath(const tolvkit::Path& root);        // @data/unlink.bin
  static tolvkit::Path getCollectionRootPath(const tolvkit::Path& root);  // @data/Collection

  tolvkit::Path getRepoTempPath() const;  // @data/temp
  // Creates @data/temp (and missing parents) and returns it.
  tolvkit::Path prepareRepoTempPath() const;
  // The root joined with `rel`; an absolute `rel` comes back unchanged.
  tolvkit::Path getAbsPath(const tolvkit::Path& rel) const;
  static tolvkit::Path getMemoryUsagePath(const tolvkit::Path& dir);  // {dir}/mem_usage

  // {md5 of name}/{id}; {md5}/{id}/{n}.clc; {md5}/{id}/redirect_table.sql.
  static tolvkit::Path getCollectionRelPath(const std::string& name, uint64_t id);
  static tolvkit::Path getCollectionFileRelPath(const std::string& name, uint64_t id, uint16_t n);
  static tolvkit::Path getCollectionRedirectTableRelPath(const std::string& name, uint64_t id);
  static tolvkit::Path getCollectionRedirectTablePath(const tolvkit::Path& root, const std::string& name, uint64_t id);

  // Creates /pv/delta/{name} with missing parents and returns it.
  static tolvkit::Path prepareDeltaDir(const std::string& name);

 private:
  tolvkit::Path root_;
};

std::string getDeltaDirName();                               // "delta"
std::string getCompactDirName();                             // "compact"
tolvkit::Path getRepositoryPath(const tolvkit::Path& root);  // Repository::getRepoPath

// Pool, Composition, Collection and Hot inside `dir`, in that order.
void create_repo_filedir_basic(const tolvkit::Path& dir);
// The basic tree; then "encrypt" (mode 0700) when asked; then, unless
// `withoutFileMap`, an empty file map database {dir}/file_map.db.
void create_repo_filedir(const tolvkit::Path& dir, bool withEncrypt, bool withoutFileMap);
// @data/@data_write and create_repo_filedir on it.
void createWriteRepository(const tolvkit::Path& root, bool withEncrypt, bool withoutFileMap);
// @data/@data_unlink with its basic tree.
void createUnlinkRepository(const tolvkit::Path& root);
void createUpgradeRepository(const tolvkit::Path& root);         // @data/@data_upgrade only
void createIntegrityCheckRepository(const tolvkit::Path& root);  // @data/@data_check only

tolvkit::Path getBackupTempDirPath(const tolvkit::Path& root);  // {root}/@backuping_temp_data
// Logs "Clean [...]" (error level) and removes the directory with its content.
void deleteBackupTempDir(const tolvkit::Path& root);
// deleteBackupTempDir, then the directory is made anew, empty.
void createEmptyBackupTempDir(const tolvkit::Path& root);

// The seven paths whose usage is logged when space runs out, in this order:
// @data/Pool, @data/Composition, @data/@data_write/Pool, @write_buff,
// @backup_file_buffer, @read_cache, @backuping_temp_data.
std::list<tolvkit::Path> getRepoDiskUsageObservePaths(const tolvkit::Path& root);

}  // namespace DedupEngine
