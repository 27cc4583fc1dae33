/*
 * Loads info records and fingerprints of single buckets, opening group files on demand and keeping
 * them in a cache keyed by group. A load runs through _prepare, which finds or opens the group,
 * then reads the bucket's slot, and for info records passes the raw bytes to a parser that checks
 * them before decoding. Calls with a PoolControl use its commit id to pick the pool and to tell
 * the read whether the bucket is committed; calls with a plain path use that one pool and treat
 * the bucket as committed.
 */
#include <tolvdedup-engine/repository/bucket_meta_read.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/group_id.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

uint32_t slotOf(uint64_t bucketId) { return static_cast<uint32_t>(bucketId & GROUP_MASK); }

// Callers see a ScopedFd in both cases, which lets the slot tables be mapped the same way from a
// local or remote file.
std::unique_ptr<tolvkit::ScopedFd> openInfo(const tolvkit::Path& path, bool remote) {
  if (remote) return std::make_unique<tolvkit::ScopedRemoteFile>(path, false, REMOTE_RETRIES);
  return std::make_unique<tolvkit::ScopedFd>(path, O_RDONLY);
}

// Runs before any header field is read. A longer buffer is accepted, a null or short one is not.
void checkRecord(uint8_t stream, uint64_t bucketId, const char* record, size_t length) {
  if (record == nullptr || length < BUCKET_INFO_SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid bucket info[%u][%llu]", stream,
               static_cast<unsigned long long>(bucketId));
  }
}

// Reads the information record of a bucket and hands it to `parse`.
template <class Parse>
auto readRecord(BucketMeta& meta, bool committed, uint8_t stream, uint64_t bucketId, Parse parse) {
  // A count of 0 becomes length 0, which the parsers reject. The buffer is freed on return, so
  // `parse` has to return values and no pointers into it.
  const auto [record, count] = meta.info().read(slotOf(bucketId), committed);
  return parse(stream, bucketId, record.get(), size_t{count} * BUCKET_INFO_SIZE);
}

}  // namespace

// ---- record functions ----

BucketInfo parse_info(uint8_t stream, uint64_t bucketId, const char* record, size_t length) {
  checkRecord(stream, bucketId, record, length);
  const InfoHeader header(record, stream, bucketId, OpenAction::Read);
  const uint32_t sampledNum = header.getSampledNum();
  const uint32_t blockCrcNum = header.getBlockCrcNum();
  // Both arrays must fit behind the header inside one record, 2 bytes per sampled index and 4 per
  // block CRC. This comes before the CRC below, which would otherwise read past the buffer on a
  // bad count.
  if (2 * sampledNum + 4 * blockCrcNum + IndexHeader::SIZE > BUCKET_INFO_SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid data size[%u][%llu]", stream,
               static_cast<unsigned long long>(bucketId));
  }
  const char* at = record + IndexHeader::SIZE;
  if (crc32(0, at, 2 * sampledNum) != header.getSampledCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Wrong sampled chunk index crc, bucket[%u][%llu]", stream,
               static_cast<unsigned long long>(bucketId));
  }
  BucketInfo info;
  info.mode = header.getMode();
  info.sessionId = header.getSessionID();
  info.sampledIndexes.reserve(sampledNum);
  for (uint32_t i = 0; i < sampledNum; ++i) info.sampledIndexes.push_back(be::load16(at + 2 * i));
  // Block CRCs follow the sampled indexes directly: with 2 indexes they start 4 bytes after the
  // header.
  at += 2 * sampledNum;
  info.blockCrcs.reserve(blockCrcNum);
  for (uint32_t i = 0; i < blockCrcNum; ++i) info.blockCrcs.push_back(be::load32(at + 4 * i));
  return info;
}

uint64_t get_seq_id(uint8_t stream, uint64_t bucketId, const char* record, size_t length) {
  checkRecord(stream, bucketId, record, length);
  return InfoHeader(record, stream, bucketId, OpenAction::Read).getSequenceID();
}

bool is_seq_id_avail(uint8_t stream, uint64_t bucketId, const char* record, size_t length) {
  checkRecord(stream, bucketId, record, length);
  return InfoHeader(record, stream, bucketId, OpenAction::Read).getVer().first != 0;
}

