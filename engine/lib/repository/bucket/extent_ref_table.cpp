/*
 * Keeps the reference counters of one group's extents in one file: a header, then a body of 64
 * segments whose counters are 1 to 4 bytes wide. The header stores each segment's width and a
 * checksum of the body, and turns an extent address into a byte offset and width through running
 * segment starts. A writer loads the table or starts from zeros, adds signed deltas in memory,
 * widens segments where a sum no longer fits, and writes the file once, after which it is spent. A
 * reader loads the same way and answers queries from its buffer.
 */
#include <tolvdedup-engine/repository/extent_ref_table.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/group_id.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// The width codes follow the 4-byte checksum at byte 8 directly and take 2 bits per segment, so 64
// segments fill bytes 12 to 27.
constexpr size_t WIDTH_FIELDS = 12;
constexpr size_t BODY_CRC = 8;
// A segment has 4096 counters (16 buckets of 256 extents), so it fills as many pages as its
// counters have bytes. Segment starts can therefore be kept as page numbers.
constexpr uint32_t PAGE = 4096;

// The low 16 bits hold the extent and the bucket follows, so bits 20 to 25 are the bucket's place
// in its group divided by 16. Bucket 4113 is 17 into its group and lies in segment 1.
uint32_t segmentOf(ExtentAddress address) { return static_cast<uint32_t>((address >> 20) & 63); }

// Position among the segment's counters: bucket 4113, extent 5 gives 1 * 256 + 5 = 261.
uint32_t counterIndex(ExtentAddress address) {
  return static_cast<uint32_t>(((address >> 16) & 15) * 256 + (address & 0xFFFF));
}

// Big-endian, the order set_ref_to_buf writes: bytes 01 2C at width 2 read as 300.
uint32_t readCounter(const uint8_t* at, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

tolvkit::Path tableRelPath(const GroupID& group) { return group.getRelPath().concat(REF_TABLE_SUFFIX); }

// The group of a bucket address (pool << 40 | bucket id).
uint64_t groupOfBucket(uint64_t bucketAddress) { return bucketAddress & ~GROUP_MASK; }

void throwWrongGroup(const GroupID& group, uint64_t bucketAddress) {
  TOLV_THROW(ex::DedupEngine::DedupException, "Wrong extent ref id[%llu], addrID[%llu]",
             static_cast<unsigned long long>(group.value()), static_cast<unsigned long long>(bucketAddress));
}

void checkAddress(const GroupID& group, ExtentAddress address) {
  // The pool is still part of address >> 16, so the same bucket number in another pool is refused
  // as well.
  if (groupOfBucket(address >> 16) != group.value()) throwWrongGroup(group, address >> 16);
  // An extent index beyond a bucket would reach into the next bucket's counters, or
  // past the table.
  if ((address & 0xFFFF) > 255) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid extent index[%u]", static_cast<unsigned>(address & 0xFFFF));
  }
}

// Loads header and body of a table into `buffer`; false when the file does not exist.
bool loadTable(const tolvkit::Path& root, const GroupID& group, uint8_t* buffer,
               std::unique_ptr<ExtentRefTableHeader>& header) {
  const tolvkit::Path path = getRefTablePath(root, group);
  try {
    tolvkit::ScopedFd fd(path, O_RDONLY);
    header = std::make_unique<ExtentRefTableHeader>(fd, OpenAction::Read);
    // A 2-bit code allows at most 4 bytes per counter, so the length stays within 64 * 4 pages,
    // the size of the buffer.
    const uint32_t length = header->getDataLeng();
    // A short read counts as corruption, and it is tested first so that the checksum is not taken
    // over bytes that were never read.
    if (fd.pread(buffer, length, REF_TABLE_BODY_OFFSET) != length || crc32(0, buffer, length) != header->getRefCrc()) {
      TOLV_THROW(ex::DataCorrupt, "Invalid ref table crc[%s]", path.posix_str().c_str());
    }
    return true;
  } catch (const ex::FileNotExist&) {
    // Only a missing file becomes a table of zeros with 1-byte counters. A bad header or checksum
    // goes on to the caller.
    header = std::make_unique<ExtentRefTableHeader>();
    std::memset(buffer, 0, REF_TABLE_BUFFER_SIZE);
    return false;
  }
}

}  // namespace

// ---- paths and counters ----

tolvkit::Path getRefTablePath(const tolvkit::Path& root, const GroupID& group) {
  return tolvkit::Path(root).join(tableRelPath(group));
}

tolvkit::Path prepareRefTablePath(const tolvkit::Path& root, const GroupID& group) {
  return tolvkit::prepareDir(root, tableRelPath(group));
}

