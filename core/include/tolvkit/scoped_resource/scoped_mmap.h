// A range of a file mapped into memory, unmapped (optionally flushed first)
// when the object is destroyed.
//
// The offset need not be page-aligned: the mapping starts at the page below it
// and get()/cget() point at the caller's byte. Mapping never grows a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

class ScopedMmap {
 public:
  // Each maps `length` bytes from `offset` with mmap's `prot` and `flags`,
  // flushes at the end when `syncOnClose` (which needs write access), and aligns
  // to `pageSize` (the system's page size when absent). Raises InvalidArgument
  // for offset < 0, length 0, a page size of 0, sync without write access or a
  // file shorter than offset + length; failed fstat/mmap raise by errno.

  // Opens the file (read-write when prot has PROT_WRITE) and closes it again
  // after mapping.
  ScopedMmap(const Path& path, long long offset, size_t length, int prot, int flags, bool syncOnClose,
             std::optional<unsigned int> pageSize);
  // Maps the open descriptor; it stays with `fd`.
  ScopedMmap(const ScopedFd& fd, long long offset, size_t length, int prot, int flags, bool syncOnClose,
             std::optional<unsigned int> pageSize);
  // Maps `fd`; `path` only names it in messages.
  ScopedMmap(int fd, const Path& path, long long offset, size_t length, int prot, int flags, bool syncOnClose,
             std::optional<unsigned int> pageSize);
  // Takes over the mapping; the source is left unmapped.
  ScopedMmap(ScopedMmap&& other) noexcept;
  ScopedMmap(const ScopedMmap&) = delete;
  ScopedMmap& operator=(const ScopedMmap&) = delete;
  ScopedMmap& operator=(ScopedMmap&&) = delete;
  // Failed msync/munmap are logged, never raised.
  virtual ~ScopedMmap();

  // The caller's memory for writing: InvalidArgument on a read-only mapping or a
  // moved-from object.
  void* get() const;
  // The caller's memory for reading: InvalidArgument on a moved-from object.
  const void* cget() const;

 private:
  Path path_;
  bool readOnly_;
  uint64_t length_;
  bool sync_;
  void* base_ = nullptr;
  std::optional<uint64_t> alignment_;
};

}  // namespace tolvkit
