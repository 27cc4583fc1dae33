#include <korvi-daemon/service_handlers/auth_handlers.h>

#include <fcntl.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>

#include "account_requests.h"

const char* const kPreviousPrivateKey = "private_key_before_sign_in";

namespace {

using account_requests::isConnected;
using account_requests::kPrivateKey;
using account_requests::kTries;
constexpr const char* kDumpFile = "korvibackupagentmsiconf.json";

std::string credential(const char* key) {
  std::string value;
  CredentialStoreService::getInstance().get(key, value);
  return value;
}

// The sign-in failed. A connected device gets back the key (and token) its connection runs on; any
// other device forgets the half-made credentials.
void handleError(Json::Value& reply, AgentBackup::ClientError code, bool forgetToken, const std::string& tokenBefore) {
  reply["error"]["code"] = static_cast<int>(code);
  CredentialStoreService& credentials = CredentialStoreService::getInstance();
  if (isConnected()) {
    const std::string previous = credential(kPreviousPrivateKey);
    if (!previous.empty()) credentials.set(kPrivateKey, previous);
    credentials.set(kPreviousPrivateKey, "");
    if (forgetToken) Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, tokenBefore);
    return;
  }
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_CONNECT_FAILED,
                                                  Json::Value());
  credentials.set(kPrivateKey, "");
  if (forgetToken) Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, "");
}

// The styled JSON object of `members` in their order (the deployment tool reads them in this order;
// Json::Value would sort them).
std::string styledInOrder(const std::vector<std::pair<const char*, std::string>>& members) {
  std::string text = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    text += std::string("   ") + Json::valueToQuotedString(members[i].first) + " : " +
            Json::valueToQuotedString(members[i].second.c_str()) + (i + 1 < members.size() ? ",\n" : "\n");
  }
  return text + "}\n";
}

}  // namespace

ServiceHandler* ServiceGetAuthHandler::clone() const { return new ServiceGetAuthHandler; }

int ServiceGetAuthHandler::handle(const Json::Value&, Json::Value& reply) {
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  CredentialStoreService& credentials = CredentialStoreService::getInstance();
  // The first open sign-in of a connected device remembers the key its connection runs on.
  if (isConnected() && credential(kPreviousPrivateKey).empty())
    credentials.set(kPreviousPrivateKey, credential(kPrivateKey));
  credentials.set(kPrivateKey, privateKey);
  Json::Value params;
  // The key travels in a header, where the PEM text's line breaks would end it: the service takes it
  // base64-encoded.
  params["public_key"] = tolvkit::toBase64(publicKey, tolvkit::Standard);
  params["device_name"] = AgentBackup::getComputerName();
  params["redirect_url"] = "korvibackup://korvibackupprotocol";
  params["access_token_method"] = "redirect-query";
  params["show_success_page"] = "true";
  params["prompt"] = "login";
  for (int certificateFailures = 0;;) {
    try {
      Korvi::sendRetry<Korvi::API::Auth>(params, Json::Value(Json::objectValue), reply, kTries);
      break;
    } catch (const Korvi::Http::Forbidden& e) {
      TOLV_LOG_ERROR("Forbidden: %s", e.what());
      handleError(reply, AgentBackup::CLIENT_ERROR_FORBIDDEN, false, "");
      return -1;
    } catch (const Korvi::Http::VerifyPeerCertificate& e) {
      if (++certificateFailures == 2) {
        handleError(reply, AgentBackup::CLIENT_ERROR_CERTIFICATE, false, "");
        return -1;
      }
      TOLV_LOG_ERROR("Verify peer certificate failed: %s, try again", e.what());
    } catch (const Korvi::Http::ConnectionError& e) {
      TOLV_LOG_ERROR("ConnectionError: %s", e.what());
      handleError(reply, AgentBackup::CLIENT_ERROR_NO_CONNECTION, false, "");
      return -1;
    } catch (const Korvi::Http::OperationTimedout& e) {
      TOLV_LOG_ERROR("OperationTimedout: %s", e.what());
      handleError(reply, AgentBackup::CLIENT_ERROR_NO_CONNECTION, false, "");
      return -1;
    } catch (const tolvkit::exception::Exception& e) {
      TOLV_LOG_ERROR("Exception: %s", e.what());
      handleError(reply, AgentBackup::CLIENT_ERROR_GENERAL, false, "");
      return -1;
    }
  }
  if (reply.isObject() && reply.isMember("redirect_to")) return 0;
  TOLV_LOG_ERROR("Response data is wrong from korvi auth service");
  if (!reply.isObject()) reply = Json::Value(Json::objectValue);
  handleError(reply, AgentBackup::CLIENT_ERROR_GENERAL, false, "");
  return -1;
}

