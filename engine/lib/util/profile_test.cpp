#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <tolvdedup-engine/util/profile.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

using DedupEngine::Utils::Profile;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;
using namespace std::chrono_literals;

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::RecordingTimeSource clock_;  // the steady clock moves only when told
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(ProfileTest, NamesAreTheTitles) {
  Profile profile;
  EXPECT_STREQ(Profile::toStr(Profile::IDX_BEGIN), "IDX_BEGIN");
  EXPECT_STREQ(Profile::toStr(Profile::IDX_WAIT_JOBDONE), "IDX_WAIT_JOBDONE");
  EXPECT_STREQ(Profile::toStr(Profile::MSG_SERVER_RAW_SPLIT_PUSH_INTO_LIST), "MSG_SERVER_RAW_SPLIT_PUSH_INTO_LIST");
  EXPECT_STREQ(Profile::toStr(Profile::MSG_GENERATE_DATA), "MSG_GENERATE_DATA");
  for (int i = 0; i < Profile::IDX_COUNT; ++i) {
    const auto idx = static_cast<Profile::IDX>(i);
    EXPECT_EQ(profile.timer(idx).title(), Profile::toStr(idx));
    EXPECT_EQ(profile.timer(idx).count(), 0);
  }
}

TEST_F(ProfileTest, DumpFormat) {
  struct Case {
    const char* name;
    std::vector<std::pair<Profile::IDX, std::chrono::microseconds>> intervals;
    std::string text;
  };
  const Case cases[] = {
      {"nothing timed", {}, "{\n}\n"},
      {"one entry", {{Profile::IDX_SEND_JOB, 1500000us}}, "{\n\t \"IDX_SEND_JOB\": 1.500000, counts: 1\n}\n"},
      {"index order, commas, zero totals left out",
       {{Profile::MSG_GENERATE_DATA, 7us},
        {Profile::IDX_DISPATCH, 0us},
        {Profile::IDX_SEND_JOB, 2000001us},
        {Profile::IDX_SEND_JOB, 3us}},
       "{\n\t \"IDX_SEND_JOB\": 2.000004, counts: 2,\n\t \"MSG_GENERATE_DATA\": 0.000007, counts: 1\n}\n"},
  };
  for (const Case& c : cases) {
    Profile profile;
    const Profile::TimePoint from;
    for (const auto& [idx, length] : c.intervals) profile.end(idx, from, from + length);
    const std::string path = dir_.file("profile.txt");
    profile.dump(tolvkit::Path(path));
    EXPECT_EQ(readFile(path), c.text) << c.name;
  }
}

TEST_F(ProfileTest, DumpReplacesALongerOldFileWhole) {
  const std::string path = dir_.file("profile.txt");
  writeFile(path, std::string(4096, 'x'));
  Profile profile;
  profile.end(Profile::IDX_ENQUEUE, Profile::TimePoint(), Profile::TimePoint(42us));
  profile.dump(tolvkit::Path(path));
  EXPECT_EQ(readFile(path), "{\n\t \"IDX_ENQUEUE\": 0.000042, counts: 1\n}\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"profile.txt"});  // no temporary file left

  EXPECT_THROW(profile.dump(tolvkit::Path(dir_.file("missing/profile.txt"))), tolvkit::exception::FileNotExist);
}

TEST_F(ProfileTest, TimersMeasureOnTheSteadyClockAndLogMisuse) {
  const std::string log = dir_.file("engine.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 10, Logger::THREAD_SAFE), 0);
  Logger::SetCompLevel(Logger::DEFAULT_NAME, Logger::DEFAULT_COMPONENT, Logger::LEVEL_DEBUG);
  Profile profile;
  const Profile::IDX idx = Profile::IDX_EXEC_MODULE;

  EXPECT_FALSE(profile.end(idx));  // never started: nothing changes
  EXPECT_EQ(profile.timer(idx).count(), 0);

  EXPECT_TRUE(profile.start(idx));
  clock_.advanceMicros(2500);
  EXPECT_TRUE(profile.end(idx));
  EXPECT_FALSE(profile.end(idx));  // already stopped
  EXPECT_EQ(profile.timer(idx).accumulatedMicros(), 2500);
  EXPECT_EQ(profile.timer(idx).count(), 1);

  // A second start drops the running interval and measures from the restart.
  EXPECT_TRUE(profile.start(idx));
  clock_.advanceMicros(1000);
  EXPECT_FALSE(profile.start(idx));
  clock_.advanceMicros(300);
  EXPECT_TRUE(profile.end(idx));
  EXPECT_EQ(profile.timer(idx).accumulatedMicros(), 2800);
  EXPECT_EQ(profile.timer(idx).count(), 2);
  Logger::Destroy();

  const std::string text = readFile(log);
  EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
  EXPECT_NE(text.find("} Timer Warning: the timer (for IDX_EXEC_MODULE) has been started without End(); the "
                      "current restart will reset the timer.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("} Timer Warning: the timer (for IDX_EXEC_MODULE) has NOT been started reset the timer\n"),
            std::string::npos)
      << text;
}

TEST_F(ProfileTest, ExplicitIntervals) {
  Profile profile;
  const Profile::IDX idx = Profile::MSG_READ_DATA;
  Profile::TimePoint from;
  Profile::TimePoint to;
  profile.start(idx, from);
  EXPECT_EQ(from.time_since_epoch(), 1000s);  // the recording clock's steady start
  EXPECT_EQ(profile.timer(idx).count(), 0);   // storing a time touches no timer
  clock_.advanceMicros(42);
  profile.start(idx, to);
  profile.end(idx, from, to);
  profile.end(idx, to, to);               // an empty interval still counts
  profile.end(idx, from, from + 1999ns);  // nanoseconds are cut to whole microseconds
  EXPECT_EQ(profile.timer(idx).accumulatedMicros(), 43);
  EXPECT_EQ(profile.timer(idx).count(), 3);
}

TEST_F(ProfileTest, AddCopyAndConcurrentIntervals) {
  Profile profile;
  const Profile::TimePoint from;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) profile.end(Profile::IDX_WAIT_JOBDONE, from, from + 3us);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(profile.timer(Profile::IDX_WAIT_JOBDONE).accumulatedMicros(), 12000);
  EXPECT_EQ(profile.timer(Profile::IDX_WAIT_JOBDONE).count(), 4000);

  profile.end(Profile::MSG_SEND_WRITE, from, from + 5us);
  Profile copy(profile);
  copy.add(copy);  // adding a profile to itself doubles it
  EXPECT_EQ(copy.timer(Profile::IDX_WAIT_JOBDONE).accumulatedMicros(), 24000);
  EXPECT_EQ(copy.timer(Profile::IDX_WAIT_JOBDONE).count(), 8000);
  EXPECT_EQ(copy.timer(Profile::MSG_SEND_WRITE).accumulatedMicros(), 10);
  EXPECT_EQ(profile.timer(Profile::MSG_SEND_WRITE).accumulatedMicros(), 5);  // the copy is its own

  profile.add(copy);
  EXPECT_EQ(profile.timer(Profile::MSG_SEND_WRITE).accumulatedMicros(), 15);
  EXPECT_EQ(profile.timer(Profile::MSG_SEND_WRITE).count(), 3);
}

}  // namespace
