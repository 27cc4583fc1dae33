// Repair and clean-up of bucket metadata (bucket_meta.h):
//
//   rollbackBucketMeta: returns a stream's current group to the stream's commit point
//     (frees the slots written after it and restores the committed slot-table CRCs).
//   BucketMetaFix: overwrites single buckets' fingerprints with zeros.
//   collectUnusedFingerprintSubfiles: the fingerprint sub-files that hold no fingerprint
//     of a referenced extent. A group with occupied slots but no reference table is
//     refused (DataNotExist): a missing table must never read as "nothing referenced".
//   batchDeleteUnusedFingerprintSubfiles: deletes such sub-files from the object store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/bucket_meta.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace tolvkit {
class AuthInfo;
class TransferWorker;
}  // namespace tolvkit

namespace DedupEngine {

// Empties slots (commitId & 1023)..1023 of the group of `commitId` below `pool`. When
// the tables then match the committed CRCs of the header, those become the current
// ones again (logged as an error: work was thrown away); when they match neither the
// committed nor the current CRCs, DataCorrupt "Invalid aligned header crc[%s] when
// rollack". Nothing is done for a commit id at a group start. Idempotent.
void rollbackBucketMeta(const tolvkit::Path& pool, uint8_t stream, uint64_t commitId);

class BucketMetaFix {
 public:
  BucketMetaFix();
  // Releases the open group without writing its header.
  ~BucketMetaFix();
  BucketMetaFix(const BucketMetaFix&) = delete;
  BucketMetaFix& operator=(const BucketMetaFix&) = delete;

  // The open group of the bucket, read-write from `pool` (header and tables checked:
  // DataCorrupt "Invalid info aligned header crc[%s]" / "Invalid fingerprint aligned
  // header crc[%s]").
  BucketMeta& _prepare(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  // Zeroes the bucket's fingerprints in place and rewrites its information record
  // (version 1.0, no samples, the new block CRCs).
  void eraseFingerprint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId, uint64_t sequenceId,
                        uint32_t mode, uint64_t sessionId);
  // Writes the open group's header (the previous CRCs become the committed ones).
  void flush();

 private:
  void _flush();

  std::unique_ptr<BucketMeta> meta_;
  GroupID group_;
};

// The ".fgp" paths below fingerprintBase of the listed groups' sub-files that hold no
// fingerprint of an extent with a non-zero count (tables below fingerprintBase, ".inf"
// files below infoBase), by stream, group and sub-file. A sub-file that may still
// receive the group's next buckets is never listed.
std::vector<tolvkit::Path> collectUnusedFingerprintSubfiles(const tolvkit::Path& fingerprintBase,
                                                            const tolvkit::Path& infoBase, const GroupSet& groups,
                                                            bool remote);

// Invariant checks of the scan; DedupException "unexpected state where ...".
void lastReferencedSanityCheck(bool isAnyReferencedExtentFound,
                               uint64_t lastReferencedExtentFingerprintDataEndSegmentIdx);
void extentDataEndSegmentIdxSanityCheck(uint64_t endingFgpSubfileOffset);

// Lists the unused sub-files with the ".inf" files read below workDir/"Pool" (created
// when missing) and queues their deletion on `worker`, object paths relative to
// objectRoot, every stored version. The caller flushes the worker.
void batchDeleteUnusedFingerprintSubfiles(const tolvkit::AuthInfo& account, const tolvkit::Path& fingerprintBase,
                                          const tolvkit::Path& workDir, const GroupSet& groups, bool remote,
                                          tolvkit::TransferWorker& worker, const tolvkit::Path& objectRoot);

}  // namespace DedupEngine
