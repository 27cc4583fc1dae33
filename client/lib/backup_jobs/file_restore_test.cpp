#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include <korvi-daemon/backup/file_restore_context.h>
#include <korvi-daemon/backup_jobs/file_restore_handler.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/state/running_task.h>

#include <korvi-daemon/testing/backup_run.h>

namespace {

constexpr uint64_t kRestorePollMicros = 300000;
constexpr const char* kToken = "tok-restore-5b4a39281706";
constexpr const char* kWorkerLines[] = {
    "FileRestoreDownloadWorker: start to run\n", "FileRestoreDownloadWorker: stop\n",
    "FileRestoreWriteFileWorker: start to run\n", "FileRestoreWriteFileWorker: stop\n"};

class RestoreLog : public korvi::testing::LogCapture {
 public:
  RestoreLog() : LogCapture(Logger::DEFAULT_NAME, {"running_task_file_restore"}) {}
};

// The start of the captured line that holds `part`, up to it.
std::string lineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const size_t start = text.rfind('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
}

class FileRestoreHandlerTest : public korvi::backup_testing::BackupRunTest {
 protected:
  void TearDown() override {
    clock_.setSleepHook({});
    drainUploads();
    BackupRunTest::TearDown();
  }

  // A restore event of running task 77, taken by the list as the running one.
  static BackupRestoreEvent takeRestore(RunningTaskStatus status) {
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_RESTORE;
    event.running_task_id = korvi::backup_testing::kRunningTask;
    event.running_task_status = status;
    event.destination = "/Users/ann/Restored";
    event.total_size = 1000;
    event.dedup_stream_token = kToken;
    backups().addEvent(event);
    BackupRestoreEvent taken;
    EXPECT_TRUE(backups().getNextEvent(taken));
    return taken;
  }
  static ServiceStatus serviceStatus() {
    ServiceStatus status;
    Json::Value data;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    return status;
  }
  static double transferProgress() {
    double progress = 0;
    state().getTransferInfo(progress);
    return progress;
  }
  // Takes the queue as the uploader does; the second, empty hand-over ends the upload.
  static void drainUploads() {
    std::list<LogData> taken;
    UploadLogManager::getInstance().getUploadActivityLog(taken);
    std::list<LogData> none;
    UploadLogManager::getInstance().getUploadActivityLog(none);
  }
  // An activity log waiting for the uploader.
  static void queueUpload() {
    Json::Value body(Json::objectValue);
    body["task_id"] = 3;
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_REASON_NO_MEMORY, body, true, false);
  }
  // Runs `atPoll` (outside the handler's locks) at each of the handler's pauses, numbered from 1.
  void onRestorePoll(std::function<void(int)> atPoll) {
    clock_.setSleepHook([this, atPoll](uint64_t micros) {
      if (micros == kRestorePollMicros) atPoll(++polls_);
    });
  }

  std::atomic<int> polls_{0};
};

TEST_F(FileRestoreHandlerTest, TasksNotRunningAreLeftAsTheyAre) {
  struct Case {
    RunningTaskStatus status;
    int action;
    const char* line;
  };
  const Case cases[] = {
      {RUNNING_TASK_CANCELING, EVENT_ACTION_NO_WAIT, "[INFO]"},
      {RUNNING_TASK_WAITING, EVENT_ACTION_RETRY, "[DEBUG]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    backups().clearAllEvents();
    state().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_TRANSFERRING, Json::Value());
    state().setTransferProgress(40);
    RestoreLog log;
    BackupRestoreEvent event = takeRestore(c.status);
    FileRestoreHandler handler;
    EXPECT_EQ(handler.handle(event), c.action);
    EXPECT_TRUE(storedLogTypes().empty());
    EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
    EXPECT_EQ(serviceStatus(), SERVICE_STATUS_TRANSFERRING);
    EXPECT_EQ(transferProgress(), 40);
    EXPECT_EQ(log.count("FileRestore"), 0u) << log.text();
    const std::string expected = c.status == RUNNING_TASK_CANCELING
                                     ? "Restore is cancelled or error occurred by server\n"
                                     : "Wait for running task to become running\n";
    EXPECT_EQ(log.count(expected), 1u) << log.text();
    EXPECT_NE(lineWith(log.text(), expected).find(c.line), std::string::npos) << log.text();
  }
}

TEST_F(FileRestoreHandlerTest, RunningRestoreAnnouncesRunsBothStagesAndGoesIdle) {
  state().setTransferProgress(40);
  std::atomic<int> statusWhileRunning{0};
  onRestorePoll([&](int poll) {
    if (poll == 1) statusWhileRunning = serviceStatus();
  });
  RestoreLog log;
  BackupRestoreEvent event = takeRestore(RUNNING_TASK_RUNNING);
  const std::string before = event.toJsonString();
  FileRestoreHandler handler;
  EXPECT_EQ(handler.handle(event), EVENT_ACTION_NO_WAIT);

  std::list<LogData> logs;
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.front().type, Korvi::LOG_RESTORE_TASK_STARTED);
  Json::Value expectedBody(Json::objectValue);
  expectedBody["destination"] = "/Users/ann/Restored";
  EXPECT_EQ(logs.front().event, expectedBody);
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading()) << "the start log is not uploaded";

  EXPECT_EQ(statusWhileRunning.load(), SERVICE_STATUS_RESTORING);
  EXPECT_EQ(serviceStatus(), SERVICE_STATUS_IDLE);
  EXPECT_EQ(transferProgress(), 0);
  for (const char* line : kWorkerLines) EXPECT_EQ(log.count(line), 1u) << line << log.text();

  // The token never reaches the log, and the handler leaves the event alone.
  EXPECT_EQ(log.count("Event info: "), 1u) << log.text();
  EXPECT_FALSE(log.contains(kToken)) << log.text();
  EXPECT_TRUE(log.contains("\"destination\":\"/Users/ann/Restored\"")) << log.text();
  EXPECT_EQ(event.toJsonString(), before);
  EXPECT_EQ(event.dedup_stream_token, kToken);
}

