#include <tolvdedup-engine/upgrade/upgrade_v02.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/index_update.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace {

// Moves a new file over its repository copy, keeping the old one as ".bak". A resumed
// flush may find the new file gone already: that move happened before the crash.
void moveIn(const tolvkit::Path& source, const tolvkit::Path& target, bool resume) {
  try {
    if (!resume) forceRename(target, tolvkit::Path(target).concat(".bak"));
    forceRename(source, target);
  } catch (const tolvkit::exception::FileNotExist&) {
    if (!resume) throw;
    TOLV_LOG_WARN("File was moved in previous upgrade[%s]", source.posix_str().c_str());
  }
}

}  // namespace

tolvkit::Path getUpgradeRoot(const tolvkit::Path& root, const char* name) {
  return Repository::getRepoUpgradePath(root).join(name);
}

tolvkit::Path prepareUpgradeRoot(const tolvkit::Path& root, const char* name) {
  return tolvkit::mkdirRecursive(root, tolvkit::Path(REPO_DIRNAME).join(REPO_UPGRADE_DIRNAME).join(name));
}

tolvkit::Path get_upgrade_hot_path(const tolvkit::Path& root) {
  return getUpgradeRoot(root, UPGRADE_V02_DIR).join(UPGRADE_HOT);
}

std::unique_ptr<UpgradeFlushObj> upgradeToV02(const tolvkit::Path& root, ProgStack /*stack*/) {
  const tolvkit::Path dir = prepareUpgradeRoot(root, UPGRADE_V02_DIR);
  updateSampleIndex(root, dir);
  updateHotIndex(root, tolvkit::mkdirRecursive(dir, tolvkit::Path(UPGRADE_HOT)));
  return std::make_unique<UpgradeV02Obj>();
}

void upgradeFlushV02(const tolvkit::Path& root, std::unique_ptr<UpgradeFlushObj>&& /*obj*/, bool resume,
                     ProgStack /*stack*/) {
  const tolvkit::Path up = getUpgradeRoot(root, UPGRADE_V02_DIR);
  const tolvkit::Path data = Repository::getRepoPath(root);
  moveIn(getSamplePath(up), getSamplePath(data), resume);

  const tolvkit::Path upHot = get_upgrade_hot_path(root);
  const tolvkit::Path hot = Repository::getHotPath(root);
  for (const auto& [id, candidate] : listHotIndex(data, false)) {
    if (candidate) {
      moveIn(getHotCandPath(upHot, id), getHotCandPath(hot, id), resume);
    } else {
      moveIn(getHotIndexPath(upHot, id), getHotIndexPath(hot, id), resume);
    }
  }
}

}  // namespace DedupEngine
