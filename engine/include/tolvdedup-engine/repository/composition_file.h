// A composition's sub-files of 16 MiB presented as one logical byte space.
//
// Sub-file n holds logical bytes [n * 2^24, (n + 1) * 2^24); sub-file 0 starts with the
// 64-byte composition header. Locating offset x for an open mode gives sub-file x >> 24
// at position x & 0xFFFFFF, except that without O_CREAT a non-zero multiple of 2^24 is
// the end of the previous sub-file instead (with O_CREAT it is the start of the next).
//
// One descriptor is open at a time; switching sub-files closes the old one, after
// syncing it when the object is writable. An object opened in a write area with a
// fallback root copies a missing sub-file from the fallback root on first open (to a
// temporary name, synced, then renamed into place) and refuses to create a sub-file
// the fallback root already has, unless the last shrink cut it off.
//
// A remote object is read-only and opens every sub-file through the remote-file cache
// (tolvkit::ScopedRemoteFile), whose reads may find the object replaced; such a read is
// repeated from the same position on the fresh copy.
//
// Not shared between threads; several objects may be open on one composition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

inline constexpr uint64_t SUB_FILE_SIZE = uint64_t{1} << 24;

struct SubFileLocation {
  uint64_t index = 0;     // sub-file number
  uint64_t position = 0;  // byte inside it, at most SUB_FILE_SIZE
};

// The locating rule above.
SubFileLocation locateOffset(uint64_t offset, int mode);

class CompositionFile {
 public:
  // Writable unless `mode` is 0 (read-only); locates `offset` for `mode`, opens that
  // sub-file and seeks there. `fallbackRoot` may be empty.
  CompositionFile(const tolvkit::Path& root, uint8_t stream, uint64_t session, int mode, uint64_t offset,
                  const tolvkit::Path& fallbackRoot = tolvkit::Path());
  // Read-only, on sub-file 0 at position 0; `remote` opens the sub-files through the
  // remote-file cache (`root` lies in one of its cache bases).
  CompositionFile(const tolvkit::Path& root, uint8_t stream, uint64_t session, bool remote = false);
  // A second handle on the same composition (root, ids, remote flag and fallback root),
  // read-only when `mode` is 0, opened on `other`'s current sub-file at position 0.
  // InvalidArgument "open remote file without readonly flag[%s][%u][%llu]" for a
  // writable handle on a remote composition.
  CompositionFile(const CompositionFile& other, int mode);
  CompositionFile(const CompositionFile&) = delete;
  CompositionFile& operator=(const CompositionFile&) = delete;
  virtual ~CompositionFile();

  // Makes sub-file n current (nothing happens when it already is). A read-only object
  // takes mode 0 only, a writable one refuses a read-only access mode (DedupException
  // "Bug: wrong open flage[%d] in readonly mode" / "... in write mode"); O_CREAT needs
  // O_EXCL (InvalidArgument "Invalid usage"). DedupException "create duplicate
  // composition file[...]" when creating a sub-file the fallback root holds.
  void open(uint64_t n, int mode);
  // Locates x for `mode`, makes that sub-file current and seeks; returns the position
  // inside the sub-file.
  uint64_t setCurOffset(uint64_t x, int mode);
  // Current sub-file number * 2^24 + descriptor position.
  uint64_t getCurOffset() const;
  // (position, size) of the current sub-file; the position is left unchanged.
  std::pair<uint64_t, uint64_t> _getEOFOffset() const;
  bool isEOF() const;
  // DedupException "Current file offset[%llu], fileEnd[%llu] is not EOF. file[%s]".
  void checkEOF() const;
  // isEOF(), and when the position is 2^24 no next sub-file exists either (under the
  // root, or under the fallback root beyond the protected tail): nothing follows.
  bool isCompositionEnd() const;
  // checkEOF(), then DedupException "composition continues after offset[%llu], file[%s]"
  // when a next sub-file exists.
  void checkCompositionEnd() const;

  // Reads exactly `length` bytes onward, crossing sub-file ends. A read that reports
  // FileContentChange is repeated from the same position, 10 attempts at most.
  void read(void* buffer, size_t length);
  // Writes `length` bytes onward, crossing sub-file ends; new sub-files open with `mode`.
  void write(const void* buffer, size_t length, int mode);
  // Cuts the composition from logical end `oldEnd` back to `newEnd`: truncates the
  // sub-file holding newEnd, deletes the later ones up to the one holding oldEnd,
  // remembers that one as the protected tail and leaves the position at newEnd.
  void shrink(uint64_t oldEnd, uint64_t newEnd, int mode);
  // Makes the sub-file holding `offset` current, opened for reading and writing; no
  // byte changes and no space is released.
  void punchHole(uint64_t offset, uint64_t length);
  // Syncs the current sub-file to disk.
  void sync();

  // The descriptor of sub-file 0 while it is current; DedupException
  // "composition header is not opened" otherwise.
  tolvkit::ScopedFd& getHeaderFd();
  // DedupException "Bug: no opened fd" when no descriptor is open.
  void openCheck() const;

  const tolvkit::Path& getRoot() const;
  uint8_t getStreamId() const;
  uint64_t getSessionId() const;
  const tolvkit::Path& getFallbackRoot() const;
  bool isReadOnly() const;
  bool isRemote() const;
  uint64_t getCurIndex() const;
  // Path of the current sub-file.
  const tolvkit::Path& getPath() const;
  // Numbers of the sub-files this object opened for writing (those cut off by a
  // shrink are dropped again): what a write area must hand over to the repository.
  const std::set<uint64_t>& getWrittenFiles() const;

 private:
  // The position to transfer at, opening the next sub-file with `nextMode` when the
  // current one is full.
  uint64_t nextTransferPosition(int nextMode);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