// Turns the wanted extents into (first chunk, length) ranges, joining neighbours, plus the total
// number of chunks. With 32 chunks per extent, 100 chunks and extents 0, 1 and 3, the first two
// merge into (0, 64), extent 3 is cut to (96, 4) and the total is 68.
LoadRange get_range_list(const std::bitset<256>& extents, uint16_t chunkCount) {
  LoadRange result{0, {}};
  size_t taken = 0;
  for (uint32_t extent = 0; extent < 256 && extent * CHUNKS_PER_EXTENT < chunkCount; ++extent) {
    if (!extents.test(extent)) continue;
    const auto first = static_cast<uint16_t>(extent * CHUNKS_PER_EXTENT);
    const auto length = static_cast<uint16_t>(std::min<uint32_t>(CHUNKS_PER_EXTENT, chunkCount - first));
    auto& ranges = result.second;
    if (!ranges.empty() && ranges.back().first + ranges.back().second == first) {
      ranges.back().second = static_cast<uint16_t>(ranges.back().second + length);
    } else {
      ranges.emplace_back(first, length);
    }
    result.first = static_cast<uint16_t>(result.first + length);
    ++taken;
  }
  // Extents past the bucket's last chunk are not visited, so a set bit there leaves `taken` short:
  // with 100 chunks, bit 4 would start at chunk 128.
  if (taken != extents.count()) TOLV_THROW(ex::DedupEngine::DedupException, "invalid workflow");
  return result;
}

// ---- group opening ----

std::unique_ptr<BucketMeta> get_bucket_meta(const tolvkit::Path& infoBase, const tolvkit::Path& fingerprintRepoBase,
                                            const tolvkit::Path& fingerprintWriteBase, const GroupID& group,
                                            bool remote) {
  auto fd = openInfo(getBucketInfoPath(infoBase, group), remote);
  tolvkit::ScopedMmap infoTable = mapSlotTable(*fd, INFO_TABLE_OFFSET, false);
  tolvkit::ScopedMmap fingerprintTable = mapSlotTable(*fd, FINGERPRINT_TABLE_OFFSET, false);
  // The tables are mapped by now, and a mapping outlives its descriptor.
  fd.reset();
  auto infoIO = std::make_unique<InfoIO>(infoBase, group, true, remote);
  auto fingerprintIO =
      std::make_unique<FingerPrintIO>(fingerprintRepoBase, fingerprintWriteBase, group, true, nullptr, remote);
  return std::make_unique<BucketMeta>(std::move(infoTable), std::move(fingerprintTable), std::move(infoIO),
                                      std::move(fingerprintIO));
}

// Tells which sub-file is partly filled at the offset found for the bucket's slot. An offset on a
// sub-file boundary, 0 included, has no partly filled one and gives nullopt; 9 MiB gives sub-file
// 2.
std::optional<GroupSegID> getInUseFingerPrintGroupSegID(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId,
                                                        bool remote) {
  const GroupID group(stream, bucketId);
  const auto fd = openInfo(getBucketInfoPath(pool, group), remote);
  const tolvkit::ScopedMmap table = mapSlotTable(*fd, FINGERPRINT_TABLE_OFFSET, false);
  const uint32_t offset = AlignedFile::findLastOffset(table.cget(), slotOf(bucketId), FINGERPRINT_SIZE, 0);
  if (FingerPrintIO::getSegOff(offset) == 0) return std::nullopt;
  return GroupSegID{group, FingerPrintIO::getSegIdx(offset)};
}

// ---- BucketMetaRead ----

BucketMetaRead::BucketMetaRead(bool remote) : remote_(remote) {}

BucketMetaRead::~BucketMetaRead() = default;

// Later loads reopen their groups and so see tables rewritten since. References handed out by
// _prepare end here.
void BucketMetaRead::clear() { cache_.clear(); }

BucketMeta& BucketMetaRead::_initMeta(const tolvkit::Path& infoBase, const tolvkit::Path& fingerprintRepoBase,
                                      const tolvkit::Path& fingerprintWriteBase, const GroupID& group) {
  auto meta = get_bucket_meta(infoBase, fingerprintRepoBase, fingerprintWriteBase, group, remote_);
  return **cache_.set(group, std::move(meta));
}

