// The backup handler over the daemon's real state, the cloud stand-in, the stand-in Mac and the
// extension's user client served in-process: what one attempt reports, waits for, prepares and
// leaves behind. The chain is a scripted job so that each outcome is reached directly; the chain
// the daemon builds is the factory's (backup_job_factory_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/backup_jobs/backup_handler.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/log_type.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backup_world.h>
#include <korvi-daemon/testing/kext_user_client_host.h>
#include <korvi-daemon/testing/recording_power.h>
#include <korvi-daemon/testing/service_run.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace backup_handler_test {

using korvi::backup_testing::BackupWorld;
using korvi::backup_testing::kRunningTask;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::ServiceRunTest;
using korvi::backup_testing::smallMac;

constexpr const char* kFinishPath = "/agent-backup/v1/backup/finish";
constexpr uint64_t kTwoSeconds = 2000000;

// The working space below the test's folder; every other path is empty.
class WorkingSpacePaths : public Paths::Impl {
 public:
  explicit WorkingSpacePaths(std::string workingSpace) : workingSpace_(std::move(workingSpace)) {}
  std::string getWorkingSpacePath() override { return workingSpace_; }
  std::string getAppFolderPath() override { return ""; }
  std::string getTmpPath() override { return ""; }
  std::string getDedupRepo() override { return ""; }
  std::string getCertPath() override { return ""; }
  std::string getRunningFilePath() override { return ""; }
  std::string getExtendedPath(const std::string&) override { return ""; }

 private:
  std::string workingSpace_;
};

// The chain of one attempt: runs `body` with the run's context.
class ScriptedJob : public Job {
 public:
  explicit ScriptedJob(std::function<int(BackupContext*)> body) : body_(std::move(body)) {}
  int handle(BackupContext* ctx) override { return body_(ctx); }

 private:
  std::function<int(BackupContext*)> body_;
};

class BackupHandlerTest : public ServiceRunTest {
 protected:
  void SetUp() override {
    ServiceRunTest::SetUp();
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    std::filesystem::create_directories(dir_.file("ws/log"));
    Paths::getInstance().initialize(new WorkingSpacePaths(dir_.file("ws")));
    IOController::getInstance().setLoadedKext(IOConnect::kBundleV2);
    NotificationHelper::getInstance().init(nullptr);
    BackupDataManager::getInstance().getRunningTaskPerformanceData();
    // The cache volume a first run made: later runs find it by its UUID.
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_UUID,
                                                  "7A8B9C0D-1E2F-4A3B-8C5D-6E7F8A9B0CCC"),
              0);
  }
  void TearDown() override {
    clock_.setSleepHook({});
    IOController::getInstance().close();
    GlobalStream::getInstance().teardown();
    GlobalStream::getInstance().setFactory({});
    NotificationHelper::getInstance().init(nullptr);
    Paths::getInstance().initialize(nullptr);
    ServiceRunTest::TearDown();
  }

  // A handler whose chain takes the event's snapshot row into the context, as the snapshot job
  // does, and runs `body`; `built_` counts the chains built.
  std::unique_ptr<BackupHandler> handlerWith(std::function<int(BackupContext*)> body) {
    return std::make_unique<BackupHandler>([this, body](EventType) -> Job* {
      ++built_;
      return new ScriptedJob([body](BackupContext* ctx) {
        SnapshotInfo snapshot;
        EXPECT_EQ(SystemDB::getSnapshotByID(ctx->getEventInfo().snapshot_id, snapshot), 0);
        EXPECT_EQ(ctx->setSnapshotInfo(snapshot, false), 0);
        return body(ctx);
      });
    });
  }
  // The handler's pauses: those of 2 seconds (the extension's pollers pause too).
  std::vector<uint64_t> reportPauses() const {
    std::vector<uint64_t> pauses;
    for (uint64_t micros : clock_.sleptMicros())
      if (micros == kTwoSeconds) pauses.push_back(micros);
    return pauses;
  }
  static std::function<int(BackupContext*)> returns(int response) {
    return [response](BackupContext*) { return response; };
  }
  // The running backup event of task `runningTask`, its snapshot row stored, taken by the list.
  BackupRestoreEvent takeBackup(uint64_t runningTask = kRunningTask, RunningTaskStatus status = RUNNING_TASK_RUNNING) {
    SnapshotInfo snapshot = smallMac();
    int64_t id = 0;
    EXPECT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = runningTask;
    event.running_task_status = status;
    event.snapshot_id = id;
    event.version_id = 31;
    backups().addEvent(event);
    BackupRestoreEvent taken;
    EXPECT_TRUE(backups().getNextEvent(taken));
    ResumeInfo resume;
    resume.running_task_id = runningTask;
    EXPECT_EQ(SystemDB::addResumeInfo(resume), 0);
    snapshotId_ = id;
    return taken;
  }
  static bool hasResumeRow() {
    bool has = false;
    EXPECT_EQ(SystemDB::hasResumeInfo(has, kRunningTask), 0);
    return has;
  }
  static std::vector<Notification> notifications() { return NotificationHelper::getInstance().pendingForTesting(); }
  static std::vector<std::string> serviceCalls() {
    std::vector<std::string> paths;
    for (const Json::Value& request : cloud().log()) paths.push_back(request["path"].asString());
    return paths;
  }
  static ServiceStatus serviceStatus(Json::Value* data = nullptr) {
    ServiceStatus status;
    Json::Value held;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, held);
    if (data != nullptr) *data = held;
    return status;
  }

  BackupWorld world_;
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kexthost.socket")};
  korvi::testing::RecordingPower power_;
  std::atomic<int> built_{0};
  int64_t snapshotId_ = 0;
};

