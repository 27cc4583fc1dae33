#include <tolvkit/service_agent/test_agent.h>

#include <json/value.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::runCall;

namespace {

// The test endpoints take no signature: one unsigned call with the account header.
std::string send(const AuthInfo& auth, HttpMethod method, const std::string& path,
                 const std::string& body = std::string()) {
  RestClient::Request request = getDedupInternalRequest(auth);
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), "");
  request.path = path;
  request.body = body;
  return runCall(*connection, request, method, auth.maxRetry).body;
}

constexpr char kCustomerPath[] = "/umbrixa/backup/internal/v1/test/billing/customer";
constexpr char kStoragePath[] = "/umbrixa/backup/internal/v1/storage";

std::string repoPath() { return UMBRIXA_PROXY + "/backup/internal/v1/repo"; }

}  // namespace

void KorviTestAgent::createCustomer(const AuthInfo& auth) { send(auth, HttpMethod::Post, kCustomerPath); }

void KorviTestAgent::deleteCustomer(const AuthInfo& auth) { send(auth, HttpMethod::Delete, kCustomerPath); }

TestStorageInfo KorviTestAgent::createStorage(const AuthInfo& auth) {
  createCustomer(auth);
  const Json::Value reply = fmt::to_json(send(auth, HttpMethod::Post, kStoragePath));
  TestStorageInfo storage;
  storage.projectId = fmt::as_string(reply, "project_id");
  storage.containerName = fmt::as_string(reply, "container_name");
  storage.cluster = fmt::as_string(reply, "cluster");
  return storage;
}

void KorviTestAgent::deleteStorage(const AuthInfo& auth) { send(auth, HttpMethod::Delete, kStoragePath); }

std::string KorviTestAgent::createTarget(const AuthInfo& auth) {
  const Json::Value reply = fmt::to_json(send(auth, HttpMethod::Post, "/umbrixa/backup/internal/v1/storage/target"));
  return fmt::as_string(reply, "id");
}

std::pair<std::string, std::string> KorviTestAgent::createRepo(const AuthInfo& auth) {
  const TestStorageInfo storage = createStorage(auth);
  std::string targetId = createTarget(auth);
  Json::Value body(Json::objectValue);
  body["project_id"] = storage.projectId;
  body["container_name"] = storage.containerName;
  body["cluster"] = storage.cluster;
  send(auth, HttpMethod::Post, repoPath(), fmt::to_string(body));
  return {storage.projectId, std::move(targetId)};
}

void KorviTestAgent::deleteRepo(const AuthInfo& auth) {
  send(auth, HttpMethod::Delete, repoPath());
  deleteStorage(auth);
}

std::vector<std::pair<uint64_t, std::string>> KorviTestAgent::createPrivateKey(const AuthInfo& auth) {
  const Json::Value reply =
      fmt::to_json(send(auth, HttpMethod::Post, "/umbrixa/backup/internal/v1/test/gen-privatekey"));
  if (!reply.isArray()) TOLV_THROW(exception::InvalidArgument, "key list is not array");
  std::vector<std::pair<uint64_t, std::string>> keys;
  for (const Json::Value& element : reply) {
    keys.emplace_back(fmt::as_uint64(element, "key_id"), fmt::as_string(element, "key"));
  }
  return keys;
}

}  // namespace tolvkit
