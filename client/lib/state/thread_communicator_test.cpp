#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

#include <korvi-daemon/state/thread_communicator.h>
#include <tolvkit/time/time.h>
#include <tolvkit/time/time_source.h>

namespace {

// Notifies until the waiter returns: a notify before the waiter waits is lost by design.
bool wakes(const std::function<void()>& wait, const std::function<void()>& notify) {
  auto waiter = std::async(std::launch::async, wait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiter.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    notify();
  }
  return true;
}

TEST(ThreadCommunicatorTest, NotifyWakesTheWaiterOfItsSignal) {
  ThreadCommunicator signals;
  // The backup-window wait lasts 60 s by itself, so a prompt return shows the wake-up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wakes([&] { signals.waitForCheckBackupWindowEvent(); }, [&] { signals.notifyCheckBackupWindowEvent(); }));
  EXPECT_TRUE(wakes([&] { signals.waitForCheckBackupWindowEvent(); }, [&] { signals.notifyAllThreads(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_TRUE(wakes([&] { signals.waitForNewLog(); }, [&] { signals.notifyNewLog(); }));
  EXPECT_TRUE(wakes([&] { signals.waitForDoneEvent(); }, [&] { signals.notifyDoneEvent(); }));
  EXPECT_TRUE(wakes([&] { signals.waitForEvent(); }, [&] { signals.notifyNewEvent(); }));
  EXPECT_TRUE(wakes([&] { signals.waitForPullEvent(); }, [&] { signals.notifyNewLongPoll(); }));
  EXPECT_EQ(&ThreadCommunicator::getInstance(), &ThreadCommunicator::getInstance());
}

// A signal keeps no state: the notify nobody waited for does not end the next wait, which lasts
// its whole 1 s time-out on the steady clock of the time seam (the real one: this test installs none).
TEST(ThreadCommunicatorTest, ALostNotifyLeavesTheWaitToItsTimeOut) {
  ASSERT_EQ(&tolvkit::currentTimeSource(), &tolvkit::systemTimeSource());
  ThreadCommunicator signals;
  signals.notifyNewLog();  // nobody waits: lost
  const timespec start = tolvkit::getSteadyTimestamp();
  signals.waitForNewLog();
  const timespec end = tolvkit::getSteadyTimestamp();
  const int64_t waitedNanos = (end.tv_sec - start.tv_sec) * int64_t{1000000000} + (end.tv_nsec - start.tv_nsec);
  EXPECT_GE(waitedNanos, int64_t{1000000000});
}

// Shutdown raises its stop flag, then notifies every signal once: however the waiter's start falls
// against that single notify, the long backup-window wait ends at once.
TEST(ThreadCommunicatorTest, AStopRaisedBeforeTheNotifyIsNeverSleptThrough) {
  ThreadCommunicator signals;
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> stop{false};
    auto waiter =
        std::async(std::launch::async, [&] { signals.waitForCheckBackupWindowEvent([&] { return stop.load(); }); });
    stop = true;
    signals.notifyAllThreads();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
  }
}

}  // namespace
