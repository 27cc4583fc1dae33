// Which object of the object store stands behind a repository file, and how large it
// is. A file whose path relative to the cache base is R is stored under the remote
// base as R, ".", and a sequence id that grows with every new version ("file_map.db.12"
// is version 12 of "file_map.db"). Directories are listed one at a time; the listings
// of the most recently used ones are kept (at most `metaCapacity` of them).
//
// Thread-safe: every call holds the object's mutex for its whole run, listing included,
// so its agent is never used by two threads at once.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class FileInfo;
class TransferAgent;
template <class V>
class PathLRUCache;

class RemoteFileMeta {
 public:
  // Asks for whatever sequence id is listed.
  static constexpr uint64_t ANY_SEQUENCE_ID = UINT64_MAX;

  struct FileMeta {
    uint64_t seqId = 0;  // the highest sequence id listed for the base name
    uint64_t size = 0;   // bytes of the object with that id
  };
  // Base name -> its newest object.
  using DirMap = std::map<std::string, FileMeta>;

  // Makes the listing agent (TransferAgent::factory, which fetches the storage access;
  // its errors pass). A `metaCapacity` of 0 raises Exception "Invalid empty cache".
  RemoteFileMeta(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase, unsigned metaCapacity);
  ~RemoteFileMeta();
  RemoteFileMeta(const RemoteFileMeta&) = delete;
  RemoteFileMeta& operator=(const RemoteFileMeta&) = delete;

  // Lists the directory of the repository file `path` afresh. Names new to the cached
  // listing are added; of the cached names only the file's own is reconciled: when its
  // object changed (another id or size) the entry takes the new values, when it vanished
  // the entry goes, and either raises FileContentChange once. A listing error passes and
  // leaves the cache as it was.
  void update(const Path& path);

  // The newest object of every sequence-numbered name of a listing; other names are
  // skipped.
  static DirMap _buildMap(const std::list<FileInfo>& listing);

  // The listed object of `path`, listing its directory when it is not cached. A name the
  // cached listing lacks raises RemoteFile::SequenceIdCacheMiss (without listing again);
  // a `seqId` above the listed one RemoteFile::RemoteFileNotExist, one below it
  // NoRetryException; ANY_SEQUENCE_ID or the listed id match.
  FileMeta _lookup(const Path& path, uint64_t seqId);

  // `path` + "." + the listed sequence id (checked as by _lookup).
  Path lookupSequenceId(const Path& path, uint64_t seqId);

  // The object-store path of the repository file `path`, without sequence suffix.
  Path remotePathOf(const Path& path) const;

  // Forgets every cached listing.
  void clear();

 private:
  using Cache = PathLRUCache<DirMap>;

  Path remoteDirOf(const Path& path) const;
  DirMap listRemoteDir(const Path& path);

  Path cacheBase_;
  Path remoteBase_;
  std::shared_ptr<TransferAgent> agent_;
  std::mutex mutex_;
  std::unique_ptr<Cache> cache_;  // key: the parent directory of a repository file
};

}  // namespace tolvkit
