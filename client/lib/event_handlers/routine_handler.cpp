#include <korvi-daemon/event_handlers/routine_handler.h>

#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/utility.h>

namespace {

constexpr int kReportTicks = 21600;
constexpr int kReportAttempts = 10;

}  // namespace

Runner::~Runner() = default;

void Runner::sleepFor(int seconds) {
  for (int i = 0; i < seconds && !BackupDataManager::getInstance().isServiceAbort(); ++i) tolvkit::msleep(1000);
}

std::optional<std::string> AgentInfoRunner::chooseIp(const std::vector<std::string>& ips) {
  if (ips.empty()) return std::nullopt;
  for (const std::string& ip : ips)
    if (network::isIpv4(ip)) return ip;
  return ips.front();
}

void AgentInfoRunner::run() {
  TOLV_LOG_INFO("AgentInfoRunner: start to run\n");
  Device device;
  SystemDB::getDeviceInfo(device);
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  SystemDB::getConnection(connection, proxy);

  int countdown = 0;
  while (!BackupDataManager::getInstance().isServiceAbort()) {
    if (countdown > 0) {
      --countdown;
      sleepFor(1);
      continue;
    }
    countdown = kReportTicks;
    const std::string osVersion = DeviceInfo::getInstance()->getOsVersion();
    const std::optional<std::string> ip = chooseIp(network::getIps());
    Json::Value body(Json::objectValue);
    if (ip && *ip != device.ip_address) body["private_ip"] = *ip;
    if (AgentBackup::getComputerName() != device.device_name) body["device_name"] = AgentBackup::getComputerName();
    if (device.agent_version != Korvi::kAgentVersion) body["version_number"] = Korvi::kAgentVersion;
    if (device.os_version != osVersion) body["os_version"] = osVersion;
    if (body.empty()) continue;

    Json::Value params(Json::objectValue);
    params["device_id"] = Json::UInt64(connection.device_id);
    Json::Value reply;
    try {
      Korvi::sendRetry<Korvi::API::UpdateDevice>(params, body, reply, kReportAttempts);
    } catch (const tolvkit::exception::Exception& e) {
      TOLV_LOG_ERROR("Failed to update device info: [%s]\n", e.what());
      continue;
    }
    if (ip) device.ip_address = *ip;
    device.device_name = AgentBackup::getComputerName();
    device.agent_version = Korvi::kAgentVersion;
    device.os_version = osVersion;
    if (SystemDB::updateDeviceInfo(device) != 0) TOLV_LOG_ERROR("Failed to update device info\n");
  }
  TOLV_LOG_INFO("AgentInfoRunner: stop to run\n");
}

RoutineHandler::RoutineHandler() = default;
RoutineHandler::~RoutineHandler() = default;

void RoutineHandler::handle(const AsyncEvent& event) {
  const std::string subaction = event.data["subaction"].asString();
  const auto id = static_cast<unsigned long long>(event.id);
  TOLV_LOG_INFO("AsyncWorker (%d) (%llu): RoutineHandler(%s) start\n", workerId(), id, subaction.c_str());
  if (subaction == "agent_info") runner_ = std::make_unique<AgentInfoRunner>(workerId());
  if (runner_) runner_->run();
  TOLV_LOG_INFO("AsyncWorker (%d) (%llu): RoutineHandler(%s) stop\n", workerId(), id, subaction.c_str());
}