// A host serving the extension's user client for the test.
class WithExtension {
 public:
  explicit WithExtension(const std::string& socket) : host_(socket) {}

 private:
  korvi::testing::KextUserClientHost host_;
};

TEST_F(BackupHandlerTest, ARunNotRegisteredWithTheServiceReportsNothing) {
  WithExtension extension(dir_.file("kexthost.socket"));
  for (int response : {JobResponse::Done, JobResponse::Fail, JobResponse::Error, JobResponse::Cancel}) {
    SCOPED_TRACE(response);
    backups().clearAllEvents();
    cloud().clearLog();
    const uint64_t mark = lastLogId();
    BackupRestoreEvent event = takeBackup(0);
    {
      auto handler = handlerWith(returns(response));
      EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    }
    EXPECT_TRUE(serviceCalls().empty());
    EXPECT_TRUE(storedLogTypesAfter(mark).empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), "");
    EXPECT_EQ(setting(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES), "");
  }
  EXPECT_EQ(built_, 4);
}

TEST_F(BackupHandlerTest, ATaskCancelledBeforeTheAttemptIsReportedCancelledWithoutAChain) {
  RunLog log;
  replyData(kFinishPath, R"({"backup_status":5})");
  BackupRestoreEvent event = takeBackup(kRunningTask, RUNNING_TASK_CANCELING);
  {
    auto handler = handlerWith(returns(JobResponse::Done));
    BackupContext::BackupError error{7, "earlier", "tolvkit::exception::Timeout"};
    handler->context()->setBackupError(error);
    EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
  }
  EXPECT_EQ(built_, 0);
  EXPECT_TRUE(power_.created().empty());
  EXPECT_EQ(serviceStatus(), SERVICE_STATUS_NONE);
  EXPECT_TRUE(log.contains("Backup is cancelled occurred by server\n"));
  EXPECT_EQ(serviceCalls(), (std::vector<std::string>{kFinishPath}));
  const Json::Value finish = bodies(kFinishPath).at(0);
  EXPECT_EQ(finish["client_status"].asInt(), 5);
  EXPECT_EQ(finish["errno"].asInt(), 7);
  EXPECT_EQ(finish["error_msg"].asString(), "earlier");
  EXPECT_EQ(finish["exception"].asString(), "tolvkit::exception::Timeout");
  EXPECT_EQ(storedSnapshot(snapshotId_).status, "cancel");
  EXPECT_FALSE(hasResumeRow());
}

TEST_F(BackupHandlerTest, AnAbortedRunIsCleanedUpWithoutAReport) {
  WithExtension extension(dir_.file("kexthost.socket"));
  BackupRestoreEvent event = takeBackup();
  {
    auto handler = handlerWith(returns(JobResponse::Abort));
    EXPECT_EQ(handler->handle(event), EVENT_ACTION_DONE);
  }
  EXPECT_TRUE(serviceCalls().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), "1");
  EXPECT_FALSE(hasResumeRow());
}