TEST_F(FileRestoreHandlerTest, WaitsForTheLogUploaderBeforeReturning) {
  queueUpload();
  RestoreLog log;
  // The uploader takes the queue only well after both stages have ended; until then each pause
  // lets a little real time pass so that the pipeline's supervisor sees them end.
  std::atomic<int> stagesEndedAt{0};
  std::atomic<int> drainedAt{0};
  onRestorePoll([&](int poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stagesEndedAt == 0) {
      if (log.count("FileRestoreWriteFileWorker: stop\n") == 1 && log.count("FileRestoreDownloadWorker: stop\n") == 1)
        stagesEndedAt = poll;
      return;
    }
    if (drainedAt != 0 || poll < stagesEndedAt + 10) return;
    drainUploads();
    drainedAt = poll;
  });
  BackupRestoreEvent event = takeRestore(RUNNING_TASK_RUNNING);
  FileRestoreHandler handler;
  EXPECT_EQ(handler.handle(event), EVENT_ACTION_NO_WAIT);
  EXPECT_GT(stagesEndedAt.load(), 0);
  EXPECT_EQ(drainedAt.load(), stagesEndedAt.load() + 10) << "returned only once the uploader was done";
  EXPECT_EQ(polls_.load(), drainedAt.load());
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
  for (const char* line : kWorkerLines) EXPECT_EQ(log.count(line), 1u) << line;
  EXPECT_EQ(serviceStatus(), SERVICE_STATUS_IDLE);
}

TEST_F(FileRestoreHandlerTest, StopsWaitingWhenTheServiceAbortsOrCancels) {
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"service abort", [] { state().setServiceAbort(true, ABORT_REASON_NONE); }},
      {"cancelled task", [] { backups().updateEventFromServer({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backups().clearAllEvents();
    resetState();
    polls_ = 0;
    // A log the uploader never takes: only a stop ends the wait.
    queueUpload();
    onRestorePoll([&](int poll) {
      if (poll == 1) c.stop();
    });
    RestoreLog log;
    BackupRestoreEvent event = takeRestore(RUNNING_TASK_RUNNING);
    FileRestoreHandler handler;
    EXPECT_EQ(handler.handle(event), EVENT_ACTION_NO_WAIT);
    EXPECT_TRUE(UploadLogManager::getInstance().isUploading());
    EXPECT_EQ(serviceStatus(), SERVICE_STATUS_IDLE);
    for (const char* line : kWorkerLines) EXPECT_EQ(log.count(line), 1u) << line;
    clock_.setSleepHook({});
    drainUploads();
  }
}

TEST(FileRestoreContextTest, ProgressDoneIdsStatusAndAbort) {
  FileRestoreContext ctx;
  BackupRestoreEvent event;
  event.total_size = 1000;
  event.current_size = 100;
  event.destination = "/Users/ann";
  EXPECT_EQ(ctx.setEventInfo(event), 0);

  struct Progress {
    uint64_t bytes, expected;
  };
  const Progress steps[] = {{300, 400}, {0, 400}, {599, 999}, {2, 1000}, {500, 1000}, {UINT64_MAX, 1000}};
  for (const Progress& step : steps) {
    ctx.updateProgress(step.bytes);
    EXPECT_EQ(ctx.getEventInfo().current_size, step.expected) << "+" << step.bytes;
  }
  EXPECT_EQ(ctx.getEventInfo().total_size, 1000u);
  EXPECT_EQ(ctx.getEventInfo().destination, "/Users/ann");
  EXPECT_EQ(event.current_size, 100u) << "the context keeps a copy";

  const auto failed = static_cast<RestoreRecordError>(3);
  ctx.setRestoreIdDone(7, RESTORE_RECORD_NO_ERROR);
  ctx.setRestoreIdDone(9, RESTORE_RECORD_NO_ERROR);
  ctx.setRestoreIdDone(7, failed);
  RestoreDoneIds out = {{42, RESTORE_RECORD_NO_ERROR}};
  ctx.getDoneIds(out);
  EXPECT_EQ(out, (RestoreDoneIds{{7, failed}, {9, RESTORE_RECORD_NO_ERROR}}));
  out[11] = RESTORE_RECORD_NO_ERROR;
  ctx.removeDoneIds({{9, failed}, {11, RESTORE_RECORD_NO_ERROR}});
  ctx.getDoneIds(out);
  EXPECT_EQ(out, (RestoreDoneIds{{7, failed}}));

  EXPECT_EQ(ctx.getStatus(), "");
  ctx.setStatus("error");
  EXPECT_EQ(ctx.getStatus(), "error");

  const std::atomic<int>* flag = ctx.getAbortFlag();
  EXPECT_EQ(flag, ctx.getAbortFlag());
  EXPECT_FALSE(ctx.isAbort());
  EXPECT_EQ(flag->load(), 0);
  ctx.setAbort();
  EXPECT_TRUE(ctx.isAbort());
  EXPECT_EQ(flag->load(), 1);
}

}  // namespace
