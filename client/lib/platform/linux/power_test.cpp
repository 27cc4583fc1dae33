#include <korvi-daemon/platform/power.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// The handler takes id 0 for "no assertion held" and releases whatever it was granted.
TEST(LinuxPowerTest, AssertionsAreGrantedDistinctNonZeroIdsAndReleased) {
  const Platform::Power& power = Platform::systemPower();
  std::set<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(power.createAssertion("NetworkClientActive", 255, "com.tolvern.korvibackupdaemon", id), 0);
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  for (uint32_t id : ids) EXPECT_EQ(power.releaseAssertion(id), 0);
}

}  // namespace
