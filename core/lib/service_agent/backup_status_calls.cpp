// File status, progress and keep-alive calls of the backup and progress agents.
#include <json/value.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/progress_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::requireDedupToken;
using agent_detail::RetryPolicy;
using agent_detail::runCall;

namespace {

constexpr char kKeepAlivePath[] = "__keep_alive_only__";
constexpr int kProgressTimeoutSeconds = 20;

}  // namespace

std::vector<FileProgress> KorviBackupAgent::statFile(const std::vector<Path>& paths) {
  Json::Value filePaths(Json::arrayValue);
  for (const Path& path : paths) filePaths.append(path.posix_str());
  Json::Value body(Json::objectValue);
  body["file_paths"] = filePaths;
  RestClient::Request request = getDedupInternalRequest(account());
  request.path = UMBRIXA_PROXY + "/backup/internal/v1/task/stat";
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);

  const Json::Value reply = fmt::to_json(response.body);
  std::vector<FileProgress> files;
  if (!reply.isArray()) return files;
  for (const Json::Value& element : reply) {
    FileProgress file;
    file.path = Path(element["path"].asString());
    file.crtime = element["crtime"].asInt64();
    file.mtime = element["mtime"].asInt64();
    file.fileSize = element["file_size"].asUInt64();
    file.transferSize = element["transfer_size"].asUInt64();
    file.deltaSize = element["delta_size"].asUInt64();
    file.blockCount = element["block"].asUInt64();
    file.status = static_cast<int32_t>(element["status"].asInt64());
    files.push_back(std::move(file));
  }
  return files;
}

RefFileStatus KorviBackupAgent::statRefFile(const Path& path) {
  RestClient::Request request = getDedupInternalRequest(account());
  request.path = "/umbrixa/backup/internal/v1/task/file/ref";
  request.query.emplace("file_path", path.posix_str());
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Get, account().maxRetry);

  const Json::Value reply = fmt::to_json(response.body);
  RefFileStatus status;
  status.path = Path(reply["path"].asString());
  status.crtime = reply["crtime"].asInt64();
  status.mtime = reply["mtime"].asInt64();
  status.deleted = reply["deleted"].asBool();
  status.status = static_cast<int32_t>(reply["status"].asInt64());
  return status;
}

Json::Value KorviBackupAgent::getProgressV2(const std::vector<std::string>& tokens) {
  RestClient::Request request = getDedupRequest(account());
  request.path = UMBRIXA_PROXY + "/backup/v2/stream/progress";
  for (const std::string& token : tokens) {
    request.query.emplace("token_list", token);
    request.secrets.add(token);
  }
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Get, account().maxRetry);
  return fmt::to_json(response.body);
}

void KorviBackupAgent::updateProgressKeepAliveOnly() {
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  Json::Value body(Json::objectValue);
  body["file_path"] = Path(kKeepAlivePath).posix_str();
  body["offset"] = 0;
  body["transfer_size"] = 0;
  body["delta_size"] = 0;
  const std::string text = fmt::to_string(body);
  TOLV_LOG_DEBUG("updateProgress: [%s]", text.c_str());
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v1/stream/progress";
  request.headers["Tolv-Createfile-Token"] = token;
  request.body = text;
  runCall(connection(), request, HttpMethod::Post, 0, RetryPolicy::Once);
}

KorviBackupProgressAgent::KorviBackupProgressAgent(const AuthInfo& auth) : KorviServiceAgent(auth) {}

KorviBackupProgressAgent::~KorviBackupProgressAgent() = default;

void KorviBackupProgressAgent::updateProgressV2(const Json::Value& progress) {
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  const std::string text = fmt::to_string(progress);
  TOLV_LOG_DEBUG("updateProgress: [%s]", text.c_str());
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v2/stream/progress";
  request.headers["Tolv-Createfile-Token"] = token;
  request.body = text;
  connection().SetTimeout(kProgressTimeoutSeconds);
  runCall(connection(), request, HttpMethod::Post, 0, RetryPolicy::Once);
}

}  // namespace tolvkit
