// The chunk maps of the segments of a file that the running backup has already uploaded, kept in memory so reads of
// the file while it is backed up can fetch those ranges through their maps. Same shape as BackupDataBuffer: strictly
// increasing ranges appended in file order, reads that stop at a hole, the request end or a data budget.
//
// Not thread-safe: the read worker calls it under its own mutex. Failures raise DedupException (the chunk-map
// operations' own errors pass through).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

class SegmentInfo;

namespace reader {

struct MapReadResult {
  std::list<ChunkMapRead> maps;  // file order, no gaps
  uint64_t endOffset = 0;
  uint32_t dataSize = 0;  // bytes covered by the address maps
};

class BackupCompositionBuffer {
 public:
  explicit BackupCompositionBuffer(const tolvkit::Path& root);
  ~BackupCompositionBuffer();
  BackupCompositionBuffer(const BackupCompositionBuffer&) = delete;
  BackupCompositionBuffer& operator=(const BackupCompositionBuffer&) = delete;

  // One uploaded segment; merges into the last map when it continues it. Raw segments and segments that go
  // backwards are refused.
  void pushBack(const SegmentInfo& segment);
  std::pair<bool, uint64_t> getFirstOffset(uint64_t off, uint64_t len) const;
  // The maps from off up to the first hole, the request end or maxDataSize bytes of address maps.
  MapReadResult readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reader
}  // namespace DedupEngine
