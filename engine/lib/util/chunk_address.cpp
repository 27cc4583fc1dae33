/*
 * Packs pool, bucket and chunk index into one 64-bit value, accepts such a value back, and prints
 * the three fields as text.
 */
#include <tolvdedup-engine/util/chunk_address.h>

#include <cstdio>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

ChunkAddress::ChunkAddress(uint8_t pool, uint64_t bucketId, uint16_t chunkIdx) {
  if (bucketId > MAX_BUCKET_ID) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid bucketID[%llu]",
               static_cast<unsigned long long>(bucketId));
  }
  // Pool takes bits 56-63, bucket 16-55 and index 0-15, so a wider bucket would spill into the
  // pool. Pool 3, bucket 1, index 77 gives 0x030000000001004D.
  value_ = uint64_t{pool} << 56 | bucketId << 16 | chunkIdx;
}

ChunkAddress::ChunkAddress(uint64_t packed) {
  // The cast keeps the low 16 bits, which hold the index.
  const uint16_t idx = static_cast<uint16_t>(packed);
  if (idx >= MAX_CHUNKS_PER_BUCKET) {
    TOLV_THROW(tolvkit::exception::DataCorrupt, "invalid ChunkIdx[%u]", static_cast<unsigned>(idx));
  }
  value_ = packed;
}

std::string ChunkAddress::str() const {
  char text[32];
  std::snprintf(text, sizeof(text), "addr[%u][%llu][%u]", static_cast<unsigned>(getPoolID()),
                static_cast<unsigned long long>(getBucketID()), static_cast<unsigned>(getChunkIdx()));
  return text;
}

}  // namespace DedupEngine
