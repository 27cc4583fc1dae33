/*
 * Writes the bucket, extent and composition lists of one run, first as three separate files and
 * then as one joined file, and reads them back. CompactListWrite appends records through one
 * writer per list, and its flush copies the three finished files end to end in that fixed order.
 * The joined file holds no table of offsets, so CompactListRead opens the lists front to back and
 * works out where the next one starts from the record counts before it. The sequence id travels in
 * the composition header, and writer and reader share one check of it.
 */
#include <tolvdedup-engine/repository/compact_list.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/stream_set.h>

#include "util/header_field.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// The id fills bytes 20 to 27 of the header, right behind the record CRC at 16 to 19. Moving it
// would make the id of existing files read wrong.
constexpr size_t SEQUENCE_ID_OFFSET = 20;
constexpr uint64_t INVALID_SEQUENCE_ID = ~uint64_t{0};
// Works as a mask only while BUCKETS_PER_GROUP is a power of two.
constexpr uint64_t LOW_BUCKET_BITS = GroupID::BUCKETS_PER_GROUP - 1;

void checkSequenceID(uint64_t id) {
  if (id == INVALID_SEQUENCE_ID) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid compactListSequenceID value : [%llu]",
               static_cast<unsigned long long>(id));
  }
}

// The factory reads the header from wherever the descriptor stands, so it suits lists that begin
// at byte 0. Lists further into a joined file need a factory that seeks first.
template <class H>
RecordHeaderFactory readHeader() {
  return
      [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> { return std::make_unique<H>(fd, OpenAction::Read); };
}

enum class Section { Extent, Composition };

// Positions the descriptor at a list of the joined file. ScopedFd::lseek would raise its
// own text; these name the list that was looked for.
void seekToList(tolvkit::ScopedFd& fd, uint64_t offset, Section section) {
  const off_t ret = ::lseek(fd.getFd(), static_cast<off_t>(offset), SEEK_SET);
  // The sign is tested before the cast, because -1 turned into uint64_t would equal an all-ones
  // offset.
  if (ret >= 0 && static_cast<uint64_t>(ret) == offset) return;
  // errno means something only when lseek failed. A seek that succeeded but landed elsewhere
  // leaves it unset, so EIO stands in.
  const int err = ret < 0 ? errno : EIO;
  const auto off = static_cast<unsigned long long>(offset);
  const auto got = static_cast<unsigned long long>(ret);
  if (section == Section::Extent) {
    TOLV_THROW_ERRNO(err, "failed to lseek to extent header in compact list, extentOffset [%llu], ret [%llu]", off,
                     got);
  }
  TOLV_THROW_ERRNO(err,
                   "failed to lseek to composition list header in compact list, compositionOffset [%llu], ret [%llu]",
                   off, got);
}

// Walks every member of every pool in ascending order.
template <class F>
void forEachMember(const StreamSet& set, F&& f) {
  // The counter is wider than the uint8_t pool id, so the loop would still end with 256 pools.
  for (unsigned pool = 0; pool < StreamSet::POOLS; ++pool) {
    const BitSet& bits = set[static_cast<uint8_t>(pool)];
    // An empty pool gives END from front() at once and is skipped without a call to f.
    for (uint64_t pos = bits.front(); pos != BitSet::END; pos = bits.next(pos)) f(static_cast<uint8_t>(pool), pos);
  }
}

}  // namespace

// ---- headers ----

BucketListN64Header::BucketListN64Header() : RecordN64Header(DEL_BUCKET_MAGIC, 0, 0) {}
BucketListN64Header::BucketListN64Header(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, DEL_BUCKET_MAGIC, DefaultVersion(), action) {}

DelExtentHeader::DelExtentHeader() : RecordN64Header(DEL_EXTENT_MAGIC, 0, 0) {}
DelExtentHeader::DelExtentHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, DEL_EXTENT_MAGIC, DefaultVersion(), action) {}

GroupListN64Header::GroupListN64Header() : RecordN64Header(EXTENT_REF_GROUP_ID_MAGIC, 0, 0) {}
GroupListN64Header::GroupListN64Header(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, EXTENT_REF_GROUP_ID_MAGIC, DefaultVersion(), action) {}

