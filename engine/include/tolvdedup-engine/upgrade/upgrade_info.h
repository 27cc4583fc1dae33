// The table of format-upgrade steps per major version of the repository state file.
//
// Step i of a major leads from its `version` (a minor) to the version of step i + 1,
// or to the current minor of the major (VER_REPO_MINOR, repo_file_header.h) for the
// last step. Each step may build new files in the upgrade work area (upgrade phase)
// and then swap them into the repository (flush phase); the phases' weights split
// the progress range the caller hands them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/prog_stack.h>

namespace DedupEngine {

// What an upgrade phase hands to the flush phase of the same step.
class UpgradeFlushObj {
 public:
  virtual ~UpgradeFlushObj() = default;
};

class UpgradeInfo {
 public:
  using UpgradeFunc = std::unique_ptr<UpgradeFlushObj> (*)(const tolvkit::Path& root, ProgStack stack);
  using FlushFunc = void (*)(const tolvkit::Path& root, std::unique_ptr<UpgradeFlushObj>&& obj, bool resume,
                             ProgStack stack);

  // DedupException "Invalid upgrade weight[0]" / "Invalid flush weight[0]" for a phase
  // function without weight.
  UpgradeInfo(uint16_t version, UpgradeFunc upgrade, FlushFunc flush, std::string name, uint32_t upgradeWeight,
              uint32_t flushWeight);

  uint16_t version() const { return version_; }
  const std::string& name() const { return name_; }
  uint32_t upgradeWeight() const { return upgradeWeight_; }
  uint32_t flushWeight() const { return flushWeight_; }
  bool hasUpgrade() const { return upgrade_ != nullptr; }
  bool hasFlush() const { return flush_ != nullptr; }
  // The flush function itself (may be null), for a resumed flush that gets its range
  // from the caller.
  FlushFunc flushFunction() const { return flush_; }

  // Runs the upgrade phase in a child range of upgradeWeight x 100 / totalWeight
  // percent of `stack`; an empty pointer at once when the step has no upgrade phase.
  // DedupException "Invalid weight[0]".
  std::unique_ptr<UpgradeFlushObj> upgrade(const tolvkit::Path& root, uint32_t totalWeight, ProgStack& stack) const;
  // The same for the flush phase, handing on `obj` and `resume`.
  void flush(const tolvkit::Path& root, std::unique_ptr<UpgradeFlushObj>&& obj, bool resume, uint32_t totalWeight,
             ProgStack& stack) const;

 private:
  uint16_t version_;
  UpgradeFunc upgrade_;
  FlushFunc flush_;
  std::string name_;
  uint32_t upgradeWeight_;
  uint32_t flushWeight_;
};

extern const std::vector<UpgradeInfo> UPGRADE_INFO_MAJOR_0;
extern const std::vector<UpgradeInfo> UPGRADE_INFO_MAJOR_1;

// The number of steps of a major (1 for 0, 2 for 1); DedupException "Invalid major
// version[..]" for any other.
uint32_t get_upgrade_count(uint16_t major);
// DedupException "index out of range[index], major[major]" or "Invalid major version[..]".
const UpgradeInfo& get_upgrade_info(uint16_t major, uint32_t index);

}  // namespace DedupEngine
