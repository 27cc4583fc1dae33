#include <tolvdedup-engine/repository/composition_write.h>

#include <fcntl.h>

#include <cstring>
#include <exception>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

constexpr int CREATE_MODE = O_WRONLY | O_CREAT | O_EXCL;
constexpr int WRITE_MODE = O_WRONLY;
constexpr uint64_t HEADER_SIZE = IndexHeader::SIZE;

uint64_t checkedStart(uint64_t offset, const tolvkit::Path& fallbackRoot) {
  if (offset < HEADER_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "invalid startOff[%llu] to resume[%s]", static_cast<unsigned long long>(offset),
               fallbackRoot.posix_str().c_str());
  }
  return offset;
}

}  // namespace

struct CompositionWrite::Impl {
  struct Record {
    uint64_t head = 0;
    uint16_t hotId = 0;
    uint64_t count = 0;
    uint64_t stepOffset = 0;
    std::unique_ptr<Redundancy> redundancy;
  };

  size_t buffered = 0;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(MAP_BUFFER_SIZE);
  std::unique_ptr<Record> record;
};

CompositionWrite::CompositionWrite(const tolvkit::Path& root, uint8_t stream, uint64_t session)
    : CompositionFile(root, stream, session, CREATE_MODE, 0), writer_(std::make_unique<Impl>()) {
  CompositionHeader header;
  write(header.output(), IndexHeader::SIZE, CREATE_MODE);
}

CompositionWrite::CompositionWrite(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t offset,
                                   const tolvkit::Path& fallbackRoot)
    : CompositionFile(root, stream, session, WRITE_MODE, checkedStart(offset, fallbackRoot), fallbackRoot),
      writer_(std::make_unique<Impl>()) {}

CompositionWrite::~CompositionWrite() {
  if (writer_->record && std::uncaught_exceptions() == 0) {
    try {
      TOLV_LOG_WARN("destruct composition file without end[%s]", getPath().posix_str().c_str());
    } catch (...) {
      TOLV_LOG_WARN("destruct composition file without end[%s]", getRoot().posix_str().c_str());
    }
  }
}

uint64_t CompositionWrite::start(uint16_t hotId) {
  Impl& w = *writer_;
  if (w.buffered != 0 || w.record) {
    TOLV_THROW(dex::DedupException, "Invalid status to start a record[%zu][%llu]", w.buffered,
               static_cast<unsigned long long>(w.record ? w.record->head : 0));
  }
  const uint64_t head = getCurOffset();
  // Nothing may follow the last record.
  checkCompositionEnd();
  if (head < HEADER_SIZE) {
    TOLV_THROW(dex::DedupException, "Invalid head offset[%lld][%s]", static_cast<long long>(head),
               getPath().posix_str().c_str());
  }
  // The head is written when the record ends; its maps start after it, in the next
  // sub-file when the head reaches it.
  setCurOffset(head + RecordHead::SIZE, CREATE_MODE);
  auto record = std::make_unique<Impl::Record>();
  record->head = head;
  record->hotId = hotId;
  record->redundancy = std::make_unique<Redundancy>(COMPOSITION_REDUNDANCY_BLOCK);
  w.record = std::move(record);
  return head;
}

void CompositionWrite::step(const ChunkMapRead& map) {
  Impl& w = *writer_;
  if (!w.record) TOLV_THROW(dex::DedupException, "Bug: invalid workflow");
  if (w.buffered >= MAP_BUFFER_SIZE) TOLV_THROW(dex::DedupException, "offset out of range[%zu]", w.buffered);
  // Refused before anything is buffered, so the record stays as it was.
  if (map.getOffset() < w.record->stepOffset) {
    TOLV_THROW(dex::DedupException, "chunk map out of order, ckMap offset[%llu], stepOff[%llu]",
               static_cast<unsigned long long>(map.getOffset()), static_cast<unsigned long long>(w.record->stepOffset));
  }
  const ChunkMapRecord encoded(map);
  std::memcpy(w.buffer.get() + w.buffered, encoded.data(), ChunkMapRecord::SIZE);
  w.buffered += ChunkMapRecord::SIZE;
  w.record->stepOffset = map.getEnd();
  ++w.record->count;
  if (w.buffered == MAP_BUFFER_SIZE) flushBuf();
}

void CompositionWrite::flushBuf() {
  Impl& w = *writer_;
  if (w.buffered == 0) return;
  if (w.buffered > MAP_BUFFER_SIZE) TOLV_THROW(dex::DedupException, "BUG: offset out of range[%zu]", w.buffered);
  if (!w.record) TOLV_THROW(dex::DedupException, "Bug: invalid workflow");
  w.record->redundancy->scan(w.buffer.get(), w.buffered);
  write(w.buffer.get(), w.buffered, CREATE_MODE);
  w.buffered = 0;
}

