// Fixed-size records of the fingerprint indexes. Plain byte arrays copied by value;
// integers big-endian. The index key is the first 10 bytes of a chunk's SHA-256
// fingerprint; the extent index is the chunk index / 32.
//
// SampleRecord (24): key[0..9], address id[10..15] (pool, then 5-byte bucket id),
//   hot id u16[16], popularity u32[18], extent index[22], reserved[23].
// HotRecord (24): bytes 0-15 as above, popularity u32[16], extent index[20], 0[21..23].
// HotRecordOld (20): bytes 0-15 as above, popularity u32[16].
// LLRecord (40): full fingerprint[0..31], packed address u64[32] whose bit 15 is a mark.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <tolvdedup-engine/util/chunk_address.h>

namespace DedupEngine {

inline constexpr size_t INDEX_KEY_SIZE = 10;

class SampleRecord {
 public:
  static constexpr size_t SIZE = 24;

  SampleRecord() = default;

  // Fills bytes 0-22 (popularity 0), leaves byte 23; returns the extent index.
  // InvalidArgument "invalid null hash" for a null fingerprint.
  uint8_t replace(const uint8_t* fingerprint, ChunkAddress address, uint16_t hotId);
  // The previous index format: as replace, but bytes 22 and 23 become 0.
  uint8_t _replaceOldIndex(const uint8_t* fingerprint, ChunkAddress address, uint16_t hotId);

  uint16_t getHotID() const;
  uint32_t getPopular() const;
  void setPopular(uint32_t popular);
  // Saturates at 0xFFFFFFFF.
  void addPopular();
  uint8_t getExtIdx() const { return bytes_[22]; }
  uint64_t getAddrID() const;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::array<uint8_t, SIZE> bytes_{};
};

class HotRecordOld {
 public:
  static constexpr size_t SIZE = 20;

  HotRecordOld() = default;

  uint32_t getPopular() const;
  void addPopular();
  uint64_t getAddrID() const;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::array<uint8_t, SIZE> bytes_{};
};

class HotRecord {
 public:
  static constexpr size_t SIZE = 24;

  HotRecord() = default;
  // Key, address id, popularity and extent index of the sample; the hot id is dropped.
  explicit HotRecord(const SampleRecord& sample);
  // Bytes 0-19 copied, 20-23 zero.
  explicit HotRecord(const HotRecordOld& old);

  uint32_t getPopular() const;
  void addPopular();
  uint8_t getExtIdx() const { return bytes_[20]; }
  uint64_t getAddrID() const;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::array<uint8_t, SIZE> bytes_{};
};

class LLRecord {
 public:
  static constexpr size_t SIZE = 40;
  static constexpr uint64_t MARK_BIT = 0x8000;

  LLRecord() = default;
  // DedupException "format is not compatible" when bit 15 of the address is set.
  LLRecord(const uint8_t* fingerprint, ChunkAddress address, bool mark);

  // The address with the mark cleared, and the mark.
  std::pair<ChunkAddress, bool> getAddress() const;
  uint64_t getAddrID() const;

  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, SIZE> bytes_{};
};

static_assert(sizeof(SampleRecord) == SampleRecord::SIZE);
static_assert(sizeof(HotRecord) == HotRecord::SIZE);
static_assert(sizeof(HotRecordOld) == HotRecordOld::SIZE);
static_assert(sizeof(LLRecord) == LLRecord::SIZE);

}  // namespace DedupEngine
