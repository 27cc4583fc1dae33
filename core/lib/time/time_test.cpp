#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/time/time.h>
#include <tolvkit/time/time_source.h>

using tolvkit::testing::RecordingTimeSource;
using tolvkit::testing::ScopedTimeSource;

namespace {

int64_t nanosOf(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

TEST(RetryBackoffTest, TableOfSecondsPerAttempt) {
  const unsigned expected[] = {10, 11, 12, 14, 18, 26, 42, 74, 138, 266, 266};
  for (unsigned attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(tolvkit::exponential_retry_seconds(attempt), expected[attempt]) << "attempt " << attempt;
  }
  EXPECT_EQ(tolvkit::exponential_retry_seconds(1000), 266U);
  EXPECT_EQ(tolvkit::exponential_retry_seconds(~0U), 266U);
}

TEST(TimeTest, RealClocks) {
  ASSERT_EQ(&tolvkit::currentTimeSource(), &tolvkit::systemTimeSource());
  // Bounds from the precise clock: time() reads the coarse one, which can still show the second before.
  timespec before{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before), 0);
  const timespec wall = tolvkit::getSystemTimestamp();
  timespec after{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &after), 0);
  EXPECT_GE(wall.tv_sec, before.tv_sec);
  EXPECT_LE(wall.tv_sec, after.tv_sec);
  EXPECT_EQ(wall.tv_nsec % 1000, 0);

  const timespec first = tolvkit::getSteadyTimestamp();
  ASSERT_EQ(tolvkit::msleep(5), 0);
  const timespec second = tolvkit::getSteadyTimestamp();
  EXPECT_GE(nanosOf(second) - nanosOf(first), 5000000);

  const struct tm local = tolvkit::getLocalTime();
  const int seconds = tolvkit::getLocalSecondsOfDay();
  EXPECT_GE(seconds, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  EXPECT_LT(seconds, 86401);
}

TEST(TimeTest, StrTimestampIsLocalMonthDayTime) {
  struct tm local {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 2;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const timespec ts{::mktime(&local), 999999999};
  EXPECT_EQ(tolvkit::strTimestamp(ts), "03-02-090705");
}

TEST(TimeSeamTest, SleepsAreRecordedAndAdvanceTheClocks) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  const timespec wallBefore = tolvkit::getSystemTimestamp();
  const timespec steadyBefore = tolvkit::getSteadyTimestamp();

  for (unsigned attempt = 0; attempt <= 9; ++attempt) {
    ASSERT_EQ(tolvkit::sleep(static_cast<int>(tolvkit::exponential_retry_seconds(attempt))), 0);
  }
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{10, 11, 12, 14, 18, 26, 42, 74, 138, 266}));
  EXPECT_EQ(nanosOf(tolvkit::getSystemTimestamp()) - nanosOf(wallBefore), 611LL * 1000000000LL);
  EXPECT_EQ(nanosOf(tolvkit::getSteadyTimestamp()) - nanosOf(steadyBefore), 611LL * 1000000000LL);

  clock.clearSleeps();
  EXPECT_EQ(tolvkit::msleep(1500), 0);
  EXPECT_EQ(tolvkit::msleep(0), 0);
  EXPECT_EQ(clock.sleptMillis(), (std::vector<uint64_t>{1500, 0}));
  EXPECT_EQ(clock.sleptMicros(), (std::vector<uint64_t>{1500000, 0}));
  EXPECT_EQ(clock.totalSleptMicros(), 1500000U);
}

TEST(TimeSeamTest, SleepLengthsAreComputedInUnsigned32Bits) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  tolvkit::sleep(4294);
  tolvkit::msleep(4294967);
  EXPECT_EQ(clock.sleptMicros(), (std::vector<uint64_t>{4294000000ULL, 4294967000ULL}));
}

TEST(TimeSeamTest, WallTimeAndLocalTimeOfDayCanBeSet) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  clock.setWallTime(timespec{1234567890, 5000});
  EXPECT_EQ(tolvkit::getSystemTimestamp().tv_sec, 1234567890);
  EXPECT_EQ(tolvkit::getSystemTimestamp().tv_nsec, 5000);

  clock.setLocalTimeOfDay(13, 45, 30);
  const struct tm local = tolvkit::getLocalTime();
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 45);
  EXPECT_EQ(local.tm_sec, 30);
  EXPECT_EQ(tolvkit::getLocalSecondsOfDay(), 13 * 3600 + 45 * 60 + 30);
  tolvkit::sleep(90);
  EXPECT_EQ(tolvkit::getLocalSecondsOfDay(), 13 * 3600 + 47 * 60);
  clock.advanceMicros(60ULL * 1000000ULL);
  EXPECT_EQ(tolvkit::getLocalSecondsOfDay(), 13 * 3600 + 48 * 60);
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{90}));
}

TEST(TimeSeamTest, InstallersNestAndRestore) {
  RecordingTimeSource outer;
  RecordingTimeSource inner;
  {
    ScopedTimeSource first(outer);
    EXPECT_EQ(&tolvkit::currentTimeSource(), &outer);
    {
      ScopedTimeSource second(inner);
      tolvkit::sleep(3);
    }
    EXPECT_EQ(&tolvkit::currentTimeSource(), &outer);
    tolvkit::sleep(4);
  }
  EXPECT_EQ(&tolvkit::currentTimeSource(), &tolvkit::systemTimeSource());
  EXPECT_EQ(inner.sleptSeconds(), (std::vector<double>{3}));
  EXPECT_EQ(outer.sleptSeconds(), (std::vector<double>{4}));

  EXPECT_EQ(tolvkit::setTimeSourceForTesting(&outer), nullptr);
  EXPECT_EQ(tolvkit::setTimeSourceForTesting(nullptr), &outer);
  EXPECT_EQ(&tolvkit::currentTimeSource(), &tolvkit::systemTimeSource());
}

TEST(TimeSeamTest, SleepsFromManyThreadsAreAllRecordedAndHookRuns) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  std::atomic<int> hooked{0};
  clock.setSleepHook([&](uint64_t micros) {
    EXPECT_EQ(micros, 266000000U);
    ++hooked;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) tolvkit::sleep(266);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.sleptMicros().size(), 800U);
  EXPECT_EQ(hooked.load(), 800);
  EXPECT_EQ(clock.totalSleptMicros(), 800ULL * 266000000ULL);
}

}  // namespace
