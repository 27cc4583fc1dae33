#include <tolvdedup-engine/repository/record_head.h>

#include <cstdint>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

constexpr uint8_t RECORD_HEAD_MAGIC[2] = {'M', 'u'};
constexpr size_t CRC_COVERED = 28;

}  // namespace

size_t get_map_length(CompMajor major) {
  if (major == 1) return CHUNK_MAP_RECORD_SIZE;
  if (major == 0) TOLV_THROW(dex::NotSupportOlderVersion, "Older format not support[%u]", unsigned{major});
  TOLV_THROW(dex::DedupException, "Invalid major [%u]", unsigned{major});
}

size_t RecordHead::getLength(CompMajor major) {
  if (major == 1) return SIZE;
  if (major == 0) TOLV_THROW(dex::NotSupportOlderVersion, "Not support old composition[%u]", unsigned{major});
  TOLV_THROW(dex::DedupException, "Invalid major [%u]", unsigned{major});
}

RecordHead::RecordHead(CompositionStatus status, uint16_t hotId, uint64_t count, uint32_t mapCrc, size_t attrLen,
                       uint32_t attrCrc)
    : major_(1) {
  if (attrLen > UINT32_MAX) TOLV_THROW(ex::InvalidArgument, "File extent attribute too long[%zu]", attrLen);
  uint8_t* b = bytes_.data();
  b[0] = RECORD_HEAD_MAGIC[0];
  b[1] = RECORD_HEAD_MAGIC[1];
  be::store16(b + 2, static_cast<uint16_t>(status));
  be::store16(b + 4, hotId);
  be::store64(b + 6, count);
  be::store32(b + 14, mapCrc);
  be::store16(b + 18, 1);
  be::store32(b + 20, static_cast<uint32_t>(attrLen));
  be::store32(b + 24, attrCrc);
  be::store32(b + 28, crc32(0, b, CRC_COVERED));
}

RecordHead::RecordHead(CompMajor major, uint64_t offset, CompositionFile& file, int mode) : major_(major) {
  const size_t length = getLength(major);
  file.setCurOffset(offset, mode);
  file.read(bytes_.data(), length);
  const uint8_t* b = bytes_.data();
  if (b[0] != RECORD_HEAD_MAGIC[0] || b[1] != RECORD_HEAD_MAGIC[1]) {
    TOLV_THROW(ex::DataCorrupt, "invalid composition record head magic[%s][%llu]", file.getPath().posix_str().c_str(),
               static_cast<unsigned long long>(offset));
  }
  const uint32_t computed = crc32(0, b, CRC_COVERED);
  if (computed != be::load32(b + 28)) {
    TOLV_THROW(ex::DataCorrupt, "invalid composition record head CRC[%u][%llu][%s]", computed,
               static_cast<unsigned long long>(offset), file.getPath().posix_str().c_str());
  }
}

CompositionStatus RecordHead::getStatus() const {
  const uint16_t status = getRawStatus();
  if (status > static_cast<uint16_t>(CompositionStatus::Suspended)) {
    TOLV_THROW(dex::DedupException, "Invalid compostion status[%u]", unsigned{status});
  }
  return static_cast<CompositionStatus>(status);
}

uint16_t RecordHead::getRawStatus() const { return be::load16(bytes_.data() + 2); }
uint16_t RecordHead::getHotId() const { return be::load16(bytes_.data() + 4); }
uint64_t RecordHead::getCount() const { return be::load64(bytes_.data() + 6); }
uint32_t RecordHead::getMapCrc() const { return be::load32(bytes_.data() + 14); }
uint16_t RecordHead::getFlags() const { return be::load16(bytes_.data() + 18); }
uint32_t RecordHead::getAttrLen() const { return be::load32(bytes_.data() + 20); }
uint32_t RecordHead::getAttrCrc() const { return be::load32(bytes_.data() + 24); }

uint64_t RecordHead::getRecordEnd(uint64_t headOffset) const {
  const uint64_t mapBytes = get_map_length(major_) * getCount();
  const uint64_t trailer = hasRedundancy() ? Redundancy::getSize(mapBytes, COMPOSITION_REDUNDANCY_BLOCK) : 0;
  return headOffset + getLength(major_) + mapBytes + getAttrLen() + trailer;
}

}  // namespace DedupEngine
