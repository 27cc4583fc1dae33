// The rewrites of a random-access image below its write buffer's drain point, kept
// until the image's checkpoint: an in-memory range buffer with the LRU policy whose
// least recently used segments spill into a spill file (root/REPO_DIR_WRITE_BUFF, 0600 in a
// 0700 folder, deleted with the buffer) and come back when needed. `dump` writes every
// buffered segment into the image's final file and its read cache.
//
// Not thread-safe: the image runs one action at a time. Errors: DataCorrupt when a
// spilled segment fails its length or CRC check; file errors by errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvkit/path/path.h>

namespace tolvkit {
class ScopedTempFile;
}

namespace DedupEngine {

class RangeBuffer;
class ReadBuffer;
class SegmentData;
class SegmentDataFile;

inline constexpr const char* WRITE_BUFF_PREFIX = "segment";

// Where the image's segments go at the checkpoint: its final dedup file, which waits
// inside `write` while the stream's write buffer is full or raises WriteBufferFull.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual void write(uint64_t offset, const char* data, size_t length) = 0;
};

// Reads single segments of the image through its read cache for both range buffers.
class ReadBufferPlaceHolder {
 public:
  explicit ReadBufferPlaceHolder(std::shared_ptr<ReadBuffer> readBuffer);
  ~ReadBufferPlaceHolder();

  // Bytes inside one segment: InvalidArgument when [offset, offset + length) leaves it,
  // DataCorrupt when the cache delivers less than the whole segment.
  std::pair<size_t, DataRangeList> read(uint64_t offset, char* destination, size_t length);

 private:
  std::shared_ptr<ReadBuffer> readBuffer_;
  std::unique_ptr<char[]> scratch_;
};

class LRURangeBuffer {
 public:
  LRURangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeholder, const tolvkit::Path& root);
  LRURangeBuffer(const LRURangeBuffer&) = delete;
  LRURangeBuffer& operator=(const LRURangeBuffer&) = delete;
  // Deletes the spill file.
  ~LRURangeBuffer();

  // The image writes and reads below its write buffer's current offset here.
  RangeBuffer& inner() { return *inner_; }
  // Writes every buffered segment, in ascending order, into `file` and `readBuffer`.
  // A sink raising WriteBufferFull gets the same segment again. The buffer is not used afterwards.
  void dump(ImageSink* file, ReadBuffer* readBuffer);

  // End of the used part of the spill file, for inspection.
  uint64_t getSpillEnd() const { return spillEnd_; }
  tolvkit::Path getSpillPath() const;

 private:
  void spill(SegmentData& seg);
  void restore(SegmentData& seg);
  std::pair<size_t, DataRangeList> readSpilled(uint64_t offset, char* destination, size_t length);
  // Reads a spilled segment's slot into scratch, verified.
  void loadSlot(const SegmentDataFile& record);

  uint64_t spillEnd_ = 0;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<tolvkit::ScopedTempFile> spillFile_;
  std::shared_ptr<ReadBufferPlaceHolder> placeholder_;
  std::unique_ptr<RangeBuffer> inner_;
  std::map<uint64_t, std::unique_ptr<SegmentDataFile>> spilled_;
  std::map<uint64_t, uint64_t> slots_;
};

}  // namespace DedupEngine
