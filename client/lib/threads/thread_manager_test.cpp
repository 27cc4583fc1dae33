#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/threads/thread_manager.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

// Real time: the threads' one-second pauses are waited.
class ThreadManagerTest : public korvi::testing::DaemonStateTest {
 protected:
  ThreadManagerTest() : DaemonStateTest(false) {}
  void TearDown() override {
    state().setServiceAbort(true, ABORT_REASON_STOPPED);
    ThreadManager::getInstance().stopAll();
    DaemonStateTest::TearDown();
  }
  void stop() {
    state().setServiceAbort(true, ABORT_REASON_UNLINK);
    ThreadManager::getInstance().stopAll();
    state().setServiceAbort(false, ABORT_REASON_NONE);
  }
  korvi::testing::LogCapture log_{Logger::DEFAULT_NAME,
                                  {"schedule_backup_trigger", "backup_restore_worker", "notification"}};
};

TEST_F(ThreadManagerTest, StopBeforeStartAndSecondStartDoNothing) {
  ThreadManager& manager = ThreadManager::getInstance();
  manager.stopAll();
  EXPECT_FALSE(manager.isRunning());
  manager.startAll();
  manager.startAll();  // used to assign over running threads and end the process
  EXPECT_TRUE(manager.isRunning());
  stop();
  EXPECT_FALSE(manager.isRunning());
  EXPECT_EQ(log_.count("AsyncWorker (0): start to run"), 1u);
  EXPECT_TRUE(log_.contains("threads already running, start ignored"));
}

TEST_F(ThreadManagerTest, EveryThreadStartsAndStopsAndARestartMakesFreshWorkers) {
  ThreadManager& manager = ThreadManager::getInstance();
  for (int round = 0; round < 2; ++round) {
    manager.startAll();
    stop();
  }
  for (int i = 0; i < ThreadManager::kAsyncWorkers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_.count("AsyncWorker (" + std::to_string(i) + "): start to run"), 2u);
    EXPECT_EQ(log_.count("AsyncWorker (" + std::to_string(i) + "): stop"), 2u);
  }
  for (const char* line : {"ScheduleTaskBackupTrigger: start to run", "ScheduleTaskBackupTrigger: stop",
                           "BackupRestoreWorker: start to run", "BackupRestoreWorker: stop", "notify thread start",
                           "notify thread stop"}) {
    EXPECT_EQ(log_.count(line), 2u) << line;
  }
}

TEST_F(ThreadManagerTest, AbortSetBeforeStartEndsEveryThread) {
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  ThreadManager::getInstance().startAll();
  ThreadManager::getInstance().stopAll();
  EXPECT_EQ(log_.count("): start to run"), 10u);
  EXPECT_EQ(log_.count("): stop"), 10u);
  EXPECT_TRUE(log_.contains("BackupRestoreWorker: stop"));
}

TEST_F(ThreadManagerTest, QueuedEventIsTakenByAWorker) {
  ThreadManager::getInstance().startAll();
  AsyncEvent event;
  event.type = "no_such_type";
  asyncEvents().addEvent(event);
  ThreadCommunicator::getInstance().notifyNewEvent();
  // Waits on the outcome, not on a time: a lost signal is covered by the poller.
  while (!asyncEvents().doesEventFinish(event.id)) ThreadCommunicator::getInstance().waitForDoneEvent();
  stop();
  EXPECT_TRUE(log_.contains("Cannot handle event of type 'no_such_type'"));
}

TEST_F(ThreadManagerTest, StartStopCyclesWhileWorkArrives) {
  std::atomic<bool> producing{true};
  std::atomic<int> produced{0};
  std::thread producer([&producing, &produced] {
    BackupPolicy policy;
    policy.policy_id = 4;
    while (producing) {
      AsyncEvent event;
      event.type = "no_such_type";
      AsyncEventList::getInstance().addEvent(event);
      ThreadCommunicator::getInstance().notifyNewEvent();
      AddClientEvent(policy, SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);
      ++produced;
      std::this_thread::yield();
    }
  });
  // The first round lasts until a worker took an event queued behind the producer's first, so that
  // work is taken while it arrives however slowly the threads start; the others stop at once.
  while (produced == 0) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    ThreadManager::getInstance().startAll();
    if (round == 0) {
      AsyncEvent marker;
      marker.type = "no_such_type";
      asyncEvents().addEvent(marker);
      while (!asyncEvents().doesEventFinish(marker.id)) ThreadCommunicator::getInstance().waitForDoneEvent();
    }
    stop();
  }
  producing = false;
  producer.join();
  // The flood of lines rotates the captured log, so the outcome is read from the lists: every
  // worker ended, and what they took while running is gone.
  EXPECT_FALSE(ThreadManager::getInstance().isRunning());
  EXPECT_GT(produced.load(), 0);
  EXPECT_TRUE(asyncEvents().runningEventsForTesting().empty());
  EXPECT_LT(asyncEvents().idleEventsForTesting().size(), static_cast<size_t>(produced.load()));
}

}  // namespace