CompositionListHeader::CompositionListHeader(uint64_t compactListSequenceID)
    : RecordN64Header(COMPOSITION_LIST_MAGIC, 0, 0) {
  header_field::set64(*this, SEQUENCE_ID_OFFSET, compactListSequenceID);
}
CompositionListHeader::CompositionListHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, COMPOSITION_LIST_MAGIC, DefaultVersion(), action) {}

uint64_t CompositionListHeader::getCompactListSequenceID() const {
  return header_field::get64(*this, SEQUENCE_ID_OFFSET);
}

// ---- writers ----

void U64ListWrite::append(uint64_t value) {
  // Big-endian bytes make the file independent of the host; U64ListIterator::value() decodes them
  // with the matching load.
  char record[8];
  be::store64(record, value);
  write(record, sizeof(record));
}

BucketListWrite::BucketListWrite(const tolvkit::Path& path)
    : U64ListWrite(path, std::make_unique<BucketListN64Header>()) {}

ExtentListWrite::ExtentListWrite(const tolvkit::Path& path) : U64ListWrite(path, std::make_unique<DelExtentHeader>()) {}

GroupListWrite::GroupListWrite(const tolvkit::Path& path)
    : U64ListWrite(path, std::make_unique<GroupListN64Header>()) {}

CompositionListWrite::CompositionListWrite(const tolvkit::Path& path, uint64_t compactListSequenceID)
    : RecordWrite(path, std::make_unique<CompositionListHeader>(compactListSequenceID)) {}

void CompositionListWrite::append(const CompositionListRecordConstructParameters& record) {
  // The fields are packed without padding: 1 + 8 + 8 + 8 = 25 bytes, starting at 0, 1, 9 and 17.
  // The accessors of CompositionListIterator use the same positions, so both sides must change
  // together.
  char bytes[CompositionListHeader::RECORD_LENGTH];
  bytes[0] = static_cast<char>(record.address.streamId);
  be::store64(bytes + 1, record.address.sessionId);
  be::store64(bytes + 9, record.address.offset);
  be::store64(bytes + 17, record.value);
  write(bytes, sizeof(bytes));
}

// ---- iterators ----

uint64_t U64ListIterator::value() const { return be::load64(data()); }

BucketListIterator::BucketListIterator(const tolvkit::Path& path)
    : U64ListIterator(path, false, readHeader<BucketListN64Header>()) {}

GroupListIterator::GroupListIterator(const tolvkit::Path& path)
    : U64ListIterator(path, false, readHeader<GroupListN64Header>()) {}

// Turns a stored bucket address into the first bucket of its group: 4 << 40 | 3071 becomes 4 << 40
// | 2048. Records of one group are not merged, so neighbours can return the same group.
GroupID GroupListIterator::group() const { return GroupID(value() & ~LOW_BUCKET_BITS); }

ExtentListIterator::ExtentListIterator(const tolvkit::Path& path, uint64_t listOffset)
    : U64ListIterator(
          path, false,
          [listOffset](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
            // The header constructor reads at the current position, so the seek has to come first.
            // The base also gets listOffset, as the records start relative to it and not to the
            // start of the file.
            seekToList(fd, listOffset, Section::Extent);
            return std::make_unique<DelExtentHeader>(fd, OpenAction::Read);
          },
          listOffset) {}

CompositionListIterator::CompositionListIterator(const tolvkit::Path& path, uint64_t listOffset)
    : RecordIterator(
          path, false,
          [listOffset](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
            seekToList(fd, listOffset, Section::Composition);
            return std::make_unique<CompositionListHeader>(fd, OpenAction::Read);
          },
          listOffset) {}

// The cast keeps stream 255 at 255 on platforms where char is signed.
uint8_t CompositionListIterator::streamId() const { return static_cast<uint8_t>(data()[0]); }
uint64_t CompositionListIterator::sessionId() const { return be::load64(data() + 1); }
uint64_t CompositionListIterator::offset() const { return be::load64(data() + 9); }
uint64_t CompositionListIterator::value() const { return be::load64(data() + 17); }

CompAddress CompositionListIterator::address() const {
  const char* record = data();
  return {static_cast<uint8_t>(record[0]), be::load64(record + 1), be::load64(record + 9)};
}

CompositionListRecordConstructParameters CompositionListIterator::record() const { return {address(), value()}; }

