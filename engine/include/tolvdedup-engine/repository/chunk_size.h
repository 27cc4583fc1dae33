// The chunk size table of a compressed bucket: one 15-bit entry per chunk,
// (CompressType << 12) | stored size, packed most significant bit first with no
// padding (entry i at bits 15i..15i+14 from the top of byte 0). ceil(15n / 8) bytes;
// in a bucket file it follows the 64-byte header, whose CRC field covers it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tolvdedup-engine/repository/compress_type.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

inline constexpr uint32_t MAX_BUCKET_CHUNKS = 8192;

// Bytes of a table of `count` entries.
inline constexpr size_t chunkSizeTableBytes(uint32_t count) { return (size_t{count} * 15 + 7) / 8; }

// The writer side. Kinds "bucket" and "collection" hold a table for 8192 entries;
// any other kind holds none and refuses to add.
class SizeStore {
 public:
  explicit SizeStore(std::string kind);

  // Appends one entry; an Uncompressed chunk stores size 0. InvalidArgument
  // "Invalid type[%u] size[%u]" for a type above 7 or a stored size of 4096 or more;
  // DedupException "Invalid workflow[%u]" past 8192 entries, "Invalid workflow"
  // for a kind without a table.
  void add(CompressType type, uint16_t size);

  // The table buffer; the first chunkSizeTableBytes(count()) bytes are the table.
  const uint8_t* _chunkData() const { return table_.get(); }
  uint16_t count() const { return count_; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
  std::unique_ptr<uint8_t[]> table_;
  uint16_t count_ = 0;
};

// Reads the table of `chunkNum` chunks at byte 64 of a bucket file and returns each
// chunk's stored length: 4096 for Uncompressed, the size field for ZSTD, 0 for
// Compacted and the unused values. InvalidArgument "Invalid chunkNum[%u]" outside
// 1..8192; DataCorrupt "Invalid bucket size[%s]" on a short table and
// "Invalid bucket size[%s] content" on a CRC mismatch; DedupException
// "other compress type[%u]" for LZ4.
std::vector<uint16_t> parseChunkSize(tolvkit::ScopedFd& file, uint32_t chunkNum, uint32_t expectedCrc);

// Positions of chunks in a bucket's chunk data from their stored lengths.
class ChunkSizeKeeper {
 public:
  struct Position {
    uint32_t start = 0;  // relative to the start of the chunk data
    uint32_t length = 0;
    std::vector<std::pair<CompressType, uint16_t>> chunks;  // (type, stored size) each
  };

  // `bucketType` is the bucket's CompressType (byte 28 of its header).
  ChunkSizeKeeper(const std::vector<uint16_t>& sizes, CompressType bucketType);

  // The caller keeps index below the chunk count.
  uint32_t getChunkSize(uint16_t index) const;
  // InvalidArgument "Invalid chunk index[%u][%u]" past the chunk count; DedupException
  // "reading decompacted chunk [%u]" for a Compacted chunk unless allowed. A chunk of
  // more than 4095 bytes is Uncompressed, any other has the bucket's type.
  Position getChunkPos(uint16_t first, uint16_t count, bool allowCompacted) const;

  uint16_t chunkCount() const { return static_cast<uint16_t>(ends_.size()); }

 private:
  uint32_t endBefore(uint32_t index) const { return index == 0 ? 0 : ends_[index - 1]; }

  CompressType bucketType_;
  std::vector<uint32_t> ends_;  // ends_[i] = size[0] + ... + size[i]
};

}  // namespace DedupEngine
