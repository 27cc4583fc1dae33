/*
 * Fetches the storage address, container and token that an agent needs. An environment switch
 * chooses the internal or the ordinary request form, the GET runs inside the retry decorator, and
 * the JSON body is unpacked once an attempt has succeeded.
 */
#include <tolvkit/transfer_agent/swift_info.h>

#include <json/value.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/service_url.h>
#include <tolvkit/transfer_agent/transfer_response.h>

namespace tolvkit {

SwiftInfo getSwiftInfo(const AuthInfo& auth) {
  RestClient::Connection connection(getKorviServiceUrl());
  connection.SetKorviPrivateKey(auth.privateKey);
  RestClient::Request request;
  if (getEnvSwiftTokenByInternal()) {
    request = getDedupInternalRequest(auth);
    // Set after the builder's result is assigned, because that assignment replaces the whole
    // request.
    request.path = "/umbrixa/backup/internal/v1/storage/token";
  } else {
    request = getDedupRequest(auth);
    request.path = "/umbrixa/backup/v1/storage/token";
  }
  RestClient::Response reply;
  korviServiceRetryDecorator(
      request,
      [&](int, const RestClient::Request& sent) {
        reply = connection.get(sent);
        // Checked inside the callback so that a refusal is raised where the decorator can see it
        // and try again.
        checkTransferResponse(connection.GetInfo(), reply);
      },
      auth.maxRetry);

  const Json::Value value = fmt::to_json(reply.body);
  SwiftInfo info;
  info.storage_url = fmt::as_string(value, "storage_url");
  info.container = fmt::as_string(value, "container");
  info.token = fmt::as_string(value, "token");
  // An agent built on an empty member would address the wrong place or go unauthorised.
  const std::pair<const char*, const std::string*> members[] = {
      {"storage_url", &info.storage_url}, {"container", &info.container}, {"token", &info.token}};
  // Stops at the first empty member in table order: a reply holding just storage_url is reported
  // as lacking container, not token.
  for (const auto& [name, member] : members) {
    if (member->empty()) TOLV_THROW(exception::InvalidArgument, "storage token reply has no %s", name);
  }
  return info;
}

}  // namespace tolvkit
