#include <korvi-daemon/service_handlers/create_device_handler.h>

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_handlers/routine_handler.h>
#include <korvi-daemon/helper/connection_control.h>
#include <korvi-daemon/helper/snapshot_cleanup.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/log/log.h>

#include "account_requests.h"

namespace {

using account_requests::kPrivateKey;
using account_requests::kTries;

// A failed registration with the code it answers.
struct Failure {
  AgentBackup::ClientError code;
  bool withBaseUrl = false;
};

// What this request may overwrite before the service accepted it. A device that is connected keeps
// working after a failed or stray registration: its values come back instead of being wiped.
class CredentialStage {
 public:
  CredentialStage() {
    Korvi::Http::ProxyInfo proxy;
    ConnectionInfo held;
    if (ConnectionManager::getInstance()->getConnectionInfo(held, proxy) == 0) {
      connected_.emplace(held);
      proxy_ = proxy;
    }
    for (const std::string& key : settingKeys()) {
      std::string value;
      Cache::KVService::getInstance().get(key, value);
      settings_.push_back(value);
    }
    CredentialStoreService::getInstance().get(kPrivateKey, privateKey_);
    zone_ = Korvi::APIService::getInstance()->getZone();
    scope_ = Korvi::APIService::getInstance()->scopeAPI();
    BackupDataManager::getInstance().getServiceData(BackupDataManager::TYPE_CONNECTION, status_, statusData_);
  }

  // The failure's clean-up: a connected device gets its values back, any other forgets what this
  // request stored.
  void rollBack() const {
    Cache::KVService& settings = Cache::KVService::getInstance();
    Korvi::APIService& service = *Korvi::APIService::getInstance();
    if (connected_) {
      for (size_t i = 0; i < settingKeys().size(); ++i) settings.set(settingKeys()[i], settings_[i]);
      CredentialStoreService::getInstance().set(kPrivateKey, privateKey_);
      if (!zone_.empty() && service.getZone() != zone_) service.updateZone(zone_);
      service.setScopeAPI(scope_);
      ConnectionManager::getInstance()->setConnectionInfo(*connected_, proxy_);
      BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, status_, statusData_);
      return;
    }
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_CONNECT_FAILED,
                                                    Json::Value());
    CredentialStoreService::getInstance().set(kPrivateKey, "");
    settings.set(Cache::KVService::KEY_ID, "");
    settings.set(Cache::KVService::KEY_ZID, "");
    settings.set(Cache::KVService::KEY_AUTH_FORK, "0");
    settings.set(Cache::KVService::KEY_MASS_DEPLOY, "0");
    service.setScopeAPI(false);
  }

 private:
  static const std::vector<std::string>& settingKeys() {
    static const std::vector<std::string> keys = {Cache::KVService::KEY_ID, Cache::KVService::KEY_ZID,
                                                  Cache::KVService::KEY_SUBSCRIPTION_ID,
                                                  Cache::KVService::KEY_AUTH_FORK, Cache::KVService::KEY_MASS_DEPLOY};
    return keys;
  }

  std::optional<ConnectionInfo> connected_;
  Korvi::Http::ProxyInfo proxy_;
  std::vector<std::string> settings_;
  std::string privateKey_;
  std::string zone_;
  bool scope_ = false;
  ServiceStatus status_ = SERVICE_STATUS_NONE;
  Json::Value statusData_;
};

int platformTypeOf(const std::string& distro) {
  if (distro == "Windows") return 1;
  if (distro == "Mac OS X" || distro == "macOS") return 2;
  TOLV_LOG_ERROR("os distro '%s', no platform match", distro.c_str());
  return 0;
}

void setUrlEnvironment() { Korvi::shareServiceUrls(*Korvi::APIService::getInstance()); }

// The mass-deployment credentials: the auth token's or the request's. A failure before any call.
std::optional<Failure> takeMassDeployCredentials(const Json::Value& request, bool authFork, std::string& subscription,
                                                 std::string& zone, std::string& accountType) {
  TOLV_LOG_INFO("using mass deploy, force update token & key pair");
  Cache::KVService& settings = Cache::KVService::getInstance();
  if (!authFork) {
    settings.set(Cache::KVService::KEY_ID, request["id"]["value"].asString());
    CredentialStoreService::getInstance().set(kPrivateKey, request[kPrivateKey].asString());
    return std::nullopt;
  }
  const Json::Value token =
      Helper::fromJsonString(AgentBackup::Utility::Crypto::DecodeBase64(request["auth_token"]["value"].asString()));
  if (!token.isObject()) {
    TOLV_LOG_ERROR("mass deploy parse auth token json string failed");
    return Failure{AgentBackup::CLIENT_ERROR_GENERAL};
  }
  std::string key = token["PRIVATE_KEY"].asString();
  trimPrivateKey(key);
  CredentialStoreService::getInstance().set(kPrivateKey, key);
  settings.set(Cache::KVService::KEY_ID, token["ACCESS_TOKEN"].asString());
  subscription = token["SUBSCRIPTION_ID"].asString();
  zone = token["ZID"].asString();
  accountType = token["ACCOUNT_TYPE"].asString();
  return std::nullopt;
}

