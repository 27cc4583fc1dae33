// The local file cache of one repository kept in the object store. Repository files
// below the cache base map to objects below the remote base; a whole object or a byte
// range of one is downloaded into a local file at the repository path, only one thread
// downloads a given local file while the others wait for it, and the tracked local files
// are held under a byte quota, the least recently used removed first.
//
// Every downloader of the process uses one account; every thread that downloads keeps a
// transfer agent of its own (remade when the account it was made for is no longer the
// downloader's).
//
// Thread-safe. Lock order: the registry's mutex, this object's mutex, then either the
// metadata's mutex or a monitor's mutex. No lock is held during a download or a wait.
// A tracked file is removed only as its entry leaves the cache, under this object's
// mutex, and a download starts (under that mutex) only for a name the cache does not
// track: so an eviction always precedes the next download's rename into place and never
// removes that download's file; nor one put at the name during the eviction all the same
// (a download of the path spelt otherwise, another process: see FileExistFlag). A thread
// that waited for a download opens the file only under the mutex too, from the cache,
// and downloads it again if it was evicted first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <tolvkit/cache/key_less.h>
#include <tolvkit/path/path.h>
#include <tolvkit/remote_file/file_status_monitor.h>
#include <tolvkit/remote_file/remote_file_meta.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

template <class K, class V>
class LRUCacheQuota;

class RemoteDownloader {
 public:
  // `quota` bytes of tracked local files (0 raises Exception "Bug: invaild quota size"),
  // `metaCapacity` cached listings (0 raises Exception "Invalid empty cache"). The
  // account must equal the stored one (ObtainDownloaderAuthInfoIfValid); the downloader
  // keeps its own copy of it.
  RemoteDownloader(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase, bool useSequenceId,
                   uint64_t quota, ScopedRemoteFile::Mode mode, unsigned metaCapacity);
  // Removes every tracked local file; never throws.
  ~RemoteDownloader();
  RemoteDownloader(const RemoteDownloader&) = delete;
  RemoteDownloader& operator=(const RemoteDownloader&) = delete;

  // Stores `account` as the process's downloader account and returns a copy. When one is
  // stored and differs (flags or any credential; the retry limit is not compared):
  // InvalidArgument "initRemote auth does not match previously auth with accountID [..]".
  static AuthInfo ObtainDownloaderAuthInfoIfValid(const AuthInfo& account);
  // Forgets the stored account and the calling thread's agent.
  static void ResetDownloaderAuthInfo();

  // The object of the local file `path`: with sequence ids, the listed object of
  // `seqId` (RemoteFileMeta::lookupSequenceId); else the same relative path. `update`
  // refreshes the listing first (FileContentChange when the object changed).
  Path getRemotePath(const Path& path, uint64_t seqId, bool update);
  // The listed size of `path`'s object (sequence-id mode only, else Exception).
  uint64_t getRemoteFileSize(const Path& path, uint64_t seqId, bool update);

  // A read-only descriptor of the whole file, downloaded unless tracked (the size comes
  // from the listing, or from a HEAD without sequence ids).
  ScopedFd prepare(const Path& localPath, const Path& remotePath);
  // A read-only descriptor of a local file holding `length` bytes of the object from
  // `offset`, downloaded unless tracked (or, with ReuseLocal, present). A thread that
  // finds the file being downloaded waits: RemoteFile::WaitFileFail when that download
  // fails. A file gone from the cache, or from its name, by the time the thread opens it
  // is downloaded again; when that keeps happening, WaitFileFail after the thread waited
  // for three downloads. A missing object: RemoteFile::RemoteFileNotExist; agent errors
  // pass. A failed download or hand-over leaves nothing behind, so the next call starts
  // afresh.
  ScopedFd rangePrepare(const Path& localPath, const Path& remotePath, uint64_t offset, uint64_t length);

  // Drops every tracked file (and removes it) and every cached listing.
  void clear();
  // Drops the tracked file `localPath`, if tracked.
  void clear(const Path& localPath);
  // Drops every tracked file at or below `prefix`.
  void clearMatchPrefix(const Path& prefix);
  // Drops a local file found corrupt: the tracked entry, or with ReuseLocal an untracked
  // file at the path that nobody is downloading, so the next prepare downloads it anew.
  void discardLocal(const Path& localPath);
  // Drops every cached listing.
  void clearMeta();

  RemoteFileMeta& getMeta() { return *meta_; }
  const Path& getCacheBase() const { return cacheBase_; }
  bool usesSequenceId() const { return useSequenceId_; }
  // Bytes of tracked local files ("lru_usage"), their count, downloads in progress, and the
  // threads waiting for another thread's download.
  uint64_t usage() const;
  size_t trackedCount() const;
  size_t downloadingCount() const;
  size_t waitingCount() const;

 private:
  // The entry is a file's one owner: its flag goes (and the file with it) as it leaves.
  using LocalFiles = LRUCacheQuota<Path, std::unique_ptr<FileExistFlag>>;

  ScopedFd prepareWith(const Path& localPath, const Path& remotePath, uint64_t offset,
                       const std::function<uint64_t()>& length);
  ScopedFd _getAndOpen(const Path& localPath);
  void _rangeDownloadFile(const Path& localPath, const Path& remotePath, uint64_t offset, uint64_t length);
  ScopedFd _setAndOpen(const Path& localPath);
  // Ends the path's download as Failed (waiters woken) and removes its monitor.
  void failDownload(const Path& localPath);

  const bool useSequenceId_;
  const Path cacheBase_;
  const Path remoteBase_;
  std::unique_ptr<LocalFiles> localFiles_;  // built first: a quota of 0 is refused before the account is taken
  const AuthInfo account_;
  mutable std::mutex mutex_;
  std::map<Path, std::shared_ptr<FileStatusMonitor>, CacheKeyLess<Path>> _downloadingMap;
  std::unique_ptr<RemoteFileMeta> meta_;
  const ScopedRemoteFile::Mode mode_;
};

}  // namespace tolvkit
