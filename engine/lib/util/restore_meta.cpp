/*
 * Reads and writes restore metadata in place, in a buffer that the caller owns and must keep
 * alive. The buffer starts with a chunk map record and also holds a 64-bit key id and one 16-bit
 * word per mapped chunk. The constructors check the buffer length against the map number, and the
 * accessors then rely on that and check no more than the index.
 */
#include <tolvdedup-engine/util/restore_meta.h>

#include <algorithm>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint32_t MAX_STORED_SIZE = 4096;
// Size and algorithm share 16 bits. The largest size, 4096, is 2^12 and needs 13 bits, which
// leaves 3 bits for algorithms 0 to 7.
constexpr uint32_t ALGORITHM_LIMIT = 8;
constexpr uint32_t SIZE_BITS = 13;

[[noreturn]] void throwShort(size_t length, size_t minimum, bool isContainData) {
  TOLV_THROW(ex::InvalidArgument, "Invalid meta length[%zu], minLen[%zu], isContainData[%d]", length, minimum,
             isContainData ? 1 : 0);
}

}  // namespace

RestoreMetaWrapper::RestoreMetaWrapper(char* buffer, size_t length) : buffer_(buffer) {
  if (buffer == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "Invalid argument[%p][%u]", static_cast<void*>(buffer), 0u);
  }
  // The length comes with the bytes: nothing past it is ever read.
  if (length < getRecLength()) throwShort(length, getRecLength(), true);
  // The order matters: the record must fit before it is parsed, and the full length is known only
  // once the map number has been read.
  mapNum_ = ChunkMapRecord(buffer).parse().getMapNum();
  if (mapNum_ == 0) {
    TOLV_THROW(ex::InvalidArgument, "Invalid argument[%p][%u]", static_cast<void*>(buffer), 0u);
  }
  if (length < getLength()) throwShort(length, getLength(), true);
}

RestoreMetaWrapper::RestoreMetaWrapper(const ChunkMapRead& map, char* buffer, size_t length, bool isContainData)
    : buffer_(buffer), mapNum_(map.getMapNum()) {
  if (buffer == nullptr || mapNum_ == 0) {
    TOLV_THROW(ex::InvalidArgument, "Invalid argument[%p][%u]", static_cast<void*>(buffer), unsigned{mapNum_});
  }
  // Pass true if the key id or the words will be used, since false checks room for the record
  // alone.
  const size_t minimum = isContainData ? getLength() : getRecLength();
  if (length < minimum) throwShort(length, minimum, isContainData);
  const ChunkMapRecord record(map);
  std::copy_n(record.data(), ChunkMapRecord::SIZE, reinterpret_cast<uint8_t*>(buffer));
}

ChunkMapRead RestoreMetaWrapper::getChunkMap() const { return ChunkMapRecord(buffer_).parse(); }

uint64_t RestoreMetaWrapper::getDataKeyID() const { return be::load64(buffer_ + KEY_ID_OFFSET); }

void RestoreMetaWrapper::setDataKeyID(uint64_t id) { be::store64(buffer_ + KEY_ID_OFFSET, id); }

void RestoreMetaWrapper::checkIndex(size_t index) const {
  if (index >= mapNum_) TOLV_THROW(ex::InvalidArgument, "Index out of range[%zu][%u]", index, unsigned{mapNum_});
}

CompressInfo RestoreMetaWrapper::getCompressInfo(size_t index) const {
  checkIndex(index);
  const uint16_t word = be::load16(buffer_ + WORDS_OFFSET + 2 * index);
  // The word 0xF000 splits into algorithm 7 and size 4096.
  return CompressInfo{static_cast<uint8_t>(word >> SIZE_BITS), static_cast<uint16_t>(word & ((1u << SIZE_BITS) - 1))};
}

void RestoreMetaWrapper::setCompressInfo(size_t index, const CompressInfo& info) {
  checkIndex(index);
  // Checked before packing, because a size of 8192 or more would run into the algorithm bits.
  if (info.size > MAX_STORED_SIZE || info.algorithm >= ALGORITHM_LIMIT) {
    TOLV_THROW(ex::InvalidArgument, "Invalid compress info[%u][%u]", unsigned{info.size}, unsigned{info.algorithm});
  }
  be::store16(buffer_ + WORDS_OFFSET + 2 * index,
              static_cast<uint16_t>(uint32_t{info.algorithm} << SIZE_BITS | info.size));
}

}  // namespace DedupEngine