std::optional<Failure> checkEncryptionKey(const std::string& accountType) {
  try {
    Json::Value reply;
    if (accountType != "korvi") {
      Korvi::sendRetry<Korvi::API::GetAccounts>(Json::Value(), Json::Value(), reply, kTries);
      if (!reply.isObject() || !reply.isMember("is_registered") || !reply.isMember("account_status")) {
        TOLV_LOG_ERROR("resp format invalid, is_registered or account_status not exist");
        TOLV_THROW(Korvi::Http::ResponseError, "failed to find needed response");
      }
      if (!reply["is_registered"].asBool() && reply["account_status"].asString() != "msp_skipped") {
        TOLV_LOG_ERROR("encryption key is not set");
        return Failure{AgentBackup::CLIENT_ERROR_ENCRYPTION_KEY_NOT_SET, true};
      }
    }
    Korvi::sendRetry<Korvi::API::GetPublicKey>(Json::Value(), Json::Value(), reply, kTries);
  } catch (const Korvi::Http::NotFound& e) {
    TOLV_LOG_ERROR("failed to get public key [%s]", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_KEY_PAIR, true};
  } catch (const Korvi::Agent::StorageKeyPairNotFound& e) {
    TOLV_LOG_ERROR("failed to get public key [%s]", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_KEY_PAIR, true};
  } catch (const Korvi::Http::ConnectionError& e) {
    TOLV_LOG_ERROR("get public key, ConnectionError [%s]", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_CONNECTION};
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("get public key, OperationTimedout [%s]", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_CONNECTION};
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Failed to check encryption key status [%s]", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_GENERAL};
  }
  return std::nullopt;
}

std::optional<Failure> registerDevice(const Json::Value& body, Json::Value& reply) {
  try {
    Korvi::sendRetry<Korvi::API::CreateDevice>(Json::Value(), body, reply, kTries);
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("Failed to create device, OperationTimedout: %s", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_CONNECTION};
  } catch (const Korvi::Http::ConnectionError& e) {
    TOLV_LOG_ERROR("Failed to create device, ConnectionError: %s", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_NO_CONNECTION};
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("General Error: %s", e.what());
    return Failure{AgentBackup::CLIENT_ERROR_GENERAL};
  }
  return std::nullopt;
}

ConnectionInfo connectionOf(const Json::Value& data) {
  ConnectionInfo info;
  info.device_id = data["device_id"].asUInt64();
  info.token = data["agent_token"].asString();
  info.username = data["display_name"].asString();
  info.main_account_id = std::to_string(data["main_account_id"].asUInt64());
  info.account_type = data["account_type"].asString();
  info.login_user = data["login_user"].asString();
  info.backup_role = data["backup_role"].asInt();
  info.email = info.account_type == "tolv" ? data["email"].asString()
                                           : data["login_user_name"].asString() + "@" + data["tenant"].asString() +
                                                 ".korvi." + Korvi::APIService::getInstance()->getZone();
  return info;
}

void writeFingerprint(const ConnectionInfo& connection, const std::string& zone, const std::string& subscription) {
  Json::Value fingerprint;
  fingerprint["login_user"] = connection.login_user;
  fingerprint["zid"] = zone;
  fingerprint["subscription_id"] = subscription;
  fingerprint["device_id"] = Json::UInt64(connection.device_id);
  Cache::KVService::getInstance().set(Cache::KVService::KEY_CONNECTION, Helper::toJsonString(fingerprint));
}

bool sameAccount(const Json::Value& stored, const ConnectionInfo& connection, const std::string& zone,
                 const std::string& subscription) {
  const Json::Value record = stored.isObject() ? stored : Json::Value(Json::objectValue);
  return record["login_user"].asString() == connection.login_user && record["zid"].asString() == zone &&
         record["device_id"].isConvertibleTo(Json::uintValue) &&
         record["device_id"].asUInt64() == connection.device_id && record["subscription_id"].asString() == subscription;
}

