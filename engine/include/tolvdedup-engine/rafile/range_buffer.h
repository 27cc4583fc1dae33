// Up to `capacity` bytes (128 MiB unless the owner chooses) of one random-access image held
// as 4096-byte segments keyed by their start. Writes land in segments; reads take what
// segments hold and the rest from the data source. When the buffer is full, a write that
// needs a new segment makes one segment leave by the pop policy: it is completed from the
// source, handed to the dump callback, and recycled for the new offset.
//
// `Begin` (a write buffer): segments leave in ascending order; once the buffer has been
// full, the current offset is the lowest start held and writes and reads below it are
// refused. `LRU`: the least recently used segment leaves; no offset is refused.
//
// A segment whose completion or dump callback throws stays in the buffer (under `LRU`
// as the most recently used), so nothing it holds is lost; the error passes through.
//
// Not thread-safe: one owner thread at a time. Errors of the callbacks, the source and
// the segments pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvdedup-engine/rafile/segment_arrays.h>

namespace DedupEngine {

class SegmentData;
class ReadBufferPlaceHolder;

inline constexpr uint64_t RANGE_BUFFER_SIZE = 134217728;

// The start of the segment holding byte `off`.
inline uint64_t alignment_to_segdata_start(uint64_t off) { return off & ~(SEGDATA_SIZE - 1); }
// The end of the segment holding byte `off` (for 8192 that is 12288).
inline uint64_t alignment_to_segdata_end(uint64_t off) { return (off + SEGDATA_SIZE) & ~(SEGDATA_SIZE - 1); }

class RangeBuffer {
 public:
  enum class Pop : uint32_t { Begin = 0, LRU = 1 };

  // The container of segments behind a policy.
  class Model {
   public:
    virtual ~Model() = default;
    // The segment at `off` (not owned) or null; under LRU a hit becomes the most recently used.
    virtual SegmentData* get(uint64_t off) = 0;
    // Takes the segment; refuses null, a full container and a start already held.
    virtual SegmentData* set(uint64_t off, std::unique_ptr<SegmentData>&& seg) = 0;
    virtual size_t size() const = 0;
    // Removes the segment the policy picks; InvalidArgument when empty.
    virtual std::unique_ptr<SegmentData> pop() = 0;
  };

  using SegmentCallback = std::function<void(SegmentData&)>;

  // `holder` is only kept alive for the owner's data source. Empty callbacks are allowed:
  // without a dump callback popped segments are recycled silently. `capacity` is in bytes, a
  // non-zero multiple of SEGDATA_SIZE (InvalidArgument otherwise, as for an unknown policy).
  // An owner that must refuse a capacity before it acquires anything calls checkCapacity first.
  RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> holder, const SegmentCallback& dumpCallback,
              const SegmentCallback& loadCallback, const DataSource& source, Pop pop,
              uint64_t capacity = RANGE_BUFFER_SIZE);
  RangeBuffer(const RangeBuffer&) = delete;
  RangeBuffer& operator=(const RangeBuffer&) = delete;
  // Frees the segments held without calling the dump callback.
  ~RangeBuffer();

  // InvalidArgument unless `capacity` is a non-zero multiple of SEGDATA_SIZE.
  static void checkCapacity(uint64_t capacity);

  void write(uint64_t off, const char* data, size_t len);
  // Always returns len; reads never create or recycle segments.
  std::pair<size_t, DataRangeList> read(uint64_t off, char* buf, size_t len);
  // Empties the buffer through the dump callback in the policy's order; the segments' memory
  // goes back once it is empty.
  void dump();
  uint64_t getCurrentOff() const { return currentOff_; }
  size_t size() const;

 private:
  // Completes the segment and hands it to the dump callback; on failure it goes back
  // into the model before the error passes on.
  std::unique_ptr<SegmentData> popAndDump();

  uint64_t currentOff_ = 0;
  size_t maxSegments_;
  SegmentCallback dumpCallback_;
  SegmentCallback loadCallback_;
  DataSource source_;
  SegmentArrays arrays_;  // before model_: the segments' arrays outlive them
  std::unique_ptr<Model> model_;
  std::shared_ptr<ReadBufferPlaceHolder> holder_;
  Pop pop_;
};

}  // namespace DedupEngine
