// The zero-filled SEGDATA_SIZE arrays of one range buffer's segments, cut from large buffers of
// up to 2 MiB: one allocation per block rather than one per segment, whose page-by-page heap
// growth and page faults cost more than filling the segments. An array given back is handed out
// again; the blocks are freed only by release(), once no segment uses them, or destruction.
//
// Not thread-safe: one owner thread at a time. take() past `maxArrays` raises Exception; a
// failed block allocation raises std::bad_alloc.
#pragma once

#include <cstddef>
#include <vector>

#include <tolvkit/platform/large_buffer.h>

namespace DedupEngine {

class SegmentArrays {
 public:
  explicit SegmentArrays(size_t maxArrays);
  SegmentArrays(const SegmentArrays&) = delete;
  SegmentArrays& operator=(const SegmentArrays&) = delete;
  ~SegmentArrays();

  // A zero-filled array of SEGDATA_SIZE bytes, valid until release() or destruction.
  char* take();
  // An array of take() that no segment uses any more.
  void giveBack(const char* array);
  // Frees every array; the caller guarantees none is in use any more.
  void release();
  // Arrays handed out and not given back.
  size_t taken() const { return carved_ - free_.size(); }

 private:
  size_t maxArrays_;
  size_t perBlock_;
  size_t carved_ = 0;
  std::vector<tolvkit::platform::LargeBuffer> blocks_;
  std::vector<char*> free_;
};

}  // namespace DedupEngine