// An attempt the daemon was stopped in once the service had taken its finish report: the next attempt ends the task
// as done, neither running its chain nor reporting, and cleans up after it; the service is asked only when the local
// records do not say so. Otherwise the attempt runs and reports as ever.
TEST_F(BackupHandlerTest, AnAttemptWhoseReportTheServiceTookEndsTheTaskWithoutRunningOrReportingIt) {
  WithExtension extension(dir_.file("kexthost.socket"));
  constexpr const char* kRunningTasksPath = "/agent-backup/v1/agent/running-task";
  const std::string listed =
      R"({"running_tasks":[{"id":)" + std::to_string(kRunningTask) + R"(,"type":1,"status":1}]})";
  const std::string others = R"({"running_tasks":[{"id":)" + std::to_string(kRunningTask + 1) + R"(,"type":1}]})";
  struct Case {
    const char* name;
    const char* answered;      // the snapshot record's status
    bool imagesComplete;       // every image of the resume row, else one left halfway
    const char* runningTasks;  // the service's list, null when it cannot be asked
    bool ended;
  };
  const Case cases[] = {
      {"the finish's answer is stored", "complete", false, nullptr, true},
      {"a partial answer is stored", "partial_success", false, nullptr, true},
      {"the service no longer lists the reported task", "", true, others.c_str(), true},
      {"the service lists the reported task", "", true, listed.c_str(), false},
      {"the service cannot be asked", "", true, nullptr, false},
      {"the attempt did not get to its report", "", false, others.c_str(), false},
      {"another version's record", "complete", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backups().clearAllEvents();
    cloud().clearScript();
    cloud().clearLog();
    built_ = 0;
    BackupRestoreEvent event = takeBackup();
    SnapshotInfo snapshot = storedSnapshot(snapshotId_);
    snapshot.status = c.answered;
    snapshot.version_id = std::string(c.name) == "another version's record" ? event.version_id - 1 : event.version_id;
    ASSERT_EQ(SystemDB::updateSnapshot(snapshot), 0);
    ResumeInfo resume = storedResume();
    resume.image_info_map["image-a"].offset = ImageResumeInfo::kCompleteOffset;
    resume.image_info_map["image-b"].offset = c.imagesComplete ? ImageResumeInfo::kCompleteOffset : 4096;
    ASSERT_EQ(SystemDB::updateResumeImageInfoMap(resume), 0);
    if (c.runningTasks != nullptr) {
      replyData(kRunningTasksPath, c.runningTasks);
    } else {
      cloud().script(tolvkit::testing::CloudStandin::replyRule(kRunningTasksPath, 503, "", -1));
    }
    replyData(kFinishPath, R"({"backup_status":2})");
    const uint64_t mark = lastLogId();
    {
      auto handler = handlerWith(returns(JobResponse::Done));
      EXPECT_EQ(handler->handle(event), c.ended ? EVENT_ACTION_DONE : EVENT_ACTION_NO_WAIT);
    }
    EXPECT_EQ(built_, c.ended ? 0 : 1);
    EXPECT_EQ(cloud().requests(kFinishPath).size(), c.ended ? 0u : 1u);
    EXPECT_EQ(storedLogTypesAfter(mark).empty(), c.ended);
    const bool asked = c.imagesComplete && std::string(c.answered).empty();
    EXPECT_EQ(cloud().requests(kRunningTasksPath).size(), asked ? 1u : 0u);
    EXPECT_FALSE(hasResumeRow());
    EXPECT_EQ(setting(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES), "0");
  }
}

TEST_F(BackupHandlerTest, ResponsesThatReturnTheEventReportNothing) {
  WithExtension extension(dir_.file("kexthost.socket"));
  const std::pair<int, int> cases[] = {{JobResponse::Retry, EVENT_ACTION_RETRY},
                                       {JobResponse::RetryError, EVENT_ACTION_RETRY},
                                       {JobResponse::Disconnect, EVENT_ACTION_DISCONNECTED},
                                       {JobResponse::Postpone, EVENT_ACTION_CUSTOM_WAIT},
                                       {JobResponse::WaitResume, EVENT_ACTION_RESUME_LATER}};
  for (const auto& [response, action] : cases) {
    SCOPED_TRACE(response);
    backups().clearAllEvents();
    BackupRestoreEvent event = takeBackup();
    auto handler = handlerWith(returns(response));
    EXPECT_EQ(handler->handle(event), action);
    EXPECT_TRUE(serviceCalls().empty());
    EXPECT_TRUE(hasResumeRow());
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), "");
  }
}

