// The local buffer of a stream's data that the pipeline has written but not yet uploaded, kept so that reads of the
// file while it is backed up can be answered. Byte ranges in file order (strictly increasing, never overlapping),
// data bytes in a VirtualFile under <root>/@backup_file_buffer/<id>; zero ranges cost no bytes.
//
// Also the range pieces it shares with the composition buffer: CBTProtected, hasHole, seekToDataOff,
// BinarySearchRange, DataWrap.
//
// Not thread-safe: the read worker calls it under its own mutex. Failures raise the core exception family
// (DedupException for broken invariants); a failure leaves the ranges as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <tolvdedup-engine/reader/read_range.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

class ChunkInfo;

namespace reader {

// A range with, for data, the virtual-file offset of its first byte (0 for a zero range).
struct CBTProtected : CBT {
  uint64_t dataOff = 0;

  CBTProtected() = default;
  CBTProtected(const CBT& cbt, uint64_t dataOff) : CBT(cbt), dataOff(dataOff) {}
  // Cuts the front off at `at`, which must lie strictly inside.
  void ltrim(uint64_t at);
  // The piece [start, start + length) of this range, source None.
  CBTProtected trim(uint64_t start, uint64_t length) const;
};

using OffsetRange = std::pair<uint64_t, uint64_t>;  // [start, end)

// True when next starts after current ends; overlapping ranges raise DedupException.
bool hasHole(const OffsetRange& current, const OffsetRange& next);
// The first offset at or after `at` that the range holds; `at` must lie below its end.
uint64_t seekToDataOff(uint64_t at, const OffsetRange& range);

// Binary search over a list of increasing ranges given by index.
class BinarySearchRange {
 public:
  BinarySearchRange(uint64_t first, uint64_t last, std::function<OffsetRange(uint64_t)> rangeAt)
      : first_(first), last_(last), rangeAt_(std::move(rangeAt)) {}
  // (found, index) of the first entry in [begin, end] that meets [off, off + len).
  std::pair<bool, uint64_t> search(uint64_t begin, uint64_t end, uint64_t off, uint64_t len) const;

 private:
  uint64_t first_;
  uint64_t last_;
  std::function<OffsetRange(uint64_t)> rangeAt_;
};

// An owned, zero-initialised byte block.
struct DataWrap {
  std::unique_ptr<char[]> data;
  uint32_t len = 0;

  explicit DataWrap(uint32_t size);
  DataWrap(std::unique_ptr<char[]> data, uint32_t len);
  char* get() const;
  // Appends other's bytes; other keeps its own.
  void append(const std::unique_ptr<DataWrap>& other);
};

struct DataReadResult {
  std::list<CBT> cbts;  // file order, no gaps
  uint64_t endOffset = 0;
  std::unique_ptr<DataWrap> data;  // the data pieces' bytes back to back, or none
};

class BackupDataBuffer {
 public:
  // Wipes and recreates <root>/@backup_file_buffer/<id & 0xff>.
  BackupDataBuffer(const tolvkit::Path& root, uint32_t id);
  ~BackupDataBuffer();
  BackupDataBuffer(const BackupDataBuffer&) = delete;
  BackupDataBuffer& operator=(const BackupDataBuffer&) = delete;

  static tolvkit::Path getBaseDir(uint8_t id);
  static tolvkit::Path getBaseDir(const tolvkit::Path& root, uint8_t id);
  static void createBaseDir(const tolvkit::Path& root);
  static void removeBaseDir(const tolvkit::Path& root);

  // One written chunk; it must hold the 4096 plain bytes of its range, or a Zstandard frame of them when its
  // encoding says so, which is kept decoded. A Hole or Zero chunk, any other size and a frame that does not decode
  // to 4096 bytes (DataCorrupt) are refused, so that ranges and stored bytes never drift apart.
  void pushBack(const ChunkInfo& chunk);
  // One zero range.
  void pushBack(const CBT& zeroRange);
  void punchHole(uint64_t offset);
  void clean();

  std::pair<bool, uint64_t> getFirstOffset(uint64_t off, uint64_t len) const;
  // The pieces from off up to the first hole, the request end or maxDataSize data bytes.
  DataReadResult readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reader
}  // namespace DedupEngine
