/*
 * Keeps fixed-size records in numbered slots: a mapped table holds one 8-byte descriptor per slot,
 * and the records go through an AlignedIO, each slot starting on a block boundary. Appending
 * places a slot behind the nearest used one below it, writes the records, then fills in the
 * descriptor; reading goes from descriptor to offset and length. Slots must therefore be filled in
 * ascending order. Per-block checksums are not stored in the table: the Adv writers return them
 * and the Adv reader needs them back. flush hands the AlignedIO to the caller, which ends reading
 * and writing through the object.
 */
#include <tolvdedup-engine/repository/aligned_file.h>

#include <algorithm>
#include <cstring>

#include <tolvkit/checksum/crc32.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

// meta() indexes the raw table as an array of Meta, so this size is the stride between slots.
static_assert(sizeof(AlignedFile::Meta) == 8, "a slot descriptor is 8 bytes");

namespace {

// Zero stays zero, and one byte past a block boundary takes a whole further block.
uint64_t roundUpToBlock(uint64_t length) {
  return (length + AlignedFile::BLOCK_SIZE - 1) / AlignedFile::BLOCK_SIZE * AlignedFile::BLOCK_SIZE;
}

// Descriptors store the offset as a block number, so a remainder would be lost; the upper bound
// has to keep that number within 17 bits.
bool validOffset(uint32_t offset) { return offset <= AlignedFile::MAX_OFFSET && offset % AlignedFile::BLOCK_SIZE == 0; }

}  // namespace

// ---- Meta ----

bool AlignedFile::Meta::empty() const { return be::load32(raw) == 0; }

// The first word packs the block number into its upper 17 bits and the record count into the lower
// 15. Block 3 with 5 records is 3 * 32768 + 5 = 98309; shifting right by 15 gives 3 back, and the
// mask gives 5.
uint32_t AlignedFile::Meta::offset() const { return (be::load32(raw) >> 15) * BLOCK_SIZE; }

uint16_t AlignedFile::Meta::count() const { return static_cast<uint16_t>(be::load32(raw) & 0x7FFF); }

uint32_t AlignedFile::Meta::crc() const { return be::load32(raw + 4); }

// Both values are checked before either word is stored, so a rejected call leaves the descriptor
// as it was. Offset 0 with count 0 encodes to a zero word, which empty() reports as an unused
// slot.
void AlignedFile::Meta::set(uint32_t offset, uint32_t count, uint32_t crc) {
  if (count > MAX_RECORDS || !validOffset(offset)) {
    TOLV_THROW(ex::InvalidArgument, "offset[%u], num[%u]", offset, count);
  }
  be::store32(raw, (offset / BLOCK_SIZE) << 15 | count);
  be::store32(raw + 4, crc);
}

void AlignedFile::Meta::clear() { std::memset(raw, 0, sizeof(raw)); }

// ---- AlignedFile ----

AlignedFile::AlignedFile(uint64_t recordSize, bool crc, tolvkit::ScopedMmap&& table, std::unique_ptr<AlignedIO>&& io,
                         uint32_t dataStart)
    : recordSize_(recordSize), crc_(crc), table_(std::move(table)), io_(std::move(io)), dataStart_(dataStart) {}

void AlignedFile::check_group_idx(uint32_t index) {
  if (index >= SLOT_NUM) TOLV_THROW(ex::InvalidArgument, "index out of range[%u]", index);
}

const AlignedFile::Meta& AlignedFile::meta(const void* table, uint32_t index) {
  check_group_idx(index);
  return static_cast<const Meta*>(table)[index];
}

AlignedFile::Meta& AlignedFile::meta(void* table, uint32_t index) {
  check_group_idx(index);
  return static_cast<Meta*>(table)[index];
}

AlignedFile::Meta& AlignedFile::_meta(uint32_t index) { return meta(table_.get(), index); }

const AlignedFile::Meta& AlignedFile::_cmeta(uint32_t index) const { return meta(table_.cget(), index); }

