// Hot indexes: per hot id, a bounded set of the most popular sampled fingerprint
// records, kept in the hot directory as "<hotID>.idx" (the index) and "<hotID>.cand"
// (candidates collected while the index was not loaded).
//
// Both files: header "HoOt" (RecordHeader: count u32 at 8, record CRC u32 at 12), in
// version 1.0 a flags word u32 at 16 whose bit 0 says the records carry extent
// indexes; the records from 64 (24-byte HotRecord in 1.0, 20-byte HotRecordOld in
// 0.0); the redundancy trailer (block size 65,536) behind them. The engine writes 1.0
// and reads both (old_hot_index.h has the 0.0 writer and store).
//
// A store reserves maxRecNum + 131,072 records once and never grows, so record
// addresses stay stable for read views; a selection keeps the maxRecNum most popular.
//
// Concurrency: each HotIndex has a reader-writer section (tolvkit::CriticalSection).
// Lookups through read views hold it shared (one hold per batch); additions,
// popularity votes and rebuilds hold it exclusively with priority over new lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/hot_info.h>
#include <tolvdedup-engine/util/cuckoo_hash.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/index_read.h>
#include <tolvdedup-engine/util/index_records.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>

namespace DedupEngine {

inline constexpr uint32_t HOT_MIN_REC_NUM = 1048576;
inline constexpr uint32_t HOT_MAX_REC_NUM = 1966080;
// Room beyond maxRecNum that additions and merges fill before a selection.
inline constexpr uint32_t HOT_STORE_SLACK = 131072;
inline constexpr uint32_t HOT_FILE_COVERAGE = 65536;

// {dir}/<hotID>.idx and {dir}/<hotID>.cand; InvalidArgument "empty hot dir path".
tolvkit::Path getHotIndexPath(const tolvkit::Path& dir, uint16_t hotID);
tolvkit::Path getHotCandPath(const tolvkit::Path& dir, uint16_t hotID);

// The hot-info list of {repoDir}/sample.index, in stored order. DataCorrupt
// "incomplete hot info[%s]" when the list does not fit the file, "invalid repo
// info[%s]" on a CRC mismatch.
std::list<HotInfo> getHotInfo(const tolvkit::Path& repoDir, bool remote);
// (hot id, is-candidate-file) of every hot file that the list records: the index file
// before the candidate file of each entry.
std::list<std::pair<uint16_t, bool>> listHotIndex(const tolvkit::Path& repoDir, bool remote);

class HotIndexVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 1; }
  uint16_t _codeMinor(uint16_t) const override { return 0; }
};

// "HoOt" 1.0.
class HotIndexHeader : public RecordHeader {
 public:
  HotIndexHeader();
  // Checked with HotIndexVersion: under Control both 0.0 and 1.0 pass.
  HotIndexHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getRecordLength() const override { return HotRecord::SIZE; }
  bool isExtentIdxUpdated() const;
  void setExtentIdxUpdated(bool updated);
};

// "HoOt" 0.0.
class HotIndexHeaderOld : public RecordHeader {
 public:
  HotIndexHeaderOld();
  // Checked with DefaultVersion: only 0.0 passes.
  HotIndexHeaderOld(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getRecordLength() const override { return HotRecordOld::SIZE; }
};

// Creates a 1.0 hot file exclusively.
class HotDataWrite : public RecordWriteAdv {
 public:
  explicit HotDataWrite(const tolvkit::Path& path);
  // Sets the extent flag and finishes the file; returns the records written.
  uint32_t flush(bool extentIdxUpdated);
};

// Reads a hot file of either version.
class HotIndexIterator : public RecordIterator {
 public:
  HotIndexIterator(const tolvkit::Path& hotDir, uint16_t hotID, bool candidate, OpenAction action, bool remote);

  bool isOldFormat() const { return old_; }
  // The current record of a 1.0 file; DedupException "Bug: Getting new HotRecord from
  // old hot iterator" on a 0.0 file.
  const HotRecord& operator*() const;
  const HotRecord* operator->() const { return &**this; }
  // The current record of a 0.0 file; DedupException "Bug: Getting old HotRecord from
  // new hot iterator" on a 1.0 file.
  const HotRecordOld& getOld() const;

 private:
  bool old_ = false;
  mutable HotRecord current_;
  mutable HotRecordOld currentOld_;
};

// The records of one hot id. Changed only under its index's lock held exclusively.
template <class Rec>
class HotStore : public HashData {
 public:
  ~HotStore() override;