int registerWith(const Json::Value& request, Json::Value& reply, ServiceCreateDeviceHandler& handler,
                 std::optional<Failure>& failure) {
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_CONNECTING,
                                                  Json::Value());
  const std::string computerName = AgentBackup::getComputerName();
  const DeviceInfo* device = DeviceInfo::getInstance();
  const std::string osVersion = device != nullptr ? device->getOsVersion() : "";
  const std::string address = AgentInfoRunner::chooseIp(network::getIps()).value_or("");

  const bool massDeploy = request["mass_deploy"].asBool();
  const bool authFork = request["is_auth_fork"].asBool();
  Cache::KVService& settings = Cache::KVService::getInstance();
  settings.set(Cache::KVService::KEY_AUTH_FORK, authFork ? "1" : "0");
  settings.set(Cache::KVService::KEY_MASS_DEPLOY, massDeploy ? "1" : "0");
  if (authFork) Korvi::APIService::getInstance()->setScopeAPI(true);
  const int platformType = platformTypeOf(device != nullptr ? device->getOsDistro() : "");

  std::string subscription = request["subscription_id"].asString();
  std::string zone = request["zid"].asString();
  std::string accountType = request["account_type"].asString();
  if (massDeploy) {
    failure = takeMassDeployCredentials(request, authFork, subscription, zone, accountType);
    if (failure) return -1;
  }
  settings.set(Cache::KVService::KEY_SUBSCRIPTION_ID, subscription);
  settings.set(Cache::KVService::KEY_ZID, zone);
  Korvi::APIService::getInstance()->updateZone(zone);
  setUrlEnvironment();

  Json::Value body;
  body["device_uuid"] = BackupDataManager::getInstance().getDeviceUuid();
  body["platform_type"] = platformType;
  body["device_name"] = computerName;
  body["os_version"] = osVersion;
  body["backup_type"] = 1;
  body["version_number"] = Korvi::kAgentVersion;

  if (!authFork && (failure = checkEncryptionKey(accountType))) return -1;
  Json::Value registered;
  if ((failure = registerDevice(body, registered))) return -1;
  const Json::Value& data = registered["data"];
  reply["account_type"] = data["account_type"].asString();
  const ConnectionInfo connection = connectionOf(data);
  if (handler.clearSnapshot(connection) < 0) {
    TOLV_LOG_ERROR("clearSnapshot failed, create device failed");
    failure = Failure{AgentBackup::CLIENT_ERROR_GENERAL};
    return -1;
  }
  updateDeviceInfo(computerName, address, osVersion);
  ConnectionManager::getInstance()->setConnectionInfo(connection, Korvi::Http::ProxyInfo());
  if (authFork && authForkForMassDeploy(connection.device_id, connection.token) != 0) {
    TOLV_LOG_INFO("Do auth fork for mass deploy failed");
    failure = Failure{AgentBackup::CLIENT_ERROR_GENERAL};
    return -1;
  }
  UpdateConnection(true);
  StartBackupProcedure();
  return 0;
}

}  // namespace

ServiceHandler* ServiceCreateDeviceHandler::clone() const { return new ServiceCreateDeviceHandler; }

int ServiceCreateDeviceHandler::handle(const Json::Value& request, Json::Value& reply) {
  const CredentialStage stage;
  std::optional<Failure> failure;
  try {
    if (registerWith(request, reply, *this, failure) == 0) return 0;
  } catch (const std::exception& e) {
    // A mistyped member or any other surprise must not leave the daemon "connecting" for good.
    TOLV_LOG_ERROR("create device failed: %s", e.what());
    failure = Failure{AgentBackup::CLIENT_ERROR_GENERAL};
  }
  if (!failure) failure = Failure{AgentBackup::CLIENT_ERROR_GENERAL};
  reply["error"]["code"] = static_cast<int>(failure->code);
  if (failure->withBaseUrl) reply["error"]["base_url"] = Korvi::APIService::getInstance()->getBaseUrl();
  stage.rollBack();
  return -1;
}

