// One growing, append-only byte stream kept in a folder of 64 MiB sub-files ("0", "1", ...), with the last partial
// 512 KiB block in memory. Every whole block that reaches disk gets a CRC-32 kept in memory, and every read of disk
// data is checked against it. The head can be released: whole sub-files below it are deleted.
//
// Scratch space for the life of one object: the folder is wiped when it is built, nothing is read back after a
// restart. The sub-files hold plain disk data, so the folder is 0700 and the files 0600.
//
// Not thread-safe: the owner serialises every call. Failures raise the core exception family; a failed write
// leaves the end of the stream where it was.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class VirtualFile {
 public:
  static constexpr uint64_t kSubFileSize = uint64_t(64) << 20;
  static constexpr uint64_t kBlockSize = uint64_t(512) << 10;

  // The folder is root joined with dir; it is removed with everything in it and created again.
  VirtualFile(const tolvkit::Path& root, const tolvkit::Path& dir);
  // Closes the open sub-files; deletes none.
  ~VirtualFile();
  VirtualFile(const VirtualFile&) = delete;
  VirtualFile& operator=(const VirtualFile&) = delete;

  // Appends len bytes and returns the stream offset where they begin. Null data or len 0 raises InvalidArgument.
  uint64_t write(const char* data, uint32_t len);
  // Copies [offset, offset + len) into buf and returns len. Outside the readable range raises NotFound
  // "Range exceed: ..."; a disk block whose CRC differs raises DataCorrupt "crcs not match: offset [...]".
  uint32_t read(uint64_t offset, char* buf, uint32_t len);
  // Releases the stream below offset (never given back); deletes the sub-files wholly below it.
  void punchHole(uint64_t offset);
  // Deletes every sub-file and returns to the empty stream.
  void reset();

  uint64_t beginOffset() const;
  uint64_t endOffset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
