/*
 * Gathers changes to extent reference counts in memory, applies them to one table file per bucket
 * group, and reads those tables back. ExtentRefWrite fills a set per stream between begin and end
 * and hands it to the pending lists, which flushBase merges so that a group's table is rewritten
 * once per flush. The mutex guards the pending lists, while the per-stream sets are filled outside
 * it, so calls for one stream must not overlap each other or flush. ExtentRefRead answers queries
 * through a table cache, and the traversal functions find groups and buckets on disk.
 */
#include <tolvdedup-engine/repository/extent_ref.h>

#include <map>
#include <string>

#include <tolvkit/scoped_resource/scoped_dir.h>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/group_id.h>

#include "repository/pool_dir.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// One pending set walked in ascending (pool, position) order.
struct Cursor {
  // Borrowed: the pending lists own the set and must keep it until the walk is over.
  const ExtentSet* set;
  // Added to the count of each visited extent: 1 for additions, -1 for subtractions.
  int64_t sign;
  unsigned pool = 0;
  uint64_t position = BitSet::END;

  bool done() const { return position == BitSet::END; }
  // The pool sits above the bucket bits, so comparing two results orders by pool first and then by
  // group. Meaningless once done() is true.
  uint64_t group() const { return uint64_t{pool} << 40 | ((position >> 8) & ~GROUP_MASK); }
  // Pool 1 at position 1283 is bucket 5, extent 3, and gives 1 << 56 | 5 << 16 | 3.
  ExtentAddress address() const { return uint64_t{pool} << 56 | (position >> 8) << 16 | (position & 0xFF); }

  // The first member at or after pool `from`.
  void seek(unsigned from) {
    for (unsigned p = from; p < StreamSet::POOLS; ++p) {
      const uint64_t first = (*set)[static_cast<uint8_t>(p)].front();
      if (first != BitSet::END) {
        pool = p;
        position = first;
        return;
      }
    }
    // No member is left. The pool stays a valid index and END marks the cursor as done.
    pool = StreamSet::POOLS - 1;
    position = BitSet::END;
  }

  void advance() {
    const uint64_t next = (*set)[static_cast<uint8_t>(pool)].next(position);
    if (next != BitSet::END) {
      position = next;
    } else if (pool + 1 < StreamSet::POOLS) {
      seek(pool + 1);
    } else {
      position = BitSet::END;
    }
  }
};

}  // namespace

// ---- ExtentRefWriteBase ----

ExtentRefWriteBase::ExtentRefWriteBase(const tolvkit::Path& sourcePool, const tolvkit::Path& destinationPool)
    : sourcePool_(sourcePool), destinationPool_(destinationPool) {}

ExtentRefWriteBase::~ExtentRefWriteBase() = default;

// Takes over the set and only queues it; no table changes before the next flush.
void ExtentRefWriteBase::addRefCount(std::unique_ptr<ExtentSet>&& extents) {
  std::lock_guard<std::mutex> lock(mutex_);
  additions_.push_back(std::move(extents));
}

void ExtentRefWriteBase::subtractRefCount(std::unique_ptr<ExtentSet>&& extents) {
  std::lock_guard<std::mutex> lock(mutex_);
  subtractions_.push_back(std::move(extents));
}

// Merges the pending sets group by group in ascending order. Takes no lock itself: the caller must
// hold mutex_, which is not recursive. Returns the extents reported by the table updates together
// with the groups written.
std::pair<ExtentSet, std::set<GroupID>> ExtentRefWriteBase::flushBase(bool exclusive) {
  std::list<Cursor> cursors;
  const auto addCursors = [&cursors](const std::list<std::unique_ptr<ExtentSet>>& sets, int64_t sign) {
    for (const auto& set : sets) {
      Cursor cursor{set.get(), sign};
      cursor.seek(0);
      // Empty sets get no cursor, so the search for the smallest group sees only cursors that
      // stand on a member.
      if (!cursor.done()) cursors.push_back(cursor);
    }
  };
  addCursors(additions_, 1);
  addCursors(subtractions_, -1);

  ExtentSet zero;
  std::set<GroupID> written;
  while (!cursors.empty()) {
    uint64_t group = cursors.front().group();
    for (const Cursor& cursor : cursors) group = std::min(group, cursor.group());
    // Sums the signs per extent: two additions and one subtraction of the same address give 1.
    // Changes that cancel out stay in the map as 0.
    std::map<ExtentAddress, int64_t> deltas;
    for (Cursor& cursor : cursors) {
      // done() has to be asked first, because group() would compute with the END position.
      while (!cursor.done() && cursor.group() == group) {
        deltas[cursor.address()] += cursor.sign;
        cursor.advance();
      }
    }
    // Must happen before the next round, which calls group() on every cursor left.
    cursors.remove_if([](const Cursor& cursor) { return cursor.done(); });
    // Counts are read from the source pool, and the updated table goes to the destination pool.
    ExtentRefTableWrite table(sourcePool_, GroupID(group));
    zero += table.addCountAndFlush(deltas, destinationPool_, exclusive);
    written.insert(GroupID(group));
  }
  // Reached only when all groups are written. An exception before this point leaves the pending
  // sets in place.
  additions_.clear();
  subtractions_.clear();
  return {std::move(zero), std::move(written)};
}

