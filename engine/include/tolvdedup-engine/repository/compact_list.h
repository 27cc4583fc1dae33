// Compaction lists: what an unlink run found unused (buckets, deleted extents, removed
// composition records), and the list of groups whose extent reference tables changed.
//
// Each list is a fixed-size record file (record_write.h) with a RecordN64Header, all
// version 0.0, everything big-endian: u64 record count at 8, record CRC-32 at 16,
// records from 64.
//
//   magic  header class           record  record content
//   "deBt" BucketListN64Header       8    pool << 40 | bucket id
//   "deeT" DelExtentHeader           8    ExtentAddress: pool << 56 | bucket id << 16 | extent
//   "CpSL" CompositionListHeader    25    stream u8 [0], session id [1..8], record head
//                                         offset [9..16], caller's value [17..24];
//                                         the header holds the compact-list sequence id at 20
//   "ERgd" GroupListN64Header        8    pool << 40 | bucket id; the group is the value
//                                         with its low 10 bits cleared
//
// The joined file "compact_list" is the "deBt" list, the "deeT" list and the "CpSL" list
// back to back, each byte for byte its own record file: the extent list starts at
// 64 + 8 nB, the composition list at 128 + 8 nB + 8 nE.
//
// Writers create their file exclusively (an existing file is refused) and write the
// header at flush. Iterators read a list from its file's start, or, for the extent and
// composition lists, from `listOffset` in a joined file; they check the record CRC when
// they pass the last record (record_iterator.h); resetToBegin rewinds. Every object
// belongs to one thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/util/group_id.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class BucketSet;
class ExtentSet;

inline constexpr char DEL_BUCKET_MAGIC[4] = {'d', 'e', 'B', 't'};
inline constexpr char DEL_EXTENT_MAGIC[4] = {'d', 'e', 'e', 'T'};
inline constexpr char COMPOSITION_LIST_MAGIC[4] = {'C', 'p', 'S', 'L'};
inline constexpr char EXTENT_REF_GROUP_ID_MAGIC[4] = {'E', 'R', 'g', 'd'};

// ---- headers: a new one, or one read and validated (magic, CRC, version 0.0 for the
// action) at the descriptor's position ----

class BucketListN64Header : public RecordN64Header {
 public:
  BucketListN64Header();
  BucketListN64Header(tolvkit::ScopedFd& fd, OpenAction action);
  uint32_t getRecordLength() const override { return 8; }
};

class DelExtentHeader : public RecordN64Header {
 public:
  DelExtentHeader();
  DelExtentHeader(tolvkit::ScopedFd& fd, OpenAction action);
  uint32_t getRecordLength() const override { return 8; }
};

class CompositionListHeader : public RecordN64Header {
 public:
  static constexpr uint32_t RECORD_LENGTH = 25;

  explicit CompositionListHeader(uint64_t compactListSequenceID);
  CompositionListHeader(tolvkit::ScopedFd& fd, OpenAction action);
  uint32_t getRecordLength() const override { return RECORD_LENGTH; }
  uint64_t getCompactListSequenceID() const;
};

class GroupListN64Header : public RecordN64Header {
 public:
  GroupListN64Header();
  GroupListN64Header(tolvkit::ScopedFd& fd, OpenAction action);
  uint32_t getRecordLength() const override { return 8; }
};

// One removed composition record and the caller's 64-bit value for it (stored and
// returned unchanged).
struct CompositionListRecordConstructParameters {
  CompAddress address;
  uint64_t value = 0;

  bool operator==(const CompositionListRecordConstructParameters&) const = default;
};

// ---- writers ----

// A list of 8-byte values.
class U64ListWrite : public RecordWrite {
 public:
  // Buffers one record; flush (record_write.h) writes records and header.
  void append(uint64_t value);

 protected:
  using RecordWrite::RecordWrite;
};

class BucketListWrite : public U64ListWrite {
 public:
  explicit BucketListWrite(const tolvkit::Path& path);
};

