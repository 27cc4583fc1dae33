#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <tolvkit/exception/classes.h>

#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/threads/async_worker.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr uint32_t kWorkerNow = 1700000000;

// Runs what the test gives it: returns, or throws the error under test.
class ScriptedHandler : public AsyncHandler {
 public:
  explicit ScriptedHandler(std::function<void()> body) : body_(std::move(body)) {}
  void handle(const AsyncEvent&) override { body_(); }

 private:
  std::function<void()> body_;
};

enum class Outcome { Stopped, Removed, Returned, KeptForReconnect };

class AsyncWorkerTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    NotificationHelper::getInstance().init(nullptr);
  }
  void TearDown() override {
    NotificationHelper::getInstance().init(nullptr);
    DaemonStateTest::TearDown();
  }

  // Queues one event of `type` and lets a worker whose handlers run `body` take it.
  AsyncEvent runWith(const std::string& type, std::function<void()> body) {
    AsyncEvent event;
    event.type = type;
    asyncEvents().addEvent(event);
    AsyncWorker worker(3, [body](const std::string& t) -> AsyncHandler* {
      return t == "no_handler" ? nullptr : new ScriptedHandler(body);
    });
    EXPECT_TRUE(worker.runOne());
    return event;
  }
};

TEST_F(AsyncWorkerTest, HandledEventIsRemovedAndClearsATimeSkewReport) {
  Json::Value skew;
  skew["error"]["code"] = 16;
  state().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, skew);
  runWith("health_check", [] {});
  EXPECT_TRUE(asyncEvents().idleEventsForTesting().empty());
  EXPECT_TRUE(asyncEvents().runningEventsForTesting().empty());
  ServiceStatus status;
  Json::Value data;
  state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
  EXPECT_EQ(status, SERVICE_STATUS_IDLE);
  EXPECT_TRUE(data.isNull());
}

TEST_F(AsyncWorkerTest, TypeWithoutHandlerIsRemovedAndUploadDebugDumpsTheListsFirst) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"event_list"});
  runWith("no_handler", [] {});
  EXPECT_TRUE(asyncEvents().runningEventsForTesting().empty());
  EXPECT_TRUE(log.contains("Cannot handle event of type 'no_handler'"));

  std::string dumpedBeforeHandler;
  runWith("upload_debug", [&log, &dumpedBeforeHandler] { dumpedBeforeHandler = log.text(); });
  EXPECT_NE(dumpedBeforeHandler.find(", type: upload_debug"), std::string::npos) << dumpedBeforeHandler;
}

