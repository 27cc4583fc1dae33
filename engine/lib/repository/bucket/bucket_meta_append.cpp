/*
 * Appends bucket metadata to per-group files, keeping one group open at a time. An append checks
 * the bucket against the commit id, picks the write area or the repository, and opens the group's
 * file if it is not the current one. Fingerprints are stored before the info record, which
 * contains their block checksums. Moving to another group or calling flush() closes the file by
 * writing its slot table checksums into the header. The public flush() must end a series of
 * appends, as it closes the last group and returns what was touched.
 */
#include <tolvdedup-engine/repository/bucket_meta_append.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/os/file_io.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/group_id.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {}  // namespace

BucketMetaAppend::BucketMetaAppend(uint8_t stream, FileDone onFileDone)
    : stream_(stream), onFileDone_(std::move(onFileDone)) {}

BucketMetaAppend::~BucketMetaAppend() = default;

void BucketMetaAppend::append(const PoolControl& control, uint64_t bucketId, uint32_t mode, uint64_t sessionId,
                              uint64_t sequenceId, uint16_t chunkCount, const char* fingerprints,
                              std::vector<uint16_t>&& sampled) {
  _append(control, bucketId, mode, sessionId, sequenceId, chunkCount, fingerprints, std::move(sampled), 1, 0);
}

// Stores sequence id 0, which reaches the record only if major is at least 1.
void BucketMetaAppend::appendTestOldVer(const PoolControl& control, uint64_t bucketId, uint32_t mode,
                                        uint64_t sessionId, uint16_t chunkCount, const char* fingerprints,
                                        std::vector<uint16_t>&& sampled, uint16_t major, uint16_t minor) {
  _append(control, bucketId, mode, sessionId, 0, chunkCount, fingerprints, std::move(sampled), major, minor);
}

void BucketMetaAppend::_append(const PoolControl& control, uint64_t bucketId, uint32_t mode, uint64_t sessionId,
                               uint64_t sequenceId, uint16_t chunkCount, const char* fingerprints,
                               std::vector<uint16_t>&& sampled, uint16_t major, uint16_t minor) {
  const uint64_t commit = control.getCommitId(stream_);
  // Buckets below the commit id are already committed and may not be written again.
  if (bucketId < commit) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid append order[%u][%llu][%llu]", stream_,
               static_cast<unsigned long long>(bucketId), static_cast<unsigned long long>(commit));
  }
  const GroupID group(stream_, bucketId);
  const GroupID commitGroup(stream_, commit);
  // A group after the commit id's group has nothing committed, and neither has the commit id's own
  // group when that id is its first bucket. With commit id 0, bucket 5 goes to the write area.
  // Otherwise the group already contains committed buckets, and its repository file is extended.
  const bool inWriteArea = group > commitGroup || (group == commitGroup && (commit & GROUP_MASK) == 0);
  _prepare(control, bucketId, inWriteArea);
  const auto slot = static_cast<uint32_t>(bucketId & GROUP_MASK);
  std::vector<uint32_t> blockCrcs = meta_->fingerprint().appendAdv(slot, fingerprints, chunkCount, inWriteArea);
  // Zeroed because bucket_info_append fills only the part it needs, and the whole record is
  // stored.
  char record[BUCKET_INFO_SIZE] = {};
  bucket_info_append(bucketId, mode, sessionId, sequenceId, std::move(sampled), std::move(blockCrcs), record, major,
                     minor);
  meta_->info().append(slot, record, 1, inWriteArea);
}

