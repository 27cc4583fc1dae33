// Calls to the quota service and the authentication service, which live apart from the
// backup service and have base URLs of their own.
#include <cstdlib>
#include <iostream>
#include <optional>

#include <json/value.h>

#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/service_agent/auth_user.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::runCall;

namespace {

constexpr int kAuthUserRetry = 10;

std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A non-empty value of `key` in the agent configuration file.
std::optional<std::string> configValue(const char* key) {
  const Path path = getConfigPath();
  if (!path.exists()) return std::nullopt;
  Config config(path.posix_str());
  std::string value = config[key];
  if (value.empty()) return std::nullopt;
  return value;
}

// A quota-service connection with the basic credentials of the moment: a variable that
// is set wins even when empty; the password may also come from the configuration file.
std::unique_ptr<RestClient::Connection> quotaConnection() {
  const std::string url = envValue("KORVIQUOTA_URL").value_or(KORVI_QUOTA_DEFAULT_URL);
  const std::string user = envValue("KORVIQUOTA_USER").value_or(KORVI_QUOTA_DEFAULT_USER);
  std::optional<std::string> password = envValue("KORVIQUOTA_PASSWD");
  if (!password) password = configValue(KORVI_QUOTA_PASSWD_KEY);
  auto connection = agent_detail::openConnection(url, "");
  connection->SetBasicAuth(user, password.value_or(KORVI_QUOTA_DEFAULT_PASSWD));
  return connection;
}

std::string projectPath(const std::string& projectId) { return "/v1/project/" + RestClient::urlEncode(projectId); }

}  // namespace

ProjectInfo KorviServiceAgent::getProject(const std::string& projectId, int maxRetry) {
  auto connection = quotaConnection();
  RestClient::Request request;
  request.path = projectPath(projectId);
  const Json::Value reply = fmt::to_json(runCall(*connection, request, HttpMethod::Get, maxRetry).body);
  ProjectInfo info;
  info.accountId = fmt::as_string(reply, "account_id");
  info.id = fmt::as_string(reply, "id");
  info.product = fmt::as_string(reply, "product");
  info.quota = fmt::as_uint64(reply, "quota");
  info.usedBytes = fmt::as_uint64(reply, "used_bytes");
  if (fmt::is_member(reply, "metadata")) info.metadata = reply["metadata"];
  return info;
}

void KorviServiceAgent::updateQuota(const std::string& projectId, const std::string& target, uint64_t usedBytes,
                                    int maxRetry) {
  auto connection = quotaConnection();
  Json::Value body(Json::objectValue);
  body["used_bytes"] = Json::UInt64(usedBytes);
  RestClient::Request request;
  request.path = projectPath(projectId) + "/target/" + RestClient::urlEncode(target);
  request.body = fmt::to_string(body);
  runCall(*connection, request, HttpMethod::Put, maxRetry);
}

void getKorviAuthUser(const AuthInfo& auth) {
  const std::string url = configValue(KORVI_AUTH_SERVICE_URL_KEY).value_or(KORVI_AUTH_SERVICE_DEFAULT_URL);
  auto connection = agent_detail::openConnection(url, auth.privateKey);
  RestClient::Request request = getOtherAuthRequest(auth);
  request.path = "/v1/user";
  const Json::Value reply = fmt::to_json(runCall(*connection, request, HttpMethod::Get, kAuthUserRetry).body);
  for (const char* name : {"account_type", "client_id", "country", "email", "gdpr", "id", "language", "main_account_id",
                           "name", "timezone"}) {
    std::cout << name << ":" << fmt::as_string(reply, name) << std::endl;
  }
}

}  // namespace tolvkit
