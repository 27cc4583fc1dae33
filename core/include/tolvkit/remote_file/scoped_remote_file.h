// A read-only descriptor of a repository file kept in the object store: opening one
// fetches the whole object into the local cache of the file's remote cache (or finds it
// there) and holds a descriptor of that local copy, whose path is the repository path.
//
// The class also keeps the process-wide registry of remote caches: initRemote registers
// one cache (a RemoteDownloader) per local cache base, and every open finds the cache
// whose base holds the file. Cache bases never lie within one another. A cache must not
// be cleared (clearRemote) while a file of it is being opened or read.
//
// One object belongs to one thread at a time: securePread and secureRead may put a
// descriptor of a fresh copy in place of the held one.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class RemoteDownloader;

class ScopedRemoteFile : public ScopedFd {
 public:
  // Default downloads every file the cache does not track; ReuseLocal first opens a file
  // it finds at the local path (left by an earlier run), untracked.
  enum class Mode : uint8_t { Default = 0, ReuseLocal = 1 };

  // Asks for whatever sequence id is listed.
  static constexpr uint64_t ANY_SEQUENCE_ID = UINT64_MAX;

  // Registers a cache for `cacheBase`; every cache of the process uses one account. A
  // base equal to, above or below a registered one raises InvalidArgument ("input
  // cacheBase [..] is [..] parent dir or conflict path" / "... sub dir"); so do an
  // account that differs from the stored one and a quota or listing capacity of 0
  // (Exception). A failed registration leaves the registry as it was.
  static void initRemote(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase, bool useSequenceId,
                         uint64_t quota, Mode mode, unsigned metaCapacity);
  // The cache whose base holds `path` strictly; the registry keeps ownership. No cache
  // registered: Exception "Invalid workflow: open remote file [..] without initilize";
  // none holds it: Exception "Invalid workflow: file cache base not found or conflict[..]".
  static RemoteDownloader* getDownloader(const Path& path);
  // Removes and destroys the cache of `cacheBase` (its tracked local files go); the last
  // one also forgets the account. False when there was none.
  static bool clearRemote(const Path& cacheBase);
  // Drops the cached listings / the tracked files and the listings of that cache; no-op
  // for an unknown base.
  static void clearMeta(const Path& cacheBase);
  static void clearCache(const Path& cacheBase);
  // Lists the directory of `path` afresh; FileContentChange when its object changed.
  static void updateMeta(const Path& path);

  // Opens the repository file at `path`, trying the download up to `retries` times with
  // back-off pauses; every retry, and with `refresh` the first try too, refreshes the
  // listing first. A stale local copy is dropped and the open repeated when the object
  // changed. Tries used up (or `retries` below 1): FileNotExist "no such file path[..]";
  // RemoteFile::InvaildFileSize, agent and file-system errors pass at once.
  ScopedRemoteFile(const Path& path, bool refresh, int retries);
  // Adopts an open descriptor.
  ScopedRemoteFile(ScopedFd&& file, int retries);
  ~ScopedRemoteFile() override;

  // Exactly `size` bytes at `offset`, in up to ten tries with back-off pauses; every
  // retry refreshes the listing and reopens the local copy. DataCorrupt "securePread fail
  // maybe you have no such size data on cloud ..." when the bytes cannot be had;
  // FileContentChange after a descriptor of a fresh copy of a changed object was put in
  // place at the same position (the caller reads again).
  size_t securePread(void* buf, size_t size, uint64_t offset) override;
  // securePread at the descriptor position, which then advances.
  size_t secureRead(void* buf, size_t size) override;

 protected:
  int retries_;  // tries of every download this object makes

 private:
  static ScopedFd _prepare(const Path& path, bool refresh, int retries);
  size_t _securePread(void* buf, size_t size, uint64_t offset, bool reopen);
};

// Puts `file`'s descriptor in place of `oldFd`: `file` is moved to `position` (when not
// 0), `oldFd` is closed (when not -1; a failed close ends the process after logging) and
// the new descriptor is returned, `file` being left without one.
int steal_fd(ScopedFd&& file, const Path& path, int oldFd, int64_t position);

}  // namespace tolvkit