std::pair<uint64_t, uint64_t> CompositionWrite::_end(bool withAttributes, const Json::Value& attributes) {
  Impl& w = *writer_;
  if (!w.record) TOLV_THROW(dex::DedupException, "Bug: invalid workflow");
  flushBuf();
  Impl::Record& record = *w.record;
  const uint64_t mapEnd = getCurOffset();

  std::string text;
  uint32_t attrCrc = 0;
  if (withAttributes) {
    text = tolvkit::fmt::to_string(attributes);
    attrCrc = crc32(0, text.data(), text.size());
    if (!text.empty()) write(text.data(), text.size(), CREATE_MODE);
  }
  const Redundancy::Trailer trailer = record.redundancy->flush();
  write(trailer.data.get(), trailer.size, CREATE_MODE);
  const uint64_t end = getCurOffset();

  const uint64_t mapBytes = record.count * ChunkMapRecord::SIZE;
  if (trailer.length != mapBytes || end != record.head + RecordHead::SIZE + mapBytes + text.size() + trailer.size) {
    TOLV_THROW(dex::DedupException, "Error: invalid data[%llu][%llu][%llu][%llu]",
               static_cast<unsigned long long>(record.head), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(record.count), static_cast<unsigned long long>(trailer.length));
  }
  const RecordHead head(withAttributes ? CompositionStatus::Complete : CompositionStatus::Suspended, record.hotId,
                        record.count, trailer.crc, text.size(), attrCrc);
  setCurOffset(record.head, WRITE_MODE);
  write(head.data(), RecordHead::SIZE, WRITE_MODE);
  setCurOffset(end, WRITE_MODE);
  sync();
  w.record.reset();
  return {mapEnd, end};
}

std::set<uint64_t> CompositionWrite::suspend() {
  const auto [mapEnd, end] = _end(false, Json::Value());
  std::set<uint64_t> files;
  for (uint64_t at = mapEnd; at < end; at += SUB_FILE_SIZE) files.insert(at >> 24);
  files.insert(locateOffset(end, 0).index);
  return files;
}

void CompositionWrite::resume(uint64_t headOffset) {
  Impl& w = *writer_;
  if (w.buffered != 0 || w.record) {
    TOLV_THROW(dex::DedupException, "Invalid status to start a record[%zu][%llu]", w.buffered,
               static_cast<unsigned long long>(w.record ? w.record->head : 0));
  }
  CompositionFile reader(*this, 0);
  const RecordHead head(COMPOSITION_MAJOR, headOffset, reader, 0);
  if (head.getRawStatus() != static_cast<uint16_t>(CompositionStatus::Suspended)) {
    TOLV_THROW(dex::DedupException, "Invalid record status to resume[%u]", unsigned{head.getRawStatus()});
  }
  const uint64_t count = head.getCount();
  const uint64_t mapBytes = count * ChunkMapRecord::SIZE;
  const uint64_t mapEnd = headOffset + RecordHead::SIZE + mapBytes;

  // A suspended record has no attributes: it ends with its trailer, and nothing may follow.
  const uint64_t end = mapEnd + Redundancy::getSize(mapBytes, COMPOSITION_REDUNDANCY_BLOCK);
  setCurOffset(end, WRITE_MODE);
  checkCompositionEnd();

  auto record = std::make_unique<Impl::Record>();
  record->head = headOffset;
  record->hotId = head.getHotId();
  record->count = count;
  if (count > 0) {
    char last[ChunkMapRecord::SIZE];
    reader.setCurOffset(mapEnd - ChunkMapRecord::SIZE, 0);
    reader.read(last, sizeof(last));
    record->stepOffset = ChunkMapRecord(last).parse().getEnd();
    const RedundancyReader read = [&reader](char* buffer, size_t length, uint64_t offset) -> size_t {
      if (length == 0) return 0;
      reader.setCurOffset(offset, 0);
      reader.read(buffer, length);
      return length;
    };
    // Continues the map CRC and parity from the stored trailer, before the cut below.
    record->redundancy = std::make_unique<Redundancy>(COMPOSITION_REDUNDANCY_BLOCK, read, mapEnd, mapBytes,
                                                      head.getMapCrc(), reader.getPath());
  } else {
    record->redundancy = std::make_unique<Redundancy>(COMPOSITION_REDUNDANCY_BLOCK);
  }
  shrink(end, mapEnd, WRITE_MODE);
  w.record = std::move(record);
}

}  // namespace DedupEngine
