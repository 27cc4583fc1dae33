/*
 * Reads the chunk maps of one composition record in blocks of up to MAP_BLOCK_RECORDS.
 * BufferControl fetches blocks from the file, and MapReader walks the maps inside them. prepare()
 * must come first, as it sets the record that all later reads refer to. In sequential mode blocks
 * are read in file order and only the latest is kept; in random mode they go through a cache.
 * OffsetMap remembers where each block read so far ends, which lets a seek skip known blocks.
 */
#include "composition_map_reader.h"

#include <algorithm>
#include <cstring>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

constexpr uint64_t BLOCK_BYTES = uint64_t{MAP_BLOCK_RECORDS} * CHUNK_MAP_RECORD_SIZE;
// Block ends reserved up front at most: the blocks of 64 sub-files.
constexpr uint64_t MAX_OFFSET_RESERVE = 64 * SUB_FILE_SIZE / BLOCK_BYTES;

}  // namespace

// ---- MapBuffer ----

MapBuffer::MapBuffer(std::unique_ptr<char[]> data, uint32_t count) : data_(std::move(data)), count_(count) {
  // Takes ownership of the array, which must hold count whole records; its size cannot be checked
  // here. An empty block is refused because callers look at record count - 1.
  if (!data_ || count_ == 0 || count_ > MAP_BLOCK_RECORDS) {
    TOLV_THROW(ex::InvalidArgument, "pBuf[%p], count[%u]", static_cast<void*>(data_.get()), count_);
  }
}

void MapBuffer::check(uint32_t i) const {
  if (!data_ || i >= count_) TOLV_THROW(dex::DedupException, "Access invalid MapBuffer range");
}

ChunkMapRead MapBuffer::getChunkMap(uint32_t i) const {
  check(i);
  return ChunkMapRecord(data_.get() + size_t{i} * CHUNK_MAP_RECORD_SIZE).parse();
}

// Reads just the first 8 bytes of a record, so a binary search need not parse whole maps. Chunk
// number 3 gives offset 3 << 12 = 12288.
uint64_t MapBuffer::getChunkMapOffset(uint32_t i) const {
  check(i);
  // The type bits above the chunk number leave through the shift.
  return be::load64(data_.get() + size_t{i} * CHUNK_MAP_RECORD_SIZE) << 12;
}

// ---- OffsetMap ----

void OffsetMap::set(uint64_t index, const MapBuffer& block) {
  const uint64_t end = block.getChunkMap(block.count() - 1).getEnd();
  if (index < ends_.size()) {
    // A block can be read again in random mode; its end must then match the one noted earlier.
    if (ends_[index] != end) {
      TOLV_THROW(dex::DedupException, "ChunkMap offset mismatch[%llu][%llu]",
                 static_cast<unsigned long long>(ends_[index]), static_cast<unsigned long long>(end));
    }
  } else if (index == ends_.size()) {
    ends_.push_back(end);
  } else {
    // Ends are appended without gaps, because the binary search in seekRead() takes the position
    // in ends_ as the block number.
    TOLV_THROW(dex::DedupException, "buffer index out of order[%llu][%zu]", static_cast<unsigned long long>(index),
               ends_.size());
  }
}

void OffsetMap::clear(uint64_t reserve) {
  ends_.clear();
  // The entries come one per block read; a count from the file only sizes the first step.
  ends_.reserve(static_cast<size_t>(std::min<uint64_t>(reserve, MAX_OFFSET_RESERVE)));
}

// ---- BufferControl ----

BufferControl::BufferControl(CompositionFile& file, bool randomAccess, bool checkCrc)
    : file_(file), randomAccess_(randomAccess), checkCrc_(checkCrc) {}

void BufferControl::prepare(uint64_t headOffset, uint64_t count, uint32_t mapCrc) {
  cache_.clear();
  // UINT64_MAX stands for "no block held", so that block 0 is not mistaken for one already read.
  seqIndex_ = UINT64_MAX;
  seqBlock_.reset();
  offsets_.clear((count + MAP_BLOCK_RECORDS - 1) / MAP_BLOCK_RECORDS);
  nextBlock_ = 0;
  prepared_ = std::make_unique<Prepared>(Prepared{headOffset, count, mapCrc, 0});
  // Sequential reads insist on the file standing at the next block, so the position is set to the
  // first map right behind the head.
  file_.setCurOffset(headOffset + RecordHead::SIZE, 0);
}

