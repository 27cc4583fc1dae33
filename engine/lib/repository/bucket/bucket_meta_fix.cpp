/*
 * Repairs bucket group metadata in place and finds fingerprint sub-files that hold no referenced
 * data. A group's info file starts with a header whose CRCs vouch for its two slot tables, so a
 * change to the tables has to be followed by a matching header. Rollback does both in one call,
 * while BucketMetaFix keeps one group open, collects edits there and writes tables, then header,
 * on flush. The clean-up walks the slots in order and lists the sub-files that lie outside the
 * referenced extents.
 */
#include <tolvdedup-engine/repository/bucket_meta_fix.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/transfer_agent/batch_delete.h>

#include <tolvdedup-engine/repository/bucket_meta_read.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/group_id.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint32_t EXTENT_BYTES = CHUNKS_PER_EXTENT * FINGERPRINT_SIZE;

uint32_t tableCrc(const tolvkit::ScopedMmap& table) { return crc32(0, table.cget(), AlignedFile::TABLE_SIZE); }

// Sub-files [first, last] of a group, appended to `files`.
void listSegments(const tolvkit::Path& base, const GroupID& group, uint64_t first, uint64_t last,
                  std::vector<tolvkit::Path>& files) {
  for (uint64_t segment = first; segment <= last; ++segment) {
    files.push_back(getFingerPrintPath(base, {group, static_cast<uint16_t>(segment)}));
  }
}

}  // namespace

// ---- rollbackBucketMeta ----

void rollbackBucketMeta(const tolvkit::Path& pool, uint8_t stream, uint64_t commitId) {
  // The low bits are the slot within the group: commit id 3075 gives 3, so slots 0 to 2 stay and
  // the rest are freed. At 0 the return comes before the file is opened, so it need not exist.
  const auto first = static_cast<uint32_t>(commitId & GROUP_MASK);
  if (first == 0) return;
  const tolvkit::Path path = getBucketInfoPath(pool, GroupID(stream, commitId));
  tolvkit::ScopedFd fd(path, O_RDWR);
  tolvkit::ScopedMmap infoTable = mapSlotTable(fd, INFO_TABLE_OFFSET, true);
  tolvkit::ScopedMmap fingerprintTable = mapSlotTable(fd, FINGERPRINT_TABLE_OFFSET, true);
  // The mapped tables change here, before the check below, so a call that ends in DataCorrupt has
  // freed these slots as well.
  AlignedFile::rollback(infoTable.get(), first);
  AlignedFile::rollback(fingerprintTable.get(), first);
  const uint32_t infoCrc = tableCrc(infoTable);
  const uint32_t fingerprintCrc = tableCrc(fingerprintTable);
  fd.lseek(0, SEEK_SET);
  MetaHeader header(fd, OpenAction::Write);
  // Both CRCs must match the same pair. If it is the committed pair, the header's current CRCs are
  // set back to it; if it is the current pair, no header write is needed; a mix of the two is
  // refused.
  if (infoCrc == header.getCommittedInfoCrc() && fingerprintCrc == header.getCommittedFingerprintCrc()) {
    TOLV_LOG_ERROR("Rollback bucket meta header crc, info[%u][%u], fingerprint[%u][%u], [%s]",
                   header.getCommittedInfoCrc(), header.getInfoCrc(), header.getCommittedFingerprintCrc(),
                   header.getFingerprintCrc(), pool.posix_str().c_str());
    header.setCrc(header.getCommittedInfoCrc(), header.getCommittedFingerprintCrc());
    fd.pwrite(header.output(), IndexHeader::SIZE, 0);
  } else if (infoCrc != header.getInfoCrc() || fingerprintCrc != header.getFingerprintCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Invalid aligned header crc[%s] when rollack", path.posix_str().c_str());
  }
}

// ---- BucketMetaFix ----

BucketMetaFix::BucketMetaFix() = default;

BucketMetaFix::~BucketMetaFix() = default;

// Returns the group of `bucketId`, opening it if another group or none is held. The reference
// stays good until flush() or a call for a different group, both of which destroy the held
// BucketMeta.
BucketMeta& BucketMetaFix::_prepare(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId) {
  const GroupID group(stream, bucketId);
  if (meta_ && group_ == group) return *meta_;
  flush();
  const tolvkit::Path path = getBucketInfoPath(pool, group);
  tolvkit::ScopedFd fd(path, O_RDWR);
  tolvkit::ScopedMmap infoTable = mapSlotTable(fd, INFO_TABLE_OFFSET, true);
  tolvkit::ScopedMmap fingerprintTable = mapSlotTable(fd, FINGERPRINT_TABLE_OFFSET, true);
  const MetaHeader header(fd, OpenAction::Write);
  // Both tables are verified before any edit, because _flush puts new CRCs into the header and a
  // table damaged earlier would pass as valid from then on.
  if (tableCrc(infoTable) != header.getInfoCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Invalid info aligned header crc[%s]", path.posix_str().c_str());
  }
  if (tableCrc(fingerprintTable) != header.getFingerprintCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Invalid fingerprint aligned header crc[%s]", path.posix_str().c_str());
  }
  meta_ = std::make_unique<BucketMeta>(std::move(infoTable), std::move(fingerprintTable),
                                       std::make_unique<InfoIO>(pool, group, false, false),
                                       std::make_unique<FingerPrintIO>(pool, pool, group, false, nullptr, false));
  group_ = group;
  return *meta_;
}

