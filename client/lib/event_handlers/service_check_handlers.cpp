#include <korvi-daemon/event_handlers/service_check_handlers.h>

#include <utility>

#include <json/value.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/helper/connection_control.h>
#include <korvi-daemon/helper/timestamp_log.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>

void UpdateAgentHandler::handle(const AsyncEvent& event) {
  logStart(event, "UpdateAgentHandler");
  updater_.updateAgent(true);
}

void UpdateAgentHandler::setSimulateFunction(AgentUpdater::SimulateType type, std::function<void()> hook) {
  updater_.setSimulateFunction(type, std::move(hook));
}

void HealthCheckHandler::handle(const AsyncEvent& event) {
  logStart(event, "HealthCheckHandler");
  checkCrashAndRebootReason();
  TOLV_LOG_INFO("AsyncWorker: HealthCheckHandler end\n");
}

void GetBillingUserInfoHandler::handle(const AsyncEvent& event) {
  logStart(event, "GetBillingUserInfoHandler");
  try {
    updateKorviUserRole();
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_DEBUG("Failed to update user role: %s\n", e.what());
  }
  TOLV_LOG_INFO("GetBillingUserInfoHandler finished\n");
}

void GetBillingUserInfoHandler::updateKorviUserRole() {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager* manager = ConnectionManager::getInstance();
  if (manager->getConnectionInfo(connection, proxy) < 0 || connection.account_type == "tolv") return;
  Json::Value reply;
  Korvi::APIService::getInstance()->send<Korvi::API::GetUserRole>(Json::Value(), Json::Value(), reply);
  if (!reply.isObject() || !reply["data"].isObject() || !reply["data"].isMember("backup_role")) return;
  const int32_t role = reply["data"]["backup_role"].asInt();
  if (role == connection.backup_role) return;
  if (!manager->updateBackupRole(connection.device_id, connection.main_account_id, role)) return;
  UpdateConnection(false);
}