TEST_F(BackupHandlerTest, TheFinishReportCarriesTheClientStatusAndTheErrorOnlyWhenItFailed) {
  WithExtension extension(dir_.file("kexthost.socket"));
  struct Case {
    int response;
    const char* contextStatus;
    int clientStatus;
    bool withError;
    bool withDeviceRecord;
  };
  const Case cases[] = {
      {JobResponse::Done, "", 2, false, true},          {JobResponse::Done, "partial", 3, false, true},
      {JobResponse::Fail, "", 4, true, false},          {JobResponse::Error, "partial", 4, true, false},
      {JobResponse::Cancel, "partial", 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    backups().clearAllEvents();
    cloud().clearLog();
    replyData(kFinishPath, R"({"backup_status":2})");
    BackupRestoreEvent event = takeBackup();
    auto handler = handlerWith([&c](BackupContext* ctx) {
      ctx->setStatus(c.contextStatus);
      ctx->setBackupError({28, "disk gone", "tolvkit::exception::IOError"});
      return c.response;
    });
    EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    const std::vector<std::string> expected = c.withDeviceRecord
                                                  ? std::vector<std::string>{kDeviceRecordPath, kFinishPath}
                                                  : std::vector<std::string>{kFinishPath};
    EXPECT_EQ(serviceCalls(), expected);
    const Json::Value finish = bodies(kFinishPath).at(0);
    EXPECT_EQ(finish["client_status"].asInt(), c.clientStatus);
    EXPECT_EQ(finish["device_id"].asUInt64(), kDevice);
    EXPECT_EQ(finish["version_id"].asInt64(), 31);
    EXPECT_EQ(finish.isMember("errno"), c.withError);
    EXPECT_EQ(finish.isMember("error_msg"), c.withError);
    EXPECT_EQ(finish.isMember("exception"), c.withError);
    if (c.withError) {
      EXPECT_EQ(finish["errno"].asInt(), 28);
      EXPECT_EQ(finish["error_msg"].asString(), "disk gone");
      EXPECT_EQ(finish["exception"].asString(), "tolvkit::exception::IOError");
    }
    if (c.withDeviceRecord) {
      const Json::Value deviceRecord = bodies(kDeviceRecordPath).at(0);
      EXPECT_EQ(deviceRecord["running_task_id"].asUInt64(), kRunningTask);
      EXPECT_TRUE(deviceRecord["snapshot_info"].isObject());
    }
  }
}

TEST_F(BackupHandlerTest, TheServiceStatusOfTheRunIsStoredLoggedAndNotified) {
  WithExtension extension(dir_.file("kexthost.socket"));
  struct Case {
    const char* backupStatus;
    const char* word;
    int logType;
    int notificationType;
    Json::Value data;
  };
  Json::Value none;
  auto status = [](int n) {
    Json::Value data;
    data["status"] = n;
    return data;
  };
  const Case cases[] = {
      {"2", "complete", 1102, 6, none},   {"3", "partial_success", 1108, 7, status(3)},
      {"4", "error", 1104, 7, status(4)}, {"5", "cancel", 1103, 7, status(5)},
      {"9", "", 1104, 7, none},           {"\"2\"", "", 1104, 7, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backupStatus);
    backups().clearAllEvents();
    NotificationHelper::getInstance().init(nullptr);
    const uint64_t mark = lastLogId();
    replyData(kFinishPath, std::string(R"({"backup_status":)") + c.backupStatus + "}");
    BackupRestoreEvent event = takeBackup();
    {
      auto handler = handlerWith(returns(JobResponse::Done));
      EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    }
    EXPECT_EQ(storedSnapshot(snapshotId_).status, c.word);
    const std::vector<LogData> logs = storedLogsAfter(mark);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].type, c.logType);
    const std::vector<Notification> pending = notifications();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].type, c.notificationType);
    EXPECT_EQ(pending[0].action_type, 3);
    EXPECT_EQ(pending[0].data, c.data);
  }
  // Only the local log database holds them: nothing waits for upload.
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
}

// The service takes the outcome the run reported: a run that failed or was cancelled inside the daemon is recorded,
// logged and notified as such, never as complete.
TEST_F(BackupHandlerTest, TheOutcomeTheRunReportedIsTheOneRecordedLoggedAndNotified) {
  WithExtension extension(dir_.file("kexthost.socket"));
  // The stand-in answers as the service, from its account: the finish with the reported outcome. The suite's other
  // cases meet it without one.
  struct AccountScope {
    AccountScope() { cloud().control("POST", "account", Json::Value(Json::objectValue)); }
    ~AccountScope() { cloud().control("DELETE", "account"); }
  } account;
  struct Case {
    int response;
    const char* contextStatus;
    const char* word;
    int logType;
    int notificationType;
  };
  const Case cases[] = {
      {JobResponse::Done, "", "complete", 1102, 6}, {JobResponse::Done, "partial", "partial_success", 1108, 7},
      {JobResponse::Fail, "", "error", 1104, 7},    {JobResponse::Error, "", "error", 1104, 7},
      {JobResponse::Cancel, "", "cancel", 1103, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    backups().clearAllEvents();
    NotificationHelper::getInstance().init(nullptr);
    const uint64_t mark = lastLogId();
    BackupRestoreEvent event = takeBackup();
    {
      auto handler = handlerWith([&c](BackupContext* ctx) {
        ctx->setStatus(c.contextStatus);
        return c.response;
      });
      EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    }
    EXPECT_EQ(storedSnapshot(snapshotId_).status, c.word);
    const std::vector<LogData> logs = storedLogsAfter(mark);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].type, c.logType);
    const std::vector<Notification> pending = notifications();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].type, c.notificationType);
  }
}