void BucketMetaAppend::_prepare(const PoolControl& control, uint64_t bucketId, bool inWriteArea) {
  const GroupID group(stream_, bucketId);
  // Consecutive buckets of one group share the open file and its mappings.
  if (meta_ && group_ == group) return;
  _flush(true);

  const tolvkit::Path& base = inWriteArea ? control.getPoolWritePath() : control.getPoolPath();
  tolvkit::Path path;
  bool fresh = false;
  std::unique_ptr<tolvkit::ScopedFd> fd;
  if (inWriteArea) {
    path = prepareBucketInfoPath(base, group);
    if (!path.exists()) {
      // O_EXCL makes the open fail if the file appeared after the exists() check, so an existing
      // file is never taken for a fresh one.
      fd = std::make_unique<tolvkit::ScopedFd>(path, O_RDWR | O_CREAT | O_EXCL);
      fresh = true;
    }
  } else {
    path = getBucketInfoPath(base, group);
  }
  if (!fd) fd = std::make_unique<tolvkit::ScopedFd>(path, O_RDWR);
  // The file needs its full length before the tables are mapped, since touching a mapped page
  // beyond the end of a file raises SIGBUS. The allocated range reads as zeros.
  if (fresh && tolvkit::os::fallocate(fd->getFd(), 0, 0, BUCKET_INFO_FILE_SIZE) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to fallocate[%s][%llu][%llu]", path.posix_str().c_str(), 0ULL,
                     static_cast<unsigned long long>(BUCKET_INFO_FILE_SIZE));
  }
  tolvkit::ScopedMmap infoTable = mapSlotTable(*fd, INFO_TABLE_OFFSET, true);
  tolvkit::ScopedMmap fingerprintTable = mapSlotTable(*fd, FINGERPRINT_TABLE_OFFSET, true);
  // A fresh file has no header yet. For an existing one, both tables must match the checksums from
  // its last flush before anything is added.
  if (!fresh) {
    fd->lseek(0, SEEK_SET);
    const MetaHeader header(*fd, OpenAction::Write);
    if (crc32(0, infoTable.cget(), AlignedFile::TABLE_SIZE) != header.getInfoCrc()) {
      TOLV_THROW(ex::DataCorrupt, "Invalid info aligned header crc[%s]", path.posix_str().c_str());
    }
    if (crc32(0, fingerprintTable.cget(), AlignedFile::TABLE_SIZE) != header.getFingerprintCrc()) {
      TOLV_THROW(ex::DataCorrupt, "Invalid fingerprint aligned header crc[%s]", path.posix_str().c_str());
    }
    // If no slot from the commit id up to this bucket is in use, the header's current checksums
    // still describe the committed state, and _flush() saves them as the committed pair. Otherwise
    // they already include uncommitted buckets and must not replace that pair.
    keepCommittedCrc_ =
        !AlignedFile::isOccupied(infoTable.cget(), static_cast<uint32_t>(control.getCommitId(stream_) & GROUP_MASK),
                                 static_cast<uint32_t>(bucketId & GROUP_MASK));
  }
  auto infoIO = std::make_unique<InfoIO>(base, group, false, false);
  auto fingerprintIO = std::make_unique<FingerPrintIO>(control.getPoolPath(), control.getPoolWritePath(), group, false,
                                                       onFileDone_, false);
  meta_ = std::make_unique<BucketMeta>(std::move(infoTable), std::move(fingerprintTable), std::move(infoIO),
                                       std::move(fingerprintIO));
  group_ = group;
  (inWriteArea ? writeGroups_ : repoGroups_).insert(group);
}

void BucketMetaAppend::_flush(bool notify) {
  if (!meta_) return;
  // The path must be read now, because meta_ is gone by the time the header is written.
  const tolvkit::Path path = meta_->info()._io().getPath();
  BucketMetaFlush done = meta_->flush();
  meta_.reset();
  {
    tolvkit::ScopedFd fd(path, O_RDWR);
    // In the write area the header is built anew. A repository file's header is read first, so
    // that its committed pair survives or is replaced as keepCommittedCrc_ says.
    if (writeGroups_.count(group_) != 0) {
      MetaHeader header;
      header.setCrc(done.infoCrc, done.fingerprintCrc);
      fd.pwrite(header.output(), IndexHeader::SIZE, 0);
    } else {
      MetaHeader header(fd, OpenAction::Write);
      header.update(done.infoCrc, done.fingerprintCrc, keepCommittedCrc_);
      fd.pwrite(header.output(), IndexHeader::SIZE, 0);
    }
    // The header is synced to disk before the callback hears of the file.
    fd.fsync();
  }
  updatedSubfiles_.merge(done.updatedSubfiles);
  newSubfiles_.merge(done.newSubfiles);
  // _prepare() does not set this flag for a fresh file, so a value left over from this one would
  // carry over.
  keepCommittedCrc_ = false;
  if (notify && onFileDone_) onFileDone_(path);
}

BucketMetaAppend::Touched BucketMetaAppend::flush() {
  // The last file is not announced through onFileDone_; the caller learns of its group from the
  // returned sets.
  _flush(false);
  Touched touched{std::move(repoGroups_), std::move(writeGroups_), std::move(updatedSubfiles_),
                  std::move(newSubfiles_)};
  // Moved-from containers have an unspecified content, so clearing them lets the appender start a
  // new series empty.
  repoGroups_.clear();
  writeGroups_.clear();
  updatedSubfiles_.clear();
  newSubfiles_.clear();
  return touched;
}

}  // namespace DedupEngine
