/*
 * Answers questions about a repository from its stored configuration and its file map, and changes
 * the algorithms when asked. The algorithm functions go through the stored state, while transfer
 * sizes and target checks open the file map for reading. Support settings come from a separate
 * optional JSON file whose absence is normal.
 */
#include <tolvdedup-engine/repository/repo_query.h>

#include <set>

#include <tolvkit/exception/classes.h>
#include <tolvkit/os/json_file.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>

#include "repo_log.h"
#include "repository/key_dir.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {
constexpr uint64_t kChunkSize = 4096;

tolvkit::Path repositoryFileMap(const tolvkit::Path& root) { return getFileMapPath(Repository::getRepoPath(root)); }
}  // namespace

// Any value but 0 and 255 counts as encrypted, so a new algorithm needs no change here.
bool isEncrypted(EncryptAlgorithm algorithm) {
  const auto value = static_cast<uint8_t>(algorithm);
  return value != 0 && value != 255;
}

bool isCompressed(CompressAlgorithm algorithm) {
  const auto value = static_cast<uint8_t>(algorithm);
  return value != 0 && value != 255;
}

bool isEncrypted(const tolvkit::Path& root) { return isEncrypted(getRepoAlgorithm(root).second); }

bool isCompressed(const tolvkit::Path& root) { return isCompressed(getRepoAlgorithm(root).first); }

std::pair<CompressAlgorithm, EncryptAlgorithm> getRepositoryAlgorithm(const tolvkit::Path& root) {
  return getRepoAlgorithm(root);
}

void updateRepositoryAlgorithm(const tolvkit::Path& root, CompressAlgorithm compress, EncryptAlgorithm encrypt) {
  updateRepoAlgorithm(root, compress, encrypt);
  // Makes the key directory only for an encrypting setting; changing to another one removes
  // nothing here.
  if (isEncrypted(encrypt)) {
    tolvkit::Path rel(REPO_DIRNAME);
    makeKeyDir(root, rel.join(ENCKEY_DIRNAME));
  }
}

std::string getRepositoryUuid(const tolvkit::Path& root) { return loadRepoConfig(root).uuid; }

bool isBtrfsComprRepo(const tolvkit::Path& /*root*/) { return false; }

// Returns one size per path in the order given, so callers can match them by position. The size
// counts new, duplicate and zero chunks alike: 2 + 3 + 1 chunks give 6 * 4096 = 24576 bytes.
std::list<uint64_t> getTransferSize(const tolvkit::Path& root, const std::list<tolvkit::Path>& paths) {
  FileMapRead map(repositoryFileMap(root), true);
  std::list<uint64_t> sizes;
  for (const auto& path : paths) {
    // Inside the loop, so a path without a record yields 0 and the remaining ones are still looked
    // up.
    try {
      const tolvkit::TransferInfo s = map.get(path).statistics;
      sizes.push_back((s.newCount + s.dupCount + s.zeroCount) * kChunkSize);
    } catch (const ex::SqlNoRec&) {
      sizes.push_back(0);
    }
  }
  return sizes;
}

// A task is the first component of a file map path: "a/disk" belongs to "a". Each target is
// flagged by whether its task occurs in the map. With tasks a and b and targets a and c, a becomes
// true and c false, and the leftover b raises DataCorrupt with a count of 1.
void prepareTargets(const tolvkit::Path& root, std::list<std::pair<const std::string, bool>>& targets) {
  FileMapRead map(repositoryFileMap(root), true);
  std::set<std::string> tasks;
  for (auto it = map.listAllBegin(); !it.isEnd(); ++it) {
    const tolvkit::Path& path = it->path;
    // An empty path is not split; it gives no parts and is refused below, as an absolute path is.
    // This keeps front() from being called on an empty vector.
    const std::vector<tolvkit::Path> parts = path.posix_str().empty() ? std::vector<tolvkit::Path>() : path.split();
    if (path.isAbsPath() || parts.empty()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "Invalid file map path[%s]", path.posix_str().c_str());
    }
    tasks.insert(parts.front().posix_str());
  }
  // Erasing both answers the question and strikes the task off, so what remains is unknown to the
  // caller. A name listed twice is found only the first time.
  for (auto& [name, found] : targets) found = tasks.erase(name) != 0;
  if (!tasks.empty()) {
    TOLV_THROW(ex::DataCorrupt, "Some tasks were not found in the given task list[%zu]", tasks.size());
  }
}

// Failures do not reach the caller as exceptions: they give a null value. A missing file is passed
// over silently, while other errors are logged first.
Json::Value getSupportConfig(const tolvkit::Path& dir) {
  Json::Value config;
  try {
    tolvkit::Path path = dir;
    config = tolvkit::os::jsonLoad(path.join("support.config"));
  } catch (const ex::NotFound&) {
    return Json::Value();
  } catch (const ex::Exception& e) {
    REPO_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    return Json::Value();
  } catch (const std::exception& e) {
    REPO_LOG_ERROR("exception [%s]", e.what());
    return Json::Value();
  }
  return config;
}

}  // namespace DedupEngine