  // The address of record i's key; std::out_of_range past the end.
  const uint8_t* getHashKey(uint32_t index) const override { return records_.at(index).data(); }
  uint8_t hashKeySize() const override { return INDEX_KEY_SIZE; }
  // The smallest 131,072 x 2^k that is at least the record count plus 131,072.
  uint32_t getMaxHashNum() const override;

  // Appends the record made from `sample`: (true, its index), or (false, 0) when the
  // store is full. InvalidArgument "wrong hot ID[%u][%u]" for another hot id.
  std::pair<bool, uint32_t> add(const SampleRecord& sample);
  // Raises record i's popularity (saturating) and marks the store changed.
  void addPopular(uint32_t index);
  // The store's changes are on disk, or in the store that replaced it.
  void markClean() { dirty_ = false; }

  uint16_t hotID() const { return hotID_; }
  uint32_t maxRecNum() const { return maxRecNum_; }
  uint32_t minPopular() const { return minPopular_; }
  size_t recordCount() const { return records_.size(); }
  size_t capacity() const { return records_.capacity(); }
  const Rec& record(uint32_t index) const { return records_.at(index); }
  bool isDirty() const { return dirty_; }

 protected:
  // InvalidArgument "invalid maxRecNum[%u]" outside 1,048,576..1,966,080; reserves
  // maxRecNum + 131,072 records.
  HotStore(uint16_t hotID, uint32_t maxRecNum);
  // Merges a candidate buffer, keeps the maxRecNum most popular, sets minPopular and
  // checks that the capacity never moved.
  void finishBuild(const std::vector<Rec>& candBuffer);
  // DedupException "record exceed limit for flush, recNum[%zu], maxRecNum[%u]".
  void checkFlushLimit() const;
  // Writes every record whose key `hash` maps to the record itself, so a repeated key
  // is written once; DedupException "Hot record[%u] not in hash".
  void writeIndexed(BaseRecordWrite& writer, const CuckooHash& hash) const;
  // Warns when records were dropped for a repeated key; marks the store clean.
  void written(uint32_t count);

  uint16_t hotID_;
  uint32_t maxRecNum_;
  uint32_t minPopular_ = 1;
  std::vector<Rec> records_;
  std::atomic<bool> dirty_{false};
};

extern template class HotStore<HotRecord>;
extern template class HotStore<HotRecordOld>;

class HotData : public HotStore<HotRecord> {
 public:
  // Builds the store of `hotID`: the committed index file and candidate file of
  // `hotDir` when asked (either version), then `candBuffer`; keeps the maxRecNum most
  // popular. A store built with candidates is dirty.
  HotData(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
          const std::vector<HotRecord>& candBuffer);

  // Writes the store as {dir}/<hotID>.idx (exclusive creation), each key once.
  // DedupException "record exceed limit for flush, recNum[%zu], maxRecNum[%u]",
  // "Hot record[%u] not in hash".
  void flush(const tolvkit::Path& dir, const CuckooHash& hash);
  // The sort-out: a new dirty store with the maxRecNum most popular records and the
  // extent flag set. This store stays dirty until the caller has installed the new one.
  std::unique_ptr<HotData> flush() const;

  bool isExtentIdxUpdated() const { return extentIdxUpdated_; }

 private:
  bool extentIdxUpdated_ = true;
};

using HotIndexRead = IndexRead<HotData>;

// A store with its cuckoo hash.
class HotIndex {
 public:
  // Builds the store (HotData) and its first hash from the pair (0, 3).
  HotIndex(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
           const std::vector<HotRecord>& candBuffer);
  ~HotIndex();
  HotIndex(const HotIndex&) = delete;
  HotIndex& operator=(const HotIndex&) = delete;

  // Rebuilds the hash (over the sort-out when the store holds more than maxRecNum),
  // trying every pair once from `start`; DedupException "failed to rehash sample index".
  void rehash(std::pair<uint8_t, uint8_t> start);
  // Offers a sampled record: ignored below minPopular; dropped with the debug line
  // "hot index hash conflict[%llu], drop[%llu], hash[%s]" when its key is indexed;
  // otherwise added, sorting the store out when it is full.
  void add(const SampleRecord& sample);
  // A popularity vote: raises the record of `key` when it lies in bucket `addrID`.
  bool addPopular(const uint8_t* key, uint64_t addrID);
  HotIndexRead getHotIndexRead() const;
  // Writes {dir}/<hotID>.idx and returns the store's minPopular.
  uint32_t flush(const tolvkit::Path& dir) const;

  bool isDirty() const;
  std::pair<uint8_t, uint8_t> hashFunc() const;
  // The current store; not to be read while other threads change the index.
  std::shared_ptr<const HotData> data() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
