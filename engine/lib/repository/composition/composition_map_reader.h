// The block machinery behind CompositionRead: chunk-map records are read in blocks of
// up to 2,048 (40,960 bytes); a random-access reader keeps the 128 most recently used
// blocks and the end file offset of every block met so far, a sequential one keeps one
// block and never seeks backwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tolvkit/cache/lru_cache.h>

#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {

class CompositionFile;

inline constexpr uint32_t MAP_BLOCK_RECORDS = 2048;
inline constexpr size_t MAP_CACHE_BLOCKS = 128;

// One block of stored chunk-map records.
class MapBuffer {
 public:
  // InvalidArgument "pBuf[%p], count[%u]" for no data, 0 or more than 2,048 records.
  MapBuffer(std::unique_ptr<char[]> data, uint32_t count);

  uint32_t count() const { return count_; }
  // Record i parsed; DedupException "Access invalid MapBuffer range" past the block.
  ChunkMapRead getChunkMap(uint32_t i) const;
  // File offset of record i without parsing it.
  uint64_t getChunkMapOffset(uint32_t i) const;

 private:
  void check(uint32_t i) const;

  std::unique_ptr<char[]> data_;
  uint32_t count_;
};

// End file offset of each block read so far, in block order.
class OffsetMap {
 public:
  // DedupException "ChunkMap offset mismatch[%llu][%llu]" when a block read again ends
  // elsewhere, "buffer index out of order[%llu][%zu]" when a block is skipped.
  void set(uint64_t index, const MapBuffer& block);
  void clear(uint64_t reserve);
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size(); }
  uint64_t end(size_t index) const { return ends_[index]; }

 private:
  std::vector<uint64_t> ends_;
};

class BufferControl {
 public:
  BufferControl(CompositionFile& file, bool randomAccess, bool checkCrc);

  // Resets every block state for the record at `headOffset` and seeks to its first map.
  void prepare(uint64_t headOffset, uint64_t count, uint32_t mapCrc);
  // Block i, or none past the record. DedupException "read composition before prepare()",
  // "try to jump in sequential read mode"; DataCorrupt "invalid composition record
  // crc[%s][%llu]" once the last block shows another map CRC.
  std::shared_ptr<const MapBuffer> read(uint64_t index);
  // The block that may hold file offset x (the first block ending after x).
  std::shared_ptr<const MapBuffer> seekRead(uint64_t x);
  // Back to the first block; DedupException "rewind composition before prepare()".
  void rewind();

  uint64_t nextBlock() const { return nextBlock_; }
  uint64_t takeNextBlock() { return nextBlock_++; }

 private:
  struct Prepared {
    uint64_t head = 0;
    uint64_t count = 0;
    uint32_t expectedCrc = 0;
    uint32_t runningCrc = 0;
  };

  CompositionFile& file_;
  bool randomAccess_;
  bool checkCrc_;
  std::unique_ptr<Prepared> prepared_;
  uint64_t nextBlock_ = 0;
  tolvkit::LRUCache<uint64_t, std::shared_ptr<const MapBuffer>, MAP_CACHE_BLOCKS> cache_;
  uint64_t seqIndex_ = UINT64_MAX;
  std::shared_ptr<const MapBuffer> seqBlock_;
  OffsetMap offsets_;
};

class MapReader {
 public:
  MapReader(const CompositionFile& other, bool randomAccess, bool checkCrc);
  ~MapReader();

  CompositionFile& file() { return *file_; }
  BufferControl& control() { return control_; }

  // Forgets the current block.
  void reset();
  // The next map of the prepared record; the empty map after the last.
  ChunkMapRead readMap();
  // The map covering file offset x (moving past it), or the empty map when none does; the
  // next readMap then gives the first map after x.
  ChunkMapRead seekMap(uint64_t x);
  // Reads every block after the current one, so that a CRC-checking reader has seen
  // the whole record; the current block is forgotten.
  void readToEnd();

 private:
  bool seek(uint64_t x);

  std::unique_ptr<CompositionFile> file_;
  BufferControl control_;
  std::shared_ptr<const MapBuffer> current_;
  uint32_t nextIndex_ = 0;
};

}  // namespace DedupEngine
