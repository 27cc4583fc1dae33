// Extent reference counting over the tables of extent_ref_table.h.
//
//   ExtentRefWriteBase: queues sets of extents to count up or down and applies them in
//     one flush, each affected table read from the source pool and written, changed,
//     below the destination pool (a work area) once.
//   ExtentRefWrite: per-stream collection of the extents one composition record uses,
//     so that each extent is counted once per record however often it is referenced.
//   ExtentRefTempFile: the tables one flush wrote, and the moves that install them.
//   ExtentRefRead: count queries over the whole pool through a cache of 128 tables.
//
// A missing table reads as all zeros for lookups. Deletion decisions must not take
// that for "unreferenced": they use ExtentRefRead::MissingTable::Refuse, whose queries
// raise for a group without a table.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

class ChunkMapRead;

class ExtentRefWriteBase {
 public:
  ExtentRefWriteBase(const tolvkit::Path& sourcePool, const tolvkit::Path& destinationPool);
  virtual ~ExtentRefWriteBase();
  ExtentRefWriteBase(const ExtentRefWriteBase&) = delete;
  ExtentRefWriteBase& operator=(const ExtentRefWriteBase&) = delete;

  // Each member of the set counts up / down by one at the next flush. Thread-safe.
  void addRefCount(std::unique_ptr<ExtentSet>&& extents);
  void subtractRefCount(std::unique_ptr<ExtentSet>&& extents);
  // Applies everything queued, table by table in ascending group order: (changed extents
  // whose count is 0 afterwards, groups whose tables were written). Takes no lock: the
  // caller runs it after every thread that queues has finished. On failure the queued
  // sets stay for the next flush and the tables already written stay below the
  // destination.
  std::pair<ExtentSet, std::set<GroupID>> flushBase(bool exclusive);

 protected:
  std::list<std::unique_ptr<ExtentSet>> additions_;
  std::list<std::unique_ptr<ExtentSet>> subtractions_;
  std::mutex mutex_;
  tolvkit::Path sourcePool_;
  tolvkit::Path destinationPool_;
};

// The tables of one flush, ascending.
class ExtentRefTempFile {
 public:
  explicit ExtentRefTempFile(const std::set<GroupID>& groups);

  // Per group one forced rename from below `tempPool` onto `repoPool` (whose
  // directories are created).
  void getFileMoved(const tolvkit::Path& repoPool, const tolvkit::Path& tempPool, std::list<FileMoved>& moves) const;
  std::vector<tolvkit::Path> getCommitFile(const tolvkit::Path& pool) const;
  std::vector<GroupID> exportRef();
  const std::vector<GroupID>& groups() const { return groups_; }

 private:
  std::vector<GroupID> groups_;
};

class ExtentRefWrite : public ExtentRefWriteBase {
 public:
  ExtentRefWrite(const tolvkit::Path& sourcePool, const tolvkit::Path& destinationPool);
  ~ExtentRefWrite() override;

  // Starts a record of the stream (ending a begun one first).
  void begin(uint8_t stream);
  // DedupException "streamID[%u] not begin" unless the stream is begun.
  void setExtent(uint8_t stream, ExtentAddress address);
  void setChunkMap(uint8_t stream, const ChunkMapRead& map);
  // The extents collected so far were counted before (a resumed record).
  void markFlushed(uint8_t stream);
  // Queues the record's extents not yet counted; DedupException "end before begin
  // streamID[%u]".
  void end(uint8_t stream);
  // Queues the begun streams' uncounted extents and applies all queued sets; holds the
  // queue's lock throughout. No begin/set/end of any stream may run meanwhile.
  ExtentRefTempFile flush(bool exclusive);

 private:
  std::array<std::unique_ptr<ExtentSet>, 256> current_;
  std::array<std::unique_ptr<ExtentSet>, 256> flushed_;
};

class ExtentRefRead {
 public:
  static constexpr size_t CACHE_SIZE = 128;

  enum class MissingTable : uint8_t {
    Zero,    // a group without a table has no references
    Refuse,  // DataNotExist "Missing extent ref table[%s][%llu]" for a group without one
  };

  explicit ExtentRefRead(const tolvkit::Path& pool, MissingTable missing = MissingTable::Zero);
  ~ExtentRefRead();
  ExtentRefRead(const ExtentRefRead&) = delete;
  ExtentRefRead& operator=(const ExtentRefRead&) = delete;

  // All queries are thread-safe.
  uint32_t getCount(ExtentAddress address);
  bool hasBucket(uint64_t bucketAddress);
  std::bitset<256> getBucketExtentSet(uint64_t bucketAddress);
  // Every counter of the group is 0.
  bool empty(const GroupID& group);
  void clearCache();

 private:
  const ExtentRefTableRead& table(const GroupID& group);

  tolvkit::Path pool_;
  MissingTable missing_;
  std::mutex mutex_;
  tolvkit::LRUCache<GroupID, std::unique_ptr<ExtentRefTableRead>, CACHE_SIZE> cache_;
};

// The buckets of the listed groups with a non-zero count.
BucketSet traverseBucket(const tolvkit::Path& pool, const std::vector<GroupID>& groups);
// Every group with a table below the pool root. DedupException "Invalid ref count
// file[%s][%s]" for a table name that is no number.
GroupSet traverseGroup(const tolvkit::Path& pool);
void traverse_group(uint8_t pool, const tolvkit::Path& directory, GroupSet& result);

}  // namespace DedupEngine
