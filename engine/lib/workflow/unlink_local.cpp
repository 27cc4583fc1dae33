#include <tolvdedup-engine/workflow/unlink_local.h>

#include <string>
#include <utility>
#include <vector>

#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/bucket_meta_fix.h>
#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/composition_execute.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/stream_set.h>
#include <tolvdedup-engine/util/trash_bin.h>
#include <tolvdedup-engine/workflow/compact_list_sets.h>
#include <tolvdedup-engine/workflow/deleting_set_check.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>

namespace DedupEngine {

namespace {

constexpr size_t SYNC_BATCH = 1024;
constexpr uint32_t TRASH_KEEP_COUNT = 1024;
constexpr uint64_t UNLINK_LIST_VALUE = ~uint64_t{0};

tolvkit::Path fileMapPath(const tolvkit::Path& target) { return getFileMapPath(Repository::getRepoPath(target)); }

CompAddress addressOf(const FileInfo& row) {
  return CompAddress{row.streamId, static_cast<uint64_t>(row.sessionId), static_cast<uint64_t>(row.offset)};
}

// The paths of the file map that the service still holds, asked in batches.
class SyncBatches {
 public:
  explicit SyncBatches(const tolvkit::AuthInfo& auth) : auth_(auth) {}

  void add(const std::string& path) {
    batch_.push_back(path);
    if (batch_.size() == SYNC_BATCH) send();
  }

  void send() {
    if (batch_.empty()) return;
    for (std::string& path : tolvkit::KorviServiceAgent::getCompactSyncList(auth_, batch_)) {
      existing_.push_back(std::move(path));
    }
    batch_.clear();
  }

  const std::vector<std::string>& existing() const { return existing_; }

 private:
  const tolvkit::AuthInfo& auth_;
  std::vector<std::string> batch_;
  std::vector<std::string> existing_;
};

}  // namespace

void doUnlinkFileIndexJobLocal(const tolvkit::Path& target, const tolvkit::AuthInfo& auth) {
  FileMapRead fileMap(fileMapPath(target), false);
  std::set<std::string> localPaths;
  SyncBatches sync(auth);
  for (auto row = fileMap.listAllBegin(); !row.isEnd(); ++row) {
    const std::string path = row->path.posix_str();
    sync.add(path);
    localPaths.insert(path);
  }
  sync.send();

  std::set<std::string> toUnlink = localPaths;
  for (const std::string& path : sync.existing()) {
    if (localPaths.count(path) != 0) {
      toUnlink.erase(path);
    } else {
      TOLV_LOG_WARN("Image file: [%s] in compact sync list is not present in local cache.", path.c_str());
    }
  }

  std::list<CompositionListRecordConstructParameters> records;
  for (const std::string& path : toUnlink) {
    records.push_back({addressOf(fileMap.get(path)), UNLINK_LIST_VALUE});
  }
  if (records.empty()) return;

  loadAndChangeState(target, RepoState::UNLINK_FILE_INDEX);
  unlinkFileIndexLocal(target, records, fileMap);
  loadAndChangeState(target, RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL);
  unlinkFileIndexFlushCleanLocal(target, false);
  loadAndChangeState(target, RepoState::WRITE);
}

void unlinkFileIndexLocal(const tolvkit::Path& target,
                          const std::list<CompositionListRecordConstructParameters>& records, FileMapRead& fileMap) {
  auto check = [&target, &fileMap](const BucketSet& buckets, const ExtentSet& extents,
                                   const std::list<CompAddress>& deleted) {
    const std::unique_ptr<CompositionExecute> execute = CompactDeletingSetCheck::GetCompositionExecuteForDelSetCheck(
        Repository::getCompPath(target), buckets, extents, nullptr, false);
    const std::set<CompAddress> unlinked(deleted.begin(), deleted.end());
    for (auto row = fileMap.listAllBegin(); !row.isEnd(); ++row) {
      CompAddress address = addressOf(*row);
      if (unlinked.count(address) == 0) execute->exec(std::move(address));
    }
    execute->finish();
  };
  unlinkFileIndex(target, records, 0, check, false);
}

void unlinkFileIndexFlushCleanLocal(const tolvkit::Path& target, bool redo) {
  unlinkFileIndexFlushPreparation(target, redo);

  CompactListContent content = CompactListRead::getCompactListContent(getCompactListUnlinkPath(target));
  CompositionListIterator& compositions = *content.compositionList;
  {
    FileMapCompatibleWrite fileMap(fileMapPath(target), false);
    for (compositions.resetToBegin(); !compositions.isEnd(); compositions.advance()) {
      fileMap.removeByCompositionAddress(compositions.address());
    }
  }

  const CompactListSets sets = getBucketExtentGroupSetFromCompactListContent(content);
  const tolvkit::Path pool = Repository::getPoolPath(target);
  const std::vector<tolvkit::Path> subfiles = collectUnusedFingerprintSubfiles(pool, pool, sets.groups, false);
  const PathSet folders = collectUnusedCompositionDirectoriesLocalCache(target, compositions);

  const tolvkit::Path bin = Repository::getTrashBinPath(target);
  for (const tolvkit::Path& subfile : subfiles) moveToTrashBin(subfile, true, TRASH_KEEP_COUNT, bin, "");
  for (const tolvkit::Path& folder : folders) moveToTrashBin(folder, redo, TRASH_KEEP_COUNT, bin, "");
  clearTrashBin(bin);
}

PathSet collectUnusedCompositionDirectoriesLocalCache(const tolvkit::Path& target, CompositionListIterator& records) {
  PathSet folders;
  FileMapRead fileMap(fileMapPath(target), true);
  const tolvkit::Path compRoot = Repository::getCompPath(target);
  for (records.resetToBegin(); !records.isEnd(); records.advance()) {
    if (!fileMap.hasRecordMatchStreamSession(records.streamId(), records.sessionId())) {
      folders.insert(getCompositionDir(compRoot, records.streamId(), records.sessionId()));
    }
  }
  return folders;
}

}  // namespace DedupEngine
