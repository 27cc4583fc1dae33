#include <json/value.h>

#include <sstream>
#include <string>
#include <thread>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/utility.h>

#define PLUGIN_LOG_INFO(fmt, ...)                                                          \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, ::Logger::LEVEL_INFO, "[INFO]", "korvi_api_plugins", \
              fmt __VA_OPT__(, ) __VA_ARGS__)

namespace Korvi {

namespace {

constexpr const char* kUserAgent = "TolvernUmbrixBackupAgent";
constexpr const char* kTokensPath = "/api/v1/tokens";
constexpr const char* kSessionHeader = "x-korvi-authorization";

bool heldConnection(ConnectionInfo& info, Http::ProxyInfo& proxy) {
  return ConnectionManager::getInstance()->getConnectionInfo(info, proxy) == 0;
}

std::string threadText() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

std::string compact(const Json::Value& value) { return Http::payloadText(value); }

}  // namespace

void ProxyPlugin::__beforeSend(Http::Request& request) {
  ConnectionInfo info;
  Http::ProxyInfo proxy;
  if (heldConnection(info, proxy)) request.proxy = proxy;
}

HostNameHeaderPlugin::HostNameHeaderPlugin(NameSource name) : name_(std::move(name)) {}

void HostNameHeaderPlugin::__beforeSend(Http::Request& request) {
  const std::string name = name_ ? name_() : AgentBackup::getComputerName();
  request.headers["XAgentHostName"] = AgentBackup::trim(name, " \t\r\n");
}

void AgentTokenPlugin::__beforeSend(Http::Request& request) {
  ConnectionInfo info;
  Http::ProxyInfo proxy;
  if (heldConnection(info, proxy) && !info.token.empty()) request.headers["XAgentToken"] = info.token;
}

void AgentDeviceIDPlugin::__beforeSend(Http::Request& request) {
  ConnectionInfo info;
  Http::ProxyInfo proxy;
  (void)heldConnection(info, proxy);
  request.headers["XAgentDeviceID"] = std::to_string(info.device_id);
}

IpPlugin::IpPlugin(AddressSource addresses) : addresses_(std::move(addresses)) {}

void IpPlugin::__beforeSend(Http::Request& request) {
  const std::vector<std::string> addresses = addresses_ ? addresses_() : network::getIps();
  if (addresses.empty()) return;
  std::string chosen = addresses.front();
  for (const std::string& address : addresses) {
    if (network::isIpv4(address)) {
      chosen = address;
      break;
    }
  }
  request.headers["XAgentHostIp"] = chosen;
}

void AgentVersionPlugin::__beforeSend(Http::Request& request) { request.headers["XAgentVersion"] = kAgentVersion; }

void UserAgentPlugin::__beforeSend(Http::Request& request) { request.headers["User-Agent"] = kUserAgent; }

void TimeStampPlugin::__beforeSend(Http::Request& request) {
  const timespec now = tolvkit::getSystemTimestamp();
  const long long seconds = now.tv_sec;
  const long long millis = seconds * 1000 + now.tv_nsec / 1000000;
  request.headers["XProtocolTimestamp"] = std::to_string(seconds);
  request.headers["X-Korvi-Date"] = std::to_string(millis);
}

void PayloadHashPlugin::__beforeSend(Http::Request& request) {
  if (request.method == Http::Method::GET) return;
  request.headers["x-korvi-digest"] = AgentBackup::Utility::Crypto::SHA256(compact(request.payload));
}

void AccessTokenPlugin::__beforeSend(Http::Request& request) {
  std::string token;
  std::string nativeLogin;
  auto& settings = Cache::KVService::getInstance();
  (void)settings.get(Cache::KVService::KEY_ID, token);
  (void)settings.get(Cache::KVService::KEY_NATIVE_LOGIN, nativeLogin);
  if (nativeLogin == "1") {
    request.headers[kSessionHeader] = token;
  } else {
    request.headers["Cookie"] = "id=" + token;
  }
}

void SignedHeaderPlugin::__beforeSend(Http::Request& request) {
  std::string key;
  (void)CredentialStoreService::getInstance().get("private_key", key);
  Http::signHeader(key, request, nullptr, nullptr);
}

void LoggingPlugin::__beforeSend(Http::Request& request) {
  const tolvkit::fmt::SecretMask mask;
  PLUGIN_LOG_INFO("send [%s](%s)(%s): %s", Http::getHttpMethodString(request.method).c_str(), request.path.c_str(),
                  threadText().c_str(), compact(mask.json(request.payload)).c_str());
}

void LoggingPlugin::__afterSend(const Http::Request& request, const Http::Response& response) {
  const tolvkit::fmt::SecretMask mask;
  PLUGIN_LOG_INFO("recv [%s](%s)(%s){code: %d}: %s", Http::getHttpMethodString(request.method).c_str(),
                  request.path.c_str(), threadText().c_str(), static_cast<int>(response.code),
                  compact(mask.json(response.data)).c_str());
}

void DebugPlugin::__afterSend(const Http::Request& request, const Http::Response& response) {
  if (response.code == 200 || response.code == 201 || response.code == 204) return;
  const tolvkit::fmt::SecretMask mask;
  PLUGIN_LOG_INFO("===>Url: %s%s", request.base_url.c_str(), request.path.c_str());
  PLUGIN_LOG_INFO("===>Method: %d", static_cast<int>(request.method));
  PLUGIN_LOG_INFO("===>Queries: ");
  for (const auto& [name, value] : request.queries) {
    const std::string shown = tolvkit::fmt::isSecretName(name) ? tolvkit::fmt::maskSecret(value) : value;
    PLUGIN_LOG_INFO("\t%s: %s", name.c_str(), shown.c_str());
  }
  PLUGIN_LOG_INFO("===>Header: ");
  for (const auto& [name, value] : mask.headers(request.headers)) {
    PLUGIN_LOG_INFO("\t%s: %s", name.c_str(), value.c_str());
  }
  PLUGIN_LOG_INFO("===>Cookies: ");
  for (const auto& [name, value] : request.cookies) {
    PLUGIN_LOG_INFO("\t%s: %s", name.c_str(), tolvkit::fmt::maskSecret(value).c_str());
  }
}

void ErrorHandlePlugin::__afterSend(const Http::Request& request, const Http::Response& response) {
  throwHttpError(response.code, request, response);
}

void GetAuthTokenPlugin::__afterSend(const Http::Request& request, const Http::Response& response) {
  if (request.path != kTokensPath) return;
  const auto found = response.headers.find(kSessionHeader);
  if (found == response.headers.end()) return;
  (void)Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, found->second);
}

}  // namespace Korvi

