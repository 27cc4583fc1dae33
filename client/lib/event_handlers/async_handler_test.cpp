#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <json/value.h>

#include <korvi-daemon/event_handlers/async_handler.h>

#include <korvi-daemon/backup_jobs/backup_handler.h>
#include <korvi-daemon/backup_jobs/file_restore_handler.h>
#include <korvi-daemon/event_handlers/log_report_handler.h>
#include <korvi-daemon/event_handlers/long_poll_handler.h>
#include <korvi-daemon/event_handlers/pull_event_handler.h>
#include <korvi-daemon/event_handlers/routine_handler.h>
#include <korvi-daemon/event_handlers/schedule_handlers.h>
#include <korvi-daemon/event_handlers/service_check_handlers.h>
#include <korvi-daemon/event_handlers/task_result_handler.h>
#include <korvi-daemon/event_handlers/update_task_handler.h>
#include <korvi-daemon/event_handlers/upload_debug_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/utility/json_text.h>

#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::jsonOf;

// Lowers the service's stop flag again.
class ScopedServiceRunning {
 public:
  ScopedServiceRunning() { BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE); }
  ~ScopedServiceRunning() { BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE); }
};

template <class Handler>
bool buildsA(const std::string& type) {
  const std::unique_ptr<AsyncHandler> handler(Helper::createAsyncHandler(type));
  return handler && dynamic_cast<Handler*>(handler.get()) != nullptr && handler->workerId() == -1;
}

TEST(AsyncHandlerFactoryTest, TypesMapToTheirClasses) {
  EXPECT_TRUE(buildsA<LongPollHandler>("long_poll"));
  EXPECT_TRUE(buildsA<LogReportHandler>("log_report"));
  EXPECT_TRUE(buildsA<GetLogHandler>("get_log"));
  EXPECT_TRUE(buildsA<PullEventHandler>("pull_event"));
  EXPECT_TRUE(buildsA<UpdateTaskHandler>("update_task"));
  EXPECT_TRUE(buildsA<UpdateRunningTaskHandler>("update_running_task"));
  EXPECT_TRUE(buildsA<GetRunningTaskResultHandler>("get_running_task_result"));
  EXPECT_TRUE(buildsA<DoneEventReportHandler>("done_event_report"));
  EXPECT_TRUE(buildsA<BackupWindowHandler>("backup_window"));
  EXPECT_TRUE(buildsA<DailyBackupTriggerHandler>("daily_backup"));
  EXPECT_TRUE(buildsA<UpdateTimezoneHandler>("update_timezone"));
  EXPECT_TRUE(buildsA<RoutineHandler>("routine"));
  EXPECT_TRUE(buildsA<UploadDebugHandler>("upload_debug"));
  EXPECT_TRUE(buildsA<UpdateAgentHandler>("update_agent"));
  EXPECT_TRUE(buildsA<HealthCheckHandler>("health_check"));
  EXPECT_TRUE(buildsA<GetBillingUserInfoHandler>("billing_user_info"));
  for (const char* type :
       {"", "LONG_POLL", "act_client", "Get_log", "get_log ", "Done_event_report", "Backup_Window", "timezone"})
    EXPECT_EQ(std::unique_ptr<AsyncHandler>(Helper::createAsyncHandler(type)), nullptr) << type;
  // A backup's type runs the job chain; every other type restores files.
  {
    const std::unique_ptr<RunningTaskHandler> handler(Helper::createRunningTaskHandler(EVENT_TYPE_BACKUP));
    EXPECT_NE(dynamic_cast<BackupHandler*>(handler.get()), nullptr);
  }
  for (EventType type : {EVENT_TYPE_RESTORE, EVENT_TYPE_NONE, static_cast<EventType>(3), static_cast<EventType>(-1)}) {
    const std::unique_ptr<RunningTaskHandler> handler(Helper::createRunningTaskHandler(type));
    EXPECT_NE(dynamic_cast<FileRestoreHandler*>(handler.get()), nullptr) << type;
  }
}

TEST(AsyncHandlerFactoryTest, FirstLineNamesWorkerEventAndClass) {
  const korvi::testing::LogCapture log;
  AsyncEvent event;
  event.id = 9;
  const std::unique_ptr<AsyncHandler> handler(Helper::createAsyncHandler("get_log"));
  handler->setWorkerId(3);
  handler->handle(event);
  EXPECT_TRUE(log.contains("AsyncWorker (3) (9): GetLogHandler\n"));
  AsyncHandler base;
  base.handle(event);
  EXPECT_TRUE(log.contains("Dummy handler\n"));
}

TEST(LogReportHandlerTest, DrainsTheQueueUntilTheServiceAborts) {
  const korvi::testing::LogCapture log;
  const ScopedServiceRunning serviceRuns;
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_REASON_NO_MEMORY, jsonOf(R"({"task_id":1})"), true,
                                                    false);
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_REASON_NO_MEMORY, jsonOf(R"({"a":1})"), true, false);

  AsyncEvent event;
  event.id = 4;
  LogReportHandler handler;
  handler.setWorkerId(2);
  auto running = std::async(std::launch::async, [&] { handler.handle(event); });
  // A pass hands the logs over; a later pass finds the queues empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (UploadLogManager::getInstance().isUploading() && std::chrono::steady_clock::now() < deadline) {
    ThreadCommunicator::getInstance().notifyNewLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the handler's own thread, not a clock
  }
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
  BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
  EXPECT_EQ(running.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  running.get();
  EXPECT_TRUE(log.contains("AsyncWorker (2) (4): LogReportHandler\n"));
  EXPECT_TRUE(log.contains("Start LogReportHandler\n"));
  EXPECT_TRUE(log.contains("Stop LogReportHandler\n"));
}

TEST(LogReportHandlerTest, ReportBodies) {
  LogData detail;
  detail.type = 1101;
  detail.time = 1700000000;
  detail.event = jsonOf(R"({"running_task_id":12,"result_id":5})");
  LogData later = detail;
  later.event = jsonOf(R"({"running_task_id":13,"result_id":6})");
  EXPECT_EQ(Helper::toJsonString(LogReportHandler::resultDetailBody({detail, later})),
            R"({"result_details":[)"
            R"({"log_time":1700000000,"log_type":1101,"other_params":{"result_id":5,"running_task_id":12},)"
            R"("running_task_id":12},)"
            R"({"log_time":1700000000,"log_type":1101,"other_params":{"result_id":6,"running_task_id":13},)"
            R"("running_task_id":13}],"result_id":6})");

  LogData activity;
  activity.type = 8015;
  activity.time = 7;
  activity.event = jsonOf(R"({"task_id":3,"volume_name":"Data"})");
  EXPECT_EQ(
      Helper::toJsonString(LogReportHandler::activityBody({activity})),
      R"({"logs":[{"log_time":7,"log_type":8015,"other_params":{"task_id":3,"volume_name":"Data"},"task_id":3}]})");
}

}  // namespace
