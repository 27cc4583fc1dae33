#include <korvi-daemon/platform/boot_time.h>

#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <time.h>

TEST(LinuxBootTimeTest, AgreesWithUptime) {
  uint32_t boot = 0;
  ASSERT_EQ(Platform::systemBootTime().bootTime(boot), 0);
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const long long expected = static_cast<long long>(time(nullptr)) - info.uptime;
  // btime and uptime round differently; a second or two apart is the same boot.
  EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(expected), 2.0);
}
