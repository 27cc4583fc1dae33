#include <korvi-daemon/service_handlers/site_policy_handlers.h>

#include <algorithm>
#include <string>

#include <json/value.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <tolvkit/log/log.h>

#include "account_requests.h"

namespace {

using account_requests::isConnected;
using account_requests::kTries;

// Outcomes of one zone, worst last: the lookup fails with the code of the worst one seen.
enum Rank : int {
  RANK_NONE = 0,  // also the success of getPolicy
  RANK_CONNECTION = 1,
  RANK_OTHER = 2,
  RANK_NO_SITE_INFO = 3,
  RANK_ROLE_INVALID = 4,
  RANK_NO_DEFAULT_POLICY = 5,
};

AgentBackup::ClientError codeOf(int rank) {
  switch (rank) {
    case RANK_NO_DEFAULT_POLICY: return AgentBackup::CLIENT_ERROR_ENCRYPTION_KEY_NOT_SET;
    case RANK_ROLE_INVALID: return AgentBackup::CLIENT_ERROR_INVALID_BACKUP_ROLE;
    // Every zone answered, none with a site: nothing the user can pick.
    case RANK_NO_SITE_INFO:
    case RANK_OTHER: return AgentBackup::CLIENT_ERROR_GENERAL;
    default: return AgentBackup::CLIENT_ERROR_NO_CONNECTION;
  }
}

bool isEmptyInfo(const Json::Value& info) {
  return info.isNull() || ((info.isObject() || info.isArray()) && info.empty());
}

// The sign-in must be repeated; a connected device keeps the credentials its connection runs on.
void handleGetSiteInfoFailed(Json::Value& reply, AgentBackup::ClientError code) {
  reply["error"]["code"] = static_cast<int>(code);
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_NOT_CONNECTED,
                                                  Json::Value());
  if (!isConnected()) {
    CredentialStoreService::getInstance().set(account_requests::kPrivateKey, "");
    Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, "");
  }
  Cache::KVService::getInstance().set(Cache::KVService::KEY_NATIVE_LOGIN, "0");
}

// Puts the zone of the request's start back, whatever the lookup visited.
class ZoneKeeper {
 public:
  ZoneKeeper() : zone_(Korvi::APIService::getInstance()->getZone()) {}
  ~ZoneKeeper() {
    if (!zone_.empty() && Korvi::APIService::getInstance()->getZone() != zone_) {
      Korvi::APIService::getInstance()->updateZone(zone_);
    }
  }
  ZoneKeeper(const ZoneKeeper&) = delete;
  ZoneKeeper& operator=(const ZoneKeeper&) = delete;

 private:
  std::string zone_;
};

}  // namespace

ServiceHandler* ServiceGetSiteInfoHandler::clone() const { return new ServiceGetSiteInfoHandler; }

int ServiceGetSiteInfoHandler::handle(const Json::Value&, Json::Value& reply) {
  if (Cache::KVService::getInstance().set(Cache::KVService::KEY_NATIVE_LOGIN, "1") < 0) {
    TOLV_LOG_ERROR("Failed ot set native login config");
    handleGetSiteInfoFailed(reply, AgentBackup::CLIENT_ERROR_LOCAL_SETUP);
    return -1;
  }
  reply["data"] = Json::Value(Json::arrayValue);
  int worst = RANK_NONE;
  {
    const ZoneKeeper keeper;
    Korvi::APIService& service = *Korvi::APIService::getInstance();
    for (const std::string& zone : Korvi::REGION_LIST) {
      service.updateZone(zone);
      Json::Value site;
      if (getSiteInfo(site) != 0) {
        TOLV_LOG_ERROR("get site info failed, region: %s", zone.c_str());
        continue;
      }
      if (isEmptyInfo(site)) {
        worst = std::max(worst, static_cast<int>(RANK_NO_SITE_INFO));
        continue;
      }
      Json::Value entry;
      entry["billing"] = site;
      Json::Value preview;
      const int rank = getPolicy(preview);
      if (rank == RANK_NONE) {
        entry["backup_policy"] = preview["data"];
        entry["web_console_url"] = service.getBaseUrl() + "/on-premises/policy";
        reply["data"].append(entry);
        continue;
      }
      worst = std::max(worst, rank);
      if (preview["error"].isObject()) {
        for (const std::string& name : preview["error"].getMemberNames()) reply["error"][name] = preview["error"][name];
      }
    }
  }
  if (!reply["data"].empty()) return 0;
  handleGetSiteInfoFailed(reply, codeOf(worst));
  return -1;
}