TEST_F(AsyncWorkerTest, ErrorTable) {
  struct Case {
    std::string name;
    std::string type;
    std::function<void()> raise;
    bool disconnected;
    Outcome outcome;
    ServiceAbortReason reason;
    int code;          // the stop code; for Returned the least delay in seconds
    int maxDelay;      // for Returned
    std::string line;  // a line the log must hold
  };
  const auto http503 = [] { throw Korvi::Http::ServiceUnavailable("busy"); };
  const Case cases[] = {
      {"suspended", "pull_event", [] { throw tolvkit::exception::AccountSuspended("gone"); }, false, Outcome::Stopped,
       ABORT_REASON_UNAUTHORIZED, 15, 0, "AccountSuspended: gone"},
      {"401", "pull_event", [] { throw Korvi::Http::Unauthorized("who"); }, false, Outcome::Stopped,
       ABORT_REASON_UNAUTHORIZED, 15, 0, "Unauthorized: who"},
      {"401 update", "update_agent", [] { throw Korvi::Http::Unauthorized("who"); }, false, Outcome::Removed,
       ABORT_REASON_NONE, 0, 0, "ignore failed event update_agent"},
      {"403", "pull_event", [] { throw Korvi::Http::Forbidden("no"); }, false, Outcome::Stopped, ABORT_REASON_FORBIDDEN,
       7, 0, "Forbidden: no"},
      {"403 update", "update_agent", [] { throw Korvi::Http::Forbidden("no"); }, false, Outcome::Removed,
       ABORT_REASON_NONE, 0, 0, "ignore failed event update_agent"},
      {"token", "pull_event", [] { throw Korvi::Agent::TokenNotFound("t"); }, false, Outcome::Stopped,
       ABORT_REASON_TOKEN_NOT_FOUND, 10, 0, "encounter token not found error"},
      {"removed", "pull_event", [] { throw Korvi::Agent::DeviceRemoved("d"); }, false, Outcome::Stopped,
       ABORT_REASON_DEVICE_REMOVED, 9, 0, "encounter device removed error"},
      {"abort", "pull_event", [] { throw Korvi::Agent::ServiceAbort("k"); }, false, Outcome::Stopped,
       ABORT_REASON_SERVICE_ABORT, 3, 0, "service abort"},
      {"role", "pull_event", [] { throw Korvi::Authentication::RoleInvalid("r"); }, false, Outcome::Stopped,
       ABORT_REASON_ROLE_INVALID, 25, 0, "role invalid"},
      {"skew", "pull_event", [] { throw Korvi::Authentication::TimeSkew("s"); }, false, Outcome::Returned,
       ABORT_REASON_NONE, 30, 30, "encounter time skew error"},
      {"503", "pull_event", http503, false, Outcome::Returned, ABORT_REASON_NONE, 1, 3, ""},
      {"400 connected", "pull_event", [] { throw Korvi::Http::BadRequest("b"); }, false, Outcome::Removed,
       ABORT_REASON_NONE, 0, 0, "ignore failed event pull_event"},
      {"400 disconnected", "pull_event", [] { throw Korvi::Http::BadRequest("b"); }, true, Outcome::KeptForReconnect,
       ABORT_REASON_NONE, 0, 0, ""},
      {"later", "update_agent", [] { throw Korvi::Agent::RetryUpdateLater("l"); }, false, Outcome::Returned,
       ABORT_REASON_NONE, 300, 300, "wait 300 seconds and retry"},
      {"library connected", "pull_event", [] { throw tolvkit::exception::Exception("lib"); }, false, Outcome::Removed,
       ABORT_REASON_NONE, 0, 0, "ignore failed event pull_event, exception: lib"},
      {"library disconnected", "pull_event", [] { throw tolvkit::exception::Exception("lib"); }, true,
       Outcome::KeptForReconnect, ABORT_REASON_NONE, 0, 0, "return event disconneted, [lib]"},
      {"standard", "pull_event", [] { throw std::runtime_error("std"); }, false, Outcome::Removed, ABORT_REASON_NONE, 0,
       0, "unknown exception, event: pull_event, exception: std"},
      {"not standard", "pull_event", [] { throw 42; }, false, Outcome::Removed, ABORT_REASON_NONE, 0, 0,
       "not a standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvi::testing::LogCapture log;
    resetState();
    asyncEvents().clearAllEvents();
    NotificationHelper::getInstance().init(nullptr);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_SERVICE_STOP_CODE, "");
    Json::Value previous;
    previous["kept"] = true;
    state().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, previous);
    state().setDisconnected(c.disconnected);

    const AsyncEvent event = runWith(c.type, c.raise);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    ServiceStatus status;
    Json::Value data;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    const auto idle = asyncEvents().idleEventsForTesting();
    const auto running = asyncEvents().runningEventsForTesting();
    EXPECT_EQ(state().isServiceAbort(), c.outcome == Outcome::Stopped);
    switch (c.outcome) {
      case Outcome::Stopped:
        EXPECT_EQ(state().getServiceAbortReason(), c.reason);
        EXPECT_EQ(status, SERVICE_STATUS_STOPPED);
        EXPECT_EQ(data["error"]["code"].asInt(), c.code);
        EXPECT_EQ(setting(Cache::KVService::KEY_SERVICE_STOP_CODE), std::to_string(c.code));
        EXPECT_EQ(running.size(), 1u);  // left until the lists are cleared
        break;
      case Outcome::Removed:
        EXPECT_TRUE(idle.empty());
        EXPECT_TRUE(running.empty());
        EXPECT_EQ(status, SERVICE_STATUS_IDLE);
        break;
      case Outcome::Returned:
        ASSERT_EQ(idle.size(), 1u);
        EXPECT_GE(idle.front().next_retry_time, kWorkerNow + c.code);
        EXPECT_LE(idle.front().next_retry_time, kWorkerNow + c.maxDelay);
        EXPECT_EQ(status, SERVICE_STATUS_IDLE);
        break;
      case Outcome::KeptForReconnect:
        ASSERT_EQ(idle.size(), 1u);
        EXPECT_EQ(idle.front().redo_reason, 1);
        break;
    }
    if (c.name == "skew") {
      EXPECT_EQ(data["error"]["code"].asInt(), 16);
    }
    if (c.name == "removed") {
      const auto pending = NotificationHelper::getInstance().pendingForTesting();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(static_cast<int>(pending[0].type), 10);
      EXPECT_EQ(pending[0].action_type, 4);
    }
    if (c.name == "role") {
      const auto logs = storedLogs();
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back().type, 8300);
      std::list<LogData> uploads;
      UploadLogManager::getInstance().getUploadActivityLog(uploads);
      EXPECT_TRUE(uploads.empty());
    }
  }
}

