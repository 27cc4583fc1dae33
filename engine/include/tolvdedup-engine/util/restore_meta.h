// Restore metadata: the companion bytes of a chunk map read back from the service.
//
// Layout (big-endian): the map's 20-byte ChunkMapRecord, the data key id (u64) at 20,
// then one compression word per chunk of the run at 28 + 2i: bits 15-13 the
// CompressType, bits 12-0 the stored size (0 to 4096). Full length 28 + 2n.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {

struct CompressInfo {
  uint8_t algorithm = 0;  // a CompressType value
  uint16_t size = 0;
};

// A view over a caller's buffer; it does not own the bytes.
class RestoreMetaWrapper {
 public:
  static constexpr size_t KEY_ID_OFFSET = 20;
  static constexpr size_t WORDS_OFFSET = 28;

  // Over existing metadata of `length` bytes. InvalidArgument "Invalid argument[%p][%u]"
  // for a null buffer or a map number of 0, "Invalid meta length[%zu], minLen[%zu],
  // isContainData[%d]" when the buffer is shorter than 28 + 2n (or than the record).
  RestoreMetaWrapper(char* buffer, size_t length);
  // Writes the record of `map` into bytes 0-19 of `buffer`; the buffer must hold
  // 28 + 2n bytes when `isContainData`, else 20.
  RestoreMetaWrapper(const ChunkMapRead& map, char* buffer, size_t length, bool isContainData);

  static size_t getLength(const ChunkMapRead& map) { return WORDS_OFFSET + 2 * size_t{map.getMapNum()}; }
  static constexpr size_t getRecLength() { return ChunkMapRecord::SIZE; }
  size_t getLength() const { return WORDS_OFFSET + 2 * size_t{mapNum_}; }

  ChunkMapRead getChunkMap() const;
  uint16_t getMapNum() const { return mapNum_; }

  uint64_t getDataKeyID() const;
  void setDataKeyID(uint64_t id);

  // InvalidArgument "Index out of range[%zu][%u]" for index >= n.
  CompressInfo getCompressInfo(size_t index) const;
  // Also InvalidArgument "Invalid compress info[%u][%u]" for a size above 4096 or an
  // algorithm of 8 or more.
  void setCompressInfo(size_t index, const CompressInfo& info);

 private:
  void checkIndex(size_t index) const;

  char* buffer_;
  uint16_t mapNum_ = 0;
};

}  // namespace DedupEngine
