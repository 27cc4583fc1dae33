#include <tolvdedup-engine/util/index_records.h>

#include <algorithm>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t ADDR_ID_OFFSET = 10;
constexpr size_t ADDR_ID_SIZE = 6;

void storeAddrID(uint8_t* record, ChunkAddress address) {
  uint8_t packed[8];
  be::store64(packed, address.value());
  std::copy_n(packed, ADDR_ID_SIZE, record + ADDR_ID_OFFSET);
}

uint64_t loadAddrID(const uint8_t* record) {
  uint8_t packed[8] = {0, 0};
  std::copy_n(record + ADDR_ID_OFFSET, ADDR_ID_SIZE, packed + 2);
  return be::load64(packed);
}

void addSaturating(uint8_t* field) {
  const uint32_t value = be::load32(field);
  if (value != 0xFFFFFFFFu) be::store32(field, value + 1);
}

void fillSample(uint8_t* record, const uint8_t* fingerprint, ChunkAddress address, uint16_t hotId) {
  if (fingerprint == nullptr) TOLV_THROW(ex::InvalidArgument, "invalid null hash");
  std::copy_n(fingerprint, INDEX_KEY_SIZE, record);
  storeAddrID(record, address);
  be::store16(record + 16, hotId);
  be::store32(record + 18, 0);
}

}  // namespace

// ---- SampleRecord ----

uint8_t SampleRecord::replace(const uint8_t* fingerprint, ChunkAddress address, uint16_t hotId) {
  fillSample(bytes_.data(), fingerprint, address, hotId);
  bytes_[22] = static_cast<uint8_t>(address.getChunkIdx() / CHUNKS_PER_EXTENT);
  return bytes_[22];
}

uint8_t SampleRecord::_replaceOldIndex(const uint8_t* fingerprint, ChunkAddress address, uint16_t hotId) {
  fillSample(bytes_.data(), fingerprint, address, hotId);
  bytes_[22] = 0;
  bytes_[23] = 0;
  return 0;
}

uint16_t SampleRecord::getHotID() const { return be::load16(bytes_.data() + 16); }
uint32_t SampleRecord::getPopular() const { return be::load32(bytes_.data() + 18); }
void SampleRecord::setPopular(uint32_t popular) { be::store32(bytes_.data() + 18, popular); }
void SampleRecord::addPopular() { addSaturating(bytes_.data() + 18); }
uint64_t SampleRecord::getAddrID() const { return loadAddrID(bytes_.data()); }

// ---- HotRecordOld ----

uint32_t HotRecordOld::getPopular() const { return be::load32(bytes_.data() + 16); }
void HotRecordOld::addPopular() { addSaturating(bytes_.data() + 16); }
uint64_t HotRecordOld::getAddrID() const { return loadAddrID(bytes_.data()); }

// ---- HotRecord ----

HotRecord::HotRecord(const SampleRecord& sample) {
  std::copy_n(sample.data(), 16, bytes_.begin());
  std::copy_n(sample.data() + 18, 4, bytes_.begin() + 16);
  bytes_[20] = sample.getExtIdx();
}

HotRecord::HotRecord(const HotRecordOld& old) { std::copy_n(old.data(), HotRecordOld::SIZE, bytes_.begin()); }

uint32_t HotRecord::getPopular() const { return be::load32(bytes_.data() + 16); }
void HotRecord::addPopular() { addSaturating(bytes_.data() + 16); }
uint64_t HotRecord::getAddrID() const { return loadAddrID(bytes_.data()); }

// ---- LLRecord ----

LLRecord::LLRecord(const uint8_t* fingerprint, ChunkAddress address, bool mark) {
  if ((address.value() & MARK_BIT) != 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "format is not compatible");
  }
  std::copy_n(fingerprint, 32, bytes_.begin());
  be::store64(bytes_.data() + 32, address.value() | (mark ? MARK_BIT : 0));
}

std::pair<ChunkAddress, bool> LLRecord::getAddress() const {
  const uint64_t stored = be::load64(bytes_.data() + 32);
  return {ChunkAddress(stored & ~MARK_BIT), (stored & MARK_BIT) != 0};
}

uint64_t LLRecord::getAddrID() const { return (be::load64(bytes_.data() + 32) & ~MARK_BIT) >> 16; }

}  // namespace DedupEngine
