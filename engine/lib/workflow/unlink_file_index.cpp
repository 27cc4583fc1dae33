#include <tolvdedup-engine/workflow/unlink_file_index.h>

#include <sys/stat.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/file_util.h>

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

}  // namespace DedupEngine
