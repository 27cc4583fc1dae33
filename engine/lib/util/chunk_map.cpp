/*
 * Maps a range of byte offsets either to zeros or to a run of consecutive chunk addresses that may
 * repeat, and stores such a map in a fixed-size big-endian record. ChunkMapWrite is the form that
 * changes: it grows by adjacent chunks, folds equal runs into a repeat and is trimmed at both
 * ends. It turns into ChunkMapRead through convert() when no partial trim remains and through
 * split() when one does. ChunkMapRecord writes a ChunkMapRead to bytes and parses it back. Offsets
 * are in bytes, while lengths, trims and repeats count chunks or runs.
 */
#include <tolvdedup-engine/util/chunk_map.h>

#include <algorithm>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// Compared with the whole type byte, so a zero map that carries the inherit flag does not match
// it.
constexpr uint8_t ZERO_TYPE = static_cast<uint8_t>(ChunkMap::Type::ZeroMap);

// The kind sits in the low four bits and the inherit flag is a separate bit above them, so both
// share one stored byte.
uint8_t typeByte(ChunkMap::Type type, bool isInherit) {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) | (isInherit ? ChunkMap::INHERIT_FLAG : 0));
}

// Moves the index within the same bucket. Callers here pass less than the length of the run, so
// the result still names a chunk of that run.
ChunkAddress advance(ChunkAddress address, uint64_t chunks) {
  return ChunkAddress(address.getPoolID(), address.getBucketID(),
                      static_cast<uint16_t>(address.getChunkIdx() + chunks));
}

}  // namespace

// Checking left and the difference is enough to prove right aligned too. Equal bounds throw
// instead of giving 0, so callers compare the two offsets first. With 4 KiB chunks, 4096 to 12288
// gives 2.
uint64_t trim_chunk_count(uint64_t left, uint64_t right) {
  if (left >= right || left % CHUNK_SIZE != 0 || (right - left) % CHUNK_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "left[%llu], right[%llu]", static_cast<unsigned long long>(left),
               static_cast<unsigned long long>(right));
  }
  return (right - left) / CHUNK_SIZE;
}

// ---- ChunkMap ----

ChunkMap::ChunkMap(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit)
    : type_(typeByte(Type::AddressMap, isInherit)),
      offset_(offset),
      address_(address),
      count_(mapNum),
      repeat_(repeat) {}

ChunkMap::ChunkMap(uint64_t offset, uint32_t count, bool isInherit)
    : type_(typeByte(Type::ZeroMap, isInherit)), offset_(offset), count_(count) {}

// Counts the chunks of a single run without its repeats: a run of 4 with repeat 2 gives 4 here,
// while getLength() gives 12.
uint16_t ChunkMap::getMapNum() const {
  if (isZeroMap()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid type for chunk map number[%u]", unsigned{type_});
  }
  return static_cast<uint16_t>(count_);
}

// An empty map is refused as well, because it has no chunk to address.
ChunkAddress ChunkMap::getAddress() const {
  if (isZeroMap() || count_ == 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid type to get address[%u]", unsigned{type_});
  }
  return address_;
}

uint16_t ChunkMap::getAddressShift(uint64_t offset) const {
  if (isZeroMap() || count_ == 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid type to get address shfit[%u]", unsigned{type_});
  }
  if (offset < getOffset() || offset >= getEnd()) {
    TOLV_THROW(ex::InvalidArgument, "offset not in chunk map[%u]", static_cast<unsigned>(offset / CHUNK_SIZE));
  }
  // The remainder folds every repeat onto the same run. For a run of 4 starting at chunk 8, chunk
  // 13 is 5 chunks in, and 5 % 4 gives shift 1.
  return static_cast<uint16_t>(((offset - offset_) / CHUNK_SIZE) % count_);
}

// ---- ChunkMapRead ----

ChunkMapRead::ChunkMapRead(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit)
    : ChunkMap(offset, address, mapNum, repeat, isInherit) {}