void set_ref_to_buf(uint8_t* buffer, uint32_t value, uint64_t width) {
  // Width 4 is left out of the test because it holds any uint32_t, and shifting a 32-bit value by
  // 32 is undefined.
  if (width <= 3 && (value >> (8 * width)) != 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "refCount[%u] > size [%u]", value, static_cast<unsigned>(width));
  }
  for (uint64_t i = 0; i < width; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// ---- ExtentRefTableHeader ----

ExtentRefTableHeader::ExtentRefTableHeader() : IndexHeader(REF_TABLE_MAGIC, 0, 0) {
  // In a fresh table every segment is one page, so segment s starts at page s. The extra entry at
  // index 64 is the end of the last segment and gives the body length.
  for (uint32_t s = 0; s <= REF_TABLE_SEGMENTS; ++s) starts_[s] = static_cast<uint16_t>(s);
}

ExtentRefTableHeader::ExtentRefTableHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, REF_TABLE_MAGIC, DefaultVersion(), action) {
  // The file stores widths only, so the starts are rebuilt as their running sum.
  starts_[0] = 0;
  for (uint32_t s = 0; s < REF_TABLE_SEGMENTS; ++s) {
    starts_[s + 1] = static_cast<uint16_t>(starts_[s] + _getRefSizeFromHeader(s));
  }
}

const char* ExtentRefTableHeader::output() {
  // Width changes touch only starts_, so the codes have to be packed into the header bytes here
  // before those are handed out.
  for (uint32_t s = 0; s < REF_TABLE_SEGMENTS; ++s) _setRefSizeToHeader(s, _getRefSize(s));
  return IndexHeader::output();
}

uint32_t ExtentRefTableHeader::getDataLeng() const { return uint32_t{starts_[REF_TABLE_SEGMENTS]} * PAGE; }

uint32_t ExtentRefTableHeader::getRefCrc() const { return be::load32(get(BODY_CRC)); }

void ExtentRefTableHeader::setRefCrc(uint32_t crc) {
  uint8_t bytes[4];
  be::store32(bytes, crc);
  set(BODY_CRC, bytes, sizeof(bytes));
}

uint8_t ExtentRefTableHeader::_getRefSize(uint32_t segment) const {
  // The checked at() makes a segment number of 64 throw std::out_of_range.
  return static_cast<uint8_t>(starts_.at(segment + 1) - starts_.at(segment));
}

void ExtentRefTableHeader::_setRefSize(uint32_t segment, uint8_t width) {
  if (width < 1 || width > REF_MAX_WIDTH) {
    TOLV_THROW(ex::DedupEngine::DedupException, "size should between [1-%u] you give [%u]", REF_MAX_WIDTH, width);
  }
  const int difference = int{width} - int{_getRefSize(segment)};
  // The segment's own start stays and all later ones move: widening segment 5 from 1 to 2 bytes
  // shifts entries 6 to 64 by one page.
  for (uint32_t s = segment + 1; s <= REF_TABLE_SEGMENTS; ++s) {
    starts_[s] = static_cast<uint16_t>(starts_[s] + difference);
  }
}

uint8_t ExtentRefTableHeader::_getRefSizeFromHeader(uint32_t segment) const {
  const auto byte = static_cast<uint8_t>(*get(WIDTH_FIELDS + segment / 4));
  // The code is the width minus 1, four segments to a byte, lowest bits first: segment 5 uses bits
  // 2 and 3 of byte 13.
  return static_cast<uint8_t>(((byte >> (2 * (segment % 4))) & 3) + 1);
}

void ExtentRefTableHeader::_setRefSizeToHeader(uint32_t segment, uint8_t width) {
  auto byte = static_cast<uint8_t>(*get(WIDTH_FIELDS + segment / 4));
  const unsigned shift = 2 * (segment % 4);
  // Only this segment's two bits are cleared; the other three segments in the byte keep theirs.
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | ((width - 1u) & 3u) << shift);
  set(WIDTH_FIELDS + segment / 4, &byte, 1);
}

std::pair<uint32_t, uint8_t> ExtentRefTableHeader::getRefOffAndSize(ExtentAddress address) const {
  const uint32_t segment = segmentOf(address);
  const uint8_t width = _getRefSize(segment);
  return {uint32_t{starts_[segment]} * PAGE + width * counterIndex(address), width};
}

uint32_t ExtentRefTableHeader::getSegStart(ExtentAddress address) const {
  return uint32_t{starts_.at(segmentOf(address))} * PAGE;
}

void ExtentRefTableHeader::setRefSize(ExtentAddress address, uint8_t width) { _setRefSize(segmentOf(address), width); }

// ---- ExtentRefTableWrite ----

