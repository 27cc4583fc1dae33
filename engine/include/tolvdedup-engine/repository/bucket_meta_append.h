// Appends the fingerprints and information records of one stream's buckets, bucket
// by bucket in ascending order, into their groups' metadata.
//
// A group that already holds committed buckets of the stream is updated in place in
// the repository's pool; its header keeps the slot-table CRCs of the committed state
// (saved at the first header update after a commit) so that rollbackBucketMeta can
// return to them. A group beyond the commit point is written in the write area. The
// flush names the groups and fingerprint sub-files touched; moving the write-area
// files into the repository is the commit's work.
//
// A group is finished (header written, files synced) when a bucket of a later group
// arrives or at flush. One stream, one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/bucket_meta.h>
#include <tolvdedup-engine/repository/bucket_meta_path.h>

namespace DedupEngine {

class PoolControl;

class BucketMetaAppend {
 public:
  using FileDone = std::function<void(const tolvkit::Path&)>;
  // (groups updated in the repository's pool, groups in the write area, repository
  // sub-files copied and changed in the write area, sub-files created there).
  using Touched = std::tuple<std::set<GroupID>, std::set<GroupID>, std::set<GroupSegID>, std::set<GroupSegID>>;

  // `onFileDone` (may be empty) hears of each ".inf" file left for another group and
  // of each fingerprint sub-file left for the next.
  BucketMetaAppend(uint8_t stream, FileDone onFileDone);
  // Releases the open group without writing its header.
  ~BucketMetaAppend();

  // The 32 x chunkCount fingerprint bytes and the version 1.0 information record of one
  // bucket. DedupException "Invalid append order[%u][%llu][%llu]" for a committed
  // bucket; slot, record and header errors pass.
  void append(const PoolControl& control, uint64_t bucketId, uint32_t mode, uint64_t sessionId, uint64_t sequenceId,
              uint16_t chunkCount, const char* fingerprints, std::vector<uint16_t>&& sampled);
  // The same with a record of version major.minor and no sequence id: files of older
  // formats, for tests.
  void appendTestOldVer(const PoolControl& control, uint64_t bucketId, uint32_t mode, uint64_t sessionId,
                        uint16_t chunkCount, const char* fingerprints, std::vector<uint16_t>&& sampled, uint16_t major,
                        uint16_t minor);
  // Finishes the open group (without onFileDone) and moves the sets out.
  Touched flush();

 private:
  void _append(const PoolControl& control, uint64_t bucketId, uint32_t mode, uint64_t sessionId, uint64_t sequenceId,
               uint16_t chunkCount, const char* fingerprints, std::vector<uint16_t>&& sampled, uint16_t major,
               uint16_t minor);
  void _prepare(const PoolControl& control, uint64_t bucketId, bool inWriteArea);
  void _flush(bool notify);

  uint8_t stream_;
  FileDone onFileDone_;
  std::unique_ptr<BucketMeta> meta_;
  GroupID group_;
  bool keepCommittedCrc_ = false;
  std::set<GroupID> repoGroups_;
  std::set<GroupID> writeGroups_;
  std::set<GroupSegID> updatedSubfiles_;
  std::set<GroupSegID> newSubfiles_;
};

}  // namespace DedupEngine
