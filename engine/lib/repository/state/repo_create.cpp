/*
 * Creates a repository's @data directory with its initial files, and tells whether a root already
 * holds a repository. Both creators make the directory first and then run their remaining steps
 * through buildOrRemove, which deletes it again if a step throws.
 */
#include <tolvdedup-engine/repository/repo_create.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_query.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>

#include "repo_log.h"

namespace DedupEngine {

namespace {

bool exists(const tolvkit::Path& path) { return ::access(path.posix_str().c_str(), F_OK) == 0; }

void makeDataDir(const tolvkit::Path& data) {
  // The repository holds the backed-up data in clear: its owner's alone.
  if (::mkdir(data.posix_str().c_str(), 0700) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to create directory[%s]", data.posix_str().c_str());
  }
}

// Runs the steps after @data was made; on any failure @data goes again, so no half
// repository is ever left for isRepository or a later creation to trip over.
template <class Steps>
void buildOrRemove(const tolvkit::Path& data, Steps steps) {
  try {
    steps();
  } catch (...) {
    // The inner try keeps a failed cleanup from replacing the first error: it is only logged, and
    // the throw below passes on the exception that stopped the steps.
    try {
      tolvkit::rmdir_recursively(data);
    } catch (...) {
      REPO_LOG_ERROR("failed to remove[%s]", data.posix_str().c_str());
    }
    throw;
  }
}

void makeTrashBin(const tolvkit::Path& root) {
  tolvkit::mkdirRecursive(Repository::getRepoPath(root), tolvkit::Path(REPO_TRASH_BINNAME));
}

}  // namespace

bool isRepository(const tolvkit::Path& root) {
  return exists(Repository::getRepoStatePath(root)) && exists(getFileMapPath(Repository::getRepoPath(root)));
}

void createRepository(const tolvkit::Path& root, CompressAlgorithm compress, EncryptAlgorithm encrypt) {
  const tolvkit::Path data = Repository::getRepoPath(root);
  // Whatever stood in @data is discarded, since the mkdir that follows fails on an existing
  // directory.
  tolvkit::rmdir_recursively(data);
  makeDataDir(data);
  buildOrRemove(data, [&] {
    createRepoState(root, compress, encrypt);
    create_repo_filedir(data, isEncrypted(encrypt), false);
    SampleIndex::create(data);
    saveRepoInfo(RepoCommitIds{}, std::nullopt, data);
    createRepoSize(root);
    makeTrashBin(root);
  });
}

void KorviServerCreateRepository(const tolvkit::Path& root, CompressAlgorithm /*compress*/, EncryptAlgorithm encrypt) {
  const tolvkit::Path data = Repository::getRepoPath(root);
  // Nothing is cleared beforehand here, so an existing @data makes mkdir fail. That call must stay
  // outside buildOrRemove, or the cleanup would delete the directory that was already there.
  makeDataDir(data);
  buildOrRemove(data, [&] {
    create_repo_filedir(data, isEncrypted(encrypt), true);
    SampleIndex::create(data);
    makeTrashBin(root);
  });
}

}  // namespace DedupEngine
