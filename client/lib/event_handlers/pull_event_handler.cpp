#include <korvi-daemon/event_handlers/pull_event_handler.h>

#include <set>
#include <string>

#include <tolvkit/log/log.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>

namespace {

// What a server event's extra members become on its asynchronous event.
enum class PulledFields { None, WebUiEvent, ResultIds, GetLog };

struct PulledActionRow {
  const char* action;
  bool unique;
  PulledFields fields;
};

constexpr PulledActionRow kPulledActions[] = {
    {"update_task", false, PulledFields::None},
    {"update_running_task", false, PulledFields::None},
    {"act_client", false, PulledFields::WebUiEvent},
    {"update_agent", true, PulledFields::None},
    {"get_running_task_result", false, PulledFields::ResultIds},
    {"get_log", false, PulledFields::GetLog},
    {"upload_debug", true, PulledFields::None},
    {"daily_backup", true, PulledFields::None},
};

const PulledActionRow* pulledActionRow(const std::string& action) {
  for (const PulledActionRow& row : kPulledActions)
    if (action == row.action) return &row;
  return nullptr;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

}  // namespace

void PullEventHandler::handle(const AsyncEvent& event) {
  logStart(event, "PullEventHandler");
  Device device;
  SystemDB::getDeviceInfo(device);
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);

  Json::Value params(Json::objectValue);
  params["mac_address"] = joined(device.mac_address);
  params["bios_uuid"] = device.bios_uuid;
  params["disk_uuid"] = device.disk_uuid;
  std::set<unsigned long long> seen;
  AsyncEventList::getInstance().getServerIds(seen);
  Json::Value body(Json::objectValue);
  body["device_id"] = Json::UInt64(connection.device_id);
  body["event_ids"] = Json::Value(Json::arrayValue);
  for (unsigned long long id : seen) body["event_ids"].append(Json::UInt64(id));

  Json::Value reply;
  Korvi::APIService::getInstance()->send<Korvi::API::PullEvents>(params, body, reply);
  processEventList(reply["data"]["events"]);
}

int PullEventHandler::processEventList(const Json::Value& events) {
  TOLV_LOG_DEBUG("events: %s\n", Helper::toLogText(events).c_str());
  for (const Json::Value& serverEvent : events) {
    const std::string action = serverEvent["action"].asString();
    const PulledActionRow* row = pulledActionRow(action);
    if (row == nullptr) {
      TOLV_LOG_INFO("Unknow action '%s', maybe agent can handle it after upgrading. Ignore now\n", action.c_str());
      continue;
    }
    AsyncEvent queued;
    queued.type = action;
    queued.unique = row->unique;
    queued.server_event_id = serverEvent["event_id"].asUInt64();
    switch (row->fields) {
      case PulledFields::WebUiEvent:
        queued.data = serverEvent["web_ui_event"];
        queued.type = queued.data["action"].asString();
        break;
      case PulledFields::ResultIds:
        queued.policy_id = serverEvent["policy_id"].asUInt64();
        queued.version_id = serverEvent["version_id"].asUInt64();
        break;
      case PulledFields::GetLog:
        queued.data = Json::Value(Json::objectValue);
        queued.data["subaction"] = "get_log";
        break;
      case PulledFields::None: break;
    }
    AsyncEventList::getInstance().addEvent(queued);
    ThreadCommunicator::getInstance().notifyNewEvent();
  }
  return 0;
}
