#include <korvi-daemon/service_handlers/logout_handlers.h>

#include <korvi-daemon/service_handlers/logout.h>
#include <korvi-daemon/state/client_error.h>
#include <tolvkit/log/log.h>

ServiceHandler* ServiceLogoutHandler::clone() const { return new ServiceLogoutHandler; }

int ServiceLogoutHandler::handle(const Json::Value&, Json::Value&) {
  Helper::logout();
  return 0;
}

ServiceHandler* ServiceCleanLocalHandler::clone() const { return new ServiceCleanLocalHandler; }

int ServiceCleanLocalHandler::handle(const Json::Value&, Json::Value& reply) {
  TOLV_LOG_INFO("get internal cmd, clean local for e2e test\n");
  if (Helper::cleanLocal() != 0) {
    reply["error"]["code"] = static_cast<int>(AgentBackup::CLIENT_ERROR_LOCAL_SETUP);
    return -1;
  }
  return 0;
}