ExtentRefTableWrite::ExtentRefTableWrite(const tolvkit::Path& root, const GroupID& group)
    : group_(group), _pTab(std::make_unique<uint8_t[]>(REF_TABLE_BUFFER_SIZE)) {
  // An empty root means a new table with no file to load. The buffer is already zeroed by
  // make_unique, which matches the fresh header.
  if (root.posix_str().empty()) {
    header_ = std::make_unique<ExtentRefTableHeader>();
    return;
  }
  loadTable(root, group, _pTab.get(), header_);
}

ExtentRefTableWrite::~ExtentRefTableWrite() {
  // The buffer is released only at the end of _flush, so it is still here when a delta was refused
  // or the write failed.
  if (_pTab) {
    TOLV_LOG_WARN("destruct RefTable without flush to disk[%llu]", static_cast<unsigned long long>(group_.value()));
  }
}

// Returns the extents whose counter is 0 after their delta, including those that were 0 before. A
// refused delta throws before _flush, so no file is written, though the deltas ahead of it are
// already in the buffer.
ExtentSet ExtentRefTableWrite::addCountAndFlush(const std::map<ExtentAddress, int64_t>& deltas,
                                                const tolvkit::Path& destination, bool exclusive) {
  ExtentSet zero;
  for (const auto& [address, delta] : deltas) {
    if (!_pTab) TOLV_THROW(ex::DedupEngine::DedupException, "_pTab is null maybe double flush?");
    checkAddress(group_, address);
    auto [offset, width] = header_->getRefOffAndSize(address);
    // Summed in 64 bits so that a result below 0 or above UINT32_MAX is seen instead of wrapping.
    const int64_t updated = int64_t{readCounter(_pTab.get() + offset, width)} + delta;
    const uint64_t bucketId = (address >> 16) & 0xFFFFFFFFFFULL;
    const auto extent = static_cast<unsigned>(address & 0xFFFF);
    if (updated >= (int64_t{1} << 32)) {
      TOLV_THROW(ex::DedupEngine::DedupException,
                 "ref-count is more than UINT32_MAX, bucketID: [%lu], extentIndex: [%u]",
                 static_cast<unsigned long>(bucketId), extent);
    }
    if (delta < 0 && updated < 0) {
      TOLV_THROW(ex::DedupEngine::DedupException,
                 "ref-count should not become below 0, bucketID: [%lu], extentIndex: [%u]",
                 static_cast<unsigned long>(bucketId), extent);
    }
    if (updated == 0) zero.set(address >> 16, static_cast<uint16_t>(extent), true);
    uint32_t needed = 1;
    // Counts the bytes the value needs: 70000 leaves 273, then 1, then 0, which makes 3.
    for (uint64_t rest = static_cast<uint64_t>(updated) >> 8; rest != 0; rest >>= 8) ++needed;
    if (needed > width) {
      _expandTable(address, width, needed);
      // The old offset is stale after widening, since it scales with the width: counter 261 moves
      // from byte 261 of its segment to byte 522.
      std::tie(offset, width) = header_->getRefOffAndSize(address);
    }
    set_ref_to_buf(_pTab.get() + offset, static_cast<uint32_t>(updated), width);
  }
  _flush(destination, exclusive);
  return zero;
}

void ExtentRefTableWrite::_expandTable(ExtentAddress address, uint64_t oldWidth, uint64_t newWidth) {
  if (newWidth == oldWidth) {
    TOLV_THROW(ex::DedupEngine::DedupException, "try to expand table but size don't change [%u]",
               static_cast<unsigned>(newWidth));
  }
  // A width never shrinks: narrowing would drop the high bytes of its counters.
  if (newWidth > REF_MAX_WIDTH || newWidth < oldWidth) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invaild size [%u]", static_cast<unsigned>(newWidth));
  }
  if (!_pTab) TOLV_THROW(ex::DedupEngine::DedupException, "_pTab is null maybe double flush?");
  const uint32_t start = header_->getSegStart(address);
  // The counters are copied out first because the new layout overlaps the old: writing counter 0
  // in 2 bytes would destroy counter 1.
  std::vector<uint32_t> counters(REF_TABLE_SEGMENT_COUNTERS);
  for (uint32_t i = 0; i < REF_TABLE_SEGMENT_COUNTERS; ++i) {
    counters[i] = readCounter(_pTab.get() + start + i * oldWidth, static_cast<uint32_t>(oldWidth));
  }
  const uint64_t remainSrc = start + oldWidth * REF_TABLE_SEGMENT_COUNTERS;
  const uint64_t remainDst = start + newWidth * REF_TABLE_SEGMENT_COUNTERS;
  // A segment may end exactly at the buffer's end: the last one of an all-4-byte table.
  if (remainSrc > REF_TABLE_BUFFER_SIZE || remainDst > REF_TABLE_BUFFER_SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Bug, remainSrc[%u] or remainDst[%u] overflow tabsize[%u]",
               static_cast<unsigned>(remainSrc), static_cast<unsigned>(remainDst), REF_TABLE_BUFFER_SIZE);
  }
  // Must be taken before setRefSize, which makes getDataLeng return the wider length. It is 0 for
  // the last segment.
  const uint64_t rest = header_->getDataLeng() - remainSrc;
  // Source and target can overlap, hence memmove.
  std::memmove(_pTab.get() + remainDst, _pTab.get() + remainSrc, rest);
  header_->setRefSize(address, static_cast<uint8_t>(newWidth));
  for (uint32_t i = 0; i < REF_TABLE_SEGMENT_COUNTERS; ++i) {
    set_ref_to_buf(_pTab.get() + start + i * newWidth, counters[i], newWidth);
  }
}