TEST_F(BackupHandlerTest, ATimeSkewIsWaitedOutAndTheDeviceRecordSentAgainOnEveryPass) {
  WithExtension extension(dir_.file("kexthost.socket"));
  cloud().script(
      tolvkit::testing::CloudStandin::replyRule(kFinishPath, 403, R"({"message":"x: invalid date string"})", 2));
  replyData(kFinishPath, R"({"backup_status":2})");
  std::vector<std::pair<ServiceStatus, Json::Value>> duringPauses;
  clock_.setSleepHook([&](uint64_t micros) {
    if (micros != kTwoSeconds) return;
    Json::Value data;
    const ServiceStatus status = serviceStatus(&data);
    duringPauses.emplace_back(status, data);
  });
  RunLog log;
  BackupRestoreEvent event = takeBackup();
  auto handler = handlerWith(returns(JobResponse::Done));
  EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);

  EXPECT_EQ(serviceCalls(), (std::vector<std::string>{kDeviceRecordPath, kFinishPath, kDeviceRecordPath, kFinishPath,
                                                      kDeviceRecordPath, kFinishPath}));
  ASSERT_EQ(duringPauses.size(), 2u);
  for (const auto& [status, data] : duringPauses) {
    EXPECT_EQ(status, SERVICE_STATUS_IDLE);
    EXPECT_EQ(data["error"]["code"].asInt(), 16);
  }
  EXPECT_EQ(serviceStatus(), SERVICE_STATUS_BACKING_UP);
  EXPECT_EQ(log.count("encounter time skew error\n"), 2u);
  EXPECT_EQ(storedSnapshot(snapshotId_).status, "complete");
}

TEST_F(BackupHandlerTest, AFailedReportEndsTheAttemptByTheErrorAndTheServiceState) {
  WithExtension extension(dir_.file("kexthost.socket"));
  const std::string roleInvalid = R"({"service":"bkp-billing","error_code":6001,"error_desc":"role"})";
  const std::string suspended = R"({"message":"public key is in blacklist"})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool aborting;
    ServiceAbortReason reason;
    int result;
  };
  const Case cases[] = {
      {"retryable, stopping", 503, "{}", true, ABORT_REASON_STOPPED, EVENT_ACTION_RETRY},
      {"retryable, abort flag without reason", 502, "{}", true, ABORT_REASON_NONE, EVENT_ACTION_RETRY},
      {"retryable, unlinked", 503, "{}", true, ABORT_REASON_UNLINK, EVENT_ACTION_DONE},
      {"time skew while stopping", 403, R"({"message":"x: invalid date string"})", true, ABORT_REASON_STOPPED,
       EVENT_ACTION_RETRY},
      {"not retryable", 409, "{}", false, ABORT_REASON_NONE, EVENT_ACTION_DONE},
      {"role invalid", 500, roleInvalid, false, ABORT_REASON_NONE, EVENT_ACTION_DONE},
      {"account suspended", 403, suspended, false, ABORT_REASON_NONE, EVENT_ACTION_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backups().clearAllEvents();
    cloud().clearScript();
    Cache::KVService::getInstance().set(Cache::KVService::KEY_BACKED_UP, "0");
    state().setServiceAbort(c.aborting, c.reason);
    cloud().script(tolvkit::testing::CloudStandin::replyRule(kFinishPath, c.status, c.body));
    BackupRestoreEvent event = takeBackup();
    const uint64_t mark = lastLogId();
    {
      auto handler = handlerWith(returns(JobResponse::Error));
      EXPECT_EQ(handler->handle(event), c.result);
    }
    state().setServiceAbort(false, ABORT_REASON_NONE);
    EXPECT_TRUE(reportPauses().empty());
    EXPECT_TRUE(storedLogTypesAfter(mark).empty());
    // Dropped events are cleaned up after; retried ones keep their resume row.
    const bool cleaned = c.result == EVENT_ACTION_DONE;
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), cleaned ? "1" : "0");
    EXPECT_EQ(hasResumeRow(), !cleaned);
  }
}

