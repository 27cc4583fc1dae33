#include <tolvkit/remote_file/remote_file_meta.h>

#include <stdexcept>
#include <utility>

#include <tolvkit/cache/path_lru_cache.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/transfer_agent/file_info.h>
#include <tolvkit/transfer_agent/transfer.h>

namespace tolvkit {

namespace ex = tolvkit::exception;

RemoteFileMeta::RemoteFileMeta(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase,
                               unsigned metaCapacity)
    : cacheBase_(cacheBase), remoteBase_(remoteBase) {
  // The capacity is checked before the agent asks the service for storage access.
  cache_ = std::make_unique<Cache>(cacheBase_, nullptr, metaCapacity);
  agent_ = TransferAgent::factory(account);
}

RemoteFileMeta::~RemoteFileMeta() = default;

Path RemoteFileMeta::remotePathOf(const Path& path) const { return Path(remoteBase_).join(path.relative(cacheBase_)); }

Path RemoteFileMeta::remoteDirOf(const Path& path) const { return remotePathOf(path).dirname(); }

RemoteFileMeta::DirMap RemoteFileMeta::_buildMap(const std::list<FileInfo>& listing) {
  DirMap map;
  for (const FileInfo& info : listing) {
    const std::string name = info.getRpath().posix_str();
    std::pair<size_t, uint64_t> parsed;
    try {
      parsed = getSequenceId(name);
    } catch (const std::out_of_range&) {
      continue;  // a foreign name with a huge number must not make the directory unreadable
    }
    const auto [dot, seqId] = parsed;
    if (dot == SIZE_MAX) continue;
    const FileMeta meta{seqId, static_cast<uint64_t>(info.getSize())};
    auto [held, inserted] = map.emplace(name.substr(0, dot), meta);
    if (!inserted && held->second.seqId < seqId) held->second = meta;
  }
  return map;
}

RemoteFileMeta::DirMap RemoteFileMeta::listRemoteDir(const Path& path) {
  return _buildMap(agent_->listDir(remoteDirOf(path)));
}

RemoteFileMeta::FileMeta RemoteFileMeta::_lookup(const Path& path, uint64_t seqId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Path dir = path.dirname();
  DirMap* map = cache_->get(dir);
  if (map == nullptr) {
    TOLV_LOG_DEBUG("start file meta cache miss path[%s]", path.posix_str().c_str());
    DirMap listed = listRemoteDir(path);
    map = cache_->set(dir, std::move(listed));
    TOLV_LOG_DEBUG("end file meta cache miss path[%s]", path.posix_str().c_str());
  }
  const auto found = map->find(path.basename().posix_str());
  if (found == map->end())
    TOLV_THROW(ex::RemoteFile::SequenceIdCacheMiss, "sequenceid cache miss[%s]", path.posix_str().c_str());
  if (!BucketSeqInfo::isMatch(seqId, found->second.seqId)) {
    TOLV_THROW(ex::RemoteFile::RemoteFileNotExist, "failed to get file size since seq id not match [%llu][%llu]",
               static_cast<unsigned long long>(seqId), static_cast<unsigned long long>(found->second.seqId));
  }
  return found->second;
}

Path RemoteFileMeta::lookupSequenceId(const Path& path, uint64_t seqId) {
  const FileMeta meta = _lookup(path, seqId);
  return Path(path.posix_str() + "." + std::to_string(meta.seqId));
}

void RemoteFileMeta::update(const Path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Path dir = path.dirname();
  DirMap* cached = cache_->get(dir);
  DirMap fresh = listRemoteDir(path);
  if (cached == nullptr) {
    cache_->set(dir, std::move(fresh));
    return;
  }
  for (const auto& [name, meta] : fresh) cached->emplace(name, meta);

  const std::string name = path.basename().posix_str();
  const auto mine = cached->find(name);
  if (mine == cached->end()) return;
  const auto now = fresh.find(name);
  const std::string remote = remotePathOf(path).posix_str();
  if (now != fresh.end()) {
    if (now->second.seqId == mine->second.seqId && now->second.size == mine->second.size) return;
    mine->second = now->second;
    TOLV_THROW(ex::FileContentChange, "maybe sequenceid update in server path[%s] remotepath[%s]",
               path.posix_str().c_str(), remote.c_str());
  }
  cached->erase(mine);
  TOLV_THROW(ex::FileContentChange, "maybe remote file been delete in server path[%s] remotepath[%s]",
             path.posix_str().c_str(), remote.c_str());
}

void RemoteFileMeta::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_->clear();
}

}  // namespace tolvkit