void ExtentRefTableWrite::_flush(const tolvkit::Path& destination, bool exclusive) {
  if (!_pTab) TOLV_THROW(ex::DedupEngine::DedupException, "_pTab is null maybe double flush?");
  const uint32_t length = header_->getDataLeng();
  // The checksum has to be in the header before output() returns the bytes to write.
  header_->setRefCrc(crc32(0, _pTab.get(), length));
  const tolvkit::Path path = prepareRefTablePath(destination, group_);
  {
    // O_EXCL refuses an existing table, while O_TRUNC drops its content, so that no pages of a
    // wider predecessor remain behind a shorter body.
    tolvkit::ScopedFd fd(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC));
    fd.pwrite(header_->output(), IndexHeader::SIZE, 0);
    fd.pwrite(_pTab.get(), length, REF_TABLE_BODY_OFFSET);
    // The table is moved into the repository later; a move record must never name a
    // table that a crash could still take back.
    fd.fsync();
  }
  // The fsync above covers the file's content; its name in the directory needs a sync of its own.
  syncDirectory(path.dirname());
  // Marks the table as written: the destructor stays silent and further use throws.
  _pTab.reset();
}

// ---- ExtentRefTableRead ----

ExtentRefTableRead::ExtentRefTableRead(const tolvkit::Path& root, const GroupID& group)
    : group_(group), _pTab(std::make_unique<uint8_t[]>(REF_TABLE_BUFFER_SIZE)) {
  // A missing table does not fail the constructor. It answers as all zeros, and missing_ keeps it
  // apart from a table that really holds zeros.
  missing_ = !loadTable(root, group, _pTab.get(), header_);
  if (missing_) {
    TOLV_LOG_ERROR("ExtentRefTableRead ctor catch FileNotExist exception for poolPath [%s], groupID [%llu]",
                   root.posix_str().c_str(), static_cast<unsigned long long>(group.value()));
  }
}

void ExtentRefTableRead::checkBucket(uint64_t bucketAddress) const {
  if (groupOfBucket(bucketAddress) != group_.value()) throwWrongGroup(group_, bucketAddress);
}

uint32_t ExtentRefTableRead::getCount(ExtentAddress address) const {
  checkAddress(group_, address);
  const auto [offset, width] = header_->getRefOffAndSize(address);
  return readCounter(_pTab.get() + offset, width);
}

bool ExtentRefTableRead::hasBucket(uint64_t bucketAddress) const {
  checkBucket(bucketAddress);
  // The shift yields the address of extent 0, so the offset points at the first of the bucket's
  // 256 adjacent counters.
  const auto [offset, width] = header_->getRefOffAndSize(bucketAddress << 16);
  const uint8_t* at = _pTab.get() + offset;
  const size_t length = size_t{width} * 256;
  // The length is 256 times the width, a multiple of 8, so the last word ends exactly at the
  // bucket's end. Byte order does not matter for a test against zero.
  for (size_t i = 0; i < length; i += 8) {
    uint64_t word;
    std::memcpy(&word, at + i, sizeof(word));
    if (word != 0) return true;
  }
  return false;
}

std::bitset<256> ExtentRefTableRead::getBucketExtentSet(uint64_t bucketAddress) const {
  checkBucket(bucketAddress);
  std::bitset<256> extents;
  const auto [offset, width] = header_->getRefOffAndSize(bucketAddress << 16);
  for (uint32_t extent = 0; extent < 256; ++extent) {
    if (readCounter(_pTab.get() + offset + extent * width, width) != 0) extents.set(extent);
  }
  return extents;
}

bool ExtentRefTableRead::empty() const {
  // Scans the whole buffer and not just the body. That works because bytes past the body keep the
  // zeros they were allocated with.
  for (uint32_t i = 0; i < REF_TABLE_BUFFER_SIZE; i += 8) {
    uint64_t word;
    std::memcpy(&word, _pTab.get() + i, sizeof(word));
    if (word != 0) return false;
  }
  return true;
}

}  // namespace DedupEngine