TEST_F(BackupHandlerTest, ARetryableReportErrorIsRetriedEveryTwoSeconds) {
  WithExtension extension(dir_.file("kexthost.socket"));
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kFinishPath, 503, "{}", 3));
  replyData(kFinishPath, R"({"backup_status":4})");
  BackupRestoreEvent event = takeBackup();
  auto handler = handlerWith(returns(JobResponse::Fail));
  EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
  EXPECT_EQ(cloud().requests(kFinishPath).size(), 4u);
  EXPECT_TRUE(cloud().requests(kDeviceRecordPath).empty());
  EXPECT_EQ(reportPauses(), (std::vector<uint64_t>(3, kTwoSeconds)));
  EXPECT_EQ(storedSnapshot(snapshotId_).status, "error");
}

TEST_F(BackupHandlerTest, APreparedRunHoldsThePowerAssertionUntilTheHandlerGoes) {
  korvi::testing::KextUserClientHost host(dir_.file("kexthost.socket"));
  power_.failReleases(true);
  replyData(kFinishPath, R"({"backup_status":2})");
  RunLog log;
  BackupRestoreEvent event = takeBackup();
  std::optional<bool> runningInChain;
  std::vector<korvi::testing::RecordingPower::Assertion> heldInChain;
  ServiceStatus statusInChain = SERVICE_STATUS_NONE;
  {
    auto handler = handlerWith([&](BackupContext*) {
      runningInChain = IOController::getInstance().isRunning();
      heldInChain = power_.created();
      statusInChain = serviceStatus();
      return JobResponse::Done;
    });
    EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    EXPECT_TRUE(power_.released().empty());
    EXPECT_TRUE(IOController::getInstance().isRunning());
  }
  EXPECT_EQ(runningInChain, true);
  EXPECT_EQ(statusInChain, SERVICE_STATUS_BACKUP_STARTING);
  ASSERT_EQ(heldInChain.size(), 1u);
  EXPECT_EQ(heldInChain[0].type, "NetworkClientActive");
  EXPECT_EQ(heldInChain[0].level, 255u);
  EXPECT_EQ(heldInChain[0].name, "com.tolvern.korvibackupdaemon");
  EXPECT_EQ(power_.released(), (std::vector<uint32_t>{heldInChain[0].id}));
  EXPECT_FALSE(IOController::getInstance().isRunning());
  EXPECT_TRUE(log.contains("create assertion NetworkClientActive success"));
  EXPECT_TRUE(log.contains("[WARNIN]") &&
              log.contains("fail to release assertion " + std::to_string(heldInChain[0].id)))
      << log.text();
}

TEST_F(BackupHandlerTest, ARefusedPowerAssertionOnlyWarns) {
  WithExtension extension(dir_.file("kexthost.socket"));
  power_.refuseAssertions(true);
  replyData(kFinishPath, R"({"backup_status":2})");
  RunLog log;
  BackupRestoreEvent event = takeBackup();
  {
    auto handler = handlerWith(returns(JobResponse::Done));
    EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
  }
  EXPECT_EQ(power_.created().size(), 1u);
  EXPECT_TRUE(power_.released().empty());
  EXPECT_TRUE(log.contains("[WARNIN]") && log.contains("fail to create assertion NetworkClientActive")) << log.text();
  EXPECT_EQ(bodies(kFinishPath).at(0)["client_status"].asInt(), 2);
}

