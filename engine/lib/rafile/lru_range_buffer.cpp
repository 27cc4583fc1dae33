/*
 * Extends an in-memory RangeBuffer with a temporary file, so segments pushed out of memory stay
 * readable until the final dump. The inner buffer hands each popped segment to spill(), offers
 * each new one to restore(), and asks readSpilled() for bytes it lacks; those come from the spill
 * file or else from the read buffer behind ReadBufferPlaceHolder. spilled_ lists the segments
 * whose latest bytes are on disk, while slots_ remembers where each segment was first spilled.
 * LRURangeBuffer has one scratch segment for all its loads, so its content holds only until the
 * next one.
 */
#include <tolvdedup-engine/rafile/lru_range_buffer.h>

#include <cstring>

#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/rafile/read_buffer.h>
#include <tolvdedup-engine/rafile/segment_data.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// Spilled segments are image data: only their owner may enter the folder.
constexpr mode_t kSpillDirMode = 0700;

}  // namespace

ReadBufferPlaceHolder::ReadBufferPlaceHolder(std::shared_ptr<ReadBuffer> readBuffer)
    : readBuffer_(std::move(readBuffer)), scratch_(new char[SEGDATA_SIZE]()) {}

ReadBufferPlaceHolder::~ReadBufferPlaceHolder() = default;

std::pair<size_t, DataRangeList> ReadBufferPlaceHolder::read(uint64_t offset, char* destination, size_t length) {
  const uint64_t aligned = alignment_to_segdata_start(offset);
  // The request must end inside the segment it starts in: offset 4095 with length 2 ends at 4097,
  // past 4096, and is refused.
  if (aligned + SEGDATA_SIZE < offset + length) {
    TOLV_THROW(ex::InvalidArgument, "off [%lu] len[%lu] > leftAlignedOff[%lu] + SEGDATA_SIZE[%lu]", offset, length,
               aligned, SEGDATA_SIZE);
  }
  auto [count, ranges] = readBuffer_->read(aligned, scratch_.get(), SEGDATA_SIZE);
  if (count != SEGDATA_SIZE) {
    TOLV_THROW(ex::DataCorrupt, "off [%lu] len[%lu] ret [%lu] leftAlignedOff[%lu]", offset, length, count, aligned);
  }
  std::memcpy(destination, scratch_.get() + (offset - aligned), length);
  return {length, extractDataRange(offset, length, ranges)};
}

LRURangeBuffer::LRURangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeholder, const tolvkit::Path& root)
    : scratch_(new char[SEGDATA_SIZE]()),
      spillFile_(std::make_unique<tolvkit::ScopedTempFile>(
          tolvkit::prepareDir(root, tolvkit::Path(REPO_DIR_WRITE_BUFF).join(WRITE_BUFF_PREFIX), kSpillDirMode), true)),
      placeholder_(std::move(placeholder)) {
  // The callbacks capture this, so the inner buffer works only while this object stays at its
  // address.
  inner_ = std::make_unique<RangeBuffer>(
      placeholder_, [this](SegmentData& seg) { spill(seg); }, [this](SegmentData& seg) { restore(seg); },
      [this](uint64_t offset, char* destination, size_t length) { return readSpilled(offset, destination, length); },
      RangeBuffer::Pop::LRU);
}

LRURangeBuffer::~LRURangeBuffer() = default;

tolvkit::Path LRURangeBuffer::getSpillPath() const { return spillFile_->getPath(); }

void LRURangeBuffer::loadSlot(const SegmentDataFile& record) {
  record.load(spillFile_->getPath(), scratch_.get(), SEGDATA_SIZE);
}

// A segment keeps its first slot for good: if segment 0 took slot 0, came back and is spilled
// again, it overwrites slot 0 and spillEnd_ does not grow.
void LRURangeBuffer::spill(SegmentData& seg) {
  const uint64_t start = seg.getStart();
  auto slot = slots_.find(start);
  if (slot == slots_.end()) {
    spilled_[start] = seg.dump(spillFile_->getPath(), spillEnd_);
    slots_[start] = spillEnd_;
    // Advanced only after the dump succeeded, so a failed first spill leaves no slot behind.
    spillEnd_ += seg.getLength();
    return;
  }
  // The slot now holds these bytes, so only the new record's CRC describes it.
  spilled_[start] = seg.dump(spillFile_->getPath(), slot->second);
}

void LRURangeBuffer::restore(SegmentData& seg) {
  auto found = spilled_.find(seg.getStart());
  if (found == spilled_.end()) return;
  loadSlot(*found->second);
  seg.write(seg.getStart(), scratch_.get(), SEGDATA_SIZE);
  // Erased last, so a slot that fails to load stays listed.
  spilled_.erase(found);
}

std::pair<size_t, DataRangeList> LRURangeBuffer::readSpilled(uint64_t offset, char* destination, size_t length) {
  const uint64_t start = alignment_to_segdata_start(offset);
  auto found = spilled_.find(start);
  if (found == spilled_.end()) return placeholder_->read(offset, destination, length);
  loadSlot(*found->second);
  std::memcpy(destination, scratch_.get() + (offset - start), length);
  return {length, {{offset, length, DataSrcType::LRUBuffer}}};
}

void LRURangeBuffer::dump(ImageSink* file, ReadBuffer* readBuffer) {
  if (file == nullptr) TOLV_THROW(ex::InvalidArgument, "dedup file can not be null");
  if (readBuffer == nullptr) TOLV_THROW(ex::InvalidArgument, "read buffer can not be null");
  // Emptying the inner buffer first puts the latest bytes of every segment into the spill file,
  // the loop's only source.
  inner_->dump();
  for (const auto& [start, record] : spilled_) {
    // WriteBufferFull makes the loop load and offer the same segment again; any other exception
    // ends the dump.
    for (;;) {
      loadSlot(*record);
      try {
        file->write(start, scratch_.get(), SEGDATA_SIZE);
        break;
      } catch (const ex::DedupEngine::WriteBufferFull&) {
        continue;
      }
    }
    readBuffer->update(start, scratch_.get(), SEGDATA_SIZE);
  }
}

}  // namespace DedupEngine
