#include <tolvdedup-engine/api/request_log.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::CustomLog {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::ChargeInfo;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// The request logger in a private working space; lines() gives the messages written so far.
class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    initRequestLogger();
  }
  void TearDown() override { Logger::Destroy(kRequestLoggerName); }

  // Each line's text after `marker`'s first character, for the lines that hold `marker`.
  std::vector<std::string> lines(const std::string& marker) const {
    std::vector<std::string> out;
    std::istringstream in(
        tolvkit::testing::readFile(tolvkit::getLogDirPath().join("dedup-write-cbts.log").posix_str()));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
};

TEST_F(RequestLogTest, ConsecutiveWritesOfOneKindMergeIntoRunsWrittenAtFlush) {
  Write log;
  log.log(0, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  log.log(4096, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  log.log(8192, 4096, DataType::ZERO, ChargeInfo::ByTransferSize);
  EXPECT_TRUE(lines("Write CBT").empty());
  log.flush();
  EXPECT_EQ(lines("Write CBT"),
            (std::vector<std::string>{"Write CBT: [(0,8192,DATA,ByTransferSize),(8192,4096,ZERO,ByTransferSize),]"}));
  // A flush ends the run: the same range may come again (the next file).
  log.log(0, 4096, DataType::HOLE, ChargeInfo::ByDedupSize);
  log.flush();
  EXPECT_EQ(lines("Write CBT").back(), "Write CBT: [(0,4096,HOLE,ByDedupSize),]");
}

TEST_F(RequestLogTest, SixtyRunsMakeALineAndTheRestWaitsForTheEnd) {
  {
    Write log;
    for (uint64_t i = 0; i < 61; ++i) {
      log.log(i * 8192, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
      EXPECT_EQ(lines("Write CBT").size(), i == 60 ? 1u : 0u) << i;
    }
    const std::string first = lines("Write CBT").front();
    EXPECT_EQ(std::count(first.begin(), first.end(), '('), 60);
    EXPECT_NE(first.find("(483328,4096,DATA,ByTransferSize),]"), std::string::npos);
  }
  // The destructor writes the 61st.
  EXPECT_EQ(lines("Write CBT").back(), "Write CBT: [(491520,4096,DATA,ByTransferSize),]");
}

TEST_F(RequestLogTest, AWriteBeforeTheEndOfTheRunIsRefusedAndChangesNothing) {
  Write log;
  log.log(0, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  EXPECT_EQ(messageTail(
                raisedMessage<ex::Exception>([&] { log.log(100, 4096, DataType::DATA, ChargeInfo::ByTransferSize); })),
            "Invalid offset [0], len[4096], current offset [100].");
  log.log(4096, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  log.flush();
  EXPECT_EQ(lines("Write CBT"), (std::vector<std::string>{"Write CBT: [(0,8192,DATA,ByTransferSize),]"}));
}

TEST_F(RequestLogTest, ReadsArePairedWithTheirResponseAndTheirTime) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  Read log;
  log.logRequest(0, 4096);
  log.logRequest(4096, 8192);  // the first never got its response
  clock.advanceMicros(1500000);
  log.logResponse("{\"dataSize\":1}");
  log.flush();  // nothing pending any more
  EXPECT_EQ(
      lines("Read request"),
      (std::vector<std::string>{"Read request: [0, 4096], response[], elapse [0] milliseconds",
                                "Read request: [4096, 8192], response[{\"dataSize\":1}], elapse [1500] milliseconds"}));
}

}  // namespace
}  // namespace DedupEngine::CustomLog