ChunkMapRead::ChunkMapRead(uint64_t offset, uint32_t zeroCount, bool isInherit)
    : ChunkMap(offset, zeroCount, isInherit) {}

uint16_t ChunkMapRead::getRepeat() const {
  if (isZeroMap()) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid type for repeat[%u]", unsigned{type_});
  return repeat_;
}

// Works on a mutable copy, so this map stays as it is. A cut inside a repeated run cannot be held
// in one ChunkMapRead, and that case yields several maps.
std::vector<ChunkMapRead> ChunkMapRead::trim(uint64_t left, uint64_t right) const {
  ChunkMapWrite map(*this);
  map.trim(left, right);
  if (!map.isIntact()) return map.split();
  return {map.convert()};
}

bool ChunkMapRead::operator==(const ChunkMapRead& other) const {
  return type_ == other.type_ && offset_ == other.offset_ && address_ == other.address_ && count_ == other.count_ &&
         repeat_ == other.repeat_;
}

// ---- ChunkMapWrite ----

ChunkMapWrite::ChunkMapWrite(uint64_t offset, ChunkAddress address, uint16_t mapNum, uint16_t repeat, bool isInherit)
    : ChunkMap(offset, address, mapNum, repeat, isInherit) {}

ChunkMapWrite::ChunkMapWrite(uint64_t offset, uint32_t zeroCount, bool isInherit)
    : ChunkMap(offset, zeroCount, isInherit) {}

ChunkMapWrite::ChunkMapWrite(const ChunkMapRead& map) : ChunkMap(map) {}

// An empty map takes on whatever it is given. Otherwise the new chunks must follow directly, in
// offset and in address, and false leaves the map unchanged.
bool ChunkMapWrite::tryExpandMap(uint64_t offset, ChunkAddress address, uint32_t number) {
  if (count_ == 0) {
    type_ = typeByte(Type::AddressMap, false);
    offset_ = offset;
    address_ = address;
    count_ = number;
    repeat_ = 0;
    headTrim_ = tailTrim_ = 0;
    return true;
  }
  // Comparing packed values checks pool, bucket and index together, since the index occupies the
  // low bits. A repeated run cannot grow, because the added chunks would then belong to each
  // repetition.
  if (isZeroMap() || isInherit() || repeat_ != 0 || getEnd() != offset || count_ > 0xFFFF ||
      address_.value() + count_ != address.value()) {
    return false;
  }
  // A run never crosses the end of its bucket.
  if (uint64_t{address_.getChunkIdx()} + count_ + number > ChunkAddress::MAX_CHUNKS_PER_BUCKET) {
    TOLV_THROW(ex::InvalidArgument, "Invalid chunk address");
  }
  count_ += number;
  return true;
}

// Returns the offset and number of the chunks that were not absorbed; a refused call returns its
// own arguments.
std::pair<uint64_t, uint64_t> ChunkMapWrite::tryExpandZero(uint64_t offset, uint64_t number) {
  if (count_ == 0) {
    type_ = ZERO_TYPE;
    offset_ = offset;
    address_ = ChunkAddress();
    repeat_ = 0;
    headTrim_ = tailTrim_ = 0;
  } else if (type_ != ZERO_TYPE || getEnd() != offset) {
    return {offset, number};
  }
  // The count stops at the 32-bit maximum. With 0xFFFFFFFE chunks held and 10 offered, one is
  // taken and the result is the next chunk's offset with 9 left.
  const uint64_t taken = std::min<uint64_t>(number, 0xFFFFFFFFULL - count_);
  count_ += static_cast<uint32_t>(taken);
  return {offset + taken * CHUNK_SIZE, number - taken};
}

