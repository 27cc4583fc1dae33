/*
 * Rewrites the sample index and the hot files of a repository into another directory so that each
 * record carries the extent index of its chunk. An old record gives only a key and a bucket, so
 * BucketLoader reads the bucket's meta and hashIndexMapping turns it into a map from key to chunk;
 * rebuild then makes the new record from the chunk found. The sample index is streamed in file
 * order with one bucket's map in memory, while the hot files are first collected by bucket and
 * written at the end. A key that its bucket does not hold stops the update with an exception.
 */
#include <tolvdedup-engine/repository/index_update.h>

#include <fcntl.h>

#include <set>
#include <utility>

#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/bucket_index.h>
#include <tolvdedup-engine/repository/bucket_meta_read.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// The bucket value takes the six bytes after the 10-byte key, and the popularity the four bytes
// after that.
constexpr size_t BUCKET_VALUE_OFFSET = 10;
constexpr size_t POPULARITY_OFFSET = 16;

// The pool is the byte above the low 40 bits: 0x010000000005 gives pool 1.
uint8_t poolOf(uint64_t bucketValue) { return static_cast<uint8_t>(bucketValue >> 40); }
uint64_t bucketOf(uint64_t bucketValue) { return bucketValue & ChunkAddress::MAX_BUCKET_ID; }

// Joins a 16-bit high part and a 32-bit low part: bytes 01 00 00 00 00 05 give 0x010000000005. The
// high part is widened before the shift, since shifting an int by 32 bits is undefined.
uint64_t loadBucketValue(const uint8_t* record) {
  return uint64_t{be::load16(record + BUCKET_VALUE_OFFSET)} << 32 | be::load32(record + BUCKET_VALUE_OFFSET + 2);
}

// Takes exactly INDEX_KEY_SIZE bytes, zero bytes included, so the result compares equal to the map
// keys of hashIndexMapping.
std::string keyOf(const uint8_t* record) { return std::string(reinterpret_cast<const char*>(record), INDEX_KEY_SIZE); }

// The readers one update shares over its buckets.
class BucketLoader {
 public:
  explicit BucketLoader(const tolvkit::Path& pool) : pool_(pool), meta_(false), refs_(pool) {}

  // The set of referenced extents is fetched first because it decides which fingerprints are
  // loaded and also how hashIndexMapping finds them; both calls must get the same set. The map
  // owns copies of the keys, so the fingerprint buffer may go when this returns.
  BucketKeyMap load(uint64_t bucketValue) {
    const uint8_t pool = poolOf(bucketValue);
    const uint64_t bucket = bucketOf(bucketValue);
    const std::bitset<256> extents = refs_.getBucketExtentSet(bucketValue);
    const BucketInfo info = meta_.loadInfo(pool_, pool, bucket);
    const auto [fingerprints, count] = meta_.loadFingerPrint(pool_, pool, bucket, info.blockCrcs, extents);
    return hashIndexMapping(info.sampledIndexes, extents, fingerprints.get(), count);
  }

 private:
  tolvkit::Path pool_;
  BucketMetaRead meta_;
  ExtentRefRead refs_;
};

// Header values of the repository's sample index, read under Control.
SampleIndexHeader readSampleHeader(const tolvkit::Path& repoDir) {
  tolvkit::ScopedFd fd(getSamplePath(repoDir), O_RDONLY);
  return SampleIndexHeader(fd, OpenAction::Control);
}

// Rebuilds `old` (key, hot id, popularity) at chunk `chunk` of its bucket.
SampleRecord rebuild(const SampleRecord& old, uint64_t bucketValue, uint16_t chunk, uint32_t popularity) {
  // The chunk number inside the address is what gives the new record its extent index. Popularity
  // is set separately because replace takes no such argument.
  SampleRecord record;
  record.replace(old.data(), ChunkAddress(poolOf(bucketValue), bucketOf(bucketValue), chunk), old.getHotID());
  record.setPopular(popularity);
  return record;
}

}  // namespace

