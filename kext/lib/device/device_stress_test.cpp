#include <korvi-kext/testing/device_stress.h>

#include <gtest/gtest.h>

namespace korvi::kext {
namespace {

TEST(DeviceStressTest, NoReadReturnsABlockOlderThanAWriteCompletedBeforeItBegan) {
  for (const bool withBitmap : {true, false}) {
    testing::StressOptions options;
    options.withBitmap = withBitmap;
    options.operationsPerThread = 80;
    options.seed = withBitmap ? 11 : 12;
    const testing::StressReport report = testing::runDeviceStress(options);
    EXPECT_EQ(report.violations, 0u) << report.firstViolation;
    EXPECT_EQ(report.writes, 320u);
    EXPECT_EQ(report.reads, 320u);
    EXPECT_GT(report.answers, 0u);
  }
}

}  // namespace
}  // namespace korvi::kext