// A repeat of n stands for n + 1 runs, so joining repeats 0 and 1 gives 0 + 1 + 1 = 2, three runs
// in all. The limit is tested in 32 bits, before the sum is narrowed to 16.
bool ChunkMapWrite::tryRepeat(const ChunkMapWrite& other) {
  if (isZeroMap() || other.isZeroMap() || !isIntact() || !other.isIntact() || count_ == 0 ||
      isInherit() != other.isInherit() || count_ != other.count_ || address_ != other.address_ ||
      other.offset_ != getEnd() || uint32_t{repeat_} + other.repeat_ + 1 > 0xFFFF) {
    return false;
  }
  repeat_ = static_cast<uint16_t>(repeat_ + other.repeat_ + 1);
  return true;
}

// The range may reach past either end of the map; just the overlap is kept. The opening check
// guarantees that something remains, and unaligned cuts are refused by trim_chunk_count().
uint64_t ChunkMapWrite::trim(uint64_t left, uint64_t right) {
  const uint64_t end = getEnd();
  if (left >= right || getOffset() >= right || end <= left) {
    TOLV_THROW(ex::InvalidArgument, "Invalid trim range[%llu][%llu], map[%llu][%llu]",
               static_cast<unsigned long long>(left), static_cast<unsigned long long>(right),
               static_cast<unsigned long long>(getOffset()), static_cast<unsigned long long>(end));
  }
  // A cut may land inside one repetition, where address and count still have to describe the full
  // run. The cut chunks are therefore added to the trims, and _compact() reduces them.
  if (repeat_ != 0) {
    if (getOffset() < left) headTrim_ += static_cast<uint32_t>(trim_chunk_count(getOffset(), left));
    if (right < end) tailTrim_ += static_cast<uint32_t>(trim_chunk_count(right, end));
    _compact();
  } else if (isZeroMap()) {
    if (offset_ < left) {
      count_ -= static_cast<uint32_t>(trim_chunk_count(offset_, left));
      offset_ = left;
    }
    if (right < end) count_ -= static_cast<uint32_t>(trim_chunk_count(right, end));
  } else {
    if (offset_ < left) {
      // The cut is measured from the old offset, so it must be taken before offset_ moves.
      const uint64_t cut = trim_chunk_count(offset_, left);
      offset_ = left;
      count_ -= static_cast<uint32_t>(cut);
      address_ = advance(address_, cut);
    }
    if (right < end) count_ -= static_cast<uint32_t>(trim_chunk_count(right, end));
  }
  return getEnd();
}

// Turns trims that cover whole runs into a smaller repeat, which leaves each trim shorter than one
// run. A run of 4 with repeat 2 and a head trim of 5 moves on by 4 chunks and keeps repeat 1 and
// head trim 1.
void ChunkMapWrite::_compact() {
  const uint32_t n = count_;
  if (n == 0) return;
  if (headTrim_ >= n) {
    const uint32_t runs = headTrim_ / n;
    offset_ += uint64_t{runs} * n * CHUNK_SIZE;
    repeat_ = static_cast<uint16_t>(repeat_ - runs);
    headTrim_ %= n;
  }
  if (tailTrim_ >= n) {
    repeat_ = static_cast<uint16_t>(repeat_ - tailTrim_ / n);
    tailTrim_ %= n;
  }
  // While runs still repeat, the partial trims must stay apart from the run. Once a single run is
  // left, they are folded into its offset, address and count, and the map is intact again.
  if (repeat_ != 0) return;
  offset_ += uint64_t{headTrim_} * CHUNK_SIZE;
  address_ = advance(address_, headTrim_);
  count_ -= headTrim_ + tailTrim_;
  headTrim_ = tailTrim_ = 0;
}

