// The bytes of one chunk in memory: an owned buffer and its length (4096 for an
// uncompressed chunk). Move-only; a moved-from chunk is empty.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <tolvdedup-engine/util/chunk_bytes.h>

namespace DedupEngine {

class Chunk {
 public:
  Chunk() = default;
  Chunk(ChunkBytes buffer, size_t length);
  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&& other) noexcept;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // Both raise DedupException "Error: try to access empty chunk" on an empty chunk.
  char* data();
  const char* cdata() const;
  // 0 while empty.
  size_t size() const { return buffer_ ? length_ : 0; }
  bool empty() const { return !buffer_; }
  // Hands the buffer over; the chunk is empty afterwards.
  ChunkBytes release() {
    length_ = 0;
    return std::move(buffer_);
  }

 private:
  ChunkBytes buffer_;
  size_t length_ = 0;
};

}  // namespace DedupEngine
