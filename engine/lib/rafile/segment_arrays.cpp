/*
 * Hands out zero-filled arrays of SEGDATA_SIZE bytes, carved in order from larger blocks. Returned
 * arrays are reused before new ones are carved, and release() drops all the memory, so pointers
 * handed out earlier are then invalid.
 */
#include <tolvdedup-engine/rafile/segment_arrays.h>

#include <algorithm>
#include <cstring>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/rafile/data_range.h>

namespace DedupEngine {

namespace {

constexpr size_t kBlockBytes = size_t{2} << 20;

}  // namespace

// At least one array per block, even for a capacity of 0, because take() divides by perBlock_.
SegmentArrays::SegmentArrays(size_t maxArrays)
    : maxArrays_(maxArrays), perBlock_(std::max<size_t>(1, std::min<size_t>(maxArrays, kBlockBytes / SEGDATA_SIZE))) {}

SegmentArrays::~SegmentArrays() = default;

char* SegmentArrays::take() {
  if (!free_.empty()) {
    char* array = free_.back();
    free_.pop_back();
    // The array still holds its last user's bytes.
    std::memset(array, 0, SEGDATA_SIZE);
    return array;
  }
  if (carved_ >= maxArrays_) {
    TOLV_THROW(tolvkit::exception::Exception, "[bug] more than %lu segment arrays taken", maxArrays_);
  }
  // With 512 arrays to a block, array 512 gives 0 here and opens the second block.
  const size_t inBlock = carved_ % perBlock_;
  if (inBlock == 0) blocks_.emplace_back(perBlock_ * SEGDATA_SIZE);
  ++carved_;
  return blocks_.back().data() + inBlock * SEGDATA_SIZE;
}

void SegmentArrays::giveBack(const char* array) {
  // Only this object's arrays come back, and they were handed out writable.
  free_.push_back(const_cast<char*>(array));
}

void SegmentArrays::release() {
  // The free list points into the blocks, so both must go together.
  free_.clear();
  blocks_.clear();
  carved_ = 0;
}

}  // namespace DedupEngine