// Yields at most three maps: the rest of a cut first run, the whole runs as one repeated map, and
// the start of a cut last run.
std::vector<ChunkMapRead> ChunkMapWrite::split() const {
  if (isIntact()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "try to split intact chunk map[%u], type[%u]", count_, unsigned{type_});
  }
  std::vector<ChunkMapRead> pieces;
  // Positions count chunks from offset_, before the head trim, so that pos % count_ is the place
  // within the run.
  uint64_t pos = headTrim_;
  const uint64_t end = headTrim_ + uint64_t{getLength()};
  while (pos < end) {
    const uint64_t r = pos % count_;
    const uint64_t start = offset_ + pos * CHUNK_SIZE;
    if (r != 0) {
      const uint64_t n = std::min<uint64_t>(end - pos, count_ - r);
      pieces.emplace_back(start, advance(address_, r), static_cast<uint16_t>(n), 0, isInherit());
    } else {
      const uint64_t rest = end - pos;
      if (rest < count_) {
        pieces.emplace_back(start, address_, static_cast<uint16_t>(rest), 0, isInherit());
      } else {
        // The stored repeat excludes the first run, hence the minus one: 8 chunks left of a run of
        // 4 become repeat 1.
        pieces.emplace_back(start, address_, static_cast<uint16_t>(count_), static_cast<uint16_t>(rest / count_ - 1),
                            isInherit());
      }
    }
    pos += pieces.back().getLength();
  }
  if (pos != end) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u][%u]", static_cast<unsigned>(pos),
               static_cast<unsigned>(end));
  }
  return pieces;
}

ChunkMapRead ChunkMapWrite::convert() const {
  if (!isIntact()) TOLV_THROW(ex::DedupEngine::DedupException, "try to convert not intact chunk map");
  if (isZeroMap()) return ChunkMapRead(offset_, count_, isInherit());
  return ChunkMapRead(offset_, address_, static_cast<uint16_t>(count_), repeat_, isInherit());
}

// ---- ChunkMapRecord ----

ChunkMapRecord::ChunkMapRecord(const ChunkMapRead& map) {
  // The type byte takes the top 8 bits and the offset, counted in chunks, the rest. A byte offset
  // divided by 4096 needs at most 52 bits, so the two cannot overlap.
  be::store64(bytes_.data(),
              uint64_t{static_cast<uint8_t>(map.getTypeByte() & 0x1F)} << 56 | map.getOffset() / CHUNK_SIZE);
  if (map.isZeroMap()) {
    be::store64(bytes_.data() + 8, 0);
    be::store32(bytes_.data() + 16, map.getLength());
  } else {
    be::store64(bytes_.data() + 8, map.getAddress().value());
    be::store16(bytes_.data() + 16, map.getMapNum());
    be::store16(bytes_.data() + 18, map.getRepeat());
  }
}

// Copies SIZE bytes without a length to check against, so the caller must have that many readable.
ChunkMapRecord::ChunkMapRecord(const void* bytes) {
  std::copy_n(static_cast<const uint8_t*>(bytes), SIZE, bytes_.begin());
}

ChunkMapRead ChunkMapRecord::parse() const {
  const uint64_t head = be::load64(bytes_.data());
  const uint8_t type = static_cast<uint8_t>(head >> 56);
  const bool isInherit = (type & ChunkMap::INHERIT_FLAG) != 0;
  // One shift both turns chunks into bytes and pushes the type byte out of the top.
  const uint64_t offset = head << 12;
  switch (type & 0x0F) {
    case static_cast<uint8_t>(ChunkMap::Type::ZeroMap):
      return ChunkMapRead(offset, be::load32(bytes_.data() + 16), isInherit);
    case static_cast<uint8_t>(ChunkMap::Type::AddressMap):
      // The packed constructor of ChunkAddress throws DataCorrupt for an index past the bucket, so
      // such a record does not become a map.
      return ChunkMapRead(offset, ChunkAddress(be::load64(bytes_.data() + 8)), be::load16(bytes_.data() + 16),
                          be::load16(bytes_.data() + 18), isInherit);
    default: TOLV_THROW(ex::DataCorrupt, "Invalid chunk map type[%llu]", static_cast<unsigned long long>(type));
  }
}

}  // namespace DedupEngine