ServiceHandler* ServiceGetTokenHandler::clone() const { return new ServiceGetTokenHandler; }

int ServiceGetTokenHandler::handle(const Json::Value& request, Json::Value& reply) {
  Cache::KVService& settings = Cache::KVService::getInstance();
  std::string tokenBefore;
  settings.get(Cache::KVService::KEY_ID, tokenBefore);
  Json::Value params;
  params["token"] = request["token"].asString();
  try {
    Korvi::sendRetry<Korvi::API::GetTokens>(params, Json::Value(Json::objectValue), reply, kTries);
  } catch (const Korvi::Http::Unauthorized& e) {
    TOLV_LOG_ERROR("Unauthorized: %s", e.what());
    handleError(reply, AgentBackup::CLIENT_ERROR_UNAUTHORIZED, true, tokenBefore);
    return -1;
  } catch (const Korvi::Http::ConnectionError& e) {
    TOLV_LOG_ERROR("ConnectionError: %s", e.what());
    handleError(reply, AgentBackup::CLIENT_ERROR_NO_CONNECTION, true, tokenBefore);
    return -1;
  } catch (const Korvi::Http::OperationTimedout& e) {
    TOLV_LOG_ERROR("OperationTimedout: %s", e.what());
    handleError(reply, AgentBackup::CLIENT_ERROR_NO_CONNECTION, true, tokenBefore);
    return -1;
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Exception: %s", e.what());
    handleError(reply, AgentBackup::CLIENT_ERROR_GENERAL, true, tokenBefore);
    return -1;
  }
  std::string token;
  if (!reply.isObject()) reply = Json::Value(Json::objectValue);
  if (settings.get(Cache::KVService::KEY_ID, token) < 0 || token.empty()) {
    TOLV_LOG_ERROR("Access token does not set correctly");
    handleError(reply, AgentBackup::CLIENT_ERROR_GENERAL, true, tokenBefore);
    return -1;
  }
  CredentialStoreService::getInstance().set(kPreviousPrivateKey, "");  // the sign-in is complete
  reply["id"] = token;
  return 0;
}

ServiceHandler* ServiceDumpAuthInfoHandler::clone() const { return new ServiceDumpAuthInfoHandler; }

int ServiceDumpAuthInfoHandler::handle(const Json::Value&, Json::Value&) {
  TOLV_LOG_INFO("get internal cmd, dump auth info for mass deploy");
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(connection, proxy) != 0) {
    TOLV_LOG_INFO("not connected");
    return 0;
  }
  std::vector<std::pair<const char*, std::string>> auth;
  auth.emplace_back("ACCOUNT_TYPE", connection.account_type);
  std::string value;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_SUBSCRIPTION_ID, value) < 0) {
    TOLV_LOG_ERROR("Failed to get subscription id in config table");
    return -1;
  }
  auth.emplace_back("SUBSCRIPTION_ID", value);
  auth.emplace_back("ZID", Korvi::APIService::getInstance()->getZone());
  value.clear();
  if (CredentialStoreService::getInstance().get(kPrivateKey, value) < 0) {
    TOLV_LOG_ERROR("Failed to get private key in credential store");
    return -1;
  }
  auth.emplace_back("PRIVATE_KEY", value);
  value.clear();
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_ID, value) < 0) {
    TOLV_LOG_ERROR("Failed to get access token in kv store");
    return -1;
  }
  auth.emplace_back("ACCESS_TOKEN", value);
  const std::string path = Paths::getInstance().getWorkingSpacePath() + AgentBackup::getSystemPathsSlash() + kDumpFile;
  if (writeContextFile(path, styledInOrder(auth)) != 0) {
    TOLV_LOG_ERROR("write file failed");
    return -1;
  }
  return 0;
}

int writeContextFile(const std::string& path, const std::string& text) {
  // The file holds the private key and the access token: owner-only from its first byte, written
  // under a fresh name (no link is followed) and renamed over the old one whole.
  try {
    tolvkit::ScopedAtomicFd file(tolvkit::Path(path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    file.write(text.data(), text.size());
  } catch (const tolvkit::exception::FileExist&) {
    TOLV_LOG_ERROR("Failed to open file at '%s'.", path.c_str());
    return -1;
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("write exception: %s", e.what());
    return -1;
  }
  return 0;
}
