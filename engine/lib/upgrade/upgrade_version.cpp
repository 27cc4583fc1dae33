#include <tolvdedup-engine/upgrade/upgrade_version.h>

#include <memory>
#include <utility>

#include <tolvkit/log/log.h>

#include <tolvdedup-engine/repository/repo_file_header.h>
#include <tolvdedup-engine/repository/repo_progress.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/upgrade/upgrade_info.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/progress.h>
#include <tolvdedup-engine/util/trash_bin.h>

namespace DedupEngine {

namespace dex = tolvkit::exception::DedupEngine;

namespace {

// The minor that step `index` of `major` leads to.
uint16_t targetOf(uint16_t major, uint32_t index) {
  if (index + 1 < get_upgrade_count(major)) return get_upgrade_info(major, index + 1).version();
  return VER_REPO_MINOR[major];
}

void trashUpgradeArea(const tolvkit::Path& root) {
  moveToTrashBin(Repository::getRepoUpgradePath(root), true, 3, Repository::getTrashBinPath(root), "");
}

// A flush cut short by a crash: the recorded minor is the target of that step.
void resumeFlush(const tolvkit::Path& root, uint16_t major, uint16_t minor, ProgStack& range) {
  uint32_t index = 0;
  while (targetOf(major, index) != minor) {
    get_upgrade_info(major, ++index);  // raises "index out of range" past the last step
  }
  const UpgradeInfo& step = get_upgrade_info(major, index);
  TOLV_LOG_INFO("[Index Upgrade %u.%u Resume Flush]", unsigned{major}, unsigned{step.version()});
  if (step.hasFlush()) step.flushFunction()(root, nullptr, true, range);
  loadAndChangeState(root, RepoState::UPGRADE);
  TOLV_LOG_INFO("[Index Upgrade %u.%u End] Current version %u.%u", unsigned{major}, unsigned{step.version()},
                unsigned{major}, unsigned{minor});
}

// Every step of `major` from `minor` on; the state is upgrade on entry and upgrade-flush on return.
void runSteps(const tolvkit::Path& root, uint16_t major, uint16_t minor, ProgStack& range) {
  const uint32_t count = get_upgrade_count(major);
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const UpgradeInfo& step = get_upgrade_info(major, i);
    if (step.version() < minor) continue;
    if (step.hasUpgrade()) total += step.upgradeWeight();
    if (step.hasFlush()) total += step.flushWeight();
  }
  bool ran = false;
  for (uint32_t i = 0; i < count; ++i) {
    const UpgradeInfo& step = get_upgrade_info(major, i);
    if (step.version() < minor) continue;
    ran = true;
    const uint16_t target = targetOf(major, i);
    TOLV_LOG_INFO("[Index Upgrade %u.%u Start] %s", unsigned{major}, unsigned{step.version()}, step.name().c_str());
    std::unique_ptr<UpgradeFlushObj> obj = step.upgrade(root, total, range);
    changeToUpgradeFlush(root, target);
    TOLV_LOG_INFO("[Index Upgrade %u.%u Flush]", unsigned{major}, unsigned{step.version()});
    step.flush(root, std::move(obj), false, total, range);
    if (i + 1 != count) loadAndChangeState(root, RepoState::UPGRADE);
    TOLV_LOG_INFO("[Index Upgrade %u.%u End] Current version %u.%u", unsigned{major}, unsigned{step.version()},
                  unsigned{major}, unsigned{target});
  }
  if (!ran) loadAndChangeState(root, RepoState::UPGRADE_FLUSH);
}

}  // namespace

void upgradeVersion(const tolvkit::Path& root, bool resume) {
  if (!resume) {
    const auto [major, minor] = loadRepoConfig(root).version;
    get_upgrade_count(major);  // refuses a major without a table
    if (VER_REPO_MINOR[major] < minor) TOLV_THROW(dex::NotSupportNewerVersion, "Invalid version[%u]", unsigned{minor});
    if (VER_REPO_MINOR[major] == minor) return;
  }

  {
    // Readers find the record while the state is upgrade or upgrade-flush; it goes before ready.
    auto progress = std::make_shared<Progress>(getRepoProgKey(root, PROG_UPGRADE), ProgAct::CreateOrTruncate);
    ProgStack stack(progress);
    std::pair<uint16_t, uint16_t> version;
    if (resume) {
      ProgStack flushRange = stack.dispatch(5);
      try {
        const auto [state, config] = beginRollback(root);
        version = config.version;
        // Only the upgrade's own states are its to resume; the state file names no other value.
        if (state == RepoState::UPGRADE_FLUSH) {
          resumeFlush(root, version.first, version.second, flushRange);
        } else if (state != RepoState::UPGRADE) {
          TOLV_THROW(dex::DedupException, "Invalid state[%llu]", static_cast<unsigned long long>(state));
        }
      } catch (const dex::SkipAction&) {
        return;
      }
    } else {
      version = loadAndChangeState(root, RepoState::UPGRADE).second.version;
    }

    trashUpgradeArea(root);
    createUpgradeRepository(root);
    ProgStack range = stack.dispatch(resume ? 95.0f : 100.0f);
    runSteps(root, version.first, version.second, range);
  }
  loadAndChangeState(root, RepoState::READY);
  trashUpgradeArea(root);
  clearTrashBin(Repository::getTrashBinPath(root));
}

bool isSupportGroupIndex(uint16_t major, uint16_t minor) { return major != 0 || minor > 7; }

}  // namespace DedupEngine