// Maps the key of each sampled chunk to its chunk number. The fingerprints are packed by
// referenced extent, so an extent's rank among the set bits replaces its number: with extents 0
// and 2 set and 32 chunks per extent, chunk 65 is chunk 1 of extent 2, which has rank 1, so its
// fingerprint is at 1 * 32 + 1 = 33. An empty extent set throws, even if no chunk would have been
// looked up.
BucketKeyMap hashIndexMapping(const std::vector<uint16_t>& sampledIndexes, const std::bitset<256>& extents,
                              const char* fingerprints, uint16_t fingerprintCount) {
  const ChunkIndexMapping mapping(extents);
  BucketKeyMap keys;
  for (const uint16_t chunk : sampledIndexes) {
    // From chunk 8192 on the extent is 256 or more, and the test below throws std::out_of_range.
    const uint32_t extent = chunk / CHUNKS_PER_EXTENT;
    // Its fingerprint was not loaded: the rank of an unreferenced extent would point at
    // another chunk's fingerprint.
    if (!extents.test(extent)) continue;
    // The rank only finds the fingerprint; the map keeps the chunk's own index, from
    // which the records take their extent index.
    const auto position =
        static_cast<uint16_t>(mapping.getCompactIndex(extent) * CHUNKS_PER_EXTENT + chunk % CHUNKS_PER_EXTENT);
    // Keeps the read below inside the buffer: position 33 needs at least 34 fingerprints.
    if (position >= fingerprintCount) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid bucket meta");
    // The key is the leading part of the fingerprint. If two sampled chunks share it, the later
    // one in the list wins.
    keys[std::string(fingerprints + size_t{position} * FINGERPRINT_SIZE, INDEX_KEY_SIZE)] = chunk;
  }
  return keys;
}

// Sampling rate, record offset and hot-info list are carried over unchanged. The offset is a
// position in file order, so it stays right only because each record is written back at its old
// place.
void updateSampleIndex(const tolvkit::Path& repoTarget, const tolvkit::Path& outDir) {
  const Repository repository(repoTarget);
  const tolvkit::Path repoDir = repository.getRepoPath();
  SampleDataWrite writer(getSamplePath(outDir));
  BucketLoader loader(repository.getPoolPath());
  const SampleIndexHeader header = readSampleHeader(repoDir);
  const std::list<HotInfo> hotInfos = getHotInfo(repoDir, false);

  SampleIndexIterator it(repoDir, OpenAction::Control, false);
  bool loaded = false;
  uint64_t currentBucket = 0;
  BucketKeyMap keys;
  while (!it.isEnd()) {
    const SampleRecord old = it.record();
    const uint64_t bucketValue = old.getAddrID();
    // Neighbouring records of one bucket share a loaded map; a bucket that comes up again later is
    // loaded again. The flag is needed because a first record with bucket value 0 would otherwise
    // look as if its map were already there.
    if (!loaded || bucketValue != currentBucket) {
      keys = loader.load(bucketValue);
      currentBucket = bucketValue;
      loaded = true;
    }
    const auto found = keys.find(keyOf(old.data()));
    if (found == keys.end()) {
      TOLV_THROW(ex::DedupEngine::DedupException,
                 "Sample index update error: Hash not found for record in streamID:[%lu], bucketID:[%lu]",
                 static_cast<unsigned long>(poolOf(bucketValue)), static_cast<unsigned long>(bucketOf(bucketValue)));
    }
    // The popularity starts again from 0 here, unlike in the hot files, which keep theirs.
    const SampleRecord record = rebuild(old, bucketValue, found->second, 0);
    writer.write(reinterpret_cast<const char*>(record.data()), SampleRecord::SIZE);
    it.advance();
  }
  // The last argument marks the extent indexes as updated, which SampleData reads back when it
  // loads the file.
  writer.flush(header.getSampleRate(), header.getRecOff(), hotInfos, true);
}