TEST_F(BackupHandlerTest, FailedPreparationsEndTheRunInErrorAndStillReleaseEverything) {
  constexpr uint64_t gib = 1024ULL * 1024 * 1024;
  struct Case {
    const char* what;
    bool extension;
    std::function<void(tolvkit::testing::MacosStandin&)> spoil;
    const char* line;
    const char* exception;  // recorded; "" for none
    bool asserted;
  };
  const Case cases[] = {
      {"no extension host", false, [](tolvkit::testing::MacosStandin&) {}, "cannot init iocontroller",
       "Korvi::Agent::KextInitFailed", false},
      {"no system container", true,
       [](tolvkit::testing::MacosStandin& mac) {
         mac.addFault("diskutil", {"list", "-plist", "/"}, 1, "", "no\n", 0, 1);
       },
       "cannot get system disk identifier", "", false},
      {"too little free space", true,
       [](tolvkit::testing::MacosStandin& mac) {
         Json::Value world = mac.world();
         world["containers"][0]["ceiling"] = Json::UInt64(1024 * gib);
         world["containers"][0]["free"] = Json::UInt64(gib);
         mac.setWorld(world);
       },
       "free space not enough!", "tolvkit::exception::NoSpace", false},
      {"no cache volume", true,
       [](tolvkit::testing::MacosStandin& mac) {
         Json::Value world = mac.world();
         world["containers"][0]["free"] = Json::UInt64(512 * gib);
         mac.setWorld(world);
         // The container's own listing, where the cache volume is looked for (the last case).
         mac.addFault("diskutil", {"list", "-plist", "disk3"}, 1, "", "no\n");
       },
       "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backups().clearAllEvents();
    cloud().clearLog();
    NotificationHelper::getInstance().init(nullptr);
    const uint64_t mark = lastLogId();
    const size_t releasedBefore = power_.released().size();
    c.spoil(world_.mac());
    replyData(kFinishPath, R"({"backup_status":4})");
    std::optional<korvi::testing::KextUserClientHost> host;
    if (c.extension) host.emplace(dir_.file("kexthost.socket"));
    RunLog log;
    BackupRestoreEvent event = takeBackup();
    bool ran = false;
    {
      auto handler = handlerWith([&ran](BackupContext*) {
        ran = true;
        return JobResponse::Done;
      });
      EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(built_.exchange(0), 1);
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    const Json::Value finish = bodies(kFinishPath).at(0);
    EXPECT_EQ(finish["client_status"].asInt(), 4);
    EXPECT_EQ(finish["exception"].asString(), c.exception);
    EXPECT_FALSE(IOController::getInstance().isRunning());
    EXPECT_EQ(power_.released().size() - releasedBefore, c.asserted ? 1u : 0u);
    std::vector<int> logs = storedLogTypesAfter(mark);
    std::vector<Notification> pending = notifications();
    if (std::string(c.exception) == "Korvi::Agent::KextInitFailed") {
      EXPECT_EQ(finish["errno"].asInt(), 1);
      EXPECT_EQ(finish["error_msg"].asString(), "cannot init iocontroller");
      ASSERT_GE(logs.size(), 2u);
      EXPECT_NE(std::find(logs.begin(), logs.end(), Korvi::LOG_BACKUP_FAILED_KEXT_DISABLED), logs.end());
      ASSERT_EQ(pending.size(), 2u);
      EXPECT_EQ(pending[0].type, 12);
    }
    EXPECT_EQ(logs.back(), Korvi::LOG_BACKUP_TASK_FAILED);
    EXPECT_EQ(pending.back().type, 7);
  }
}

TEST_F(BackupHandlerTest, AfterTheReportTheRunIsCleanedUp) {
  WithExtension extension(dir_.file("kexthost.socket"));
  GlobalStream::getInstance().setFactory(
      [](const std::string& account, const std::string& token, const std::string& key, const std::string& agent) {
        return new Korvi::StreamHelper(account, token, key, agent);
      });
  struct Case {
    const char* exception;
    const char* abnormalExits;
  };
  const Case cases[] = {{"Korvi::Agent::ServiceAbnormallyExit", "1"}, {"tolvkit::exception::IOError", "0"}, {"", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exception);
    backups().clearAllEvents();
    Cache::KVService::getInstance().set(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, "7");
    ASSERT_NE(GlobalStream::getInstance().setup("17", "tok-9f8e7d6c5b4a39281706", "", "agent"), nullptr);
    state().updateRunningTaskPerformanceData(snapshotId_, "read_image", 12, 4096);
    replyData(kFinishPath, R"({"backup_status":4})");
    RunLog log;
    BackupRestoreEvent event = takeBackup();
    {
      auto handler = handlerWith([&c](BackupContext* ctx) {
        ctx->setBackupError({4, "x", c.exception});
        return JobResponse::Error;
      });
      EXPECT_EQ(handler->handle(event), EVENT_ACTION_NO_WAIT);
    }
    EXPECT_EQ(GlobalStream::getInstance().get().first, nullptr);
    EXPECT_EQ(GlobalStream::getInstance().get().second, "");
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), "1");
    EXPECT_EQ(setting(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES), c.abnormalExits);
    EXPECT_FALSE(hasResumeRow());
    EXPECT_TRUE(log.contains("\"read_image\" : \n")) << log.text();
    EXPECT_TRUE(state().getRunningTaskPerformanceData().data.empty());
  }
}

