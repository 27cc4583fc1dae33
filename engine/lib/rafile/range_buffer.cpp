/*
 * Collects writes in 4096-byte segments and hands segments on through a callback when room is
 * needed or dump() empties the buffer. write() and read() split a request at segment boundaries
 * and look up each piece by its segment start in a Model, which also decides which segment leaves
 * first. When the buffer is full, the popped segment is completed from the source, passed to the
 * dump callback and then reused for the new offset. Under Pop::Begin requests below currentOff_
 * are refused; under Pop::LRU that mark is not checked.
 */
#include <tolvdedup-engine/rafile/range_buffer.h>

#include <algorithm>
#include <limits>
#include <map>

#include <tolvdedup-engine/rafile/segment_data.h>
#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/exception/classes.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

[[noreturn]] void throwPopFromEmpty(size_t maxSegments) {
  TOLV_THROW(ex::InvalidArgument, "[bug] pop from empty range buffer, usage[%lu] capacity[%lu]", 0UL,
             maxSegments * SEGDATA_SIZE);
}

// Segments leave in ascending start order.
class BeginModel : public RangeBuffer::Model {
 public:
  explicit BeginModel(size_t maxSegments) : maxSegments_(maxSegments) {}

  SegmentData* get(uint64_t off) override {
    auto found = _off2SegData.find(off);
    return found == _off2SegData.end() ? nullptr : found->second.get();
  }

  SegmentData* set(uint64_t off, std::unique_ptr<SegmentData>&& seg) override {
    if (!seg) {
      TOLV_THROW(ex::InvalidArgument, "[bug] pSegData is null, off[%lu], _off2SegData.size()[%lu] capacity[%lu]", off,
                 _off2SegData.size(), maxSegments_ * SEGDATA_SIZE);
    }
    if (_off2SegData.size() >= maxSegments_) {
      TOLV_THROW(ex::Exception, "[bug] write buffer full, off[%lu] _off2SegData.size()[%lu] capacity[%lu]", off,
                 _off2SegData.size(), maxSegments_ * SEGDATA_SIZE);
    }
    // try_emplace leaves seg with the caller when the offset is already taken, so the throw below
    // loses no data.
    auto [at, inserted] = _off2SegData.try_emplace(off, std::move(seg));
    if (!inserted) TOLV_THROW(ex::InvalidArgument, "[bug] off[%lu] already exist in range buffer", off);
    return at->second.get();
  }

  size_t size() const override { return _off2SegData.size(); }
  // Only while not empty.
  uint64_t lowestStart() const { return _off2SegData.begin()->first; }

  std::unique_ptr<SegmentData> pop() override {
    if (_off2SegData.empty()) throwPopFromEmpty(maxSegments_);
    std::unique_ptr<SegmentData> seg = std::move(_off2SegData.begin()->second);
    _off2SegData.erase(_off2SegData.begin());
    return seg;
  }

 private:
  const size_t maxSegments_;
  std::map<uint64_t, std::unique_ptr<SegmentData>> _off2SegData;
};

// Segments leave least recently used first.
class LRUModel : public RangeBuffer::Model {
 public:
  explicit LRUModel(size_t maxSegments) : maxSegments_(maxSegments) {}

  // The lookup also makes the segment the most recently used one, so reads as well as writes delay
  // its departure.
  SegmentData* get(uint64_t off) override {
    auto* found = _lru.get(off);
    return found == nullptr ? nullptr : found->get();
  }

  SegmentData* set(uint64_t off, std::unique_ptr<SegmentData>&& seg) override {
    if (!seg) {
      TOLV_THROW(ex::InvalidArgument, "[bug] pSegData is null, off[%lu], _lru.size()[%lu] capacity[%lu]", off,
                 _lru.size(), maxSegments_ * SEGDATA_SIZE);
    }
    if (_lru.size() >= maxSegments_) {
      TOLV_THROW(ex::Exception, "[bug] write buffer full, SEGDATA_SIZE[%lu] _lru.size()[%lu] capacity[%lu]",
                 SEGDATA_SIZE, _lru.size(), maxSegments_ * SEGDATA_SIZE);
    }
    // Unlike BeginModel this does not test for an existing offset; write() calls set() only after
    // get() found nothing there.
    return _lru.set(off, std::move(seg))->get();
  }

  size_t size() const override { return _lru.size(); }

  std::unique_ptr<SegmentData> pop() override {
    if (_lru.size() == 0) throwPopFromEmpty(maxSegments_);
    return _lru.popFront().second;
  }

 private:
  const size_t maxSegments_;
  // The capacity is checked above, so the cache itself never evicts.
  tolvkit::LRUCache<uint64_t, std::unique_ptr<SegmentData>, std::numeric_limits<size_t>::max()> _lru;
};

}  // namespace

RangeBuffer::RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> holder, const SegmentCallback& dumpCallback,
                         const SegmentCallback& loadCallback, const DataSource& source, Pop pop, uint64_t capacity)
    : maxSegments_(capacity / SEGDATA_SIZE),
      dumpCallback_(dumpCallback),
      loadCallback_(loadCallback),
      source_(source),
      arrays_(maxSegments_),
      holder_(std::move(holder)),
      pop_(pop) {
  // The division above rounds down, so a capacity of 6144 would pass as one segment without this
  // check.
  checkCapacity(capacity);
  switch (pop) {
    case Pop::Begin: model_ = std::make_unique<BeginModel>(maxSegments_); break;
    case Pop::LRU: model_ = std::make_unique<LRUModel>(maxSegments_); break;
    default: TOLV_THROW(ex::InvalidArgument, "[bug] invalid pop policy[%d]", static_cast<int>(pop));
  }
}