// Overwrites the bucket's fingerprints with zeros of the same length, 100 chunks giving 3200
// bytes, so neighbouring buckets are unaffected. The info record is replaced too, with the given
// ids and no sampled indexes. The header matches again after flush() or a switch to another group;
// the destructor does not flush.
void BucketMetaFix::eraseFingerprint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId, uint64_t sequenceId,
                                     uint32_t mode, uint64_t sessionId) {
  BucketMeta& meta = _prepare(pool, stream, bucketId);
  const auto slot = static_cast<uint32_t>(bucketId & GROUP_MASK);
  const uint16_t count = meta.fingerprint()._cmeta(slot).count();
  const std::vector<char> zeros(size_t{count} * FINGERPRINT_SIZE, 0);
  // The fingerprints go first because replacing them yields the block CRCs that the new record has
  // to carry.
  std::vector<uint32_t> blockCrcs = meta.fingerprint().recoverReplaceAdv(slot, zeros.data(), count);
  char record[BUCKET_INFO_SIZE] = {};
  bucket_info_append(bucketId, mode, sessionId, sequenceId, {}, std::move(blockCrcs), record, 1, 0);
  meta.info().recoverReplace(slot, record, 1);
}

void BucketMetaFix::flush() { _flush(); }

// Does nothing when no group is held. If the process stops after the tables are written but before
// the header, the CRCs disagree and _prepare refuses the group.
void BucketMetaFix::_flush() {
  if (!meta_) return;
  const tolvkit::Path path = meta_->info()._io().getPath();
  const BucketMetaFlush done = meta_->flush();
  // The tables reach the disk before the header that vouches for them.
  meta_.reset();
  tolvkit::ScopedFd fd(path, O_RDWR);
  MetaHeader header(fd, OpenAction::Write);
  header.update(done.infoCrc, done.fingerprintCrc, true);
  fd.pwrite(header.output(), IndexHeader::SIZE, 0);
  fd.fsync();
}

// ---- fingerprint clean-up ----

void lastReferencedSanityCheck(bool isAnyReferencedExtentFound,
                               uint64_t lastReferencedExtentFingerprintDataEndSegmentIdx) {
  if (lastReferencedExtentFingerprintDataEndSegmentIdx != 0 && !isAnyReferencedExtentFound) {
    TOLV_THROW(ex::DedupEngine::DedupException,
               "unexpected state where isAnyReferencedExtentFound == [%u], "
               "lastReferencedExtentFingerprintDataEndSegmentIdx = [%u]",
               static_cast<unsigned>(isAnyReferencedExtentFound),
               static_cast<unsigned>(lastReferencedExtentFingerprintDataEndSegmentIdx));
  }
}

// An extent ends past its start, so 0 means none was measured. Stepping back from a boundary at 0
// would wrap the sub-file index.
void extentDataEndSegmentIdxSanityCheck(uint64_t endingFgpSubfileOffset) {
  if (endingFgpSubfileOffset == 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "unexpected state where 0u == endingFgpSubfileOffset");
  }
}