// The pointer is null once flush() has moved it out; a later read or write then ends in this
// exception instead of a null dereference.
AlignedIO& AlignedFile::_io() const {
  if (!io_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow, empty IO");
  return *io_;
}

// The last checksum covers just the bytes present, without the zero padding that _write adds on
// disk. Two and a half blocks give three values, the third over half a block; _readBlock computes
// the same coverage.
std::vector<uint32_t> AlignedFile::cal_block_crc(const char* buffer, size_t length) {
  std::vector<uint32_t> crcs;
  crcs.reserve((length + BLOCK_SIZE - 1) / BLOCK_SIZE);
  for (size_t at = 0; at < length; at += BLOCK_SIZE) {
    crcs.push_back(crc32(0, buffer + at, std::min<size_t>(BLOCK_SIZE, length - at)));
  }
  return crcs;
}

// Walks down from index - 1 to the nearest used slot and returns its end, rounded up to a block.
// With slots 0 and 2 used, index 5 starts behind slot 2; with none used below, the data begins at
// dataStart.
uint32_t AlignedFile::findLastOffset(const void* table, uint32_t index, uint64_t recordSize, uint32_t dataStart) {
  check_group_idx(index);
  for (uint32_t slot = index; slot-- > 0;) {
    const Meta& below = meta(table, slot);
    if (!below.empty()) return static_cast<uint32_t>(below.offset() + roundUpToBlock(below.count() * recordSize));
  }
  return dataStart;
}

uint32_t AlignedFile::findLastOffset(uint32_t index) const {
  return findLastOffset(table_.cget(), index, recordSize_, dataStart_);
}

// Tests the half-open range from first to end; an end beyond the table is cut off rather than
// raising the index error.
bool AlignedFile::isOccupied(const void* table, uint32_t first, uint32_t end) {
  for (uint32_t slot = first; slot < end && slot < SLOT_NUM; ++slot) {
    if (!meta(table, slot).empty()) return true;
  }
  return false;
}

// Clears descriptors only. The records' bytes stay in the data file, and the next append reuses
// their place because offsets are derived from the slots that remain.
void AlignedFile::rollback(void* table, uint32_t first) {
  for (uint32_t slot = first; slot < SLOT_NUM; ++slot) meta(table, slot).clear();
}

void AlignedFile::rollback(uint32_t first) {
  if (first < SLOT_NUM) rollback(table_.get(), first);
}

// Returns the checksum over the records without padding, or 0 when checksums are switched off;
// read() relies on the same length.
uint32_t AlignedFile::_write(uint32_t offset, const char* buffer, uint32_t count, bool fresh) {
  if (!validOffset(offset) || buffer == nullptr || count > MAX_RECORDS) {
    TOLV_THROW(ex::InvalidArgument, "offset[%u], stBuf[%p], recNum[%u]", offset, static_cast<const void*>(buffer),
               count);
  }
  AlignedIO& io = _io();
  const uint64_t length = count * recordSize_;
  const uint64_t whole = length / BLOCK_SIZE * BLOCK_SIZE;
  if (whole > 0) io.pwrite(buffer, whole, offset, fresh);
  if (length > whole) {
    // The last block goes out whole, its tail zeroed, so every slot ends on a block.
    char block[BLOCK_SIZE] = {};
    std::memcpy(block, buffer + whole, length - whole);
    io.pwrite(block, BLOCK_SIZE, static_cast<uint32_t>(offset + whole), fresh);
  }
  return crc_ ? crc32(0, buffer, length) : 0;
}

uint16_t AlignedFile::append(uint32_t index, const char* buffer, uint16_t count, bool fresh) {
  check_group_idx(index);
  if (!_cmeta(index).empty()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Try to append at a dirty slot[%u], [%s]", index,
               _io().getPath().posix_str().c_str());
  }
  // The descriptor is set after the write has returned, so an exception while writing leaves the
  // slot empty.
  const uint32_t offset = findLastOffset(index);
  const uint32_t crc = _write(offset, buffer, count, fresh);
  _meta(index).set(offset, count, crc);
  return count;
}

