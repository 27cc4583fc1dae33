#include <tolvdedup-engine/util/cuckoo_hash.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint32_t IN_USE = 1u << 31;
constexpr unsigned FUNCTION_SHIFT = 29;
constexpr uint32_t RECORD_MASK = CuckooHash::MAX_RECORDS - 1;

uint32_t recordOf(uint32_t slotValue) { return slotValue & RECORD_MASK; }
unsigned functionOf(uint32_t slotValue) { return (slotValue >> FUNCTION_SHIFT) & 3; }
uint32_t slotValue(uint32_t record, unsigned function) { return IN_USE | function << FUNCTION_SHIFT | record; }

size_t tableBytes(const std::shared_ptr<const HashData>& data) {
  const uint32_t capacity = data ? data->getMaxHashNum() : 0;
  // An invalid capacity is refused below; the buffer only needs a size.
  return std::has_single_bit(capacity) && capacity <= CuckooHash::MAX_RECORDS ? size_t{capacity} * 2 * sizeof(uint32_t)
                                                                              : sizeof(uint32_t);
}

}  // namespace

CuckooHash::CuckooHash(std::shared_ptr<const HashData> data, std::vector<uint8_t> offsets)
    : data_(std::move(data)),
      functions_(std::move(offsets)),
      table_(tableBytes(data_)),
      slots_(reinterpret_cast<uint32_t*>(table_.data())) {
  const size_t n = functions_.size();
  const uint32_t capacity = data_ ? data_->getMaxHashNum() : 0;
  if (!data_ || !std::has_single_bit(capacity) || capacity > MAX_RECORDS || n > 4 || n == 0 || n == 3) {
    TOLV_THROW(ex::InvalidArgument, "invalid inputs[%u]", static_cast<unsigned>(n));
  }
  keySize_ = data_->hashKeySize();
  for (size_t i = 0; i < n; ++i) {
    if (unsigned{functions_[i]} + 4 > keySize_) {
      TOLV_THROW(ex::InvalidArgument, "invalid hash function[%u][%u]", static_cast<unsigned>(i), unsigned{keySize_});
    }
  }
  functionCount_ = static_cast<uint8_t>(n);
  slotCount_ = capacity * 2;
  mask_ = slotCount_ - 1;
}

uint32_t CuckooHash::slotAt(uint32_t slot) const {
  if (slot >= slotCount_) throw std::out_of_range("cuckoo slot out of range");
  return slots_[slot];
}

uint32_t CuckooHash::hashOf(const uint8_t* key, unsigned function) const {
  const uint8_t* window = key + functions_[function];
  const uint32_t value =
      uint32_t{window[0]} | uint32_t{window[1]} << 8 | uint32_t{window[2]} << 16 | uint32_t{window[3]} << 24;
  return value & mask_;
}

bool CuckooHash::sameKey(uint32_t value, const uint8_t* key) const {
  return std::memcmp(data_->getHashKey(recordOf(value)), key, keySize_) == 0;
}

std::pair<uint32_t, uint32_t> CuckooHash::find(const uint8_t* key) const {
  for (unsigned i = 0; i < functionCount_; ++i) {
    const uint32_t slot = hashOf(key, i);
    const uint32_t value = slots_[slot];
    if (value != 0 && sameKey(value, key)) return {slot, recordOf(value)};
  }
  return {NOT_FOUND, 0};
}

bool CuckooHash::insert(uint32_t record) {
  if (record >= MAX_RECORDS) TOLV_THROW(ex::InvalidArgument, "slotID[%x] is unable to add", record);
  const uint8_t* key = data_->getHashKey(record);
  for (unsigned i = 0; i < functionCount_; ++i) {
    const uint32_t value = slots_[hashOf(key, i)];
    if (value != 0 && sameKey(value, key)) TOLV_THROW(ex::DedupEngine::DedupException, "hash key conflict");
  }
  for (unsigned i = 0; i < functionCount_; ++i) {
    uint32_t& slot = slots_[hashOf(key, i)];
    if (slot == 0) {
      slot = slotValue(record, i);
      return true;
    }
  }
  // Every step can be undone, so a walk that finds no free slot returns to its start.
  const unsigned lastFunction = functionCount_ - 1u;
  const uint32_t start = hashOf(key, lastFunction);
  uint32_t current = start;
  uint32_t moving = record;
  unsigned function = lastFunction;
  while (true) {
    const uint32_t old = slots_[current];
    slots_[current] = slotValue(moving, function);
    if (old == 0) return true;
    const uint32_t evicted = recordOf(old);
    function = (functionOf(old) + 1) % functionCount_;
    current = hashOf(data_->getHashKey(evicted), function);
    moving = evicted;
    if (evicted == record && current == start) return false;
  }
}

void CuckooHash::replace(uint32_t slot, uint32_t record) {
  if (slot >= slotCount_ || slots_[slot] == 0) TOLV_THROW(ex::InvalidArgument, "No entry at pos[%u]", slot);
  if (record >= MAX_RECORDS) TOLV_THROW(ex::InvalidArgument, "slotID[%x] is unable to add", record);
  slots_[slot] = slotValue(record, functionOf(slots_[slot]) & (functionCount_ - 1u));
}

bool CuckooHash::erase(uint32_t record) {
  const uint8_t* key = data_->getHashKey(record);
  for (unsigned i = 0; i < functionCount_; ++i) {
    uint32_t& slot = slots_[hashOf(key, i)];
    if (slot != 0 && sameKey(slot, key)) {
      if (recordOf(slot) != record) return false;
      slot = 0;
      return true;
    }
  }
  return false;
}

std::pair<uint32_t, std::vector<uint32_t>> CuckooHash::size() const {
  std::pair<uint32_t, std::vector<uint32_t>> counts{0, std::vector<uint32_t>(functionCount_, 0)};
  for (uint32_t slot = 0; slot < slotCount_; ++slot) {
    const uint32_t value = slots_[slot];
    if (value == 0) continue;
    ++counts.first;
    ++counts.second[functionOf(value) & (functionCount_ - 1u)];
  }
  return counts;
}

void makeHashFunc(uint8_t keySize, std::pair<uint8_t, uint8_t>& offsets) {
  auto& [a, b] = offsets;
  ++b;
  if (unsigned{b} + 4 <= keySize) return;
  ++a;
  if (unsigned{a} + 7 <= keySize) {
    b = static_cast<uint8_t>(a + 3);
  } else {
    a = 0;
    b = 3;
  }
}

}  // namespace DedupEngine