// Works in three passes: collect the records of the listed files by bucket, look up their chunks,
// then write. The first output file is opened only after the last lookup, so an unknown key leaves
// no partly updated set of hot files.
void updateHotIndex(const tolvkit::Path& repoTarget, const tolvkit::Path& outHotDir) {
  const Repository repository(repoTarget);
  const tolvkit::Path repoDir = repository.getRepoPath();
  BucketLoader loader(repository.getPoolPath());
  // A missing or damaged sample index stops the update before anything is written.
  readSampleHeader(repoDir);
  getHotInfo(repoDir, false);
  const std::list<std::pair<uint16_t, bool>> listed = listHotIndex(repoDir, false);

  struct Entry {
    SampleRecord record;
    bool candidate;
    // Position in the source file, used to restore the record order after the grouping by bucket.
    uint64_t number;
  };
  // Grouping loads each bucket's meta once, however many files refer to it, at the price of
  // holding the hot records in memory.
  std::map<uint64_t, std::vector<Entry>> byBucket;
  for (const auto& [hotID, candidate] : listed) {
    HotIndexIterator it(repository.getHotPath(), hotID, candidate, OpenAction::Read, false);
    for (uint64_t number = 0; !it.isEnd(); ++number, it.advance()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(it.data());
      const uint64_t bucketValue = loadBucketValue(bytes);
      SampleRecord record;
      // The shift leaves the low 16 bits, the chunk number, at 0 until rebuild puts in the chunk
      // found. The hot ID comes from the list entry that names the file.
      record.replace(bytes, ChunkAddress(bucketValue << 16), hotID);
      record.setPopular(be::load32(bytes + POPULARITY_OFFSET));
      byBucket[bucketValue].push_back(Entry{record, candidate, number});
    }
  }

  std::map<std::pair<uint16_t, bool>, std::map<uint64_t, SampleRecord>> files;
  // Indexing alone creates the entry, so a file without records gets its empty map here.
  for (const auto& [hotID, candidate] : listed) files[{hotID, candidate}];
  for (const auto& [bucketValue, entries] : byBucket) {
    const BucketKeyMap keys = loader.load(bucketValue);
    for (const Entry& entry : entries) {
      const auto found = keys.find(keyOf(entry.record.data()));
      if (found == keys.end()) {
        TOLV_THROW(ex::DedupEngine::DedupException,
                   "Hot index update error: Hash not found for record in streamID:[%lu], bucketID:[%lu]",
                   static_cast<unsigned long>(poolOf(bucketValue)), static_cast<unsigned long>(bucketOf(bucketValue)));
      }
      const SampleRecord record = rebuild(entry.record, bucketValue, found->second, entry.record.getPopular());
      auto& file = files[{entry.record.getHotID(), entry.candidate}];
      // The number is taken already if the list names the same file twice, since both readings
      // count from 0.
      if (!file.emplace(entry.number, record).second) {
        TOLV_THROW(ex::DedupEngine::DedupException,
                   "Hot index update error: insert record fail in streamID:[%lu], bucketID:[%lu]",
                   static_cast<unsigned long>(poolOf(bucketValue)), static_cast<unsigned long>(bucketOf(bucketValue)));
      }
    }
  }

  // Every listed file is written, empty ones too: the hot-information list names them.
  for (const auto& [key, records] : files) {
    const auto& [hotID, candidate] = key;
    HotDataWrite writer(candidate ? getHotCandPath(outHotDir, hotID) : getHotIndexPath(outHotDir, hotID));
    for (const auto& [number, sample] : records) {
      const HotRecord record(sample);
      writer.write(reinterpret_cast<const char*>(record.data()), HotRecord::SIZE);
    }
    // A count that differs from the collected records means the file does not hold what was read.
    if (writer.flush(true) != records.size()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "update record number not match[%zu]", records.size());
    }
  }
}

}  // namespace DedupEngine
