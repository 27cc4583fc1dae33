#include <korvi-daemon/service_handlers/backup_control_handlers.h>

#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/scheduling/rate_limiter.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db_data.h>

ServiceHandler* ServiceBackupNowHandler::clone() const { return new ServiceBackupNowHandler; }

int ServiceBackupNowHandler::handle(const Json::Value& /*request*/, Json::Value& /*reply*/) {
  BackupDataManager& manager = BackupDataManager::getInstance();
  // Bounded: the main loop serves nobody else while this waits.
  for (int waited = 0; !manager.updateTaskEventGuardFinished(); ++waited) {
    if (waited >= kPolicyWaitSeconds) {
      TOLV_LOG_INFO("policy update not finished after %d seconds, queue backup anyway\n", kPolicyWaitSeconds);
      break;
    }
    TOLV_LOG_INFO("wait for update policy finished\n");
    tolvkit::msleep(1000);
    if (manager.isServiceAbort()) return 0;
  }
  BackupPolicy policy;
  if (manager.getBackupPolicy(policy) < 0) {
    TOLV_LOG_ERROR("attempt to backup now but get no policy\n");
    return 0;
  }
  AddClientEvent(policy, SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);
  return 0;
}

ServiceHandler* ServiceGenerateEventHandler::clone() const { return new ServiceGenerateEventHandler; }

int ServiceGenerateEventHandler::handle(const Json::Value& request, Json::Value& reply) {
  AsyncEvent event;
  if (request.isMember("type")) event.type = request["type"].asString();
  if (request.isMember("unique")) event.unique = request["unique"].asBool();
  if (request.isMember("content")) event.data = request["content"];
  AsyncEventList::getInstance().addEvent(event);
  ThreadCommunicator::getInstance().notifyNewEvent();
  reply["event_id"] = Json::UInt64(event.id);
  return 0;
}

ServiceHandler* ServiceSystemResumeHandler::clone() const { return new ServiceSystemResumeHandler; }

int ServiceSystemResumeHandler::handle(const Json::Value& /*request*/, Json::Value& /*reply*/) {
  TOLV_LOG_INFO("ServiceSystemResumeHandler: ResumeNotify \n");
  checkMissSchedule();
  return 0;
}

ServiceHandler* ServiceUpdateBillingTrayHandler::clone() const { return new ServiceUpdateBillingTrayHandler; }

int ServiceUpdateBillingTrayHandler::handle(const Json::Value& /*request*/, Json::Value& /*reply*/) {
  tryAddUpdateBillingEvent();
  return 0;
}

ServiceHandler* ServiceGetBandwidthControlHandler::clone() const { return new ServiceGetBandwidthControlHandler; }

int ServiceGetBandwidthControlHandler::handle(const Json::Value& /*request*/, Json::Value& reply) {
  reply["server_config"] = AgentBackup::RateLimiter::getServerTimeRate();
  reply["client_config"] = AgentBackup::RateLimiter::getClientTimeRate();
  return 0;
}

ServiceHandler* ServiceSetBandwidthControlHandler::clone() const { return new ServiceSetBandwidthControlHandler; }

int ServiceSetBandwidthControlHandler::handle(const Json::Value& request, Json::Value& reply) {
  if (AgentBackup::RateLimiter::setClientTimeRate(request["bandwidth"]) != 0) {
    reply["error"]["code"] = static_cast<int>(AgentBackup::CLIENT_ERROR_LOCAL_SETUP);
    return -1;
  }
  return 0;
}