std::shared_ptr<const MapBuffer> BufferControl::read(uint64_t index) {
  if (!prepared_) TOLV_THROW(dex::DedupException, "read composition before prepare()");
  Prepared& record = *prepared_;
  const uint64_t first = index * MAP_BLOCK_RECORDS;
  if (first >= record.count) return nullptr;
  if (randomAccess_) {
    if (auto* cached = cache_.get(index)) return *cached;
  } else if (index == seqIndex_) {
    return seqBlock_;
  }

  const uint64_t at = record.head + RecordHead::SIZE + index * BLOCK_BYTES;
  // Asking for the latest block again was answered above; any other block must begin exactly where
  // the previous read stopped.
  if (!randomAccess_ && file_.getCurOffset() != at) {
    TOLV_THROW(dex::DedupException, "try to jump in sequential read mode");
  }
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(record.count - first, MAP_BLOCK_RECORDS));
  const size_t bytes = size_t{count} * CHUNK_MAP_RECORD_SIZE;
  auto data = std::make_unique<char[]>(bytes);
  std::memset(data.get(), 0, bytes);
  file_.setCurOffset(at, 0);
  file_.read(data.get(), bytes);

  if (checkCrc_) {
    record.runningCrc = crc32(record.runningCrc, data.get(), bytes);
    // The CRC covers all maps of the record, so it can be judged only with the last block. Earlier
    // blocks have been handed out by then, and a caller who stops early gets no verdict.
    if (first + count == record.count && record.runningCrc != record.expectedCrc) {
      TOLV_THROW(ex::DataCorrupt, "invalid composition record crc[%s][%llu]", file_.getPath().posix_str().c_str(),
                 static_cast<unsigned long long>(record.head));
    }
  }
  // Shared ownership keeps a block alive for the reader using it after the cache or seqBlock_ has
  // let go.
  auto block = std::make_shared<const MapBuffer>(std::move(data), count);
  if (randomAccess_) {
    cache_.set(index, std::shared_ptr<const MapBuffer>(block));
  } else {
    seqBlock_ = block;
    seqIndex_ = index;
  }
  offsets_.set(index, *block);
  return block;
}

// Returns the first block whose end lies beyond x, or null if none does. With known ends 10, 20
// and 30, x = 20 settles on block 1, which ends at 20, so reading starts at block 2. The block
// found may begin after x when x falls into a hole.
std::shared_ptr<const MapBuffer> BufferControl::seekRead(uint64_t x) {
  uint64_t start = 0;
  if (!offsets_.empty()) {
    // The last block ending at or before x; the one after it is the first that may hold x.
    size_t lo = 0;
    size_t hi = offsets_.size();
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (offsets_.end(mid) <= x) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    if (offsets_.end(lo) > x) {
      nextBlock_ = lo + 1;
      return read(lo);
    }
    start = lo + 1;
  }
  for (uint64_t b = start;; ++b) {
    // Set before the read, so that readMap() later goes on with the block after this one.
    nextBlock_ = b + 1;
    auto block = read(b);
    if (!block) return nullptr;
    if (x < block->getChunkMap(block->count() - 1).getEnd()) return block;
  }
}

void BufferControl::rewind() {
  if (!prepared_) TOLV_THROW(dex::DedupException, "rewind composition before prepare()");
  // Sequential mode starts over completely, file position included. Random mode keeps its cache
  // and known ends, since each read there sets its own position.
  if (!randomAccess_) {
    const Prepared record = *prepared_;
    prepare(record.head, record.count, record.expectedCrc);
    return;
  }
  nextBlock_ = 0;
  prepared_->runningCrc = 0;
}

// ---- MapReader ----

MapReader::MapReader(const CompositionFile& other, bool randomAccess, bool checkCrc)
    : file_(std::make_unique<CompositionFile>(other, 0)), control_(*file_, randomAccess, checkCrc) {}

MapReader::~MapReader() = default;

void MapReader::reset() {
  current_.reset();
  nextIndex_ = 0;
}

ChunkMapRead MapReader::readMap() {
  if (!current_ || nextIndex_ >= current_->count()) {
    current_ = control_.read(control_.takeNextBlock());
    nextIndex_ = 0;
    if (!current_) return ChunkMapRead();
  }
  return current_->getChunkMap(nextIndex_++);
}

// Returns true only if a map covers x. In a hole, nextIndex_ is left at the first map after x:
// with maps 0-4096 and 8192-12288, x = 5000 returns false and the next readMap() gives the map at
// 8192.
bool MapReader::seek(uint64_t x) {
  current_ = control_.seekRead(x);
  nextIndex_ = 0;
  if (!current_) return false;
  const MapBuffer& block = *current_;
  uint32_t lo = 0;
  uint32_t hi = block.count();
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (block.getChunkMapOffset(mid) <= x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const ChunkMapRead map = block.getChunkMap(lo);
  if (map.getOffset() <= x && x < map.getEnd()) {
    nextIndex_ = lo;
    return true;
  }
  nextIndex_ = x >= map.getEnd() ? lo + 1 : lo;
  return false;
}

// Steps past the map it returns, so a following readMap() continues with the next one.
ChunkMapRead MapReader::seekMap(uint64_t x) {
  if (!seek(x)) return ChunkMapRead();
  return current_->getChunkMap(nextIndex_++);
}

// Fetches the remaining blocks for the CRC check alone, then drops the position inside the current
// block.
void MapReader::readToEnd() {
  while (control_.read(control_.takeNextBlock())) {}
  reset();
}

}  // namespace DedupEngine
