// The sample index: the repository-wide, bounded index of sampled chunk fingerprints,
// kept in "sample.index" and in memory as a record array under a cuckoo hash.
//
// File (big-endian): header "sMPl" 0.1 with record count u32 at 8, record CRC u32 at
// 12, sample rate u32 at 16, record offset u32 at 20, hot-info count u32 at 24 (at
// most 504), hot-info CRC u32 at 28 (only when the list is not empty), extent-index
// flag in bit 0 of byte 32 (ignored for 0.0 files); the hot-info list (8 bytes per
// entry) at 64; 24-byte SampleRecords from 4096; the redundancy trailer (block size
// 0x80000) behind them.
//
// When the index is full, additions overwrite records in rounds: in the phase with
// step S the positions p with (p mod S) >= S/2 are overwritten, and the sample rate
// doubles at the first addition of each phase. Records pushed out are handed back.
//
// Concurrency: each SampleIndex has a reader-writer section (tolvkit::CriticalSection).
// Lookups through read views hold it shared (one hold per batch with
// SampleIndexRead::Batch); additions, popularity votes and rebuilds hold it
// exclusively with priority over new lookups.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/hot_info.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/cuckoo_hash.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/index_read.h>
#include <tolvdedup-engine/util/index_records.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>

namespace DedupEngine {

inline constexpr uint32_t SAMPLE_INDEX_MAX_HOT_INFO = 504;
inline constexpr uint32_t SAMPLE_INDEX_INITIAL_RATE = 16;

// The index key of a sample candidate: the first 10 bytes of the chunk's fingerprint.
using SampleKey = std::array<uint8_t, INDEX_KEY_SIZE>;
// A sample candidate: key, the chunk's address, the hot id of the chunk's file.
using SampleCandidate = std::tuple<const SampleKey, const ChunkAddress, uint16_t>;

// {dir}/sample.index
tolvkit::Path getSamplePath(const tolvkit::Path& dir);

class SampleIndexVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 0; }
  uint16_t _codeMinor(uint16_t) const override { return 1; }
};

class SampleIndexHeader : public RecordHeader {
 public:
  static constexpr uint64_t RECORD_START = 4096;

  // "sMPl" 0.1.
  SampleIndexHeader();
  // Reads and validates the header of an open file under `action`.
  SampleIndexHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getRecordLength() const override { return SampleRecord::SIZE; }
  uint64_t getRecordStartOffset() const override { return RECORD_START; }

  uint32_t getSampleRate() const;
  void setSampleRate(uint32_t rate);
  uint32_t getRecOff() const;
  void setRecOffset(uint32_t offset);
  uint32_t getHotInfoNum() const;
  // InvalidArgument "Too many hot info[%u]" above 504.
  void setHotInfoNum(uint32_t count);
  uint32_t getHotInfoCrc() const;
  void setHotInfoCrc(uint32_t crc);
  // Bit 0 of byte 32; the stored bit, whatever the version.
  bool isExtentIdxUpdated() const;
  void setExtentIdxUpdated(bool updated);
};

// Writes a sample index file (created exclusively at the full file path).
class SampleDataWrite : public RecordWriteAdv {
 public:
  static constexpr uint32_t COVERAGE = 0x80000;

  explicit SampleDataWrite(const tolvkit::Path& path);

  // Rate, record offset, extent flag and hot-info list into the header (the list at
  // 64), then records, header and trailer. Returns the number of records written.
  uint32_t flush(uint32_t sampleRate, uint32_t recOff, const std::list<HotInfo>& hotInfos, bool extentIdxUpdated);
};

// The records of a loaded sample index. Changed only under its SampleIndex's lock
// held exclusively.
class SampleData : public HashData {
 public:
  // The addition cursor.
  struct Cursor {
    uint32_t limit = 0;   // record limit
    uint32_t recNum = 0;  // records held
    uint32_t step = 1;
    uint32_t round = 0;
    uint32_t recOff = 0;  // position of the next addition

    // Sets the three values and starts the next round when recOff equals limit.
    void begin(uint32_t limit, uint32_t recNum, uint32_t recOff);
    // DedupException "too many round[%u]" when the round reaches the limit.
    void _goNextRound();
  };

  // Loads {dir}/sample.index for `maxRecords` records (limit = maxRecords x 127 / 128,
  // raised to the file's count with the warning "Sample index record number[%u] exceed
  // limit[%u]"). DataCorrupt "failed to read, recNum[%zu][%s]" when the file is shorter
  // than its records, "Wrong sample index record crc[%s]" on a CRC mismatch;
  // InvalidArgument for a limit of 0 or one the hash cannot hold.
  SampleData(const tolvkit::Path& dir, uint32_t maxRecords);
  // Warns "destruct sample index data without flush to disk" when changes are unwritten.
  ~SampleData() override;

