// Run-length maps of a file's chunks.
//
// An address map says: `count` consecutive bucket chunks starting at `address`,
// following itself `repeat` more times; chunk j after the map's untrimmed offset
// is at address + (j mod count). A zero map says: `count` zero chunks. Bit 4 of
// the type byte (isInherit) is carried unchanged through every operation.
//
// ChunkMapRead is the form read back from records; ChunkMapWrite is the form a
// composer grows, which may carry head/tail trims of a repeated map until they
// can be folded into its fields. ChunkMapRecord is the 20-byte stored form.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <tolvdedup-engine/util/chunk_address.h>

namespace DedupEngine {

inline constexpr uint32_t CHUNK_SIZE = 4096;

// (right - left) / 4096; InvalidArgument "left[%llu], right[%llu]" unless left < right
// and left and right - left are multiples of 4096.
uint64_t trim_chunk_count(uint64_t left, uint64_t right);

class ChunkMap {
 public:
  enum class Type : uint8_t { AddressMap = 0, ZeroMap = 1 };
  static constexpr uint8_t INHERIT_FLAG = 0x10;

  virtual ~ChunkMap() = default;
  // Byte offset of the first chunk the map covers.
  virtual uint64_t getOffset() const = 0;
  // Number of chunks covered.
  virtual uint32_t getLength() const = 0;
  // getOffset() + getLength() * 4096.
  uint64_t getEnd() const { return getOffset() + uint64_t{getLength()} * CHUNK_SIZE; }

  Type getType() const { return static_cast<Type>(type_ & 0x0F); }
  bool isZeroMap() const { return getType() == Type::ZeroMap; }
  bool isInherit() const { return (type_ & INHERIT_FLAG) != 0; }
  uint8_t getTypeByte() const { return type_; }

  // DedupException "Invalid type for chunk map number[%u]" for a zero map.
  uint16_t getMapNum() const;
  // DedupException "Invalid type to get address[%u]" for a zero or empty map.
  ChunkAddress getAddress() const;
  // Position inside the run of the chunk at byte `offset`; DedupException for a zero
  // or empty map, InvalidArgument "offset not in chunk map[%u]" outside [getOffset(), end).
  uint16_t getAddressShift(uint64_t offset) const;

 protected:
  ChunkMap() = default;
  ChunkMap(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit);
  ChunkMap(uint64_t offset, uint32_t count, bool isInherit);
  ChunkMap(const ChunkMap&) = default;
  ChunkMap& operator=(const ChunkMap&) = default;

  uint8_t type_ = 0;
  uint64_t offset_ = 0;  // untrimmed offset
  ChunkAddress address_;
  uint32_t count_ = 0;
  uint16_t repeat_ = 0;
};

class ChunkMapRead : public ChunkMap {
 public:
  // The empty map: an address map of count 0.
  ChunkMapRead() = default;
  ChunkMapRead(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit);
  ChunkMapRead(uint64_t offset, uint32_t zeroCount, bool isInherit);

  uint64_t getOffset() const override { return offset_; }
  uint32_t getLength() const override { return (uint32_t{repeat_} + 1) * count_; }

  // DedupException "Invalid type for repeat[%u]" for a zero map.
  uint16_t getRepeat() const;

  // Maps that together cover exactly [left, right) of this map.
  std::vector<ChunkMapRead> trim(uint64_t left, uint64_t right) const;

  bool operator==(const ChunkMapRead& other) const;
};

class ChunkMapWrite : public ChunkMap {
 public:
  ChunkMapWrite() = default;
  ChunkMapWrite(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit);
  ChunkMapWrite(uint64_t offset, uint32_t zeroCount, bool isInherit);
  explicit ChunkMapWrite(const ChunkMapRead& map);

  uint64_t getOffset() const override { return offset_ + uint64_t{headTrim_} * CHUNK_SIZE; }
  uint32_t getLength() const override { return (uint32_t{repeat_} + 1) * count_ - headTrim_ - tailTrim_; }

  uint16_t getRepeat() const { return repeat_; }
  uint32_t getHeadTrim() const { return headTrim_; }
  uint32_t getTailTrim() const { return tailTrim_; }
  // Repeat 0, or no trims.
  bool isIntact() const { return repeat_ == 0 || (headTrim_ == 0 && tailTrim_ == 0); }

  // Appends `number` chunks starting at `address` at byte `offset`. An empty map
  // becomes that address map. False when this map cannot continue there (zero map,
  // inherited, repeated, not adjacent, or not the next address). InvalidArgument
  // "Invalid chunk address" when the run would pass the end of its bucket.
  bool tryExpandMap(uint64_t offset, ChunkAddress address, uint32_t number);
  // Absorbs up to `number` zero chunks at `offset` (an empty map becomes a zero map);
  // returns the offset and count of what was not absorbed.
  std::pair<uint64_t, uint64_t> tryExpandZero(uint64_t offset, uint64_t number);
  // Folds `other`, which must follow this map and hold the same run, into this map's
  // repeat. False and unchanged otherwise.
  bool tryRepeat(const ChunkMapWrite& other);
  // Cuts the map to [left, right); returns the new end. InvalidArgument
  // "Invalid trim range[%llu][%llu], map[%llu][%llu]" when the ranges do not overlap.
  uint64_t trim(uint64_t left, uint64_t right);
  // A repeated, trimmed map as plain maps: a partial leading run, one repeated block and
  // a partial trailing run at most. DedupException for an intact map.
  std::vector<ChunkMapRead> split() const;
  // The intact map as a ChunkMapRead; DedupException "try to convert not intact chunk map".
  ChunkMapRead convert() const;

 private:
  void _compact();

  uint32_t headTrim_ = 0;
  uint32_t tailTrim_ = 0;
};

// The stored form, 20 bytes big-endian: (type byte & 0x1F) << 56 | first chunk number;
// the start address (0 for a zero map); map number << 16 | repeat, or a zero map's count.
class ChunkMapRecord {
 public:
  static constexpr size_t SIZE = 20;

  explicit ChunkMapRecord(const ChunkMapRead& map);
  // Adopts 20 stored bytes.
  explicit ChunkMapRecord(const void* bytes);

  // DataCorrupt "Invalid chunk map type[%llu]" for a type other than 0 or 1, and
  // "invalid ChunkIdx[%u]" for a stored address past the end of a bucket.
  ChunkMapRead parse() const;

  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return SIZE; }

 private:
  std::array<uint8_t, SIZE> bytes_{};
};

}  // namespace DedupEngine
