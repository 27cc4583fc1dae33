#include <tolvdedup-engine/workflow/index_compaction.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include <tolvkit/exception/errno_error.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/index_records.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

namespace {

// Which records of one file fall into the deleting sets.
class DeletingFilter {
 public:
  DeletingFilter(const BucketSet& buckets, const ExtentSet& extents, bool withExtentIdx)
      : buckets_(buckets), extents_(extents) {
    if (!withExtentIdx) {
      // Records without an extent index can only be judged by their bucket.
      bucketUnion_.emplace(extents);
      *bucketUnion_ += buckets;
    }
  }

  bool deleted(uint64_t addrID, uint8_t extentIdx) const {
    const auto pool = static_cast<uint8_t>(addrID >> 40);
    const uint64_t bucketID = addrID & BUCKET_ID_MASK;
    if (bucketUnion_) return (*bucketUnion_)[pool].test(bucketID);
    return buckets_[pool].test(bucketID) || extents_.test(addrID, extentIdx);
  }

 private:
  const BucketSet& buckets_;
  const ExtentSet& extents_;
  std::optional<BucketSet> bucketUnion_;
};

void makeHotUnlinkDir(const tolvkit::Path& dir) {
  const std::string text = dir.posix_str();
  if (::mkdir(text.c_str(), 0755) == 0) return;
  const int err = errno;
  if (err != EEXIST) TOLV_THROW_ERRNO(err, "failed to mkdir [%s]", text.c_str());
}

}  // namespace

void compactSampledRecord(const tolvkit::Path& root, const BucketSet& buckets, const ExtentSet& extents) {
  const tolvkit::Path repoDir = Repository::getRepoPath(root);
  SampleIndexIterator source(repoDir, OpenAction::Control, false);
  const auto& header = dynamic_cast<const SampleIndexHeader&>(source.header());
  // A 0.0 file has no extent indexes whatever its flag bit says, and neither has its
  // compacted copy.
  const bool withExtentIdx = header.getVer() != std::pair<uint16_t, uint16_t>{0, 0} && header.isExtentIdxUpdated();
  const uint32_t oldRecOff = header.getRecOff();

  const tolvkit::Path target = getSamplePath(Repository::getRepoUnlinkPath(root));
  forceUnlink(target);
  SampleDataWrite writer(target);
  const DeletingFilter filter(buckets, extents, withExtentIdx);
  uint32_t newRecOff = 0;
  for (; !source.isEnd(); source.advance()) {
    const SampleRecord record = source.record();
    if (filter.deleted(record.getAddrID(), record.getExtIdx())) continue;
    writer.write(source.data(), SampleRecord::SIZE);
    if (source.index() < oldRecOff) ++newRecOff;
  }

  const std::list<HotInfo> hotInfos = getHotInfo(repoDir, false);
  compactHotIndex(root, buckets, extents, hotInfos);
  writer.flush(header.getSampleRate(), newRecOff, hotInfos, withExtentIdx);
}

void compactHotIndex(const tolvkit::Path& root, const BucketSet& buckets, const ExtentSet& extents,
                     const std::list<HotInfo>& hotInfos) {
  for (const HotInfo& info : hotInfos) {
    if ((info.flags & HotInfo::FLAG_INDEX) != 0) compactHotFile(root, info.hotID, false, buckets, extents);
    if ((info.flags & HotInfo::FLAG_CAND) != 0) compactHotFile(root, info.hotID, true, buckets, extents);
  }
}

void compactHotFile(const tolvkit::Path& root, uint16_t hotID, bool candidate, const BucketSet& buckets,
                    const ExtentSet& extents) {
  const tolvkit::Path targetDir = Repository::getHotUnlinkPath(root);
  makeHotUnlinkDir(targetDir);

  HotIndexIterator source(Repository::getHotPath(root), hotID, candidate, OpenAction::Control, false);
  const bool old = source.isOldFormat();
  const bool withExtentIdx = !old && dynamic_cast<const HotIndexHeader&>(source.header()).isExtentIdxUpdated();

  const tolvkit::Path target = candidate ? getHotCandPath(targetDir, hotID) : getHotIndexPath(targetDir, hotID);
  forceUnlink(target);
  HotDataWrite writer(target);
  const DeletingFilter filter(buckets, extents, withExtentIdx);
  for (; !source.isEnd(); source.advance()) {
    if (withExtentIdx) {
      if (!filter.deleted(source->getAddrID(), source->getExtIdx())) writer.write(source.data(), HotRecord::SIZE);
      continue;
    }
    const uint64_t addrID = old ? source.getOld().getAddrID() : source->getAddrID();
    if (filter.deleted(addrID, 0)) continue;
    const uint32_t popular = old ? source.getOld().getPopular() : source->getPopular();
    const uint64_t chunkIdx = old ? 0 : uint64_t{source->getExtIdx()} * ExtentSet::CHUNKS_PER_EXTENT;
    SampleRecord sample;
    sample.replace(reinterpret_cast<const uint8_t*>(source.data()), ChunkAddress(addrID << 16 | chunkIdx), hotID);
    sample.setPopular(popular);
    const HotRecord rebuilt(sample);
    writer.write(reinterpret_cast<const char*>(rebuilt.data()), HotRecord::SIZE);
  }
  writer.flush(withExtentIdx);
}

}  // namespace DedupEngine
