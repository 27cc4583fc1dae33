/*
 * Holds one buffer together with its length; a move hands both over and leaves the source empty,
 * and the accessors throw on an empty chunk instead of returning null.
 */
#include <tolvdedup-engine/util/chunk.h>

#include <utility>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

Chunk::Chunk(ChunkBytes buffer, size_t length) : buffer_(std::move(buffer)), length_(length) {}

// Moving an integer would leave its old value behind, so the length is zeroed explicitly to match
// the buffer that is now null.
Chunk::Chunk(Chunk&& other) noexcept : buffer_(std::move(other.buffer_)), length_(std::exchange(other.length_, 0)) {}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    buffer_ = std::move(other.buffer_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

char* Chunk::data() {
  if (!buffer_) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Error: try to access empty chunk");
  return buffer_.get();
}

const char* Chunk::cdata() const {
  if (!buffer_) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Error: try to access empty chunk");
  return buffer_.get();
}

}  // namespace DedupEngine
