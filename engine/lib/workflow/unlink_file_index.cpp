#include <tolvdedup-engine/workflow/unlink_file_index.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/composition_unlink.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/stream_set.h>
#include <tolvdedup-engine/workflow/index_compaction.h>

namespace DedupEngine {

namespace {

constexpr size_t SCRATCH_SUFFIX_BYTES = 16;

void writeGroupList(const tolvkit::Path& path, const std::set<GroupID>& groups) {
  GroupListWrite list(path);
  for (const GroupID& group : groups) list.append(group.value());
  list.flush(true);
}

// The three scratch lists and the compaction list assembled from them.
// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
void writeCompactList(const tolvkit::Path& root, uint64_t listValue, const BucketSet& buckets, const ExtentSet& extents,
                      const std::list<CompositionListRecordConstructParameters>& records) {
  const std::string suffix = "." + tolvkit::blobToHex(tolvkit::randomBlob(SCRATCH_SUFFIX_BYTES));
  const tolvkit::Path area = Repository::getRepoUnlinkPath(root);
  const std::vector<tolvkit::Path> scratch = {tolvkit::Path(area).join(TEMP_UNSUED_BUCKET_FNAME).concat(suffix),
                                              tolvkit::Path(area).join(TEMP_UNSUED_EXTENT_FNAME).concat(suffix),
                                              tolvkit::Path(area).join(TEMP_UNSUED_COMPOSITION_FNAME).concat(suffix)};
  {
    CompactListWrite list(scratch[0], scratch[1], scratch[2], getCompactListUnlinkPath(root), listValue);
    list.addUnusedBucket(buckets);
    list.addUnusedExtent(extents);
    list.addUnusedCompositionRecord(records);
    list.flush();
  }
  for (const tolvkit::Path& path : scratch) {
    try {
      forceUnlink(path);
    } catch (const tolvkit::exception::Exception& e) {
      TOLV_LOG_WARN("failed to remove [%s]: %s", path.posix_str().c_str(), e.what());
    }
  }
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

}  // namespace

void unlinkFileIndex(const tolvkit::Path& root, const std::list<CompositionListRecordConstructParameters>& records,
                     uint64_t listValue, const DeletingSetCheckFunction& check, bool remote) {
  cleanUnlinkIntermediateFileByRepo(root);
  createUnlinkRepository(root);

  std::list<CompAddress> deleted;
  for (const auto& record : records) deleted.push_back(record.address);
  auto [touched, groups] =
      unlinkByComposition(root, std::vector<CompAddress>(deleted.begin(), deleted.end()), true, remote);
  const auto [extents, buckets] = extractDeletedSets(Repository::getPoolUnlinkPath(root), touched);
  if (check) check(buckets, extents, deleted);

  writeGroupList(getExtentGroupIdListUnlinkPath(root), groups);
  compactSampledRecord(root, buckets, extents);
  writeCompactList(root, listValue, buckets, extents, records);
}

}  // namespace DedupEngine