TEST_F(AsyncWorkerTest, RetryableErrorsBackOffUntilTwoDaysAfterCreation) {
  korvi::testing::LogCapture log;
  AsyncEvent event;
  event.type = "pull_event";
  event.create_time = kWorkerNow;
  const Korvi::Http::ServiceUnavailable busy("busy");
  const int bounds[][2] = {{1, 3},   {2, 4},   {4, 6},     {8, 10},    {16, 18},
                           {32, 34}, {64, 66}, {128, 130}, {256, 258}, {256, 258}};
  for (const auto& bound : bounds) {
    int wait = 0;
    EXPECT_EQ(AsyncWorker::handleEventRetry(busy, event, wait), 1);
    EXPECT_GE(wait, bound[0]);
    EXPECT_LE(wait, bound[1]);
  }
  EXPECT_EQ(event.backoff_times, 10);

  int wait = 0;
  EXPECT_EQ(AsyncWorker::handleEventRetry(Korvi::Http::NotFound("nf"), event, wait), 0);
  clock_.setWallTime({kWorkerNow + 172800, 0});
  EXPECT_EQ(AsyncWorker::handleEventRetry(busy, event, wait), 2);
  EXPECT_TRUE(log.contains("event retry more than two days"));

  // Through the worker: the event created two days ago is dropped.
  asyncEvents().clearAllEvents();
  clock_.setWallTime({kWorkerNow, 0});
  AsyncEvent queued;
  queued.type = "pull_event";
  asyncEvents().addEvent(queued);
  clock_.setWallTime({kWorkerNow + 172800, 0});
  AsyncWorker worker(0, [](const std::string&) -> AsyncHandler* {
    return new ScriptedHandler([] { throw Korvi::Http::ServiceUnavailable("busy"); });
  });
  EXPECT_TRUE(worker.runOne());
  EXPECT_TRUE(log.contains("TYPE_STOP_EVENT, just remove event pull_event"));
  EXPECT_TRUE(asyncEvents().idleEventsForTesting().empty());
  EXPECT_TRUE(asyncEvents().runningEventsForTesting().empty());
}

TEST_F(AsyncWorkerTest, RejectedUpdateAgentNoLongerBlocksTheNextOne) {
  AsyncEvent first;
  first.type = "update_agent";
  first.unique = true;
  asyncEvents().addEvent(first);
  AsyncWorker worker(1, [](const std::string&) -> AsyncHandler* {
    return new ScriptedHandler([] { throw Korvi::Http::Forbidden("no"); });
  });
  EXPECT_TRUE(worker.runOne());
  AsyncEvent second;
  second.type = "update_agent";
  second.unique = true;
  asyncEvents().addEvent(second);
  EXPECT_GT(second.id, 0u);
  EXPECT_FALSE(state().isServiceAbort());
}

TEST_F(AsyncWorkerTest, AbortSetBeforeRunLogsStartAndStopAndTakesNothing) {
  korvi::testing::LogCapture log;
  AsyncEvent event;
  event.type = "pull_event";
  asyncEvents().addEvent(event);
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  AsyncWorker(7).run();
  EXPECT_TRUE(log.contains("AsyncWorker (7): start to run"));
  EXPECT_TRUE(log.contains("AsyncWorker (7): stop"));
  EXPECT_EQ(asyncEvents().idleEventsForTesting().size(), 1u);
}

}  // namespace
