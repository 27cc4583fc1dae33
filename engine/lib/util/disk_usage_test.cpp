#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <regex>
#include <string>

#include <tolvdedup-engine/util/disk_usage.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

constexpr uint64_t kGiB = 1073741824ULL;
constexpr const char* kThresholdName = "TOLVKIT_NO_SPACE_THRESHOLD";
// No volume has this much room, so every measurement finds it full.
constexpr const char* kAlwaysFull = "18446744073709551615";

class DiskUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, logPath(), "", "", 10, Logger::THREAD_SAFE), 0);
  }
  void TearDown() override { Logger::Destroy(); }

  std::string logPath() const { return dir_.file("engine.log"); }
  std::string logText() const { return tolvkit::testing::readFile(logPath()); }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(DiskUsageTest, MeasuresOnlyAfterAGibibyteOfData) {
  tolvkit::testing::ScopedEnv threshold(kThresholdName, kAlwaysFull);
  DedupEngine::DiskUsage watch(tolvkit::Path(dir_.path()));

  watch.updateAndCheckAvailableSpace(kGiB - 1, DedupEngine::DataType::DATA);
  watch.updateAndCheckAvailableSpace(4 * kGiB, DedupEngine::DataType::ZERO);
  watch.updateAndCheckAvailableSpace(4 * kGiB, DedupEngine::DataType::HOLE);
  EXPECT_THROW(watch.updateAndCheckAvailableSpace(1, DedupEngine::DataType::DATA), tolvkit::exception::NoSpace);
  // The failed measurement keeps the count, so even a write that takes no space measures again.
  EXPECT_THROW(watch.updateAndCheckAvailableSpace(0, DedupEngine::DataType::HOLE), tolvkit::exception::NoSpace);
  EXPECT_THROW(watch.checkAvailableSpace(), tolvkit::exception::NoSpace);
}

TEST_F(DiskUsageTest, ThresholdVariable) {
  struct Case {
    std::optional<std::string> value;
    bool full;
    bool invalid;
  };
  const Case cases[] = {
      {std::nullopt, false, false},  // 1 GiB default; the test volume has more room than that
      {"0", false, false},          {kAlwaysFull, true, false}, {"12x", false, true},
      {"-1", false, true},          {"", false, true},          {"18446744073709551616", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    tolvkit::testing::ScopedEnv threshold(kThresholdName, c.value);
    if (c.invalid) {
      const std::string message = tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
          [&] { DedupEngine::DiskUsage watch(tolvkit::Path(dir_.path())); });
      EXPECT_NE(message.find(kThresholdName), std::string::npos) << message;
      continue;
    }
    DedupEngine::DiskUsage watch(tolvkit::Path(dir_.path()));
    if (c.full) {
      EXPECT_THROW(watch.checkAvailableSpace(), tolvkit::exception::NoSpace);
    } else {
      EXPECT_NO_THROW(watch.checkAvailableSpace());
      EXPECT_NO_THROW(watch.updateAndCheckAvailableSpace(3 * kGiB, DedupEngine::DataType::DATA));
    }
  }
}

TEST_F(DiskUsageTest, FailedQueryIsLoggedAndNeverFullAndSuccessResetsTheCount) {
  tolvkit::testing::ScopedEnv threshold(kThresholdName, kAlwaysFull);
  const std::string warning = "available space of [" + dir_.file("missing") + "] unknown";
  DedupEngine::DiskUsage watch(tolvkit::Path(dir_.file("missing")));
  EXPECT_EQ(count(logText(), warning), 1u);

  EXPECT_NO_THROW(watch.updateAndCheckAvailableSpace(kGiB, DedupEngine::DataType::DATA));
  EXPECT_EQ(count(logText(), warning), 2u);
  // The measurement succeeded (unknown counts as room), so the next one waits for a full GiB.
  watch.updateAndCheckAvailableSpace(kGiB - 1, DedupEngine::DataType::DATA);
  EXPECT_EQ(count(logText(), warning), 2u);
  watch.updateAndCheckAvailableSpace(1, DedupEngine::DataType::DATA);
  EXPECT_EQ(count(logText(), warning), 3u);
  EXPECT_NE(logText().find("[WARNIN]"), std::string::npos);
}

TEST_F(DiskUsageTest, FullVolumeLogsTheObservedDirectoriesAndRaisesTheFigures) {
  const std::string pool = dir_.file("pool");
  const std::string buffer = dir_.file("buffer");
  ASSERT_EQ(::mkdir(pool.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pool + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(buffer.c_str(), 0755), 0);
  tolvkit::testing::writeFile(pool + "/a", std::string(1000, 'a'));
  tolvkit::testing::writeFile(pool + "/sub/b", std::string(24, 'b'));

  tolvkit::testing::ScopedEnv threshold(kThresholdName, kAlwaysFull);
  DedupEngine::DiskUsage watch(tolvkit::Path(dir_.path()));
  watch.setObservePaths({tolvkit::Path(pool), tolvkit::Path(dir_.file("gone")), tolvkit::Path(buffer)});
  watch.updateAndCheckAvailableSpace(100, DedupEngine::DataType::DATA);
  watch.updateAndCheckAvailableSpace(50, DedupEngine::DataType::ZERO);

  const std::string message = tolvkit::testing::messageTail(
      tolvkit::testing::raisedMessage<tolvkit::exception::NoSpace>([&] { watch.checkAvailableSpace(); }));
  std::smatch figures;
  ASSERT_TRUE(std::regex_match(message, figures,
                               std::regex(R"(disk no enough space\. Initial available space \[(\d+)\], current )"
                                          R"(available space \[(\d+)\], backup written size \[100\]\.)")))
      << message;
  EXPECT_NE(figures[1].str(), "18446744073709551615");

  const std::string log = logText();
  const size_t observation = log.find("Disk usage observation:");
  ASSERT_NE(observation, std::string::npos) << log;
  const size_t poolLine = log.find("---" + pool + ": 1024\n");
  const size_t bufferLine = log.find("---" + buffer + ": 0\n");
  EXPECT_LT(observation, poolLine);
  EXPECT_LT(poolLine, bufferLine);
  EXPECT_NE(bufferLine, std::string::npos) << log;
  EXPECT_EQ(log.find("---" + dir_.file("gone")), std::string::npos);
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
}

TEST_F(DiskUsageTest, MovedFromWatcherIsRefused) {
  DedupEngine::DiskUsage watch(tolvkit::Path(dir_.path()));
  DedupEngine::DiskUsage taken(std::move(watch));
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { watch.checkAvailableSpace(); })),
            "DiskUsage is not init!");
  EXPECT_THROW(watch.updateAndCheckAvailableSpace(1, DedupEngine::DataType::DATA), tolvkit::exception::InvalidArgument);
  EXPECT_NO_THROW(taken.checkAvailableSpace());
}

}  // namespace