uint64_t CompositionListIterator::getCompactListSequenceID() const {
  // The downcast holds because the factory passed in the constructor builds nothing but a
  // CompositionListHeader.
  return static_cast<const CompositionListHeader&>(header()).getCompactListSequenceID();
}

// ---- joined file ----

CompactListWrite::CompactListWrite(const tolvkit::Path& bucketListPath, const tolvkit::Path& extentListPath,
                                   const tolvkit::Path& compositionListPath, const tolvkit::Path& compactListPath,
                                   uint64_t compactListSequenceID)
    : compactListPath_(compactListPath) {
  // The reader refuses this id, so a list carrying it could never be used.
  checkSequenceID(compactListSequenceID);
  // The list files are opened only after the id has passed, so a refused id leaves no files
  // behind.
  bucketList_ = std::make_unique<BucketListWrite>(bucketListPath);
  extentList_ = std::make_unique<ExtentListWrite>(extentListPath);
  compositionList_ = std::make_unique<CompositionListWrite>(compositionListPath, compactListSequenceID);
}

CompactListWrite::~CompactListWrite() = default;

// Puts the pool above the 40 bucket bits, so pool 2, bucket 1 is stored as 2 << 40 | 1. Records
// ascend within one call; a second call appends behind the first without sorting.
void CompactListWrite::addUnusedBucket(const BucketSet& buckets) {
  forEachMember(buckets,
                [this](uint8_t pool, uint64_t bucketId) { bucketList_->append(uint64_t{pool} << 40 | bucketId); });
}

void CompactListWrite::addUnusedExtent(const ExtentSet& extents) {
  forEachMember(extents, [this](uint8_t pool, uint64_t position) {
    // A set position is the bucket times 256 plus the extent index. Position 1283 in pool 1 splits
    // into bucket 5 and extent 3, which gives the address 1 << 56 | 5 << 16 | 3.
    extentList_->append(makeExtentAddress(pool, position >> 8, static_cast<uint16_t>(position & 0xFF)));
  });
}

void CompactListWrite::addUnusedCompositionRecord(const std::list<CompositionListRecordConstructParameters>& records) {
  for (const auto& record : records) compositionList_->append(record);
}

void CompactListWrite::flush() {
  // This order is the layout of the joined file, and getCompactListContent depends on it.
  const BaseRecordWrite* lists[] = {bucketList_.get(), extentList_.get(), compositionList_.get()};
  // The copy below reopens the lists by path, so their records and headers must have reached the
  // files before it starts.
  bucketList_->flush(true);
  extentList_->flush(true);
  compositionList_->flush(true);
  // A joined file left by a failed run is partial.
  forceUnlink(compactListPath_);
  {
    // With the old file unlinked, O_EXCL makes the open fail if another one has appeared in
    // between, rather than write into it.
    tolvkit::ScopedFd joined(compactListPath_, O_WRONLY | O_CREAT | O_EXCL);
    for (const BaseRecordWrite* list : lists) {
      const tolvkit::ScopedFd source(list->getPath(), O_RDONLY);
      copyFd(source, joined, 0);
    }
    // The content is synced before the directory entry, so that after a crash a name made durable
    // by the second sync does not stand for missing data.
    joined.fsync();
  }
  syncDirectory(compactListPath_.dirname());
}

// Opens the same path three times, so the iterators move independently of each other. Any header
// that fails its checks ends the call with an exception and no content is returned.
CompactListContent CompactListRead::getCompactListContent(const tolvkit::Path& compactListPath) {
  CompactListContent content;
  content.bucketList = std::make_shared<BucketListIterator>(compactListPath);
  // With 64-byte headers and 3 buckets the extent list starts at 64 + 24 = 88.
  const uint64_t extentOffset = IndexHeader::SIZE + 8 * content.bucketList->size();
  content.extentList = std::make_shared<ExtentListIterator>(compactListPath, extentOffset);
  // With 2 extents the composition list starts at 88 + 64 + 16 = 168. A wrong count sends the seek
  // to the wrong place, where the header check refuses what it finds.
  const uint64_t compositionOffset = extentOffset + IndexHeader::SIZE + 8 * content.extentList->size();
  content.compositionList = std::make_shared<CompositionListIterator>(compactListPath, compositionOffset);
  content.compactListSequenceID = content.compositionList->getCompactListSequenceID();
  checkSequenceID(content.compactListSequenceID);
  return content;
}

}  // namespace DedupEngine
