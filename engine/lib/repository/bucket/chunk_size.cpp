/*
 * Packs the compression type and stored length of each chunk into a table of 15-bit big-endian
 * entries, reads such a table back from a bucket file, and turns the lengths into byte positions.
 * SizeStore fills the table, parseChunkSize checks its CRC and decodes it, and ChunkSizeKeeper
 * answers range queries from running totals. Writer and reader share entryByte and entryShift, so
 * a change to the layout affects both. A decoded length of 0 marks a compacted chunk.
 */
#include <tolvdedup-engine/repository/chunk_size.h>

#include <unistd.h>

#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// 15360 bytes for 8192 entries plus 2 spare: entries are merged as 4-byte words.
constexpr size_t TABLE_CAPACITY = 15362;
// A word at 15358, where entry 8191 starts, ends on byte 15361, the last of the table. Entry 8192
// would start at 15360 and is refused.
constexpr size_t LAST_WORD_POSITION = 15359;
constexpr uint32_t UNCOMPRESSED_SIZE = 4096;

size_t entryByte(uint32_t index) { return size_t{index} * 15 / 8; }
// Moves 15 bits to their place in a 32-bit word. Entry 1 starts at bit 7 of byte 1, so its shift
// is 32 - 15 - 7 = 10.
unsigned entryShift(uint32_t index) { return 17 - (index * 15) % 8; }

}  // namespace

// ---- SizeStore ----

SizeStore::SizeStore(std::string kind) : kind_(std::move(kind)) {
  if (kind_ == "bucket" || kind_ == "collection") table_ = std::make_unique<uint8_t[]>(TABLE_CAPACITY);
}

void SizeStore::add(CompressType type, uint16_t size) {
  const auto typeValue = static_cast<uint32_t>(type);
  // An uncompressed length of 4096 does not fit in 12 bits, so 0 is stored and the type alone
  // implies the size.
  const uint32_t stored = type == CompressType::Uncompressed ? 0 : size;
  if (typeValue > 7 || stored >= UNCOMPRESSED_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "Invalid type[%u] size[%u]", typeValue, stored);
  }
  if (!table_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow");
  const size_t position = entryByte(count_);
  if (position >= LAST_WORD_POSITION) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u]", static_cast<unsigned>(position));
  }
  uint8_t* word = table_.get() + position;
  // Neighbouring entries share bytes, so the new bits are ORed in. This relies on the table
  // starting zeroed and on entries being added in order.
  be::store32(word, be::load32(word) | (typeValue << 12 | stored) << entryShift(count_));
  ++count_;
}

// ---- parseChunkSize ----

std::vector<uint16_t> parseChunkSize(tolvkit::ScopedFd& file, uint32_t chunkNum, uint32_t expectedCrc) {
  if (chunkNum == 0 || chunkNum > MAX_BUCKET_CHUNKS) {
    TOLV_THROW(ex::InvalidArgument, "Invalid chunkNum[%u]", chunkNum);
  }
  constexpr int64_t TABLE_OFFSET = 64;
  const size_t length = chunkSizeTableBytes(chunkNum);
  // Nine chunks take 17 bytes, but entry 8 is loaded from bytes 15 to 18. The spare bytes stay
  // outside the CRC.
  std::vector<uint8_t> table(length + 2, 0);  // room for the last entry's 4-byte word
  file.lseek(TABLE_OFFSET, SEEK_SET);
  if (file.read(table.data(), length) < length) {
    TOLV_THROW(ex::DataCorrupt, "Invalid bucket size[%s]", file.getPath().posix_str().c_str());
  }
  if (crc32(0, table.data(), length) != expectedCrc) {
    TOLV_THROW(ex::DataCorrupt, "Invalid bucket size[%s] content", file.getPath().posix_str().c_str());
  }
  std::vector<uint16_t> sizes;
  sizes.reserve(chunkNum);
  for (uint32_t i = 0; i < chunkNum; ++i) {
    const size_t position = entryByte(i);
    if (position + 4 > table.size()) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u]", i);
    const uint32_t entry = (be::load32(table.data() + position) >> entryShift(i)) & 0x7FFF;
    const auto type = static_cast<CompressType>(entry >> 12);
    switch (type) {
      case CompressType::Uncompressed: sizes.push_back(UNCOMPRESSED_SIZE); break;
      case CompressType::ZSTD: sizes.push_back(static_cast<uint16_t>(entry & 0xFFF)); break;
      case CompressType::LZ4:
        TOLV_THROW(ex::DedupEngine::DedupException, "other compress type[%u]", static_cast<unsigned>(type));
      default:  // Compacted and the values no writer uses
        sizes.push_back(0);
        break;
    }
  }
  return sizes;
}

// ---- ChunkSizeKeeper ----

ChunkSizeKeeper::ChunkSizeKeeper(const std::vector<uint16_t>& sizes, CompressType bucketType)
    : bucketType_(bucketType) {
  ends_.reserve(sizes.size());
  uint32_t end = 0;
  // Lengths 100, 4096, 4095 give ends 100, 4196, 8291. A compacted chunk repeats the end before
  // it.
  for (const uint16_t size : sizes) ends_.push_back(end += size);
}

uint32_t ChunkSizeKeeper::getChunkSize(uint16_t index) const { return ends_[index] - endBefore(index); }

ChunkSizeKeeper::Position ChunkSizeKeeper::getChunkPos(uint16_t first, uint16_t count, bool allowCompacted) const {
  // Added in 32 bits so that the sum cannot wrap. A count of 0 at the very end is allowed.
  if (uint32_t{first} + count > ends_.size()) {
    TOLV_THROW(ex::InvalidArgument, "Invalid chunk index[%u][%u]", unsigned{first}, unsigned{count});
  }
  Position position;
  position.start = endBefore(first);
  position.chunks.reserve(count);
  for (uint32_t j = first; j < uint32_t{first} + count; ++j) {
    const uint32_t size = ends_[j] - endBefore(j);
    if (size == 0 && !allowCompacted) {
      TOLV_THROW(ex::DedupEngine::DedupException, "reading decompacted chunk [%u]", unsigned{first});
    }
    // The table's type is not kept, so it is derived from the length; a compacted chunk gets the
    // bucket's type with size 0.
    const CompressType type = size >= UNCOMPRESSED_SIZE ? CompressType::Uncompressed : bucketType_;
    position.chunks.emplace_back(type, static_cast<uint16_t>(size));
    position.length += size;
  }
  return position;
}

}  // namespace DedupEngine