// The cache is asked before the commit id, so an open group keeps the pool it was opened from even
// if the commit id moves on, until its entry goes.
BucketMeta& BucketMetaRead::_prepare(const PoolControl& control, uint8_t stream, uint64_t bucketId) {
  const GroupID group(stream, bucketId);
  if (auto* cached = cache_.get(group)) return **cached;
  const uint64_t commit = control.getCommitId(stream);
  const GroupID commitGroup(stream, commit);
  // The group holding the commit point counts as committed unless the commit id is its slot 0.
  // Commit id 3075 finds group 3072 in the repository pool; commit id 3072 leaves it in the write
  // pool, along with later groups. The fingerprint side gets both pools either way.
  const bool committed = commitGroup >= group && !(commitGroup == group && (commit & GROUP_MASK) == 0);
  return _initMeta(committed ? control.getPoolPath() : control.getPoolWritePath(), control.getPoolPath(),
                   control.getPoolWritePath(), group);
}

// The cache key has no pool in it, so one reader has to stay with one pool.
BucketMeta& BucketMetaRead::_prepare(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  const GroupID group(stream, bucketId);
  if (auto* cached = cache_.get(group)) return **cached;
  return _initMeta(pool, pool, pool, group);
}

// Ids below the commit id are committed; the commit id itself is the first that is not.
BucketInfo BucketMetaRead::loadInfo(const PoolControl& control, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(control, stream, bucketId), bucketId < control.getCommitId(stream), stream, bucketId,
                    parse_info);
}

BucketInfo BucketMetaRead::loadInfo(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(pool, stream, bucketId), true, stream, bucketId, parse_info);
}

uint64_t BucketMetaRead::loadSeqID(const PoolControl& control, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(control, stream, bucketId), bucketId < control.getCommitId(stream), stream, bucketId,
                    get_seq_id);
}

uint64_t BucketMetaRead::loadSeqID(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(pool, stream, bucketId), true, stream, bucketId, get_seq_id);
}

bool BucketMetaRead::isSeqIDAvailable(const PoolControl& control, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(control, stream, bucketId), bucketId < control.getCommitId(stream), stream, bucketId,
                    is_seq_id_avail);
}

bool BucketMetaRead::isSeqIDAvailable(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  return readRecord(_prepare(pool, stream, bucketId), true, stream, bucketId, is_seq_id_avail);
}

AlignedFile::Records BucketMetaRead::loadFingerPrint(const PoolControl& control, uint8_t stream, uint64_t bucketId) {
  return _prepare(control, stream, bucketId)
      .fingerprint()
      .read(slotOf(bucketId), bucketId < control.getCommitId(stream));
}

AlignedFile::Records BucketMetaRead::loadFingerPrint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  return _prepare(pool, stream, bucketId).fingerprint().read(slotOf(bucketId), true);
}

// The chunk count in the slot's descriptor limits the extents, so one beyond the bucket throws in
// get_range_list before any fingerprint is read. An empty selection passes there with total 0 and
// is refused here.
AlignedFile::Records BucketMetaRead::_loadFingerPrint(BucketMeta& meta, bool committed, uint8_t stream,
                                                      uint64_t bucketId, const std::vector<uint32_t>& blockCrcs,
                                                      const std::bitset<256>& extents) {
  const uint32_t slot = slotOf(bucketId);
  const auto [total, ranges] = get_range_list(extents, meta.fingerprint()._cmeta(slot).count());
  if (total == 0) {
    TOLV_THROW(ex::InvalidArgument, "Empty load range[%u][%llu]", stream, static_cast<unsigned long long>(bucketId));
  }
  return meta.fingerprint().readAdv(slot, ranges, blockCrcs, committed);
}

AlignedFile::Records BucketMetaRead::loadFingerPrint(const PoolControl& control, uint8_t stream, uint64_t bucketId,
                                                     const std::vector<uint32_t>& blockCrcs,
                                                     const std::bitset<256>& extents) {
  return _loadFingerPrint(_prepare(control, stream, bucketId), bucketId < control.getCommitId(stream), stream, bucketId,
                          blockCrcs, extents);
}

AlignedFile::Records BucketMetaRead::loadFingerPrint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId,
                                                     const std::vector<uint32_t>& blockCrcs,
                                                     const std::bitset<256>& extents) {
  return _loadFingerPrint(_prepare(pool, stream, bucketId), true, stream, bucketId, blockCrcs, extents);
}

}  // namespace DedupEngine