// ---- ExtentRefTempFile ----

ExtentRefTempFile::ExtentRefTempFile(const std::set<GroupID>& groups) : groups_(groups.begin(), groups.end()) {}

// Appends one move per group from the temporary pool to the repository pool and leaves entries
// already in the list alone.
void ExtentRefTempFile::getFileMoved(const tolvkit::Path& repoPool, const tolvkit::Path& tempPool,
                                     std::list<FileMoved>& moves) const {
  for (const GroupID& group : groups_) {
    moves.push_back(FileMoved{getRefTablePath(tempPool, group).posix_str(),
                              prepareRefTablePath(repoPool, group).posix_str(), MoveFile::FORCE_RENAME, true});
  }
}

std::vector<tolvkit::Path> ExtentRefTempFile::getCommitFile(const tolvkit::Path& pool) const {
  std::vector<tolvkit::Path> paths;
  paths.reserve(groups_.size());
  for (const GroupID& group : groups_) paths.push_back(getRefTablePath(pool, group));
  return paths;
}

// Hands the groups over and leaves this object empty, so getFileMoved() and getCommitFile() return
// nothing for them afterwards.
std::vector<GroupID> ExtentRefTempFile::exportRef() {
  std::vector<GroupID> groups = std::move(groups_);
  // A moved-from vector has unspecified content; clear() makes it surely empty.
  groups_.clear();
  return groups;
}

// ---- ExtentRefWrite ----

ExtentRefWrite::ExtentRefWrite(const tolvkit::Path& sourcePool, const tolvkit::Path& destinationPool)
    : ExtentRefWriteBase(sourcePool, destinationPool) {}

ExtentRefWrite::~ExtentRefWrite() = default;

void ExtentRefWrite::begin(uint8_t stream) {
  // A stream that is still open is ended first, so its extents are counted and not dropped.
  if (current_[stream]) end(stream);
  current_[stream] = std::make_unique<ExtentSet>();
}

void ExtentRefWrite::setExtent(uint8_t stream, ExtentAddress address) {
  if (!current_[stream]) TOLV_THROW(ex::DedupEngine::DedupException, "streamID[%u] not begin", stream);
  // Splits the address into pool and bucket above bit 16 and the extent index below. Setting the
  // same extent again changes nothing, so it counts once per stream.
  current_[stream]->set(address >> 16, static_cast<uint16_t>(address & 0xFFFF), true);
}

void ExtentRefWrite::setChunkMap(uint8_t stream, const ChunkMapRead& map) {
  if (!current_[stream]) TOLV_THROW(ex::DedupEngine::DedupException, "streamID[%u] not begin", stream);
  current_[stream]->set(map, true);
}

// Declares the extents gathered so far as already counted: they go to flushed_ without reaching
// additions_, and end() or flush() later subtracts them.
void ExtentRefWrite::markFlushed(uint8_t stream) {
  if (!current_[stream]) TOLV_THROW(ex::DedupEngine::DedupException, "streamID[%u] not begin", stream);
  if (flushed_[stream]) {
    *flushed_[stream] += *current_[stream];
  } else {
    flushed_[stream] = std::move(current_[stream]);
  }
  current_[stream] = std::make_unique<ExtentSet>();
}

void ExtentRefWrite::end(uint8_t stream) {
  if (!current_[stream]) TOLV_THROW(ex::DedupEngine::DedupException, "end before begin streamID[%u]", stream);
  // With A in flushed_ and A and B in the current set, only B is added.
  if (flushed_[stream]) *current_[stream] -= *flushed_[stream];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    additions_.push_back(std::move(current_[stream]));
  }
  current_[stream].reset();
  flushed_[stream].reset();
}