namespace Korvi::Http {

void signHeaderThrowWhenFailed(const std::string& privateKey, Request& request, std::string* canonicalText) {
  KorviTolvern::Crypto::Message message;
  message.method = getHttpMethodString(request.method);
  message.headers = request.headers;
  // The service verifies the URL it received, so the query is signed as it goes on the wire.
  message.path = requestUrl(request).substr(request.base_url.size());
  constexpr const char* kScheme = "https://";
  message.host = request.base_url.find(kScheme) != std::string::npos ? request.base_url.substr(8) : request.base_url;
  message.headers.erase("Cookie");
  message.headers.erase("User-Agent");
  if (canonicalText) *canonicalText = message.method + " " + message.host + " " + message.path;
  auto [names, signature] = KorviTolvern::Crypto::SignMessage(privateKey, message);
  request.headers["x-korvi-sign-headers"] = std::move(names);
  request.headers["x-korvi-signature"] = std::move(signature);
}

void signHeader(const std::string& privateKey, Request& request, std::string* canonicalText, std::string* errorText) {
  try {
    signHeaderThrowWhenFailed(privateKey, request, canonicalText);
  } catch (const std::exception& e) {
    if (errorText) *errorText = std::string("sign failed: ") + e.what();
  }
}

}  // namespace Korvi::Http