class ExtentListWrite : public U64ListWrite {
 public:
  explicit ExtentListWrite(const tolvkit::Path& path);
};

// Writes "ext_ref_group.list" style lists: append(group value).
class GroupListWrite : public U64ListWrite {
 public:
  explicit GroupListWrite(const tolvkit::Path& path);
};

class CompositionListWrite : public RecordWrite {
 public:
  CompositionListWrite(const tolvkit::Path& path, uint64_t compactListSequenceID);
  void append(const CompositionListRecordConstructParameters& record);
};

// ---- iterators: data() / value() are valid while !isEnd() ----

class U64ListIterator : public RecordIterator {
 public:
  // The current record.
  uint64_t value() const;

 protected:
  using RecordIterator::RecordIterator;
};

class BucketListIterator : public U64ListIterator {
 public:
  explicit BucketListIterator(const tolvkit::Path& path);
};

class ExtentListIterator : public U64ListIterator {
 public:
  explicit ExtentListIterator(const tolvkit::Path& path, uint64_t listOffset = 0);
};

class GroupListIterator : public U64ListIterator {
 public:
  explicit GroupListIterator(const tolvkit::Path& path);
  // The current record's group: its value with the low 10 bits cleared.
  GroupID group() const;
};

class CompositionListIterator : public RecordIterator {
 public:
  explicit CompositionListIterator(const tolvkit::Path& path, uint64_t listOffset = 0);

  uint8_t streamId() const;
  uint64_t sessionId() const;
  uint64_t offset() const;
  uint64_t value() const;
  CompAddress address() const;
  CompositionListRecordConstructParameters record() const;
  // From the header.
  uint64_t getCompactListSequenceID() const;
};

// ---- the joined file ----

// One unlink run's lists. Use: constructor, addUnusedBucket, addUnusedExtent,
// addUnusedCompositionRecord, flush.
class CompactListWrite {
 public:
  // Creates the three list files (each exclusively). DedupException "Invalid
  // compactListSequenceID value : [%llu]" for the all-ones id, before any file exists.
  CompactListWrite(const tolvkit::Path& bucketListPath, const tolvkit::Path& extentListPath,
                   const tolvkit::Path& compositionListPath, const tolvkit::Path& compactListPath,
                   uint64_t compactListSequenceID);
  ~CompactListWrite();
  CompactListWrite(const CompactListWrite&) = delete;
  CompactListWrite& operator=(const CompactListWrite&) = delete;

  // One record per member: pools 0 to 255, ascending within a pool.
  void addUnusedBucket(const BucketSet& buckets);
  void addUnusedExtent(const ExtentSet& extents);
  // One record per element, in list order.
  void addUnusedCompositionRecord(const std::list<CompositionListRecordConstructParameters>& records);
  // Seals and fsyncs the three lists, then writes the joined file anew (a leftover one is
  // removed first) and makes it and its directory entry durable. The list files stay;
  // removing them is the caller's.
  void flush();

 private:
  std::unique_ptr<BucketListWrite> bucketList_;
  std::unique_ptr<ExtentListWrite> extentList_;
  std::unique_ptr<CompositionListWrite> compositionList_;
  tolvkit::Path compactListPath_;
};

struct CompactListContent {
  std::shared_ptr<BucketListIterator> bucketList;
  std::shared_ptr<ExtentListIterator> extentList;
  std::shared_ptr<CompositionListIterator> compositionList;
  uint64_t compactListSequenceID = 0;
};

class CompactListRead {
 public:
  // Opens the three lists of a joined file, each iterator on its own descriptor.
  // Header refusals and short files come from the record-file layer; a failed seek to a
  // list raises by errno ("failed to lseek to extent header in compact list, ..." /
  // "failed to lseek to composition list header in compact list, ..."); an all-ones
  // sequence id is DedupException "Invalid compactListSequenceID value : [%llu]".
  static CompactListContent getCompactListContent(const tolvkit::Path& compactListPath);
};

}  // namespace DedupEngine