std::vector<uint32_t> AlignedFile::appendAdv(uint32_t index, const char* buffer, uint16_t count, bool fresh) {
  append(index, buffer, count, fresh);
  return cal_block_crc(buffer, count * recordSize_);
}

// Rewrites a used slot in place. Its offset stays, so the new records must fit in the blocks
// before the next used slot. Replacing an empty slot with nothing is accepted; with records it
// fails, as there is no offset to reuse.
void AlignedFile::recoverReplace(uint32_t index, const char* buffer, uint16_t count) {
  check_group_idx(index);
  const Meta& current = _cmeta(index);
  if (current.empty()) {
    if (count == 0) return;
    TOLV_THROW(ex::DedupEngine::DedupException, "failed to replace[%u], [%s]", index,
               _io().getPath().posix_str().c_str());
  }
  const uint32_t offset = current.offset();
  // With count 0 nothing is written, but the offset is kept, so a slot at a nonzero offset still
  // counts as used and read() reports its data as missing.
  const uint32_t crc = count == 0 ? 0 : _write(offset, buffer, count, false);
  _meta(index).set(offset, count, crc);
}

std::vector<uint32_t> AlignedFile::recoverReplaceAdv(uint32_t index, const char* buffer, uint16_t count) {
  recoverReplace(index, buffer, count);
  return cal_block_crc(buffer, count * recordSize_);
}

AlignedFile::Records AlignedFile::read(uint32_t index, bool committed) {
  check_group_idx(index);
  const Meta& slot = _cmeta(index);
  const uint64_t length = slot.count() * recordSize_;
  // Covers an unused slot as well as one emptied by recoverReplace.
  if (length == 0) {
    TOLV_THROW(ex::DedupEngine::DataNotExist, "Missing[%s][%u]", _io().getPath().posix_str().c_str(), index);
  }
  auto buffer = std::make_unique<char[]>(length);
  _io().pread(buffer.get(), length, slot.offset(), committed);
  if (crc_ && crc32(0, buffer.get(), length) != slot.crc()) {
    TOLV_THROW(ex::DataCorrupt, "Wrong chunk hash crc[%s][%u]", _io().getPath().posix_str().c_str(), index);
  }
  return {std::move(buffer), slot.count()};
}

// Reads the half-open block range, counted from the slot's start, and verifies each block, whether
// or not the slot checksum is enabled. blockCrcs is indexed by block number within the slot, so it
// must begin at block 0 even when the range does not.
std::unique_ptr<char[]> AlignedFile::_readBlock(uint32_t index, std::pair<uint16_t, uint16_t> blocks,
                                                const std::vector<uint32_t>& blockCrcs, bool committed) {
  const auto [first, end] = blocks;
  if (end <= first) TOLV_THROW(ex::InvalidArgument, "Invalid block position");
  check_group_idx(index);
  const Meta& slot = _cmeta(index);
  const uint64_t dataLength = slot.count() * recordSize_;
  if (uint64_t{end} * BLOCK_SIZE > roundUpToBlock(dataLength)) TOLV_THROW(ex::InvalidArgument, "Invalid block range");
  // A caller's list that stops short would leave blocks unverified: treat it as damage.
  if (blockCrcs.size() < end) {
    TOLV_THROW(ex::DataCorrupt, "Too few block crc[%zu][%u][%s]", blockCrcs.size(), static_cast<unsigned>(end),
               _io().getPath().posix_str().c_str());
  }
  const size_t length = static_cast<size_t>(end - first) * BLOCK_SIZE;
  auto buffer = std::make_unique<char[]>(length);
  _io().pread(buffer.get(), length, slot.offset() + uint32_t{first} * BLOCK_SIZE, committed);
  for (uint32_t block = first; block < end; ++block) {
    const char* data = buffer.get() + static_cast<size_t>(block - first) * BLOCK_SIZE;
    const size_t covered = std::min<uint64_t>(BLOCK_SIZE, dataLength - uint64_t{block} * BLOCK_SIZE);
    if (crc32(0, data, covered) != blockCrcs[block]) {
      TOLV_THROW(ex::DataCorrupt, "Record[%u], blkIdx[%u], path[%s]", index, block,
                 _io().getPath().posix_str().c_str());
    }
  }
  return buffer;
}