int ServiceGetSiteInfoHandler::getSiteInfo(Json::Value& out) {
  out = Json::Value();
  try {
    Korvi::sendRetry<Korvi::API::GetSiteInfo>(Json::Value(), Json::Value(), out, kTries);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Failed to get site info [%s]", e.what());
    return -1;
  }
  return 0;
}

int ServiceGetSiteInfoHandler::getPolicy(Json::Value& out) {
  out = Json::Value();
  Korvi::APIService& service = *Korvi::APIService::getInstance();
  const std::string zone = service.getZone();
  const DeviceInfo* device = DeviceInfo::getInstance();
  Json::Value query;
  query["device_uuid"] = device != nullptr ? device->getUuid() : "";
  query["os_version"] = device != nullptr ? device->getOsVersion() : "";
  query["platform_type"] = device != nullptr && device->getOsDistro() == "Windows" ? "1" : "2";
  try {
    Korvi::sendRetry<Korvi::API::PreviewBackupPolicy>(query, Json::Value(), out, kTries);
    if (out.isObject() && out.isMember("data")) return RANK_NONE;
    TOLV_LOG_ERROR("Failed to preview policy for region: [%s]", zone.c_str());
    out = Json::Value();
    return RANK_OTHER;
  } catch (const Korvi::Agent::NoDefaultPolicy&) {
    TOLV_LOG_ERROR("region: [%s] no default policy", zone.c_str());
    out = Json::Value();
    out["error"]["base_url"] = service.getBaseUrl();
    return RANK_NO_DEFAULT_POLICY;
  } catch (const Korvi::Authentication::RoleInvalid&) {
    TOLV_LOG_ERROR("region: [%s] role invalid", zone.c_str());
    return RANK_ROLE_INVALID;
  } catch (const Korvi::Http::ConnectionError& e) {
    TOLV_LOG_ERROR("ConnectionError, regions: [%s],[%s]", zone.c_str(), e.what());
    return RANK_CONNECTION;
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("OperationTimedout, regions: [%s],[%s]", zone.c_str(), e.what());
    return RANK_CONNECTION;
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("failed to get policy preview for regions: [%s],[%s]", zone.c_str(), e.what());
    return RANK_OTHER;
  }
}

ServiceHandler* ServiceGetBackupPolicyHandler::clone() const { return new ServiceGetBackupPolicyHandler; }

int ServiceGetBackupPolicyHandler::handle(const Json::Value&, Json::Value& reply) {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);
  const std::string link =
      Korvi::APIService::getInstance()->getBaseUrl() + "/on-premises/endpoint/" + std::to_string(connection.device_id);
  Json::Value params;
  params["device_id"] = Json::UInt64(connection.device_id);
  try {
    Korvi::sendRetry<Korvi::API::GetBackupPolicy>(params, Json::Value(), reply, kTries);
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("Failed to get backup policy: [%s]", e.what());
    reply = Json::Value();
    reply["error"]["code"] = static_cast<int>(AgentBackup::CLIENT_ERROR_NO_CONNECTION);
    return -1;
  } catch (const tolvkit::exception::Exception&) {
    TOLV_LOG_ERROR("Failed to get backup policy");
    reply = Json::Value();
    reply["error"]["code"] = static_cast<int>(AgentBackup::CLIENT_ERROR_NO_CONNECTION);
    return -1;
  }
  if (!reply.isObject()) reply = Json::Value(Json::objectValue);
  const Json::Value& policies = reply["data"]["backup_policys"];
  if (policies.isArray() && !policies.empty()) {
    BackupPolicy policy;
    policy.fromJson(policies[0]);
    BackupDataManager::getInstance().updateBackupPolicy(policy);
  } else {
    TOLV_LOG_INFO("no valid policy from server, response: %s", reply["data"].toStyledString().c_str());
  }
  reply["data"]["web_console_link"] = link;
  return 0;
}
