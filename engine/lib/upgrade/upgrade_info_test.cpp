#include <tolvdedup-engine/upgrade/upgrade_info.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/upgrade/upgrade_v02.h>
#include <tolvdedup-engine/upgrade/upgrade_version.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {
namespace {

using ::testing::EndsWith;
using tolvkit::testing::raisedMessage;
namespace dex = tolvkit::exception::DedupEngine;

TEST(UpgradeInfo, StepTablesPerMajor) {
  EXPECT_EQ(get_upgrade_count(0), 1u);
  EXPECT_EQ(get_upgrade_count(1), 2u);
  const struct {
    uint16_t major;
    uint32_t index;
    uint16_t version;
    bool hasUpgrade;
    bool hasFlush;
    const char* name;
    uint32_t upgradeWeight;
    uint32_t flushWeight;
  } rows[] = {
      {0, 0, 0, false, false, "Hello Dedup Engine", 0, 0},
      {1, 0, 0, false, false, "Hello Dedup Engine", 0, 0},
      {1, 1, 1, true, true, "Add extent idx in sample index / hot index", 100, 1},
  };
  for (const auto& row : rows) {
    const UpgradeInfo& step = get_upgrade_info(row.major, row.index);
    EXPECT_EQ(step.version(), row.version);
    EXPECT_EQ(step.hasUpgrade(), row.hasUpgrade);
    EXPECT_EQ(step.hasFlush(), row.hasFlush);
    EXPECT_EQ(step.name(), row.name);
    EXPECT_EQ(step.upgradeWeight(), row.upgradeWeight);
    EXPECT_EQ(step.flushWeight(), row.flushWeight);
  }
  EXPECT_EQ(get_upgrade_info(1, 1).flushFunction(), &upgradeFlushV02);

  EXPECT_THAT(raisedMessage<dex::DedupException>([] { get_upgrade_info(1, 2); }),
              EndsWith(" index out of range[2], major[1]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { get_upgrade_info(0, 1); }),
              EndsWith(" index out of range[1], major[0]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { get_upgrade_info(2, 0); }),
              EndsWith(" Invalid major version[2]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { get_upgrade_count(7); }), EndsWith(" Invalid major version[7]"));
}

std::unique_ptr<UpgradeFlushObj> finishUpgrade(const tolvkit::Path&, ProgStack stack) {
  stack.begin(3, 1, 1);
  stack.end(true);
  return std::make_unique<UpgradeV02Obj>();
}

void finishFlush(const tolvkit::Path&, std::unique_ptr<UpgradeFlushObj>&& obj, bool resume, ProgStack stack) {
  // The upgrade phase's object and the resume flag arrive unchanged.
  EXPECT_NE(dynamic_cast<UpgradeV02Obj*>(obj.get()), nullptr);
  EXPECT_TRUE(resume);
  stack.begin(4, 1, 1);
  stack.end(true);
}

// The weights of the step table split the range they are given: 100/101 for the upgrade
// phase of step 1.1 and 1/101 for its flush, the share each phase's progress ends at.
TEST(UpgradeInfo, PhasesReportInsideTheirWeightedShare) {
  const UpgradeInfo& real = get_upgrade_info(1, 1);
  const uint32_t total = real.upgradeWeight() + real.flushWeight();
  ASSERT_EQ(total, 101u);
  const UpgradeInfo probe(1, finishUpgrade, finishFlush, "probe", real.upgradeWeight(), real.flushWeight());

  tolvkit::testing::TempDir shm;
  auto record = std::make_shared<Progress>("weights.prog", ProgAct::CreateNew, tolvkit::Path(shm.path()));
  ProgStack stack(record);
  auto obj = probe.upgrade(tolvkit::Path("/repo"), total, stack);
  EXPECT_EQ(record->get().stage, 3u);
  EXPECT_NEAR(record->get().percent, 100.0 * 100 / 101, 1e-3);
  probe.flush(tolvkit::Path("/repo"), std::move(obj), true, total, stack);
  EXPECT_EQ(record->get().stage, 4u);
  EXPECT_NEAR(record->get().percent, 100.0, 1e-3);

  // A step without a phase function gives nothing and takes no share, even of a zero total.
  const UpgradeInfo& hello = get_upgrade_info(1, 0);
  ProgStack fresh(record);
  EXPECT_EQ(hello.upgrade(tolvkit::Path("/repo"), 0, fresh), nullptr);
  EXPECT_NO_THROW(hello.flush(tolvkit::Path("/repo"), nullptr, false, 0, fresh));
  EXPECT_NO_THROW(fresh.dispatch(100));
}

TEST(UpgradeInfo, WeightsMustBeGivenForEveryPhaseFunction) {
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { UpgradeInfo(1, finishUpgrade, nullptr, "x", 0, 0); }),
              EndsWith(" Invalid upgrade weight[0]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { UpgradeInfo(1, nullptr, finishFlush, "x", 0, 0); }),
              EndsWith(" Invalid flush weight[0]"));
  const UpgradeInfo step(1, finishUpgrade, finishFlush, "x", 1, 1);
  tolvkit::testing::TempDir shm;
  ProgStack stack(std::make_shared<Progress>("zero.prog", ProgAct::CreateNew, tolvkit::Path(shm.path())));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { step.upgrade(tolvkit::Path("/repo"), 0, stack); }),
              EndsWith(" Invalid weight[0]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { step.flush(tolvkit::Path("/repo"), nullptr, true, 0, stack); }),
              EndsWith(" Invalid weight[0]"));
}

TEST(UpgradeInfo, GroupIndexFromVersion08On) {
  const struct {
    uint16_t major;
    uint16_t minor;
    bool want;
  } rows[] = {{0, 0, false}, {0, 7, false}, {0, 8, true}, {0, 9, true}, {1, 0, true}, {1, 2, true}, {2, 0, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(isSupportGroupIndex(row.major, row.minor), row.want) << row.major << "." << row.minor;
  }
}

TEST(UpgradeInfo, WorkAreaPaths) {
  const tolvkit::Path root("/vol/repo");
  EXPECT_EQ(getUpgradeRoot(root, "V0_2").posix_str(), "/vol/repo/@data/@data_upgrade/V0_2");
  EXPECT_EQ(get_upgrade_hot_path(root).posix_str(), "/vol/repo/@data/@data_upgrade/V0_2/Hot");
  tolvkit::testing::TempDir dir;
  const tolvkit::Path made = prepareUpgradeRoot(tolvkit::Path(dir.path()), UPGRADE_V02_DIR);
  EXPECT_EQ(made.posix_str(), dir.path() + "/@data/@data_upgrade/V0_2");
  EXPECT_TRUE(std::filesystem::is_directory(made.posix_str()));
}

}  // namespace
}  // namespace DedupEngine