// Ranges are pairs of first record and count, ascending and without overlap, though they may
// touch. The result packs the records together in that order; an empty list gives zero records
// without any I/O.
AlignedFile::Records AlignedFile::readAdv(uint32_t index, const std::vector<Range>& ranges,
                                          const std::vector<uint32_t>& blockCrcs, bool committed) {
  std::vector<std::pair<uint16_t, uint16_t>> blockRanges;
  uint64_t total = 0;
  uint64_t previousEnd = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [first, count] = ranges[i];
    if (count == 0 || (i > 0 && first < previousEnd)) TOLV_THROW(ex::InvalidArgument, "Invalid read range");
    const auto blockFirst = static_cast<uint16_t>(first * recordSize_ / BLOCK_SIZE);
    const auto blockEnd = static_cast<uint16_t>(roundUpToBlock((uint64_t{first} + count) * recordSize_) / BLOCK_SIZE);
    // Joins ranges that share a block or lie in neighbouring ones, so no block is read twice. With
    // four records to a block, {0, 2} covers blocks 0 to 1 and {5, 2} blocks 1 to 2, ends
    // excluded, which become 0 to 2; {12, 1} starts at block 3 and opens a new range.
    if (!blockRanges.empty() && blockRanges.back().second >= blockFirst) {
      blockRanges.back().second = std::max(blockRanges.back().second, blockEnd);
    } else {
      blockRanges.emplace_back(blockFirst, blockEnd);
    }
    total += count;
    previousEnd = uint64_t{first} + count;
  }
  const uint64_t outputSize = total * recordSize_;
  auto output = std::make_unique<char[]>(outputSize);
  std::memset(output.get(), 0, outputSize);
  uint64_t copied = 0;
  size_t nextBlockRange = 0;
  std::unique_ptr<char[]> blockBuffer;
  std::pair<uint16_t, uint16_t> current{0, 0};
  for (const auto& [first, count] : ranges) {
    const uint64_t position = first * recordSize_;
    const uint64_t length = count * recordSize_;
    // Joined ranges are at least one block apart, so a position beyond the loaded end belongs to
    // the next one. Otherwise the buffer already loaded serves this range too.
    if (!blockBuffer || uint64_t{current.second} * BLOCK_SIZE < position) {
      if (nextBlockRange == blockRanges.size()) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow");
      current = blockRanges[nextBlockRange++];
      blockBuffer = _readBlock(index, current, blockCrcs, committed);
    }
    const uint64_t start = uint64_t{current.first} * BLOCK_SIZE;
    if (position < start || position + length > uint64_t{current.second} * BLOCK_SIZE) {
      TOLV_THROW(ex::DedupEngine::DedupException, "Invalid block range[%u][%u][%u][%u]", first, count, current.first,
                 current.second);
    }
    if (copied + length > outputSize) {
      TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u][%u]", static_cast<unsigned>(copied),
                 static_cast<unsigned>(outputSize));
    }
    std::memcpy(output.get() + copied, blockBuffer.get() + (position - start), length);
    copied += length;
  }
  if (copied != outputSize) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u][%u]", static_cast<unsigned>(copied),
               static_cast<unsigned>(outputSize));
  }
  return {std::move(output), static_cast<uint16_t>(total)};
}

// Syncs the data before the table's checksum is taken, then gives up ownership of the AlignedIO. A
// second call throws, since _io() finds nothing left.
std::pair<uint32_t, std::unique_ptr<AlignedIO>> AlignedFile::flush() {
  _io().sync();
  return {crc32(0, table_.cget(), TABLE_SIZE), std::move(io_)};
}

}  // namespace DedupEngine
