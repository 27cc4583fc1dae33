// Task and stream set-up calls of the backup agent.
#include <algorithm>

#include <json/value.h>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::RetryPolicy;
using agent_detail::runCall;
using fmt::maskSecret;

namespace {

// The service calls this back when the task begins and when its client disconnects.
constexpr char kVersionCallbackUrl[] = "http://localhost:9900/umbrixa/backup/internal/version";
// A worker connecting to its task may wait behind a long service-side preparation.
constexpr int kConnectTimeoutSeconds = 21600;
constexpr int kConnectMinRetry = 70;

Json::Value stringArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

Json::Value capabilitiesJson(const CapabilitiesCheckInfo& capabilities) {
  Json::Value json(Json::objectValue);
  json["agent_capabilities"] = stringArray(capabilities.agentCapabilities);
  json["required_server_capabilities"] = stringArray(capabilities.requiredServerCapabilities);
  return json;
}

std::string taskToken(const AuthInfo& auth, const std::string& path, RestClient::Request request,
                      const std::string& targetId, const std::string& identifier) {
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  request.path = path;
  request.headers["Content-Type"] = "application/json";
  request.query.emplace("target_id", targetId);
  request.query.emplace("identifier", identifier);
  const RestClient::Response response =
      runCall(*connection, request, HttpMethod::Get, auth.maxRetry, RetryPolicy::ByErrorParams);
  return fmt::as_string(fmt::to_json(response.body), "token");
}

// A stream id travels as 8 bits in every later call, so a larger one would silently
// address another stream.
uint8_t checkedStreamId(unsigned streamId, const char* call, const Json::Value& where) {
  if (streamId >= 256) {
    TOLV_THROW(exception::Exception, "invalid stream_id[%u] from %s[%s]", streamId, call,
               fmt::to_string(where).c_str());
  }
  return static_cast<uint8_t>(streamId);
}

}  // namespace

KorviBackupAgent::KorviBackupAgent(const AuthInfo& auth) : KorviServiceAgent(auth) {}

KorviBackupAgent::~KorviBackupAgent() = default;

void KorviBackupAgent::deleteStream(const AuthInfo& auth) {
  RestClient::Request request = getDedupRequest(auth);
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  request.path = "/umbrixa/backup/v1/stream";
  request.headers["Tolv-Createfile-Token"] = auth.dedupToken;
  request.query.emplace("stream", auth.dedupToken);
  runCall(*connection, request, HttpMethod::Delete, auth.maxRetry);
}

void KorviBackupAgent::createDedupfile(const AuthInfo& auth, const std::string& action, const std::string& targetId,
                                       const std::string& identifier, bool updateQuota, uint64_t timeout) {
  RestClient::Request request = getDedupInternalRequest(auth);
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  Json::Value callback(Json::objectValue);
  callback["url"] = kVersionCallbackUrl;
  callback["method"] = "GET";
  callback["param"]["patch"] = 1;
  Json::Value body(Json::objectValue);
  body["action"] = action;
  body["begin_callback"] = callback;
  body["disconnect_callback"] = callback;
  body["timeout"] = Json::UInt64(timeout);
  body["target_id"] = targetId;
  body["identifier"] = identifier;
  body["update_quota"] = updateQuota ? "true" : "false";
  request.path = UMBRIXA_PROXY + "/backup/internal/v1/task";
  request.headers["Content-Type"] = "application/json";
  request.body = fmt::to_string(body);
  runCall(*connection, request, HttpMethod::Post, auth.maxRetry);
}

std::string KorviBackupAgent::getDedupToken(const AuthInfo& auth, const std::string& targetId,
                                            const std::string& identifier) {
  return taskToken(auth, UMBRIXA_PROXY + "/backup/v1/task/token", getDedupRequest(auth), targetId, identifier);
}

std::string KorviBackupAgent::getDedupTokenInternal(const AuthInfo& auth, const std::string& targetId,
                                                    const std::string& identifier) {
  return taskToken(auth, UMBRIXA_PROXY + "/backup/internal/v1/task/token", getDedupInternalRequest(auth), targetId,
                   identifier);
}

std::vector<Target> KorviBackupAgent::listTarget(const AuthInfo& auth) {
  RestClient::Request request = getDedupInternalRequest(auth);
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), "");
  request.path = "/umbrixa/backup/internal/v1/storage/target";
  const RestClient::Response response = runCall(*connection, request, HttpMethod::Get, auth.maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  std::vector<Target> targets;
  if (!reply.isArray()) return targets;
  for (const Json::Value& element : reply) {
    Target target;
    target.containerName = fmt::as_string(element, "container_name");
    target.id = fmt::as_string(element, "id");
    target.projectId = fmt::as_string(element, "project_id");
    target.usedBytes = fmt::as_uint64(element, "used_bytes");
    targets.push_back(std::move(target));
  }
  return targets;
}