ExtentRefTempFile ExtentRefWrite::flush(bool exclusive) {
  // Held through flushBase, so no addition or subtraction can slip in before the pending lists are
  // cleared.
  std::lock_guard<std::mutex> lock(mutex_);
  // Streams still open take part as well. If a stream has set A, this flush counts A; if it then
  // sets A and B, the next one counts only B.
  for (unsigned stream = 0; stream < current_.size(); ++stream) {
    auto& current = current_[stream];
    if (!current) continue;
    auto& flushed = flushed_[stream];
    if (!flushed) flushed = std::make_unique<ExtentSet>();
    *current -= *flushed;
    *flushed += *current;
    additions_.push_back(std::move(current));
    // The stream stays open with an empty set and can go on without another begin().
    current = std::make_unique<ExtentSet>();
  }
  return ExtentRefTempFile(flushBase(exclusive).second);
}

// ---- ExtentRefRead ----

ExtentRefRead::ExtentRefRead(const tolvkit::Path& pool, MissingTable missing) : pool_(pool), missing_(missing) {}

ExtentRefRead::~ExtentRefRead() = default;

// Call with mutex_ held and use the reference before releasing it, as it points into the cache.
const ExtentRefTableRead& ExtentRefRead::table(const GroupID& group) {
  auto* cached = cache_.get(group);
  // A missing table is cached too, so a file created later can go unnoticed until clearCache().
  if (cached == nullptr) cached = cache_.set(group, std::make_unique<ExtentRefTableRead>(pool_, group));
  const ExtentRefTableRead& found = **cached;
  if (found.isMissing() && missing_ == MissingTable::Refuse) {
    TOLV_THROW(ex::DedupEngine::DataNotExist, "Missing extent ref table[%s][%llu]",
               getRefTablePath(pool_, group).posix_str().c_str(), static_cast<unsigned long long>(group.value()));
  }
  return found;
}

uint32_t ExtentRefRead::getCount(ExtentAddress address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shifting out the 16 extent bits leaves pool and bucket, and clearing the mask bits gives the
  // group.
  return table(GroupID((address >> 16) & ~GROUP_MASK)).getCount(address);
}

bool ExtentRefRead::hasBucket(uint64_t bucketAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  return table(GroupID(bucketAddress & ~GROUP_MASK)).hasBucket(bucketAddress);
}

std::bitset<256> ExtentRefRead::getBucketExtentSet(uint64_t bucketAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  return table(GroupID(bucketAddress & ~GROUP_MASK)).getBucketExtentSet(bucketAddress);
}

bool ExtentRefRead::empty(const GroupID& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  return table(group).empty();
}

void ExtentRefRead::clearCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
}

// ---- traversal ----

BucketSet traverseBucket(const tolvkit::Path& pool, const std::vector<GroupID>& groups) {
  BucketSet buckets;
  for (const GroupID& group : groups) {
    const ExtentRefTableRead table(pool, group);
    for (uint64_t i = 0; i < GroupID::BUCKETS_PER_GROUP; ++i) {
      const uint64_t bucket = group.value() + i;
      // Bits 40 and up select the pool; the low 40 are the bucket within it.
      buckets[static_cast<uint8_t>(bucket >> 40)].set(bucket & 0xFFFFFFFFFFULL, table.hasBucket(bucket));
    }
  }
  return buckets;
}

void traverse_group(uint8_t pool, const tolvkit::Path& directory, GroupSet& result) {
  const std::unique_ptr<tolvkit::ScopedDir> dir = openPoolSubDir(directory);
  if (!dir) return;
  while (const char* entry = dir->read()) {
    const std::string name(entry);
    // Tested before isNumber, since table names start with digits as well.
    if (endswith(name, REF_TABLE_SUFFIX)) {
      int64_t firstBucket = 0;
      try {
        // stoll stops at the first character that is not a digit, so the suffix needs no cutting.
        // A name without a leading number or out of range is reported with the file name.
        firstBucket = std::stoll(name);
      } catch (const std::exception& e) {
        TOLV_THROW(ex::DedupEngine::DedupException, "Invalid ref count file[%s][%s]", e.what(), name.c_str());
      }
      // The set holds group numbers, not bucket ids: first bucket 2048 becomes 2.
      result[pool].set(static_cast<uint64_t>(firstBucket) >> 10, true);
    } else if (isNumber(name)) {
      // Directories with numeric names are searched in turn; other entries are ignored.
      traverse_group(pool, tolvkit::Path(directory).join(name), result);
    }
  }
}

GroupSet traverseGroup(const tolvkit::Path& pool) {
  GroupSet groups;
  forEachPoolDir(pool,
                 [&groups](uint8_t id, const tolvkit::Path& directory) { traverse_group(id, directory, groups); });
  return groups;
}

}  // namespace DedupEngine
