#include <tolvdedup-engine/workflow/unlink_file_index.h>

#include <sys/stat.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/trash_bin.h>

namespace DedupEngine {

tolvkit::Path getExtentGroupIdListUnlinkPath(const tolvkit::Path& root) {
  return Repository::getRepoUnlinkPath(root).join(EXTENT_REF_GROUP_ID_FNAME);
}

tolvkit::Path getCompactListUnlinkPath(const tolvkit::Path& root) {
  return Repository::getRepoUnlinkPath(root).join(COMPACT_LIST_NAME);
}

tolvkit::Path getSampleIndexPath(const tolvkit::Path& root) {
  return Repository::getRepoPath(root).join(SAMPLE_INDEX_FNAME);
}

tolvkit::Path getSampleIndexUnlinkPath(const tolvkit::Path& root) {
  return Repository::getRepoUnlinkPath(root).join(SAMPLE_INDEX_FNAME);
}

void renameBackData(const tolvkit::Path& source, const tolvkit::Path& destination, bool tolerateMissing) {
  try {
    forceRename(source, destination);
  } catch (const tolvkit::exception::FileNotExist&) {
    // Only a source that an earlier run already moved counts as done; a missing
    // destination folder is a real failure.
    struct stat st {};
    if (!tolerateMissing || ::lstat(source.posix_str().c_str(), &st) == 0) throw;
  }
}

std::list<HotInfo> unlinkFileIndexFlushPreparation(const tolvkit::Path& root, bool tolerateMissing) {
  renameBackData(getSampleIndexUnlinkPath(root), getSampleIndexPath(root), tolerateMissing);

  // The hot files named by the sample index just moved in, so a redo finds the same list.
  const tolvkit::Path hotUnlink = Repository::getHotUnlinkPath(root);
  const tolvkit::Path hot = Repository::getHotPath(root);
  const std::list<HotInfo> hotInfos = getHotInfo(Repository::getRepoPath(root), false);
  for (const HotInfo& info : hotInfos) {
    if ((info.flags & HotInfo::FLAG_INDEX) != 0) {
      renameBackData(getHotIndexPath(hotUnlink, info.hotID), getHotIndexPath(hot, info.hotID), tolerateMissing);
    }
    if ((info.flags & HotInfo::FLAG_CAND) != 0) {
      renameBackData(getHotCandPath(hotUnlink, info.hotID), getHotCandPath(hot, info.hotID), tolerateMissing);
    }
  }

  const tolvkit::Path poolUnlink = Repository::getPoolUnlinkPath(root);
  const tolvkit::Path pool = Repository::getPoolPath(root);
  for (GroupListIterator groups(getExtentGroupIdListUnlinkPath(root)); !groups.isEnd(); groups.advance()) {
    const GroupID group = groups.group();
    renameBackData(getRefTablePath(poolUnlink, group), prepareRefTablePath(pool, group), tolerateMissing);
  }
  return hotInfos;
}

void cleanUnlinkIntermediateFileByRepo(const tolvkit::Path& root) {
  moveToTrashBin(Repository::getRepoUnlinkPath(root), true, 0, Repository::getTrashBinPath(root), "");
}

}  // namespace DedupEngine
