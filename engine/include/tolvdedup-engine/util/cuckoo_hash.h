// The lookup table of the engine's fingerprint indexes: fixed-length keys of a
// separate record store mapped to record numbers, with 1, 2 or 4 hash functions
// that each read a 4-byte little-endian window of the key at a fixed offset.
//
// A slot is a u32: bit 31 in use, bits 29-30 the function that placed it, bits 0-28
// the record index; 0 is free. The table has 2 x getMaxHashNum() slots. No locking:
// lookups may run in parallel only while nobody changes the table.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/platform/large_buffer.h>

namespace DedupEngine {

// The record store under a hash. Keys must stay valid while a hash uses them.
class HashData {
 public:
  virtual ~HashData() = default;
  virtual const uint8_t* getHashKey(uint32_t index) const = 0;
  // Key length K in bytes.
  virtual uint8_t hashKeySize() const = 0;
  // Capacity in records: a power of two, at most 2^29.
  virtual uint32_t getMaxHashNum() const = 0;
};

class CuckooHash {
 public:
  static constexpr uint32_t NOT_FOUND = 0xFFFFFFFFu;
  static constexpr uint32_t MAX_RECORDS = 1u << 29;

  // InvalidArgument "invalid inputs[%u]" (offset count) unless the store is set, its
  // capacity a power of two of at most 2^29, and there are 1, 2 or 4 offsets;
  // "invalid hash function[%u][%u]" (function, K) for a window past the key's end.
  CuckooHash(std::shared_ptr<const HashData> data, std::vector<uint8_t> offsets);

  // (slot, record) of the record whose key equals the K bytes at `key`;
  // (NOT_FOUND, 0) when none.
  std::pair<uint32_t, uint32_t> find(const uint8_t* key) const;
  // Indexes record `record`, displacing occupants when its slots are taken. False when
  // no free slot can be reached: the table then holds what it held before.
  // InvalidArgument "slotID[%x] is unable to add" for record >= 2^29; DedupException
  // "hash key conflict" when an equal key is already indexed.
  bool insert(uint32_t record);
  // Repoints the occupied slot `slot` to `record`, keeping its function number.
  // InvalidArgument "No entry at pos[%u]" for a free or out-of-range slot, and
  // "slotID[%x] is unable to add" for record >= 2^29.
  void replace(uint32_t slot, uint32_t record);
  // Frees the slot holding `record`; false when its key's first match is another record
  // or nothing.
  bool erase(uint32_t record);
  // (slots in use, slots in use per function number).
  std::pair<uint32_t, std::vector<uint32_t>> size() const;

  uint32_t slotCount() const { return slotCount_; }
  // Raw slot content, for inspection; std::out_of_range past the table.
  uint32_t slotAt(uint32_t slot) const;

 private:
  uint32_t hashOf(const uint8_t* key, unsigned function) const;
  bool sameKey(uint32_t slotValue, const uint8_t* key) const;

  std::shared_ptr<const HashData> data_;
  uint32_t slotCount_ = 0;
  uint32_t mask_ = 0;
  std::vector<uint8_t> functions_;
  uint8_t functionCount_ = 0;
  uint8_t keySize_ = 0;
  // Fresh zero pages, large ones where the system has them: a table is sized for its store's
  // capacity, and clearing it, or faulting it in 4 KiB at a time, cost more than its lookups.
  tolvkit::platform::LargeBuffer table_;
  uint32_t* slots_;
};

// Advances a pair of key offsets of a two-function table to the next candidate:
// every pair with a + 3 <= b <= K - 4 in lexicographic order, wrapping to (0, 3).
void makeHashFunc(uint8_t keySize, std::pair<uint8_t, uint8_t>& offsets);

}  // namespace DedupEngine