  const uint8_t* getHashKey(uint32_t index) const override { return records_[index].data(); }
  uint8_t hashKeySize() const override { return INDEX_KEY_SIZE; }
  uint32_t getMaxHashNum() const override { return maxHashNum_; }

  // Advances the cursor: the slot of the next record and whether it replaces one.
  // DedupException "too many data" when the rate cannot double, "bug in sample
  // cursor[%zu][%u]" when the array does not end at an appended slot.
  std::pair<uint32_t, bool> prepareAdd();
  // Fill record `slot`; InvalidArgument "slot ID out of range[%u][%zu]".
  void add(uint32_t slot, const uint8_t* key, ChunkAddress address, uint16_t hotID);
  void _addOldIndex(uint32_t slot, const uint8_t* key, ChunkAddress address, uint16_t hotID);
  // Raises the popularity of record `index` and marks the data changed.
  void addPopular(uint32_t index);
  // Writes the whole index to {dir}/sample.index in cursor file order.
  // InvalidArgument "recNum[%u], recOff[%u]" for an impossible cursor; DedupException
  // "sample index number not match[%u]".
  void flush(const std::list<HotInfo>& hotInfos, const tolvkit::Path& dir);

  uint32_t getSampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  const Cursor& cursor() const { return cursor_; }
  size_t recordCount() const { return records_.size(); }
  const SampleRecord& record(uint32_t index) const { return records_.at(index); }
  bool isDirty() const { return dirty_.load(); }
  bool isExtentIdxUpdated() const { return extentIdxUpdated_; }

 private:
  uint32_t maxHashNum_ = 0;
  std::atomic<uint32_t> sampleRate_{SAMPLE_INDEX_INITIAL_RATE};
  std::vector<SampleRecord> records_;
  Cursor cursor_;
  std::atomic<bool> dirty_{false};
  bool extentIdxUpdated_ = false;
};

// A read view of the sample index (index_read.h).
using SampleIndexRead = IndexRead<SampleData>;

class SampleIndex {
 public:
  // Loads the data and builds the first hash from the pair (0, 3).
  SampleIndex(const tolvkit::Path& dir, uint32_t maxRecords);
  ~SampleIndex();
  SampleIndex(const SampleIndex&) = delete;
  SampleIndex& operator=(const SampleIndex&) = delete;

  // Writes {dir}/sample.index with no records, rate 16, offset 0 and the extent flag.
  static void create(const tolvkit::Path& dir);

  // (a record was replaced, the replaced record or zeros). A key already present
  // changes nothing. DedupException "failed to erase record, slot[%u]".
  std::pair<bool, SampleRecord> add(const uint8_t* key, ChunkAddress address, uint16_t hotID);
  std::pair<bool, SampleRecord> _addOldIndex(const uint8_t* key, ChunkAddress address, uint16_t hotID);
  // Rebuilds the hash trying key-offset pairs from `start`; DedupException
  // "failed to rehash sample index" when none indexes every record.
  void rehash(std::pair<uint8_t, uint8_t> start);
  // A popularity vote: raises the record of `key` when it lies in bucket `addrID`.
  bool addPopular(const uint8_t* key, uint64_t addrID);
  // SampleData::flush under the lock held shared.
  void flush(const std::list<HotInfo>& hotInfos, const tolvkit::Path& dir);

  SampleIndexRead getSampleIndexRead() const;
  uint32_t getSampleRate() const;
  // The pair the next rebuild starts from.
  std::pair<uint8_t, uint8_t> hashFunc() const;
  // Not to be used while other threads change the index.
  const SampleData& data() const;

 private:
  template <class Fill>
  std::pair<bool, SampleRecord> addWith(const uint8_t* key, Fill fill);
  void rehashLocked(std::pair<uint8_t, uint8_t> start);

  std::shared_ptr<SampleData> data_;
  std::pair<uint8_t, uint8_t> hashFunc_{0, 3};
  std::shared_ptr<CuckooHash> hash_;
  std::shared_ptr<tolvkit::CriticalSection> lock_;
};

// Applies batches of sample candidates one after another.
class SampleIndexWrite {
 public:
  explicit SampleIndexWrite(SampleIndex* index) : index_(index) {}

  // Offers candidate i (from 0) when ((i + 1) x candidateRate) & (rate - 1) is 0, the
  // rate read afresh each time; returns the replaced records in order and empties
  // `candidates`.
  std::list<SampleRecord> addSample(uint32_t candidateRate, std::list<SampleCandidate>& candidates);

 private:
  std::mutex mutex_;
  SampleIndex* index_;
};

// The records of {dir}/sample.index in file order.
class SampleIndexIterator : public RecordIterator {
 public:
  SampleIndexIterator(const tolvkit::Path& dir, OpenAction action, bool remote);

  // A copy of the current record.
  SampleRecord record() const;
};

}  // namespace DedupEngine
