// Repository maintenance: deletions on the service's internal paths and the compaction sync.
#include <json/value.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::runCall;

namespace {

RestClient::Request deletion(const AuthInfo& auth, const std::string& path) {
  RestClient::Request request = getDedupInternalRequest(auth);
  request.path = UMBRIXA_PROXY + path;
  return request;
}

void addPaths(RestClient::Request& request, const std::vector<Path>& paths) {
  for (const Path& path : paths) request.query.emplace("paths", path.posix_str());
}

std::string send(const AuthInfo& auth, RestClient::Request& request, HttpMethod method) {
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  return runCall(*connection, request, method, auth.maxRetry).body;
}

}  // namespace

void KorviServiceAgent::deleteFile(const AuthInfo& auth, const std::vector<Path>& paths, bool updateQuota) {
  RestClient::Request request = deletion(auth, "/backup/internal/v1/task/file");
  addPaths(request, paths);
  request.query.emplace("update_quota", updateQuota ? "true" : "false");
  send(auth, request, HttpMethod::Delete);
}

void KorviServiceAgent::deleteVersion(const AuthInfo& auth, const std::vector<Path>& paths) {
  RestClient::Request request = deletion(auth, "/backup/internal/v1/task/version");
  addPaths(request, paths);
  send(auth, request, HttpMethod::Delete);
}

void KorviServiceAgent::deleteVersionV2(const AuthInfo& auth, const std::vector<Path>& paths, uint64_t delaySeconds,
                                        bool updateQuota) {
  RestClient::Request request = deletion(auth, "/backup/internal/v2/task/version");
  addPaths(request, paths);
  request.query.emplace("update_quota", updateQuota ? "true" : "false");
  request.query.emplace("delay_delete_second", std::to_string(delaySeconds));
  send(auth, request, HttpMethod::Delete);
}

void KorviServiceAgent::deleteRepoTarget(const AuthInfo& auth, const std::string& targetIds) {
  RestClient::Request request = deletion(auth, "/backup/internal/v1/repo/target");
  request.query.emplace("target_ids", targetIds);
  send(auth, request, HttpMethod::Delete);
}

std::vector<std::string> KorviServiceAgent::getCompactSyncList(const AuthInfo& auth,
                                                               const std::vector<std::string>& paths) {
  Json::Value filePaths(Json::arrayValue);
  for (const std::string& path : paths) filePaths.append(path);
  Json::Value body(Json::objectValue);
  body["file_paths"] = filePaths;
  RestClient::Request request = getDedupRequest(auth);
  request.path = "/umbrixa/backup/v1/task/compact/sync";
  request.body = fmt::to_string(body);
  const Json::Value reply = fmt::to_json(send(auth, request, HttpMethod::Post));

  if (!fmt::is_member(reply, "file_exists") || !reply["file_exists"].isArray()) {
    TOLV_THROW(exception::Exception, "no file_exists found, account [%s]", auth.accountId.c_str());
  }
  const Json::Value& exists = reply["file_exists"];
  if (exists.size() != paths.size()) {
    TOLV_THROW(exception::Exception, "output size [%d], input size [%d] not matched, account [%s]",
               static_cast<int>(exists.size()), static_cast<int>(paths.size()), auth.accountId.c_str());
  }
  std::vector<std::string> existing;
  for (Json::ArrayIndex i = 0; i < exists.size(); ++i) {
    if (exists[i].asBool()) existing.push_back(paths[i]);
  }
  return existing;
}

}  // namespace tolvkit
