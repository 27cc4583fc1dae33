#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/scoped_resource/io_retry.h>
#include <tolvkit/testing/recording_time_source.h>

#include <tolvkit/testing/scoped_resource_test_support.h>

namespace ex = tolvkit::exception;

namespace {

class IORetryDecoratorTest : public ::testing::Test {
 protected:
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  tolvkit::testing::CapturedLog log_;
};

TEST_F(IORetryDecoratorTest, ConstantIOErrorRunsElevenTimesThenRaises) {
  int calls = 0;
  try {
    tolvkit::IORetryDecorator(
        [&] {
          ++calls;
          TOLV_THROW_ERRNO(EIO, "attempt %d", calls);
        },
        "/data/bucket");
    ADD_FAILURE() << "nothing raised";
  } catch (const ex::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("attempt 11"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>(10, 1.0));
  const auto lines = log_.grep("IOError retry [");
  ASSERT_EQ(lines.size(), 10u);
  for (int n = 1; n <= 10; ++n) {
    const std::string expected = "IOError retry [" + std::to_string(n) + "], path [/data/bucket]";
    EXPECT_NE(lines[n - 1].find(expected), std::string::npos) << lines[n - 1];
    EXPECT_NE(lines[n - 1].find("[ERROR]"), std::string::npos) << lines[n - 1];
  }
}

TEST_F(IORetryDecoratorTest, OneIOErrorIsRetriedOnce) {
  int calls = 0;
  tolvkit::IORetryDecorator(
      [&] {
        if (++calls == 1) TOLV_THROW_ERRNO(EIO, "flaky");
      },
      "/f");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{1.0});
  EXPECT_EQ(log_.grep("IOError retry [1], path [/f]").size(), 1u);
  EXPECT_EQ(log_.grep("IOError retry [").size(), 1u);
}

TEST_F(IORetryDecoratorTest, OtherErrorsPassAtOnce) {
  struct Case {
    int err;
    bool expectNoSpace;
  };
  for (const Case& c : {Case{ENOSPC, true}, Case{EACCES, false}, Case{EBADF, false}}) {
    int calls = 0;
    try {
      tolvkit::IORetryDecorator(
          [&] {
            ++calls;
            TOLV_THROW_ERRNO(c.err, "no retry");
          },
          "/f");
      ADD_FAILURE() << "nothing raised";
    } catch (const ex::Exception& e) {
      EXPECT_EQ(dynamic_cast<const ex::NoSpace*>(&e) != nullptr, c.expectNoSpace) << e.what();
      EXPECT_EQ(e.getErrorCode(), c.err);
    }
    EXPECT_EQ(calls, 1) << c.err;
  }
  int calls = 0;
  EXPECT_THROW(tolvkit::IORetryDecorator(
                   [&] {
                     ++calls;
                     throw std::runtime_error("plain");
                   },
                   "/f"),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock_.sleptMicros().empty());
  EXPECT_TRUE(log_.grep("IOError retry").empty());
}

}  // namespace
