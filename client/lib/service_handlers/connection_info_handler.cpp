#include <korvi-daemon/service_handlers/connection_info_handler.h>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>

#include "account_members.h"

namespace {

constexpr char kHelpUrlSetting[] = "help_url";
constexpr char kDefaultHelpUrl[] = "https://help.korvi.example/korvi-backup/mac";
constexpr char kTolvAccountType[] = "tolv";

// The online help's address: the configuration file's setting, else the agent's own page.
std::string helpUrl() {
  Config config(tolvkit::getConfigPath().posix_str());
  const std::string configured = config[kHelpUrlSetting];
  return configured.empty() ? kDefaultHelpUrl : configured;
}

// One DNS label (letters, digits, inner hyphens, at most 63): the tenant becomes part of a host
// name, and anything more from a stored e-mail could point the browser at another host.
bool isHostLabel(const std::string& text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
  }
  return true;
}

std::string restorePortalUrl(const ConnectionInfo& info, const std::string& deviceId) {
  const Korvi::APIService& api = *Korvi::APIService::getInstance();
  std::string tenant;
  if (info.account_type != kTolvAccountType && ServiceGetPortalLinkHandler::getTenantFromEmail(info.email, tenant) &&
      isHostLabel(tenant)) {
    return api.getKorviDomainUrl(tenant) + "/portal/devices/" + deviceId;
  }
  return api.getBaseUrl() + "/portal/devices/" + deviceId;
}

}  // namespace

void addAccountMembers(const ConnectionInfo& info, Json::Value& connection) {
  connection["username"] = info.username;
  connection["address"] = "Tolvern Korvi Server";
  connection["account_type"] = info.account_type;
  connection["email"] = info.email;
  connection["backup_role"] = info.backup_role;
}

ServiceHandler* ServiceGetConnectionInfoHandler::clone() const { return new ServiceGetConnectionInfoHandler; }

int ServiceGetConnectionInfoHandler::handle(const Json::Value& /*request*/, Json::Value& reply) {
  ConnectionInfo info;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(info, proxy) != 0) return 0;
  ServiceStatus status = SERVICE_STATUS_NONE;
  Json::Value data;
  BackupDataManager::getInstance().getServiceData(BackupDataManager::TYPE_CONNECTION, status, data);

  Json::Value& connection = reply["connection"];
  addAccountMembers(info, connection);
  // "1" or "0": never stored (read as "") and unreadable both mean no auth fork.
  std::string authFork;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_AUTH_FORK, authFork) < 0 || authFork.empty()) {
    authFork = "0";
  }
  connection["is_auth_fork"] = authFork;
  reply["status"] = status;
  return 0;
}

ServiceHandler* ServiceGetPortalLinkHandler::clone() const { return new ServiceGetPortalLinkHandler; }

int ServiceGetPortalLinkHandler::handle(const Json::Value& request, Json::Value& reply) {
  const std::string subaction = request.isMember("subaction") ? request["subaction"].asString() : "web_console";
  ConnectionInfo info;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(info, proxy) != 0) {
    reply["error"]["code"] = -1;
    reply["error"]["reason"] = "failed to get connection info";
    return -1;
  }
  const std::string deviceId = std::to_string(info.device_id);
  const Korvi::APIService& api = *Korvi::APIService::getInstance();
  std::string url;
  if (subaction == "web_console") {
    const std::string prefix = getPortalPrefix();
    url = prefix.empty() ? api.getBaseUrl() + "/on-premises/endpoint"
                         : api.getBaseUrl() + "/on-premises/" + prefix + "/" + deviceId;
  } else if (subaction == "restore_portal") {
    url = restorePortalUrl(info, deviceId);
  } else if (subaction == "help") {
    url = helpUrl();
  } else if (subaction == "subscription") {
    url = api.getBaseUrl() + "/subscription";
  }
  reply["url"] = url;
  return 0;
}

std::string ServiceGetPortalLinkHandler::getPortalPrefix() {
  BackupPolicy policy;
  if (BackupDataManager::getInstance().getBackupPolicy(policy) != 0) return "";
  switch (policy.backup_type) {
    case 1: return "endpoint";
    case 2: return "server";
    default: return "";
  }
}

bool ServiceGetPortalLinkHandler::getTenantFromEmail(const std::string& email, std::string& tenant) {
  static constexpr char kMarker[] = ".korvi";
  tenant.clear();
  const size_t at = email.find('@');
  if (at == std::string::npos || email.find(kMarker) == std::string::npos) return false;
  const std::string domain = email.substr(at + 1);
  tenant = domain.substr(0, domain.find(kMarker));
  return true;
}