// Sub-files are 4 MiB, so an offset shifted right by 22 is a sub-file index. `lastSeg` is where
// the latest referenced extent ends; once another one starts, the sub-files strictly between them
// are unused, and the stretch after the last one is settled behind the slot loop. With 36 buckets
// of 256 KiB and just the first extent referenced, `lastSeg` is 0, the data ends at 9 MiB in
// sub-file 2, which is still open, and sub-file 1 is listed.
std::vector<tolvkit::Path> collectUnusedFingerprintSubfiles(const tolvkit::Path& fingerprintBase,
                                                            const tolvkit::Path& infoBase, const GroupSet& groups,
                                                            bool remote) {
  // Only groups with occupied slots are asked about, and those must have a table.
  ExtentRefRead refs(fingerprintBase, ExtentRefRead::MissingTable::Refuse);
  std::vector<tolvkit::Path> files;
  for (unsigned pool = 0; pool < 256; ++pool) {
    const BitSet& numbers = groups[static_cast<uint8_t>(pool)];
    for (uint64_t number = numbers.front(); number != BitSet::END; number = numbers.next(number)) {
      const GroupID group(uint64_t{pool} << 40 | number << 10);
      const auto meta = get_bucket_meta(infoBase, infoBase, infoBase, group, remote);
      bool anyReferenced = false;
      uint64_t lastSeg = 0;
      bool tailUnreferenced = false;
      uint64_t end = 0;
      bool stoppedEarly = false;
      for (uint32_t slot = 0; slot < AlignedFile::SLOT_NUM; ++slot) {
        const AlignedFile::Meta& descriptor = meta->fingerprint()._cmeta(slot);
        // The first free slot is taken as the end of the group: later slots are not looked at, and
        // the group counts as still growing.
        if (descriptor.empty()) {
          stoppedEarly = true;
          break;
        }
        const uint64_t offset = descriptor.offset();
        const uint32_t count = descriptor.count();
        const uint32_t extents = (count + CHUNKS_PER_EXTENT - 1) / CHUNKS_PER_EXTENT;
        for (uint32_t extent = 0; extent < extents; ++extent) {
          const uint64_t start = offset + uint64_t{EXTENT_BYTES} * extent;
          end = extent + 1 < extents ? start + EXTENT_BYTES
                                     : start + uint64_t{FINGERPRINT_SIZE} * (count - CHUNKS_PER_EXTENT * (extents - 1));
          const uint64_t bucketId = group.getFirstBucketID() + slot;
          if (refs.getCount(makeExtentAddress(static_cast<uint8_t>(pool), bucketId, static_cast<uint16_t>(extent))) ==
              0) {
            tailUnreferenced = true;
            continue;
          }
          lastReferencedSanityCheck(anyReferenced, lastSeg);
          const uint64_t startSeg = start >> 22;
          // For `startSeg` 0, `startSeg - 1` would wrap. The lower bound steps past `lastSeg` if a
          // referenced extent ends there; otherwise it starts at 0.
          if (startSeg > 0)
            listSegments(fingerprintBase, group, lastSeg + (anyReferenced ? 1 : 0), startSeg - 1, files);
          extentDataEndSegmentIdxSanityCheck(end);
          // `end` is exclusive, so an extent ending exactly at 4 MiB belongs to sub-file 0, not 1.
          lastSeg = (end >> 22) - (FingerPrintIO::getSegOff(static_cast<uint32_t>(end)) == 0 ? 1 : 0);
          anyReferenced = true;
          tailUnreferenced = false;
        }
      }
      if (tailUnreferenced) {
        lastReferencedSanityCheck(anyReferenced, lastSeg);
        extentDataEndSegmentIdxSanityCheck(end);
        const uint64_t endSeg = end >> 22;
        if (!(stoppedEarly && endSeg == 0)) {
          // The sub-file holding the end still takes the group's next buckets unless the
          // group is full; one ending on a boundary holds nothing of it.
          const bool endOpen = stoppedEarly || FingerPrintIO::getSegOff(static_cast<uint32_t>(end)) == 0;
          // With nothing referenced, a full group ending at 9 MiB loses sub-files 0 to 2; one
          // ending at 8 MiB has `endSeg` 2 with no data in it and loses 0 and 1. The `endSeg > 0`
          // test keeps `endSeg - 1` from wrapping.
          const uint64_t first = lastSeg + (anyReferenced ? 1 : 0);
          if (!endOpen || endSeg > 0) listSegments(fingerprintBase, group, first, endOpen ? endSeg - 1 : endSeg, files);
        }
      }
    }
  }
  return files;
}

// Expects the info files in `Pool` under `workDir`. Names sent for deletion are relative to
// `objectRoot`: with the pool's parent as root, the first sub-file of group 0 in stream 2 becomes
// `Pool/2/0_0.fgp`.
void batchDeleteUnusedFingerprintSubfiles(const tolvkit::AuthInfo& account, const tolvkit::Path& fingerprintBase,
                                          const tolvkit::Path& workDir, const GroupSet& groups, bool remote,
                                          tolvkit::TransferWorker& worker, const tolvkit::Path& objectRoot) {
  const tolvkit::Path poolDir = tolvkit::mkdirRecursive(workDir, "Pool");
  const std::vector<tolvkit::Path> files = collectUnusedFingerprintSubfiles(fingerprintBase, poolDir, groups, remote);
  std::vector<tolvkit::DeleteFileInfo> deletions;
  deletions.reserve(files.size());
  for (const tolvkit::Path& file : files) deletions.push_back({file.relative(objectRoot), UINT64_MAX});
  tolvkit::batchDeleteObsoleteSwiftFile(account, deletions, worker);
}

}  // namespace DedupEngine
