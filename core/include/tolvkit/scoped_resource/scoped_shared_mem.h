// Named memory shared between processes, as a memory-mapped file in a folder
// under "/tmp": every process that opens the same name maps the same file.
//
// The folder is claimed as claimOwnedDir does (made with mode 0700 when
// missing; another user's folder, a link or a folder others may write is set
// aside); a name is one plain path component, and the file is opened without
// following a symbolic link.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_mmap.h>

namespace tolvkit {

inline constexpr const char* SHMDIR = "tolvkit_shm";
inline const Path SHMDIRPATH{"/tmp/tolvkit_shm"};

class ScopedSharedMem {
 public:
  // Opens or creates (open flags `oflag`, permission bits `mode`) the file of
  // `name` and maps `size` bytes of it from `offset` with `prot` and `flags`.
  // With O_CREAT the object is the creator: it sizes the file to offset + size
  // and removes it at its end (also when construction fails). An existing name
  // with O_CREAT|O_EXCL raises FileExist, a missing one without O_CREAT
  // FileNotExist; a bad name raises InvalidArgument, an unsafe folder NoPerm.
  // `dir` replaces the folder (tests).
  ScopedSharedMem(const std::string& name, int oflag, unsigned short mode, size_t size, int prot, int flags,
                  long long offset, const Path& dir = SHMDIRPATH);
  ScopedSharedMem(const ScopedSharedMem&) = delete;
  ScopedSharedMem& operator=(const ScopedSharedMem&) = delete;
  // A creator removes the file; failures are logged, never raised.
  virtual ~ScopedSharedMem();

  // Zeroes all `size` bytes; InvalidArgument on read-only memory.
  void bzero();

 private:
  std::string name_;
  size_t size_;

 public:
  // The mapping; callers take the memory with its get() and cget().
  std::unique_ptr<ScopedMmap> map;

 private:
  bool created_ = false;
  Path dir_;
};

}  // namespace tolvkit
