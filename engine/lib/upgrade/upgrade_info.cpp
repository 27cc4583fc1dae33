#include <tolvdedup-engine/upgrade/upgrade_info.h>

#include <utility>

#include <tolvdedup-engine/upgrade/upgrade_v02.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace dex = tolvkit::exception::DedupEngine;

namespace {

const char kHello[] = "Hello Dedup Engine";

// The share of `stack` a phase of `weight` gets out of `total`, in percent.
ProgStack phaseRange(uint32_t weight, uint32_t total, ProgStack& stack) {
  if (total == 0) TOLV_THROW(dex::DedupException, "Invalid weight[%u]", total);
  return stack.dispatch(static_cast<float>(weight) * 100.0f / static_cast<float>(total));
}

const std::vector<UpgradeInfo>& table(uint16_t major) {
  switch (major) {
    case 0: return UPGRADE_INFO_MAJOR_0;
    case 1: return UPGRADE_INFO_MAJOR_1;
    default: TOLV_THROW(dex::DedupException, "Invalid major version[%u]", unsigned{major});
  }
}

}  // namespace

UpgradeInfo::UpgradeInfo(uint16_t version, UpgradeFunc upgrade, FlushFunc flush, std::string name,
                         uint32_t upgradeWeight, uint32_t flushWeight)
    : version_(version),
      upgrade_(upgrade),
      flush_(flush),
      name_(std::move(name)),
      upgradeWeight_(upgradeWeight),
      flushWeight_(flushWeight) {
  if (upgrade_ != nullptr && upgradeWeight_ == 0) {
    TOLV_THROW(dex::DedupException, "Invalid upgrade weight[%u]", upgradeWeight_);
  }
  if (flush_ != nullptr && flushWeight_ == 0) TOLV_THROW(dex::DedupException, "Invalid flush weight[%u]", flushWeight_);
}

std::unique_ptr<UpgradeFlushObj> UpgradeInfo::upgrade(const tolvkit::Path& root, uint32_t totalWeight,
                                                      ProgStack& stack) const {
  if (upgrade_ == nullptr) return nullptr;
  return upgrade_(root, phaseRange(upgradeWeight_, totalWeight, stack));
}

void UpgradeInfo::flush(const tolvkit::Path& root, std::unique_ptr<UpgradeFlushObj>&& obj, bool resume,
                        uint32_t totalWeight, ProgStack& stack) const {
  if (flush_ == nullptr) return;
  flush_(root, std::move(obj), resume, phaseRange(flushWeight_, totalWeight, stack));
}

const std::vector<UpgradeInfo> UPGRADE_INFO_MAJOR_0 = {{0, nullptr, nullptr, kHello, 0, 0}};
const std::vector<UpgradeInfo> UPGRADE_INFO_MAJOR_1 = {
    {0, nullptr, nullptr, kHello, 0, 0},
    {1, upgradeToV02, upgradeFlushV02, "Add extent idx in sample index / hot index", 100, 1},
};

uint32_t get_upgrade_count(uint16_t major) { return static_cast<uint32_t>(table(major).size()); }

const UpgradeInfo& get_upgrade_info(uint16_t major, uint32_t index) {
  const auto& steps = table(major);
  if (index >= steps.size()) {
    TOLV_THROW(dex::DedupException, "index out of range[%u], major[%u]", index, unsigned{major});
  }
  return steps[index];
}

}  // namespace DedupEngine