void KorviBackupAgent::checkAgentCapabilities(const CapabilitiesCheckInfo& capabilities) {
  RestClient::Request request = getDedupRequest(account());
  request.path = UMBRIXA_PROXY + "/backup/v1/task/capabilities";
  Json::Value body(Json::objectValue);
  body["capabilities_check_info"] = capabilitiesJson(capabilities);
  request.body = fmt::to_string(body);
  try {
    runCall(connection(), request, HttpMethod::Post, account().maxRetry);
  } catch (const exception::server::APIVersionNotSupport&) {
    // A service that predates the check accepts every agent.
  }
}

std::pair<std::string, std::string> KorviBackupAgent::resumeTask() {
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v1/task/resume";
  request.headers["Tolv-Createfile-Token"] = account().dedupToken;
  request.body = fmt::to_string(Json::Value());
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  std::string targetId = fmt::get_str_member(reply, "target_id");
  std::string identifier = fmt::get_str_member(reply, "identifier");
  return {std::move(targetId), std::move(identifier)};
}

ConnectServerInfo KorviBackupAgent::connectServer(const std::string& localRepoUuid, const std::string& encDataKey,
                                                  const CapabilitiesCheckInfo& capabilities,
                                                  const KorviCommandInfo& commandInfo) {
  const std::string& token = account().dedupToken;
  TOLV_LOG_ERROR("connectServer account[%s], dedupToken[%s], cmdInfo[%s]", account().accountId.c_str(),
                 maskSecret(token).c_str(), commandInfo.c_str());
  agent_detail::requireDedupToken(token);

  Json::Value body(Json::objectValue);
  body["local_repo_uuid"] = blobToHex(localRepoUuid);
  body["enc_data_key"] = toBase64(encDataKey, Base64Mode::Standard);
  body["capabilities_check_info"] = capabilitiesJson(capabilities);
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v1/task/connection";
  set_stream_command_headers(request, token, commandInfo);
  request.body = fmt::to_string(body);

  RestClient::Connection& conn = connection();
  const RestClient::Response response = runCall(conn, request, std::max(account().maxRetry, kConnectMinRetry),
                                                RetryPolicy::Service, [&conn](const RestClient::Request& sent) {
                                                  struct NoTimeoutAfter {
                                                    RestClient::Connection& conn;
                                                    ~NoTimeoutAfter() { conn.SetTimeout(0); }
                                                  } reset{conn};
                                                  conn.SetTimeout(kConnectTimeoutSeconds);
                                                  return conn.post(sent);
                                                });

  const Json::Value reply = fmt::to_json(response.body);
  ConnectServerInfo info;
  info.sessionId = fmt::as_uint64(reply, "session_id");
  info.swiftThreadNum = fmt::as_uint64(reply, "swift_thread_num");
  info.dataKeyId = fmt::as_uint64(reply, "data_key_id");
  if (info.swiftThreadNum == 0) TOLV_THROW(exception::Exception, "Invalid thread number");
  for (const Json::Value& commit : fmt::get_array_member(reply, "last_commit_info")) {
    const uint8_t streamId = checkedStreamId(fmt::get_uint_member(commit, "stream_id"), "connectServer", commit);
    const uint64_t commitId = fmt::get_uint64_member(commit, "commit_id");
    info.lastCommitIds.emplace(streamId, commitId);
  }
  if (fmt::is_member(reply, "enabled_capabilities")) {
    const Json::Value& enabled = reply["enabled_capabilities"];
    if (!enabled.isArray()) TOLV_THROW(exception::Exception, "Invalid enabled_capabilities format");
    for (const Json::Value& capability : enabled) info.enabledCapabilities.push_back(capability.asString());
  }
  return info;
}

CreateStreamInfo KorviBackupAgent::createStream(const std::string& localRepoUuid, uint64_t dataKeyId,
                                                const KorviCommandInfo& commandInfo) {
  const std::string& token = account().dedupToken;
  const std::string uuidHex = blobToHex(localRepoUuid);
  TOLV_LOG_INFO(
      "createStream account[%s], dedupToken[%s], crypto key id[%lld], local repo uuid[%s], uuid len[%zd], "
      "localRepoUUID len[%zd], cmdInfo[%s]",
      account().accountId.c_str(), maskSecret(token).c_str(), static_cast<long long>(dataKeyId), uuidHex.c_str(),
      static_cast<ssize_t>(uuidHex.size()), static_cast<ssize_t>(localRepoUuid.size()), commandInfo.c_str());
  agent_detail::requireDedupToken(token);

  Json::Value body(Json::objectValue);
  body["local_repo_uuid"] = uuidHex;
  body["data_key_id"] = Json::UInt64(dataKeyId);
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v1/stream";
  set_stream_command_headers(request, token, commandInfo);
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);

  const Json::Value reply = fmt::to_json(response.body);
  CreateStreamInfo info;
  info.streamId = checkedStreamId(fmt::as_uint(reply, "stream_id"), "createStream", reply);
  info.availBucketId = fmt::as_uint64(reply, "avail_bucket_id");
  info.sequenceId = fmt::as_uint64(reply, "sequence_id");
  if (commandInfo.isResume) {
    if (!fmt::is_member(reply, "last_command_id")) {
      TOLV_THROW(exception::NoRetryException, "should contain last_command_id if resume is true");
    }
    info.lastCommandId = fmt::as_uint64(reply, "last_command_id");
  }
  return info;
}

}  // namespace tolvkit
