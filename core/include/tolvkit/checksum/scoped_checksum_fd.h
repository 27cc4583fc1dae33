// New files written front to back whose segment checksums (tolvkit/checksum/file_checksum.h)
// are stored with them, for the object-store agent to verify before an upload.
//
// Checksums are stored only by a clean destruction after every write succeeded: an object
// destroyed while an exception unwinds through its scope, or after one of its writes
// failed, stores nothing, so an incomplete file never carries checksums that verify.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

class ScopedChecksumFd {
 public:
  // Opens `path` with `flags` (as ScopedFd does) and opens the body segment at 0. A file
  // that is not empty raises BadRequest "failed to checksum file[...], file has dummy
  // content[size]": only new or truncated files can be checksummed.
  ScopedChecksumFd(const Path& path, int flags);
  // Stores the body checksum (see above), then closes the file. Never raises.
  ~ScopedChecksumFd();
  ScopedChecksumFd(const ScopedChecksumFd&) = delete;
  ScopedChecksumFd& operator=(const ScopedChecksumFd&) = delete;

  // Append at the end of what was written (with ScopedFd's retries) and digest the bytes.
  void write(const void* buf, size_t count) const;
  // `offset` must be the current end.
  void pwrite(const void* buf, size_t count, uint64_t offset) const;
  void writev(const struct iovec* iov, int iovcnt) const;
  // As writev, but the bytes are digested afterwards on a helper thread, while the caller goes on
  // writing; `keep` holds the vectors' memory until then. The caller waits only when the digests
  // fall several calls behind. Every other write, and the destruction, first waits for the digests
  // queued before it, so the checksum is the one writev would have stored.
  void writevDigestLater(const struct iovec* iov, int iovcnt, std::shared_ptr<const void> keep) const;
  // Only the current end is a valid target: any other position is undone and raises
  // Exception "trying to lseek to a non-end offset in ScopedChecksumFd".
  int64_t lseek(int64_t offset, int whence) const;

 protected:
  // Whether checksums may be stored now: no write failed and no exception is unwinding
  // through the scope that created the object.
  bool _mayStore() const;
  // Waits for the digests writevDigestLater queued; their failure raises here.
  void _awaitDigests() const;

  class LaterDigests;

  mutable ScopedFd file_;
  mutable FileChecksumWriter writer_;
  mutable std::unique_ptr<LaterDigests> later_;  // the helper thread, from the first deferred digest on
  mutable uint64_t end_ = 0;
  mutable bool failed_ = false;
  int uncaughtAtStart_;
};

// A checksummed file whose first `headerSize` bytes (the header region) are written
// last: the body goes from headerSize on through the ScopedChecksumFd operations, the
// header through appendHeader. The file carries two checksums, (0, headerSize) and
// (headerSize, body length).
class ScopedChecksumFdWithHeader : public ScopedChecksumFd {
 public:
  ScopedChecksumFdWithHeader(const Path& path, int flags, uint64_t headerSize);
  // Fills the rest of the header region with zeros, stores the header checksum and then
  // the body's; nothing of that when checksums may not be stored. Never raises.
  ~ScopedChecksumFdWithHeader();

  // Writes the bytes into the header region after those appended before, without moving
  // the file position. More than headerSize bytes in total raises Exception "header size
  // exceeds the predefined size".
  void appendHeader(const void* buf, size_t count) const;

 private:
  uint64_t headerSize_;
  mutable FileChecksumWriter headerWriter_;
  mutable uint64_t headerWritten_ = 0;
};

}  // namespace tolvkit