TEST_F(BackupHandlerTest, AnErrorEscapingAJobIsReportedAsTheRunsError) {
  WithExtension extension(dir_.file("kexthost.socket"));
  struct Case {
    const char* what;
    std::function<int(BackupContext*)> body;
    const char* exception;
    const char* message;
  };
  const Case cases[] = {
      {"allocation", [](BackupContext*) -> int { throw std::bad_alloc(); }, "tolvkit::exception::NotEnoughMemory",
       "std::bad_alloc"},
      {"library error", [](BackupContext*) -> int { throw std::runtime_error("bad plist"); },
       "tolvkit::exception::Exception", "bad plist"},
      {"own family", [](BackupContext*) -> int { throw tolvkit::exception::IOError(5, "read failed"); },
       "tolvkit::exception::IOError", "read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backups().clearAllEvents();
    cloud().clearLog();
    replyData(kFinishPath, R"({"backup_status":4})");
    BackupRestoreEvent event = takeBackup();
    {
      auto handler = handlerWith(c.body);
      int result = -1;
      EXPECT_NO_THROW(result = handler->handle(event));
      EXPECT_EQ(result, EVENT_ACTION_NO_WAIT);
    }
    const Json::Value finish = bodies(kFinishPath).at(0);
    EXPECT_EQ(finish["client_status"].asInt(), 4);
    EXPECT_EQ(finish["exception"].asString(), c.exception);
    EXPECT_EQ(finish["error_msg"].asString(), c.message);
    EXPECT_NE(finish["errno"].asInt(), 0);
    EXPECT_EQ(storedSnapshot(snapshotId_).status, "error");
    EXPECT_FALSE(hasResumeRow());
  }
}

// Whatever escapes a step outside the chain, or is not a standard exception, is the run's error
// once: reported with the run when it came before the report, ending the run when the report
// itself failed; the event is never handed back to fail the same way again.
TEST_F(BackupHandlerTest, AFailureOutsideTheChainIsTheRunsErrorOnce) {
  WithExtension extension(dir_.file("kexthost.socket"));
  struct Case {
    const char* what;
    std::function<int(BackupContext*)> body;
    std::function<void()> spoil;
    int result;
    const char* line;
    const char* exception;
    const char* message;
    bool reported;  // the finish request carries the error
  };
  const Case cases[] = {
      {"not a standard exception from a job", [](BackupContext*) -> int { throw 7; }, [] {}, EVENT_ACTION_NO_WAIT,
       "backup run failed: not a standard exception", "tolvkit::exception::Exception", "not a standard exception",
       true},
      {"the preparation", returns(JobResponse::Done), [this] { power_.throwOnAssertion(true); }, EVENT_ACTION_NO_WAIT,
       "backup run failed: power assertion", "tolvkit::exception::Exception", "power assertion", true},
      {"the report", returns(JobResponse::Done),
       [this] {
         cloud().script(
             tolvkit::testing::CloudStandin::replyRule(kFinishPath, 403, R"({"message":"x: invalid date string"})"));
         clock_.setSleepHook([](uint64_t micros) {
           if (micros == kTwoSeconds) throw std::runtime_error("clock gone");
         });
       },
       EVENT_ACTION_DONE, "backup report failed: clock gone", "tolvkit::exception::Exception", "clock gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backups().clearAllEvents();
    cloud().clearLog();
    power_.throwOnAssertion(false);
    clock_.setSleepHook({});
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_BACKED_UP, ""), 0);
    c.spoil();
    replyData(kFinishPath, R"({"backup_status":4})");
    RunLog log;
    BackupRestoreEvent event = takeBackup();
    BackupContext::BackupError recorded;
    {
      auto handler = handlerWith(c.body);
      int result = -1;
      EXPECT_NO_THROW(result = handler->handle(event));
      EXPECT_EQ(result, c.result);
      recorded = handler->context()->getBackupError();
    }
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_EQ(recorded.exception, c.exception);
    EXPECT_EQ(recorded.message.find(c.message), 0u) << recorded.message;
    const std::vector<Json::Value> finishes = bodies(kFinishPath);
    ASSERT_EQ(finishes.size(), 1u);
    if (c.reported) {
      EXPECT_EQ(finishes[0]["client_status"].asInt(), 4);
      EXPECT_EQ(finishes[0]["exception"].asString(), c.exception);
    }
    // Ended: cleaned up, nothing left to resume.
    EXPECT_FALSE(hasResumeRow());
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), "1");
  }
}

}  // namespace backup_handler_test