RangeBuffer::~RangeBuffer() = default;

void RangeBuffer::checkCapacity(uint64_t capacity) {
  if (capacity == 0 || capacity % SEGDATA_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "range buffer capacity[%lu] is not a positive multiple of SEGDATA_SIZE[%lu]",
               capacity, SEGDATA_SIZE);
  }
}

size_t RangeBuffer::size() const { return model_->size(); }

// Takes out the segment the model chooses and returns it for reuse. With a dump callback, the
// source first fills the bytes never written: a segment holding only byte 0 causes a read of 4095
// bytes at offset 1. Without a callback the content is dropped and the source is not asked.
std::unique_ptr<SegmentData> RangeBuffer::popAndDump() {
  std::unique_ptr<SegmentData> seg = model_->pop();
  if (!dumpCallback_) return seg;
  try {
    seg->fillup(source_);
    dumpCallback_(*seg);
  } catch (...) {
    // The segment's bytes exist nowhere else; a retried write must find them again.
    const uint64_t start = seg->getStart();
    // The pop has just made room, so set() does not find the buffer full here.
    model_->set(start, std::move(seg));
    throw;
  }
  return seg;
}

void RangeBuffer::write(uint64_t off, const char* data, size_t len) {
  if (off < currentOff_ && pop_ == Pop::Begin) {
    TOLV_THROW(ex::InvalidArgument, "[bug] write before currentOff[%lu] off[%lu]", currentOff_, off);
  }
  // The type is what later reads report as the origin of the written bytes.
  const DataSrcType type = pop_ == Pop::Begin ? DataSrcType::WriteBuffer : DataSrcType::LRUBuffer;
  const uint64_t end = off + len;
  // Ten bytes at 4090 take two rounds: 4090 to 4096 in segment 0, then 4096 to 4100 in segment
  // 4096. If a later round throws, the pieces before it are already stored.
  for (uint64_t s = alignment_to_segdata_start(off); s < end; s += SEGDATA_SIZE) {
    const uint64_t from = std::max(off, s);
    const uint64_t to = std::min(alignment_to_segdata_end(from), end);
    SegmentData* seg = model_->get(s);
    if (seg == nullptr) {
      std::unique_ptr<SegmentData> fresh;
      if (model_->size() >= maxSegments_) {
        fresh = popAndDump();
        // The segment must carry its new start before the load callback runs, since a callback
        // such as LRURangeBuffer::restore() finds the saved bytes by getStart().
        fresh->reset(s, SEGDATA_SIZE);
      } else {
        fresh = SegmentDataFactory::createWriteSegmentData(s, SEGDATA_SIZE, type, arrays_.take());
      }
      // Earlier bytes go in before the new ones; in the other order they would overwrite what is
      // being written.
      if (loadCallback_) loadCallback_(*fresh);
      seg = model_->set(s, std::move(fresh));
      // Once the buffer is full the next new segment pushes out the lowest one, so the mark
      // follows the lowest start held. With eight segments from 0 on, writing the ninth hands on
      // segment 0 and moves the mark to 4096.
      if (pop_ == Pop::Begin && model_->size() == maxSegments_) {
        currentOff_ = static_cast<BeginModel&>(*model_).lowestStart();
      }
    }
    seg->write(from, data, to - from);
    data += to - from;
  }
}

std::pair<size_t, DataRangeList> RangeBuffer::read(uint64_t off, char* buf, size_t len) {
  if (off < currentOff_ && pop_ == Pop::Begin) {
    TOLV_THROW(ex::InvalidArgument, "[bug] read before currentOff[%lu] off[%lu]", currentOff_, off);
  }
  DataRangeList result;
  const uint64_t end = off + len;
  for (uint64_t s = alignment_to_segdata_start(off); s < end; s += SEGDATA_SIZE) {
    const uint64_t from = std::max(off, s);
    const uint64_t to = std::min(alignment_to_segdata_end(from), end);
    const size_t n = to - from;
    SegmentData* seg = model_->get(s);
    // A segment that is not buffered is read straight from the source and is not added, so reading
    // never pushes anything out.
    DataRangeList list = seg != nullptr ? seg->read(from, buf, n, source_).second : source_(from, buf, n).second;
    result.splice(result.end(), list);
    buf += n;
  }
  return {len, std::move(result)};
}

void RangeBuffer::dump() {
  while (model_->size() > 0) {
    std::unique_ptr<SegmentData> seg = popAndDump();
    // Moved after each segment, so a dump that throws part way still leaves the mark behind the
    // last one handed on.
    currentOff_ = seg->getStart() + SEGDATA_SIZE;
    arrays_.giveBack(seg->getData());
  }
  // Reached only when no segment is left; an exception skips it while the remaining segments still
  // use their arrays.
  arrays_.release();
}

}  // namespace DedupEngine