int ServiceCreateDeviceHandler::clearSnapshot(const ConnectionInfo& newConnection) {
  Cache::KVService& settings = Cache::KVService::getInstance();
  std::string stored;
  std::string zone;
  std::string subscription;
  if (settings.get(Cache::KVService::KEY_CONNECTION, stored) < 0) {
    TOLV_LOG_ERROR("Failed to get connection info in kv table");
    return -1;
  }
  if (settings.get(Cache::KVService::KEY_ZID, zone) < 0) {
    TOLV_LOG_ERROR("Failed to get zone id in kv table");
    return -1;
  }
  if (settings.get(Cache::KVService::KEY_SUBSCRIPTION_ID, subscription) < 0) {
    TOLV_LOG_ERROR("Failed to get subscription id in kv table");
    return -1;
  }
  if (stored.empty()) {
    writeFingerprint(newConnection, zone, subscription);
    return 0;
  }
  if (sameAccount(Helper::fromJsonString(stored), newConnection, zone, subscription)) return 0;

  TOLV_LOG_INFO("account changes, remove all snapshots");
  std::vector<SnapshotInfo> snapshots;
  if (SystemDB::getSnapshotList("", snapshots) < 0) {
    TOLV_LOG_ERROR("getSnapshotList from db failed");
    return -1;
  }
  removeTolvernSnapshots(snapshots, {});
  removeOrRenameAppleSnapshots(snapshots);
  if (SystemDB::removeAllSnapshot() < 0) {
    TOLV_LOG_ERROR("removeAllSnapshot from db failed");
    return -1;
  }
  const std::string repository = Paths::getInstance().getDedupRepo();
  if (!repository.empty() && AgentBackup::rmDir(repository) != 0) {
    TOLV_LOG_WARN("Failed to remove dedup repo, try rename");
    if (AgentBackup::renameToOld(repository) != 0) return -1;
  }
  std::string cacheUuid;
  if (settings.get(Cache::KVService::KEY_CACHE_VOL_UUID, cacheUuid) < 0) {
    TOLV_LOG_ERROR("Cache volume info cannot be get from db");
    return -1;
  }
  CmdRunner runner;
  if (runner.deleteAPFSVolume(cacheUuid) != 0)
    TOLV_LOG_WARN("Fail to delete cache volume with uuid %s", cacheUuid.c_str());
  if (SystemDB::clearMacCacheFile() < 0) {
    TOLV_LOG_ERROR("Fail to remove Mac cache table.");
    return -1;
  }
  if (SystemDB::removeMacCacheEntry() < 0) {
    TOLV_LOG_ERROR("Fail to remove Mac cache entry from system table.");
    return -1;
  }
  // The rows are gone, but the settings service still holds its copies: a later read would name
  // the deleted volume.
  for (const std::string& key : {Cache::KVService::KEY_CACHE_VOL_UUID, Cache::KVService::KEY_CACHE_VOL_ID,
                                 Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH}) {
    settings.set(key, "");
  }
  writeFingerprint(newConnection, zone, subscription);
  return 0;
}

int authForkForMassDeploy(uint64_t deviceId, const std::string& agentToken) {
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  Json::Value params;
  params["device_id"] = Json::UInt64(deviceId);
  params["agent_token"] = agentToken;
  Json::Value body;
  body["public_key"] = publicKey;
  body["korvi_date"] = std::to_string(static_cast<long long>(::time(nullptr)));
  Json::Value reply;
  try {
    Korvi::sendRetry<Korvi::API::AuthFork>(params, body, reply, kTries);
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("Failed to create auth fork, OperationTimedout: %s", e.what());
    return -1;
  } catch (const Korvi::Http::ConnectionError& e) {
    TOLV_LOG_ERROR("Failed to create auth fork, ConnectionError: %s", e.what());
    return -1;
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_INFO("Auth fork api general exception %s", e.what());
    return -1;
  }
  const Json::Value& data = reply["data"];
  if (!data.isObject() || !data.isMember("token")) {
    TOLV_LOG_INFO("auth fork response doesn't have token element");
    return -1;
  }
  Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, data["token"].asString());
  CredentialStoreService::getInstance().set(kPrivateKey, privateKey);
  return 0;
}

void trimPrivateKey(std::string& key) {
  static const std::string kBegin = "-----BEGIN RSA PRIVATE KEY-----";
  static const std::string kEnd = "-----END RSA PRIVATE KEY-----";
  const size_t begin = key.find(kBegin);
  const size_t start = begin == std::string::npos ? 0 : begin + kBegin.size();
  const size_t end = key.find(kEnd, start);
  key = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void updateDeviceInfo(const std::string& computerName, const std::string& ipAddress, const std::string& osVersion) {
  Device device;
  if (SystemDB::getDeviceInfo(device) != 0) {
    TOLV_LOG_ERROR("Failed to get device info");
    return;
  }
  device.device_name = computerName;
  device.ip_address = ipAddress;
  device.os_version = osVersion;
  if (SystemDB::updateDeviceInfo(device) != 0) TOLV_LOG_ERROR("Failed to update device info");
}
