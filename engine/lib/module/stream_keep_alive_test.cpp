#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <thread>

#include <tolvdedup-engine/module/stream_keep_alive.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine {
namespace {

tolvkit::AuthInfo localOnly() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  return auth;
}

TEST(StreamKeepAlive, StopEndsTheLoopWhetherItComesBeforeOrDuringTheWait) {
  const tolvkit::AuthInfo auth = localOnly();
  {
    BackupInfo info;
    std::exception_ptr error;
    info.requestStop();  // before the loop ever waits: must not be lost
    auto loop = std::async(std::launch::async, [&] { pollingProgress(auth, info, error); });
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(error);
  }
  {
    BackupInfo info;
    std::exception_ptr error;
    auto loop = std::async(std::launch::async, [&] { pollingProgress(auth, info, error); });
    info.requestStop();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(info.stopRequested());
  }
}

TEST(StreamKeepAlive, ProgressFollowsOneFileAtATimeAndSumsTheStream) {
  BackupInfo info;
  info.update(tolvkit::Path("/a"), 10, 100, 1);
  info.update(tolvkit::Path("/a"), 5, 120, 2);
  const auto a = info.getProgress(tolvkit::Path("/a"));
  EXPECT_EQ(a->transfer, 15u);
  EXPECT_EQ(a->totalSize, 120u);
  EXPECT_EQ(a->delta, 3u);
  info.update(tolvkit::Path("/b"), 7, 7, 0);
  info.update(tolvkit::Path("/a"), 1, 120, 0);
  EXPECT_EQ(info.getProgress(tolvkit::Path("/a"))->transfer, 1u);  // reported again: from zero
  const BackupInfo::Totals totals = info.localProgress();
  EXPECT_EQ(totals.transfer, 23u);
  EXPECT_EQ(totals.delta, 3u);
}

}  // namespace
}  // namespace DedupEngine
