#include <korvi-daemon/event_handlers/log_report_handler.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>

namespace {

Json::Value reportEntry(const LogData& log, const char* idName) {
  Json::Value entry(Json::objectValue);
  entry[idName] = Json::UInt64(log.event[idName].asUInt64());
  entry["log_type"] = log.type;
  entry["log_time"] = Json::UInt64(log.time);
  entry["other_params"] = log.event;
  return entry;
}

}  // namespace

Json::Value LogReportHandler::resultDetailBody(const std::list<LogData>& logs) {
  Json::Value body(Json::objectValue);
  body["result_details"] = Json::Value(Json::arrayValue);
  for (const LogData& log : logs) {
    body["result_details"].append(reportEntry(log, "running_task_id"));
    body["result_id"] = log.event["result_id"];
  }
  return body;
}

Json::Value LogReportHandler::activityBody(const std::list<LogData>& logs) {
  Json::Value body(Json::objectValue);
  body["logs"] = Json::Value(Json::arrayValue);
  for (const LogData& log : logs) body["logs"].append(reportEntry(log, "task_id"));
  return body;
}

void LogReportHandler::handle(const AsyncEvent& event) {
  logStart(event, "LogReportHandler");
  TOLV_LOG_INFO("Start LogReportHandler\n");
  UploadLogManager& queues = UploadLogManager::getInstance();
  for (;;) {
    ThreadCommunicator::getInstance().waitForNewLog();
    if (BackupDataManager::getInstance().isServiceAbort()) break;
    std::list<LogData> resultDetails;
    std::list<LogData> activities;
    queues.getUploadResultDetailLog(resultDetails);
    queues.getUploadActivityLog(activities);
    // No request of the service takes these bodies yet; composing them keeps the queues' rhythm.
    if (!resultDetails.empty()) resultDetailBody(resultDetails);
    if (!activities.empty()) activityBody(activities);
  }
  TOLV_LOG_INFO("Stop LogReportHandler\n");
}

void GetLogHandler::handle(const AsyncEvent& event) { logStart(event, "GetLogHandler"); }
