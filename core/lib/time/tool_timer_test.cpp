#include <gtest/gtest.h>

#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/time/tool_timer.h>

using tolvkit::ToolTimer;
using tolvkit::testing::RecordingTimeSource;
using tolvkit::testing::ScopedTimeSource;

namespace {

std::string messageSuffix(const std::exception& e) {
  const std::string what = e.what();
  const size_t space = what.find(' ');
  return space == std::string::npos ? what : what.substr(space + 1);
}

TEST(ToolTimerTest, AccumulatesIntervalsOnTheSteadyClock) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  ToolTimer timer;
  timer.setMessage("dedup");

  int64_t seconds = -1;
  int64_t micros = -1;
  timer.start();
  clock.advanceMicros(1500123);
  timer.end(seconds, micros);
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(micros, 500123);

  timer.start();
  clock.advanceMicros(500000);
  timer.end();

  int count = 0;
  EXPECT_EQ(timer.getAcc(seconds, micros, count), 2);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(seconds, 2);
  EXPECT_EQ(micros, 123);
  EXPECT_EQ(timer.getAcc(), std::make_pair(int64_t{2}, int64_t{123}));
  EXPECT_DOUBLE_EQ(timer.getAccVal(), 2.000123);
  EXPECT_EQ(timer.getMessage(), "dedup's time cost: 2.000123 seconds");
  EXPECT_EQ(timer.getMessageTitle(), "dedup");
  EXPECT_TRUE(clock.sleptMicros().empty());
}

TEST(ToolTimerTest, EndWithoutStartThrowsAndChangesNothing) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  ToolTimer timer;
  timer.setMessage("upload");
  try {
    timer.end();
    FAIL() << "not thrown";
  } catch (const tolvkit::exception::Exception& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
    EXPECT_EQ(messageSuffix(e), "Timer Warning: the timer (for upload) has NOT been started reset the timer");
  }
  int count = -1;
  int64_t seconds = -1;
  int64_t micros = -1;
  timer.getAcc(seconds, micros, count);
  EXPECT_EQ(count, 0);

  // A stopped timer cannot be ended twice either.
  timer.start();
  clock.advanceMicros(10);
  timer.end();
  EXPECT_THROW(timer.end(), tolvkit::exception::Exception);
  EXPECT_EQ(timer.getAcc(seconds, micros, count), 1);
  EXPECT_EQ(micros, 10);
}

TEST(ToolTimerTest, StartWhileRunningThrowsAndKeepsTheFirstStart) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  ToolTimer timer;
  timer.setMessage("scan");
  timer.start();
  clock.advanceMicros(3000000);
  try {
    timer.start();
    FAIL() << "not thrown";
  } catch (const tolvkit::exception::Exception& e) {
    EXPECT_EQ(messageSuffix(e),
              "Timer Warning: the timer (for scan) has been started without End(); the current "
              "restart will reset the timer.");
  }
  clock.advanceMicros(1000000);
  int64_t seconds = 0;
  int64_t micros = 0;
  timer.end(seconds, micros);
  EXPECT_EQ(seconds, 4);
  EXPECT_EQ(micros, 0);
}

TEST(ToolTimerTest, ResetAndCombine) {
  RecordingTimeSource clock;
  ScopedTimeSource installed(clock);
  ToolTimer a;
  ToolTimer b;
  a.setMessage("a");
  b.setMessage("b");
  a.start();
  clock.advanceMicros(700000);
  a.end();
  b.start();
  clock.advanceMicros(800000);
  b.end();
  b.start();  // b keeps running: combining takes only completed intervals
  a += b;
  int64_t seconds = 0;
  int64_t micros = 0;
  int count = 0;
  EXPECT_EQ(a.getAcc(seconds, micros, count), 2);
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(micros, 500000);
  EXPECT_EQ(a.getMessageTitle(), "a");
  EXPECT_THROW(a.end(), tolvkit::exception::Exception);  // a's own state stays stopped

  b.resetAcc();
  EXPECT_EQ(b.getAcc(seconds, micros, count), 0);
  EXPECT_EQ(seconds, 0);
  clock.advanceMicros(250);
  b.end();  // the running interval survived the reset
  EXPECT_EQ(b.getAcc(seconds, micros, count), 1);
  EXPECT_EQ(micros, 250);
}

TEST(ToolTimerTest, MessageIsCutTo255Bytes) {
  ToolTimer timer;
  EXPECT_EQ(timer.getMessage(), "'s time cost: 0.000000 seconds");
  timer.setMessage(std::string(300, 'x'));
  EXPECT_EQ(timer.getMessage(), std::string(255, 'x'));
}

}  // namespace
